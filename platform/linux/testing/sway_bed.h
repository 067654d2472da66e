#pragma once

#include <sys/types.h>

#include <string>

namespace velto::platform::linux_live::testing {

// A private headless sway (a compositor with the virtual-keyboard protocol)
// for as long as this object lives, in a runtime folder of its own. sway
// refuses to run as root, so under root (CI) it runs as nobody, which owns
// that folder; root's clients reach its socket all the same.
class SwayBed {
 public:
  SwayBed();
  ~SwayBed();
  SwayBed(const SwayBed&) = delete;
  SwayBed& operator=(const SwayBed&) = delete;

  // Empty when sway did not come up; the reason is in error().
  const std::string& socket() const { return socket_; }
  const std::string& error() const { return error_; }
  // For a client: WAYLAND_DISPLAY as an absolute path, and a runtime folder.
  std::string waylandDisplay() const { return "WAYLAND_DISPLAY=" + socket_; }

 private:
  std::string folder_;
  std::string socket_;
  std::string error_;
  pid_t pid_ = -1;
};

}  // namespace velto::platform::linux_live::testing
