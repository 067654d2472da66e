#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace velto::platform {

// One buffer of an input block as the sound server hands it over: interleaved
// samples of `channels` channels, `bytes` long. `data` may be null (a gap the
// server could not fill).
struct AudioBuffer {
  std::uint32_t channels = 0;
  std::uint32_t bytes = 0;
  const void* data = nullptr;
};

// An input block: one or more buffers.
using AudioBufferList = std::span<const AudioBuffer>;

// Sample format values of an input block.
namespace sample_format {
inline constexpr std::uint32_t other = 0;
inline constexpr std::uint32_t float32 = 1;
inline constexpr std::uint32_t float64 = 2;
inline constexpr std::uint32_t int16 = 3;
inline constexpr std::uint32_t int32 = 4;
}  // namespace sample_format

// Capture authorisation values, as reported by the sound system.
namespace authorization {
inline constexpr int notDetermined = 0;
inline constexpr int restricted = 1;
inline constexpr int denied = 2;
inline constexpr int authorized = 3;
}  // namespace authorization

// What the default input delivers. A zero field means it cannot be used.
struct InputFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
  std::uint32_t sampleFormat = sample_format::other;
};

// Capture from the default input, driven from the main loop: every call is
// made there and every answer comes there, possibly before the call that
// asked returns. A sound server that does not answer in time counts as one
// that cannot be used, so every answer comes.
class AudioEngine {
 public:
  // Called from collect() for every block; must not block.
  using Receiver = std::function<void(AudioBufferList buffers, std::uint32_t frames)>;

  virtual ~AudioEngine() = default;
  // Finds the default input and answers its format (zero fields when it
  // cannot be used).
  virtual void open(std::function<void(InputFormat)> done) = 0;
  // Starts capture in the format open() answered; answers whether blocks
  // now flow.
  virtual void start(Receiver receiver, std::function<void(bool started)> done) = 0;
  // Hands the receiver every block that arrived since the previous call.
  virtual void collect() = 0;
  // False once capture has stopped for any reason (input removed, server gone).
  virtual bool isRunning() = 0;
  // Stops capture; the receiver is not called again.
  virtual void stop() = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // Answers one of the authorization values; never asks the user anything.
  virtual void readAuthorization(std::function<void(int status)> done) = 0;
  // Asks for capture access; answers whether it was granted.
  virtual void requestAccess(std::function<void(bool granted)> done) = 0;
  virtual std::unique_ptr<AudioEngine> newEngine() = 0;
};

}  // namespace velto::platform
