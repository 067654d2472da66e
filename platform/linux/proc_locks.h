#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

// The kernel's table of file locks (/proc/locks), as far as the upgrade lock
// watch needs it: who holds an exclusive flock on which inode. Waiters (the
// "->" lines) hold nothing and are left out.
namespace velto::platform::linux_live {

struct HeldFlock {
  pid_t pid = 0;
  unsigned major = 0, minor = 0;  // the device as the kernel's superblock knows it
  std::uint64_t inode = 0;
};

// The exclusive flocks in `table` (the text of /proc/locks). Lines it cannot
// read are skipped: the table's format is the kernel's, not ours to trust.
std::vector<HeldFlock> exclusiveFlocks(std::string_view table);

}  // namespace velto::platform::linux_live
