#include "platform/linux/pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr char kClientName[] = "Velto";

// A server that leaves a question unanswered this long is taken for one
// that will not answer (stopped, wedged): it is hung up on, and the question
// answered as if there were no server.
constexpr std::chrono::seconds kAnswerWithin{5};

// How often the client's loop runs while a question is open.
constexpr std::chrono::milliseconds kPumpPeriod{5};

// What one pump dispatches at most, so that a server that never stops
// sending cannot hold the main loop.
constexpr int kDispatchesPerPump = 64;

struct Source {
  std::string name;
  pa_sample_spec sampleSpec{};
};

// One connection to the sound server, on a pa_mainloop of its own that has
// no thread: the main loop runs it, every few milliseconds while a question
// is open (pump) and, once capture runs, at each collect(). So the process
// wakes once per tick, not once for every block the server sends.
class Client {
 public:
  using SourceAnswer = std::function<void(int error, const Source& source)>;

  explicit Client(MainLoop& main) : main_(main), loop_(pa_mainloop_new()) {}

  ~Client() {
    if (pumping_ != 0) main_.cancel(pumping_);
    dropContext();
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The default source, or the PA_ERR_* code of what failed: connecting,
  // the lookup (PA_ERR_NOENTITY when there is none), or the server's
  // silence (PA_ERR_TIMEOUT). A sink's monitor is no input: a server falls
  // back to one when nothing can record, and metering it would show what
  // is being played as the microphone's level.
  void defaultSource(SourceAnswer done) {
    Ticket ticket = ask();
    whenReady([this, ticket, done = std::move(done)](int error) mutable {
      if (error != 0) {
        answered(ticket);
        done(error, Source{});
        return;
      }
      pa_operation* operation =
          pa_context_get_source_info_by_name(context_, "@DEFAULT_SOURCE@", &Client::onSourceInfo, this);
      if (operation == nullptr) {
        answered(ticket);
        done(pa_context_errno(context_), Source{});
        return;
      }
      queries_.push_back(Query{ticket, std::move(done), operation, std::nullopt});
    });
  }

  // Notes an open question: until answered(), the main loop runs the client
  // every few milliseconds, and a question open for kAnswerWithin hangs up.
  using Ticket = std::uint64_t;
  Ticket ask() {
    Ticket ticket = ++lastTicket_;
    open_.emplace(ticket, SteadyClock::now());
    if (pumping_ == 0) pumping_ = main_.repeatEvery(kPumpPeriod, [this] { pump(); });
    return ticket;
  }

  void answered(Ticket ticket) {
    open_.erase(ticket);
    if (open_.empty() && pumping_ != 0) {
      main_.cancel(pumping_);
      pumping_ = 0;
    }
  }

  // Runs the client's loop until it has nothing left to do now; answers
  // and blocks are handed on from here.
  void pump() {
    for (int i = 0; i < kDispatchesPerPump && pa_mainloop_iterate(loop_, 0, nullptr) > 0; ++i) {
    }
    auto now = SteadyClock::now();
    auto late = [&](const auto& question) { return now - question.second >= kAnswerWithin; };
    if (std::any_of(open_.begin(), open_.end(), late)) hangUp();
  }

  // The connected context; null before the first question.
  pa_context* context() { return context_; }

 private:
  struct Query {
    Ticket ticket;
    SourceAnswer done;
    pa_operation* operation = nullptr;
    std::optional<Source> found;
  };

  // Runs then(0) once the context is ready, or then(error) when it cannot be.
  void whenReady(std::function<void(int error)> then) {
    if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) {
      then(0);
      return;
    }
    if (context_ == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      if (int error = connect(); error != 0) {
        then(error);
        return;
      }
    }
    waiting_.push_back(std::move(then));
  }

  int connect() {
    dropContext();
    hungUp_ = false;
    if (loop_ == nullptr) return PA_ERR_INTERNAL;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), kClientName);
    if (context_ == nullptr) return PA_ERR_INTERNAL;
    pa_context_set_state_callback(context_, &Client::onContextState, this);
    // No autospawn: the helper starts nothing, it only uses what is running.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      int error = pa_context_errno(context_);
      dropContext();
      return error;
    }
    return 0;
  }

  void dropContext() {
    if (context_ == nullptr) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  // The server has not answered in time. Disconnecting fails every question
  // through the paths a lost server takes: waiters and queries here, streams
  // through their own state.
  void hangUp() {
    hungUp_ = true;
    open_.clear();
    if (context_ != nullptr) pa_context_disconnect(context_);
  }

  static void onContextState(pa_context* context, void* data) {
    auto* self = static_cast<Client*>(data);
    pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
      self->release(0);
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
      self->release(self->hungUp_ ? PA_ERR_TIMEOUT : pa_context_errno(context));
    }
  }

  // Answers everyone waiting for the context; on a failure, the queries in
  // flight as well (a lost context drops them without a word).
  void release(int error) {
    std::vector<std::function<void(int)>> waiting;
    waiting.swap(waiting_);
    std::vector<Query> queries;
    if (error != 0) queries.swap(queries_);
    for (Query& query : queries) {
      if (query.operation != nullptr) pa_operation_unref(query.operation);
      answered(query.ticket);
      query.done(error, Source{});
    }
    for (auto& then : waiting) then(error);
  }

  // Queries are answered in the order they were sent.
  static void onSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* data) {
    auto* self = static_cast<Client*>(data);
    if (self->queries_.empty()) return;
    Query& query = self->queries_.front();
    if (info != nullptr && !query.found && info->monitor_of_sink == PA_INVALID_INDEX)
      query.found = Source{info->name, info->sample_spec};
    if (eol < 0) self->finishQuery(pa_context_errno(context));
    if (eol > 0) self->finishQuery(query.found ? 0 : PA_ERR_NOENTITY);
  }

  void finishQuery(int error) {
    Query query = std::move(queries_.front());
    queries_.erase(queries_.begin());
    if (query.operation != nullptr) pa_operation_unref(query.operation);
    answered(query.ticket);
    query.done(error, query.found && error == 0 ? *query.found : Source{});
  }

  MainLoop& main_;
  pa_mainloop* loop_;
  pa_context* context_ = nullptr;
  bool hungUp_ = false;
  std::vector<std::function<void(int)>> waiting_;
  std::vector<Query> queries_;
  Ticket lastTicket_ = 0;
  std::map<Ticket, SteadyClock::time_point> open_;
  MainLoop::SourceId pumping_ = 0;
};

