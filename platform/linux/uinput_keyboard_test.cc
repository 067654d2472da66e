// Where /dev/uinput cannot be had. The uinput device itself is tested on the
// umockdev uinput node (uinput_keyboard_bed_test.cc).
#include "platform/linux/uinput_keyboard.h"

#include <gtest/gtest.h>

namespace velto::platform::linux_live {
namespace {

class FakeXtest final : public VirtualKeyboard {
 public:
  bool key(std::uint16_t, bool) override { return true; }
  bool sync() override { return true; }
  std::string kind() const override { return "xtest"; }
};

TEST(LinuxVirtualKeyboardFactory, FallsBackAndSaysWhyUinputIsNotInUse) {
  int asked = 0;
  LinuxVirtualKeyboardFactory factory(
      [&](std::string&) -> std::unique_ptr<VirtualKeyboard> {
        ++asked;
        return std::make_unique<FakeXtest>();
      },
      "/nonexistent/uinput");
  std::string error;
  auto keyboard = factory.create(error);
  ASSERT_NE(keyboard, nullptr);
  EXPECT_EQ(keyboard->kind(), "xtest");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(error, "/nonexistent/uinput cannot be opened: No such file or directory");
}

TEST(LinuxVirtualKeyboardFactory, NullWithEveryReasonWhenNothingWorks) {
  LinuxVirtualKeyboardFactory none(nullptr, "/nonexistent/uinput");
  std::string error;
  EXPECT_EQ(none.create(error), nullptr);
  EXPECT_EQ(error, "/nonexistent/uinput cannot be opened: No such file or directory");

  LinuxVirtualKeyboardFactory refused(
      [](std::string& why) -> std::unique_ptr<VirtualKeyboard> {
        why = "no X display";
        return nullptr;
      },
      "/nonexistent/uinput");
  EXPECT_EQ(refused.create(error), nullptr);
  EXPECT_EQ(error, "/nonexistent/uinput cannot be opened: No such file or directory; no X display");
}

TEST(LinuxVirtualKeyboardFactory, NotAUinputDevice) {
  std::string error;
  EXPECT_EQ(newUinputKeyboard(error, "/dev/null"), nullptr);
  EXPECT_NE(error.find("/dev/null refused the virtual keyboard: "), std::string::npos) << error;
}

}  // namespace
}  // namespace velto::platform::linux_live
