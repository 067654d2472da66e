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

// Capture from the default input. Made, started and stopped on the main
// thread; the receiver runs on the audio thread for every block.
class AudioEngine {
 public:
  // Called on the audio thread; must not block or allocate.
  using Receiver = std::function<void(AudioBufferList buffers, std::uint32_t frames)>;

  virtual ~AudioEngine() = default;
  virtual InputFormat inputFormat() = 0;
  // Starts delivering blocks in inputFormat() to the receiver; false when
  // capture could not start.
  virtual bool start(Receiver receiver) = 0;
  // False once capture has stopped for any reason (input removed, server gone).
  virtual bool isRunning() = 0;
  // Stops capture; no receiver call is running or will run afterwards.
  virtual void stop() = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // One of the authorization values; never asks the user anything.
  virtual int authorizationStatus() = 0;
  // Asks for capture access; `done` may run on any thread.
  virtual void requestAccess(std::function<void(bool granted)> done) = 0;
  virtual std::unique_ptr<AudioEngine> newEngine() = 0;
};

}  // namespace velto::platform
