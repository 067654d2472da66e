// The Wayland side against a real compositor: a private headless sway, a
// plain reader client, and the test playing the user's keyboard through a
// virtual keyboard of its own.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "platform/linux/poll_main_loop.h"
#include "platform/linux/testing/sway_bed.h"
#include "platform/linux/testing/x_text_bed.h"
#include "platform/linux/wayland_keymap_source.h"
#include "platform/linux/wayland_unicode_typer.h"
#include "platform/linux/xkb_handles.h"
#include "platform/linux/xkb_session_keymap.h"
#include "platform/linux/xkb_stroke_finder.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace velto::platform::linux_live {
namespace {

using std::chrono::milliseconds;

// The user's own keyboard, with a layout chosen by name.
class UserKeyboard {
 public:
  // A failed step leaves keyboard_ null, which useLayout() reports as false, so a test notices it
  // there.
  UserKeyboard(MainLoop& loop, const std::string& socket) {
    std::string error;
    connection_ = WaylandConnection::open(loop, socket, error);
    if (!connection_) return;
    manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
        connection_->bind(zwp_virtual_keyboard_manager_v1_interface, 1));
    seat_ = static_cast<wl_seat*>(connection_->bind(wl_seat_interface, 1));
    if (manager_ && seat_) keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, seat_);
  }
  // Destroys the keyboard before the manager and the seat it was made from. The flush sends those
  // requests before the connection closes.
  ~UserKeyboard() {
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (manager_) zwp_virtual_keyboard_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (connection_) connection_->flush();
  }
  // Compiles the named layout, uploads its text through a memory file and taps Shift. The final
  // round trip means the compositor has handled all of it on return.
  bool useLayout(const char* layout) {
    if (!keyboard_) return false;
    XkbContextPtr context = newXkbContext();
    xkb_rule_names names{"evdev", "pc105", layout, "", ""};
    XkbKeymapPtr keymap(xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return false;
    char* text = xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
    // The size given to the compositor counts the terminating NUL.
    const std::size_t size = std::strlen(text) + 1;
    int fd = memfd_create("user-keymap", MFD_CLOEXEC);
    bool written = fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size);
    std::free(text);
    // The protocol wants a keymap before the first key event and treats a key without one as an
    // error.
    if (written) zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, size);
    // libwayland duplicates a descriptor when it queues the request, so ours can be closed before
    // anything is sent.
    if (fd >= 0) close(fd);
    // A key makes this the keyboard the seat last used, as typing does.
    zwp_virtual_keyboard_v1_key(keyboard_, 0, KEY_LEFTSHIFT, WL_KEYBOARD_KEY_STATE_PRESSED);
    // The release leaves no Shift held that could alter later input.
    zwp_virtual_keyboard_v1_key(keyboard_, 1, KEY_LEFTSHIFT, WL_KEYBOARD_KEY_STATE_RELEASED);
    return written && connection_->roundTrip();
  }

 private:
  std::unique_ptr<WaylandConnection> connection_;
  zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
};

class WaylandTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs without its
    // compositor.
    if (!sway.error().empty()) GTEST_FAIL() << sway.error();
  }
  // Waits by running the main loop, because the Wayland events that make the condition true are
  // dispatched there. The condition is tested once up front, then every 5 ms until it holds or the
  // limit has passed.
  bool runUntil(const std::function<bool()>& until, milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool met = until();
    if (met) return true;
    auto check = loop->repeatEvery(milliseconds(5), [&] {
      met = until();
      if (met || std::chrono::steady_clock::now() >= deadline) loop->quit();
    });
    loop->run();
    // The repeating callback refers to locals of this function, so it must be gone before
    // returning.
    loop->cancel(check);
    return met;
  }
  // A new connection for each caller, as the typer and the keymap source each take ownership of
  // theirs.
  std::unique_ptr<WaylandConnection> connect() {
    std::string error;
    auto connection = WaylandConnection::open(*loop, sway.socket(), error);
    EXPECT_TRUE(connection) << error;
    return connection;
  }
  std::unique_ptr<XkbSessionKeymap> sessionKeymap() {
    std::string error;
    auto source = WaylandKeymapSource::open(connect(), error);
    EXPECT_TRUE(source) << error;
    return std::make_unique<XkbSessionKeymap>(std::move(source));
  }

  testing::SwayBed sway;
  // Declared after sway and so destroyed before it. Connections made in a test body are locals and
  // go before both.
  std::unique_ptr<MainLoop> loop = newPollMainLoop();
};

