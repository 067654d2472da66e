/*
 * Feeds one table mixing held, waiting, shared, foreign and malformed lines to exclusiveFlocks()
 * and checks which records come out, and in what order.
 */
#include "platform/linux/proc_locks.h"

#include <gtest/gtest.h>

namespace velto::platform::linux_live {
namespace {

TEST(ProcLocks, KeepsOnlyHeldExclusiveFlocks) {
  const std::vector<HeldFlock> held = exclusiveFlocks(
      "1: FLOCK  ADVISORY  WRITE 14862 fe:00:10953092 0 EOF\n"
      "1: -> FLOCK  ADVISORY  WRITE 14900 fe:00:10953092 0 EOF\n"   // a waiter holds nothing
      "2: FLOCK  ADVISORY  READ 300 fe:00:77 0 EOF\n"               // shared
      "3: POSIX  ADVISORY  WRITE 301 08:11:78 0 EOF\n"              // fcntl lock, another kind
      "4: OFDLCK ADVISORY  WRITE -1 08:11:79 0 EOF\n"
      "5: FLOCK  ADVISORY  WRITE 302 103:0a:18446744073709551615 0 EOF\n"
      "6: FLOCK  ADVISORY  WRITE 303 zz:00:5 0 EOF\n"               // unreadable device
      "7: FLOCK  ADVISORY  WRITE 304 fe:00\n"                       // cut short
      "garbage\n\n"
      "8: FLOCK  ADVISORY  WRITE 305 00:2a:12 0 EOF");              // no newline at the end
  // Entries 1, 5 and 8 remain, in table order. The count is asserted because the indexing below
  // relies on it.
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].pid, 14862);
  EXPECT_EQ(held[0].major, 0xfeu);
  EXPECT_EQ(held[0].minor, 0u);
  EXPECT_EQ(held[0].inode, 10953092u);
  // Device numbers are read as hex: "103" is 259, not 103.
  EXPECT_EQ(held[1].major, 0x103u);
  EXPECT_EQ(held[1].minor, 0x0au);
  // The largest 64-bit value, which a narrower or signed inode could not hold.
  EXPECT_EQ(held[1].inode, 18446744073709551615u);
  EXPECT_EQ(held[2].pid, 305);
  EXPECT_EQ(held[2].minor, 0x2au);
}

}  // namespace
}  // namespace velto::platform::linux_live
