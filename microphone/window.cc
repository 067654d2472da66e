/*
 * Sums each input block into a local Energy without holding the lock, then merges the result into
 * the shared total that take and pending read under it.
 */
#include "microphone/window.h"

#include <algorithm>
#include <mutex>

#include "microphone/sample_sums.h"

namespace velto::microphone {
namespace {

std::uint32_t bytesPerSample(std::uint32_t format) {
  switch (format) {
    case platform::sample_format::float32:
    case platform::sample_format::int32:
      return 4;
    case platform::sample_format::float64:
      return 8;
    case platform::sample_format::int16:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

void Window::receive(platform::AudioBufferList buffers, std::uint32_t frames, std::uint32_t format) {
  std::uint32_t size = bytesPerSample(format);
  // Also keeps the division by size below from dividing by zero.
  if (size == 0) return;
  SumPath path = fastestPath();
  Energy block;
  for (const platform::AudioBuffer& buffer : buffers) {
    if (buffer.data == nullptr) continue;
    // Widened before multiplying so the product cannot wrap at 32 bits.
    std::uint64_t wanted = std::uint64_t{frames} * buffer.channels;
    addSamples(path, block, buffer.data, std::min<std::uint64_t>(wanted, buffer.bytes / size), format);
  }
  // A block that counted no samples, such as one with only null buffers, leaves the lock alone.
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
