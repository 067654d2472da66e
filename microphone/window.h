#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "microphone/energy.h"
#include "platform/audio.h"

namespace velto::microphone {

// The accumulation window between the audio thread, which pours every input
// block in (receive), and the main thread's timer, which empties it (take).
// The audio side never waits: when the main thread holds the lock, the
// block is dropped instead.
class Window {
 public:
  // Audio thread. Reads each buffer only as far as its bytes go; formats
  // other than the four known ones and null buffers add nothing.
  void receive(platform::AudioBufferList buffers, std::uint32_t frames, std::uint32_t format);

  // Main thread: everything gathered since the previous take; the window is
  // empty afterwards.
  Energy take();

  // What has been gathered and not yet taken, without emptying it.
  Energy pending();

 private:
  // One flag: the audio side only ever tries it, inline, with no call into
  // the C library, and lets go with a plain store; the taker yields until
  // it is free. Either side holds it for a few loads and stores, so the
  // taker hardly ever has to wait at all.
  class Lock {
   public:
    bool try_lock() { return !held_.exchange(true, std::memory_order_acquire); }
    void lock() {
      while (!try_lock()) std::this_thread::yield();
    }
    void unlock() { held_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> held_{false};
  };

  Lock lock_;
  Energy current_;
};

}  // namespace velto::microphone
