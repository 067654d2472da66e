#include "platform/linux/session_text.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include "platform/linux/poll_main_loop.h"
#include "platform/linux/testing/sway_bed.h"
#include "tests/recovery/private_display.h"

namespace velto::platform::linux_live {
namespace {

TEST(SessionText, OnX11TheServersKeymapXTestTyperAndKeyboard) {
  velto::testing::PrivateDisplay x(velto::testing::PrivateDisplay::Lifetime::untilDropped);
  auto loop = newPollMainLoop();
  SessionText text = makeSessionText(*loop, {"", x.name()});
  EXPECT_EQ(text.session, "x11");
  ASSERT_TRUE(text.keymap);
  ASSERT_TRUE(text.typer);
  ASSERT_TRUE(text.xtest);
  EXPECT_EQ(text.typer->kind(), "xtest");
  std::string error;
  auto keyboard = text.xtest->create(error);
  ASSERT_TRUE(keyboard) << error;
  EXPECT_EQ(keyboard->kind(), "xtest");
  // The keymap asks the typer which keycodes it borrowed; it must outlive it.
  text.typer.reset();
  ASSERT_TRUE(text.keymap->strokeFor(U'a'));
  EXPECT_EQ(text.keymap->strokeFor(U'a')->code, KEY_A);
}

TEST(SessionText, AWaylandSessionIsReadThroughTheCompositorEvenWithXWaylandAround) {
  testing::SwayBed sway;
  ASSERT_TRUE(sway.error().empty()) << sway.error();
  velto::testing::PrivateDisplay x(velto::testing::PrivateDisplay::Lifetime::untilDropped);
  auto loop = newPollMainLoop();
  SessionText text = makeSessionText(*loop, {sway.socket(), x.name()});
  EXPECT_EQ(text.session, "wayland");
  ASSERT_TRUE(text.typer);
  EXPECT_EQ(text.typer->kind(), "wayland");
  EXPECT_TRUE(text.keymap);
  // XTest would reach only XWayland's clients.
  EXPECT_FALSE(text.xtest);
}

TEST(SessionText, ADisplayThatDoesNotConnectIsPassedOverWithANote) {
  velto::testing::PrivateDisplay x(velto::testing::PrivateDisplay::Lifetime::untilDropped);
  auto loop = newPollMainLoop();
  SessionText text = makeSessionText(*loop, {"/nonexistent/wayland-0", x.name()});
  EXPECT_EQ(text.session, "x11");
  EXPECT_TRUE(text.typer);
  ASSERT_FALSE(text.notes.empty());
  EXPECT_NE(text.notes[0].find("Wayland"), std::string::npos);

  SessionText none = makeSessionText(*loop, {"", ""});
  EXPECT_EQ(none.session, "");
  EXPECT_FALSE(none.keymap);
  EXPECT_FALSE(none.typer);
  EXPECT_FALSE(none.xtest);
  EXPECT_FALSE(none.notes.empty());

  SessionText gone = makeSessionText(*loop, {"", ":999"});
  EXPECT_EQ(gone.session, "");
  EXPECT_FALSE(gone.keymap);
  EXPECT_FALSE(gone.notes.empty());
}

}  // namespace
}  // namespace velto::platform::linux_live
