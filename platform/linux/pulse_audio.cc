#include "platform/linux/pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>

namespace velto::platform {
namespace {

constexpr char kClientName[] = "Velto";

// Holds the threaded main loop's lock for a scope.
class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// A connection to the sound server on its own threaded main loop. That
// loop's thread is the audio thread: stream callbacks run there.
class Connection {
 public:
  Connection() : loop_(pa_threaded_mainloop_new()) {}

  ~Connection() {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects and waits for the server's answer: 0 when ready, otherwise a
  // PA_ERR_* code.
  int connect() {
    if (loop_ == nullptr) return PA_ERR_INTERNAL;
    if (pa_threaded_mainloop_start(loop_) < 0) return PA_ERR_INTERNAL;
    Locked locked(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
    if (context_ == nullptr) return PA_ERR_INTERNAL;
    pa_context_set_state_callback(context_, &Connection::onContextState, this);
    // No autospawn: the helper starts nothing, it only uses what is running.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return pa_context_errno(context_);
    for (;;) {
      pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return 0;
      if (!PA_CONTEXT_IS_GOOD(state)) return pa_context_errno(context_);
      pa_threaded_mainloop_wait(loop_);
    }
  }

  struct Source {
    std::string name;
    pa_sample_spec sampleSpec{};
  };

  // The default source, or the PA_ERR_* code of the failed lookup
  // (PA_ERR_NOENTITY when the server has none). A sink's monitor is no
  // input: a server falls back to one when nothing can record, and metering
  // it would show what is being played as the microphone's level.
  int defaultSource(Source& source) {
    Locked locked(loop_);
    Query query{this, &source};
    pa_operation* op = pa_context_get_source_info_by_name(context_, "@DEFAULT_SOURCE@", &Connection::onSourceInfo, &query);
    if (op == nullptr) return pa_context_errno(context_);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
    if (!query.found) return query.error != 0 ? query.error : PA_ERR_NOENTITY;
    return 0;
  }

  pa_threaded_mainloop* loop() { return loop_; }
  pa_context* context() { return context_; }

 private:
  struct Query {
    Connection* self;
    Source* source;
    bool found = false;
    int error = 0;
  };

  static void onContextState(pa_context*, void* data) {
    pa_threaded_mainloop_signal(static_cast<Connection*>(data)->loop_, 0);
  }

  static void onSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* data) {
    auto* query = static_cast<Query*>(data);
    if (eol < 0) query->error = pa_context_errno(context);
    if (info != nullptr && !query->found && info->monitor_of_sink == PA_INVALID_INDEX) {
      query->found = true;
      query->source->name = info->name;
      query->source->sampleSpec = info->sample_spec;
    }
    if (eol != 0) pa_threaded_mainloop_signal(query->self->loop_, 0);
  }

  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
};

bool refused(int error) { return error == PA_ERR_ACCESS || error == PA_ERR_AUTHKEY; }

// The server decides: it answers and lets us read its default source →
// authorised; it refuses us → denied; no server, or nothing to capture from →
// restricted (nothing the user can grant here changes it).
int captureAuthorization() {
  Connection connection;
  int error = connection.connect();
  if (error != 0) return refused(error) ? authorization::denied : authorization::restricted;
  Connection::Source source;
  error = connection.defaultSource(source);
  if (error != 0) return refused(error) ? authorization::denied : authorization::restricted;
  return authorization::authorized;
}

// Keeps the source's own sample format where the meter knows it, so nothing
// converts on the way; other formats are asked for as native float.
std::pair<pa_sample_format_t, std::uint32_t> captureFormat(pa_sample_format_t native) {
  switch (native) {
    case PA_SAMPLE_FLOAT32NE:
      return {native, sample_format::float32};
    case PA_SAMPLE_S16NE:
      return {native, sample_format::int16};
    case PA_SAMPLE_S32NE:
      return {native, sample_format::int32};
    default:
      return {PA_SAMPLE_FLOAT32NE, sample_format::float32};
  }
}

class PulseEngine final : public AudioEngine {
 public:
  ~PulseEngine() override { stop(); }

