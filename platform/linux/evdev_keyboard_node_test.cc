// What a node that is no input device makes of the keyboard node: a clear
// refusal at once, never a wait or a crash. The keyboard's own nodes are
// tested through the source (udev_keyboard_source_test.cc).
#include "platform/linux/evdev_keyboard_node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/poll_main_loop.h"

namespace velto::platform::linux_live {
namespace {

TEST(EvdevKeyboardNode, AnythingButAnInputNodeFailsWithItsReason) {
  char dir[] = "/tmp/velto-node-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/event0";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto loop = newPollMainLoop();
  struct Case {
    std::string path;
    std::string reason;
  };
  for (const Case& c : {Case{fifo, " answers no input device: "}, Case{"/dev/null", " answers no input device: "},
                        Case{std::string(dir) + "/missing", ": No such file or directory"}}) {
    EvdevKeyboardNode node(*loop, c.path);
    std::string detail;
    EXPECT_EQ(node.open(detail), EvdevKeyboardNode::Opened::failed) << c.path;
    EXPECT_EQ(detail.rfind(c.path + c.reason, 0), 0u) << detail;
  }
  ::unlink(fifo.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace velto::platform::linux_live
