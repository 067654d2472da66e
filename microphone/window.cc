#include "microphone/window.h"

#include <algorithm>
#include <cstring>

namespace velto::microphone {
namespace {

// Buffers come from the sound server without alignment promises, so samples
// are copied out byte-wise; the compiler turns this into plain loads.
template <typename Sample>
void addSamples(Energy& energy, const void* data, std::uint64_t samples, double scale) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::uint64_t i = 0; i < samples; ++i) {
    Sample value;
    std::memcpy(&value, bytes + i * sizeof(Sample), sizeof(Sample));
    energy.add(static_cast<double>(value) * scale);
  }
}

template <typename Sample>
void addBuffer(Energy& energy, const platform::AudioBuffer& buffer, std::uint64_t wanted, double scale) {
  std::uint64_t available = buffer.bytes / sizeof(Sample);
  addSamples<Sample>(energy, buffer.data, std::min(wanted, available), scale);
}

}  // namespace

void Window::receive(platform::AudioBufferList buffers, std::uint32_t frames, std::uint32_t format) {
  Energy block;
  for (const platform::AudioBuffer& buffer : buffers) {
    if (buffer.data == nullptr) continue;
    std::uint64_t wanted = std::uint64_t{frames} * buffer.channels;
    switch (format) {
      case platform::sample_format::float32:
        addBuffer<float>(block, buffer, wanted, 1.0);
        break;
      case platform::sample_format::float64:
        addBuffer<double>(block, buffer, wanted, 1.0);
        break;
      case platform::sample_format::int16:
        addBuffer<std::int16_t>(block, buffer, wanted, 1.0 / 32768.0);
        break;
      case platform::sample_format::int32:
        addBuffer<std::int32_t>(block, buffer, wanted, 1.0 / 2147483648.0);
        break;
      default:
        break;
    }
  }
  if (block.count < 1) return;
  if (!lock_.try_lock()) return;  // the main thread is taking: drop this block
  current_.merge(block);
  lock_.unlock();
}

Energy Window::take() {
  std::lock_guard guard(lock_);
  Energy taken = current_;
  current_ = Energy{};
  return taken;
}

Energy Window::pending() {
  std::lock_guard guard(lock_);
  return current_;
}

}  // namespace velto::microphone