  InputFormat inputFormat() override {
    if (!connected_) {
      connected_ = true;
      if (connection_.connect() != 0) return {};
      Connection::Source source;
      if (connection_.defaultSource(source) != 0) return {};
      source_ = source;
    }
    if (!source_ || !pa_sample_spec_valid(&source_->sampleSpec)) return {};
    auto [paFormat, format] = captureFormat(source_->sampleSpec.format);
    spec_ = pa_sample_spec{paFormat, source_->sampleSpec.rate, source_->sampleSpec.channels};
    return {static_cast<double>(spec_.rate), spec_.channels, format};
  }

  bool start(Receiver receiver) override {
    if (!source_ || spec_.rate == 0) return false;
    receiver_ = std::move(receiver);
    Locked locked(connection_.loop());
    stream_ = pa_stream_new(connection_.context(), "Level meter", &spec_, nullptr);
    if (stream_ == nullptr) return false;
    pa_stream_set_state_callback(stream_, &PulseEngine::onStreamState, this);
    pa_stream_set_read_callback(stream_, &PulseEngine::onRead, this);
    pa_context_set_state_callback(connection_.context(), &PulseEngine::onContextState, this);
    // Blocks of about 40 ms, one per tick: a source that honours the
    // requested latency wakes the audio thread 25 times a second. A tick
    // that misses a block only repeats the last level; "0" needs a block a
    // whole period late. The stream stays on its source: when that source
    // goes away, capture ends.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(40'000, &spec_));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source_->name.c_str(), &attr, flags) < 0) return false;
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return false;
      pa_threaded_mainloop_wait(connection_.loop());
    }
    running_ = true;
    return true;
  }

  bool isRunning() override { return running_; }

  void stop() override {
    running_ = false;
    if (stream_ == nullptr) return;
    {
      Locked locked(connection_.loop());
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_context_set_state_callback(connection_.context(), nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }

 private:
  // Audio thread: everything the server has buffered goes to the receiver as
  // one-buffer blocks of interleaved samples.
  static void onRead(pa_stream* stream, size_t, void* data) {
    auto* self = static_cast<PulseEngine*>(data);
    size_t frameSize = pa_frame_size(&self->spec_);
    for (;;) {
      const void* samples = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &samples, &bytes) < 0 || bytes == 0) return;
      // A null pointer with a size is a hole in the recording: nothing to count.
      AudioBuffer buffer{self->spec_.channels, static_cast<std::uint32_t>(bytes), samples};
      self->receiver_(AudioBufferList(&buffer, 1), static_cast<std::uint32_t>(bytes / frameSize));
      pa_stream_drop(stream);
    }
  }

  static void onStreamState(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseEngine*>(data);
    pa_stream_state_t state = pa_stream_get_state(stream);
    if (!PA_STREAM_IS_GOOD(state)) self->running_ = false;
    pa_threaded_mainloop_signal(self->connection_.loop(), 0);
  }

  static void onContextState(pa_context* context, void* data) {
    auto* self = static_cast<PulseEngine*>(data);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->running_ = false;
    pa_threaded_mainloop_signal(self->connection_.loop(), 0);
  }

  Connection connection_;
  bool connected_ = false;
  std::optional<Connection::Source> source_;
  pa_sample_spec spec_{};
  Receiver receiver_;
  pa_stream* stream_ = nullptr;
  std::atomic<bool> running_{false};
};

class PulseAudioSystem final : public AudioSystem {
 public:
  int authorizationStatus() override { return captureAuthorization(); }

  // The server has no consent prompt: the answer is whether it grants
  // capture now.
  void requestAccess(std::function<void(bool granted)> done) override {
    done(captureAuthorization() == authorization::authorized);
  }

  std::unique_ptr<AudioEngine> newEngine() override { return std::make_unique<PulseEngine>(); }
};

}  // namespace

std::unique_ptr<AudioSystem> newPulseAudioSystem() { return std::make_unique<PulseAudioSystem>(); }

}  // namespace velto::platform