bool refused(int error) { return error == PA_ERR_ACCESS || error == PA_ERR_AUTHKEY; }

// The server decides: it answers and lets us read its default source →
// authorised; it refuses us → denied; no server, a silent one, or nothing to
// capture from → restricted (nothing the user can grant here changes it).
int authorizationFor(int error) {
  if (error == 0) return authorization::authorized;
  return refused(error) ? authorization::denied : authorization::restricted;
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
  explicit PulseEngine(Client& client) : client_(client) {}
  ~PulseEngine() override { stop(); }

  void open(std::function<void(InputFormat)> done) override {
    client_.defaultSource([this, done = std::move(done)](int error, const Source& source) {
      if (error != 0 || !pa_sample_spec_valid(&source.sampleSpec)) {
        done({});
        return;
      }
      source_ = source;
      auto [paFormat, format] = captureFormat(source.sampleSpec.format);
      spec_ = pa_sample_spec{paFormat, source.sampleSpec.rate, source.sampleSpec.channels};
      done({static_cast<double>(spec_.rate), spec_.channels, format});
    });
  }

  void start(Receiver receiver, std::function<void(bool)> done) override {
    if (!source_ || client_.context() == nullptr) {
      done(false);
      return;
    }
    receiver_ = std::move(receiver);
    stream_ = pa_stream_new(client_.context(), "Level meter", &spec_, nullptr);
    if (stream_ == nullptr) {
      done(false);
      return;
    }
    pa_stream_set_state_callback(stream_, &PulseEngine::onStreamState, this);
    pa_stream_set_read_callback(stream_, &PulseEngine::onRead, this);
    // Blocks of about 40 ms, one per tick: a source that honours the
    // requested latency sends 25 a second, which collect() takes in at each
    // tick. The server keeps at most a few of them for us. The stream stays
    // on its source: when that source goes away, capture ends.
    pa_buffer_attr attr{};
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(40'000, &spec_));
    attr.maxlength = 4 * attr.fragsize;
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source_->name.c_str(), &attr, flags) < 0) {
      dropStream();
      done(false);
      return;
    }
    starting_ = std::move(done);
    ticket_ = client_.ask();
  }

  void collect() override { client_.pump(); }

  bool isRunning() override { return running_; }

  void stop() override {
    running_ = false;
    dropStream();
  }

 private:
  void dropStream() {
    if (stream_ == nullptr) return;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  // Everything the server has delivered goes to the receiver as one-buffer
  // blocks of interleaved samples.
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

  // A stream also fails when its context does, including a hang-up.
  static void onStreamState(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseEngine*>(data);
    pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
      self->running_ = true;
      self->answerStart(true);
    } else if (!PA_STREAM_IS_GOOD(state)) {
      self->running_ = false;
      self->answerStart(false);
    }
  }

  void answerStart(bool started) {
    if (!starting_) return;
    client_.answered(ticket_);
    auto done = std::move(starting_);
    starting_ = nullptr;
    done(started);
  }

  Client& client_;
  std::optional<Source> source_;
  pa_sample_spec spec_{};
  Receiver receiver_;
  pa_stream* stream_ = nullptr;
  std::function<void(bool)> starting_;
  Client::Ticket ticket_ = 0;
  bool running_ = false;
};

class PulseAudioSystem final : public AudioSystem {
 public:
  explicit PulseAudioSystem(MainLoop& main) : client_(main) {}

  void readAuthorization(std::function<void(int)> done) override {
    client_.defaultSource([done = std::move(done)](int error, const Source&) { done(authorizationFor(error)); });
  }

  // The server has no consent prompt: the answer is whether it grants
  // capture now.
  void requestAccess(std::function<void(bool)> done) override {
    readAuthorization([done = std::move(done)](int status) { done(status == authorization::authorized); });
  }

  std::unique_ptr<AudioEngine> newEngine() override { return std::make_unique<PulseEngine>(client_); }

 private:
  Client client_;
};

}  // namespace

std::unique_ptr<AudioSystem> newPulseAudioSystem(MainLoop& main) { return std::make_unique<PulseAudioSystem>(main); }

}  // namespace velto::platform
