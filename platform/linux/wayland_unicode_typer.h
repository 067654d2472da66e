#pragma once

#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/wayland_connection.h"
#include "platform/text_input.h"

struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

namespace velto::platform::linux_live {

// Types characters the layout lacks on a Wayland compositor that offers the
// virtual-keyboard protocol: a keyboard of our own whose keymap holds the
// text's keysyms, one key each. The keymap travels in the same stream as the
// keys, so clients have it before the first press and need no settle delay.
// A key is pressed and released in the same step, so none is ever held.
class WaylandUnicodeTyper final : public UnicodeTyper {
 public:
  struct Timing {
    std::chrono::milliseconds step{8};  // between two characters
  };

  // Null, with the reason in `error`, when the compositor offers no virtual
  // keyboard or refuses one.
  static std::unique_ptr<WaylandUnicodeTyper> open(std::unique_ptr<WaylandConnection> connection,
                                                   std::string& error, Timing timing);
  static std::unique_ptr<WaylandUnicodeTyper> open(std::unique_ptr<WaylandConnection> connection,
                                                   std::string& error) {
    return open(std::move(connection), error, Timing{});
  }
  ~WaylandUnicodeTyper() override;
  WaylandUnicodeTyper(const WaylandUnicodeTyper&) = delete;
  WaylandUnicodeTyper& operator=(const WaylandUnicodeTyper&) = delete;

  std::string kind() const override { return "wayland"; }
  // Texts given while one is being typed follow it in order. `done` gets
  // false when a character has no keysym or the compositor ended the
  // connection.
  void type(const std::u32string& text, std::function<void(bool ok)> done) override;
  // Drops every text not yet typed; their `done` callbacks never run.
  void cancel() override;

 private:
  struct Job {
    std::u32string text;
    std::size_t next = 0;
    std::function<void(bool)> done;
    bool ok = true;
  };

  WaylandUnicodeTyper(std::unique_ptr<WaylandConnection> connection, Timing timing);
  void advance();
  bool upload(const Job& job);
  void failAll();
  void schedule(std::chrono::milliseconds delay);

  std::unique_ptr<WaylandConnection> connection_;
  Timing timing_;
  wl_seat* seat_ = nullptr;
  zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  std::vector<xkb_keysym_t> keymap_;  // keymap_[i] is on Linux key code i + 1
  std::deque<Job> jobs_;
  MainLoop::SourceId timer_ = 0;
  MainLoop& loop_;
};

}  // namespace velto::platform::linux_live
