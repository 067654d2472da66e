#pragma once

#include <xkbcommon/xkbcommon.h>

#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/xcb_connection.h"
#include "platform/text_input.h"

namespace velto::platform::linux_live {

// Types characters the layout lacks on X11: spare keycodes (ones with no
// keysym in the server's mapping) are bound to the characters' keysyms and
// pressed through XTest.
//
// X clients look a key up in their own copy of the mapping, which they
// refresh when the server tells them it changed, so the order of events at
// each client decides what it sees:
// - a client that is reading its copy while a change goes out (a freshly
//   started client handling its first key) keeps the old copy: every
//   binding is sent twice, a settle delay apart, and keys are pressed only a
//   settle delay after the second;
// - a client that processes a press after the keycode was bound to
//   something else, or unbound, sees the new keysym: bindings stay until the
//   typer has been idle for a while, several keycodes are used in turn, and
//   a keycode is rebound only some time after its last press.
// Every wait is a timer on the main loop. A key is pressed and released in
// the same step, so no key is ever left down between steps.
class XTestUnicodeTyper final : public UnicodeTyper {
 public:
  struct Timing {
    std::chrono::milliseconds settle{100};     // after a binding, before it is sent again or pressed
    std::chrono::milliseconds step{8};         // between two characters
    std::chrono::milliseconds reuseAfter{300}; // a keycode's last press to its next binding
    std::chrono::milliseconds idle{2000};      // the last character to unbinding
  };

  // Null, with the reason in `error`, when the server has no XTest or no
  // spare keycode.
  static std::unique_ptr<XTestUnicodeTyper> open(std::shared_ptr<XcbConnection> connection, std::string& error,
                                                 Timing timing);
  static std::unique_ptr<XTestUnicodeTyper> open(std::shared_ptr<XcbConnection> connection, std::string& error) {
    return open(std::move(connection), error, Timing{});
  }
  // Gives every borrowed keycode back to the server.
  ~XTestUnicodeTyper() override;
  XTestUnicodeTyper(const XTestUnicodeTyper&) = delete;
  XTestUnicodeTyper& operator=(const XTestUnicodeTyper&) = delete;

  std::string kind() const override { return "xtest"; }
  // Texts given while one is being typed follow it in order. `done` gets
  // false when a character has no keysym or the server refused a step.
  void type(const std::u32string& text, std::function<void(bool ok)> done) override;
  // Drops every text not yet typed; their `done` callbacks never run.
  void cancel() override;

  // Whether the typer has bound this X keycode now; a session keymap must not
  // hand it out for its passing keysym.
  bool borrowed(xkb_keycode_t keycode) const;
  // The same, as a set that outlives the typer (then empty), for a keymap
  // that may be destroyed after it.
  std::shared_ptr<const std::bitset<256>> borrowedKeycodes() const { return borrowed_; }

 private:
  struct Slot {
    std::uint8_t keycode = 0;
    xkb_keysym_t keysym = 0;  // 0: unbound
    std::chrono::steady_clock::time_point lastPress{};
  };
  struct Job {
    std::u32string text;
    std::size_t next = 0;
    std::function<void(bool)> done;
    bool ok = true;
  };

  XTestUnicodeTyper(std::shared_ptr<XcbConnection> connection, Timing timing);
  bool refreshSlots();
  void advance();
  bool bindAhead(const Job& job);
  void bind(const Slot& slot);
  void unbindAll();
  void failAll();
  void schedule(std::chrono::milliseconds delay, std::function<void()> task);
  void noteBorrowed();
  Slot* slotFor(xkb_keysym_t keysym);

  std::shared_ptr<XcbConnection> connection_;
  Timing timing_;
  std::uint8_t minKeycode_ = 8;
  std::uint8_t maxKeycode_ = 255;
  std::uint8_t perKeycode_ = 1;
  std::vector<Slot> slots_;
  std::deque<Job> jobs_;
  MainLoop::SourceId timer_ = 0;
  std::shared_ptr<std::bitset<256>> borrowed_ = std::make_shared<std::bitset<256>>();
};

}  // namespace velto::platform::linux_live
