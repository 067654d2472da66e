/*
 * Every close is guarded by a non-negative check, so an empty or moved-from owner never passes its
 * -1 to the kernel.
 */
#include <unistd.h>

#include "platform/unique_fd.h"

namespace velto::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool UniqueFd::close() {
  const int fd = release();
  return fd >= 0 && ::close(fd) == 0;
}

}  // namespace velto::platform