TEST_F(WaylandTextTest, TheSessionKeymapIsTheSeatsAndFollowsItsChanges) {
  UserKeyboard user(*loop, sway.socket());
  // Set before the keymap source connects, so that the seat already has a keyboard and a layout.
  ASSERT_TRUE(user.useLayout("us"));
  auto keymap = sessionKeymap();
  // Asks again at each call, so the waits below see the keymap of that moment.
  auto z = [&] { return keymap->strokeFor(U'z'); };
  ASSERT_TRUE(runUntil([&] { return z().has_value(); }, milliseconds(5000)));
  EXPECT_EQ(z()->code, KEY_Z);
  EXPECT_EQ(keymap->strokeFor(U'Z')->modifiers, std::vector<std::uint16_t>{KEY_LEFTSHIFT});
  ASSERT_TRUE(user.useLayout("de"));
  // German layouts swap Y and Z, so the same character moves from KEY_Z to KEY_Y once the new
  // keymap has arrived.
  EXPECT_TRUE(runUntil([&] { return z() && z()->code == KEY_Y; }, milliseconds(5000)));
  auto euro = keymap->strokeFor(U'\u20ac');
  ASSERT_TRUE(euro);
  // The euro sign is on AltGr+E in the German layout, and AltGr is the right Alt key.
  EXPECT_EQ(euro->modifiers, std::vector<std::uint16_t>{KEY_RIGHTALT});
}

TEST_F(WaylandTextTest, TheTyperTypesWhatTheLayoutLacksIntoAClient) {
  UserKeyboard user(*loop, sway.socket());
  ASSERT_TRUE(user.useLayout("us"));
  auto keymap = sessionKeymap();
  // Started before the typer opens, so the reader is there for the first press.
  testing::KeyReader reader(VELTO_WAYLAND_KEY_READER, {sway.waylandDisplay()});
  ASSERT_TRUE(reader.started());
  std::string error;
  auto typer = WaylandUnicodeTyper::open(connect(), error);
  ASSERT_TRUE(typer) << error;
  EXPECT_EQ(typer->kind(), "wayland");
  // Two Han characters that the us layout lacks, then two letters it has. The typer puts all four
  // on its own keymap.
  const std::u32string text = U"\u4e2d\u6587ab";
  std::optional<bool> done;
  typer->type(text, [&](bool ok) { done = ok; });
  ASSERT_TRUE(runUntil([&] { return done.has_value(); }, milliseconds(10000)));
  EXPECT_TRUE(*done);
  std::vector<unsigned long> expected, seen;
  // Comparing keysyms and not key codes shows that the client read the keys through the typer's
  // keymap.
  for (char32_t c : text) expected.push_back(keysymForCharacter(c));
  for (const auto& key : reader.presses(text.size(), milliseconds(5000))) seen.push_back(key.keysym);
  EXPECT_EQ(seen, expected);
  // The typer's keymap reached every client, the session keymap's too; it
  // is not taken for the user's layout.
  runUntil([] { return false; }, milliseconds(200));
  ASSERT_TRUE(keymap->strokeFor(U'a'));
  // With the typer's keymap taken by mistake, 'a', the third character of the text, would be on
  // code 3 and not on KEY_A, which is 30.
  EXPECT_EQ(keymap->strokeFor(U'a')->code, KEY_A);
  // The Han character would then have a stroke too.
  EXPECT_FALSE(keymap->strokeFor(U'\u4e2d'));
}

}  // namespace
}  // namespace velto::platform::linux_live
