#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/xcb_connection.h"
#include "platform/main_loop.h"
#include "tests/recovery/private_display.h"

namespace velto::platform::linux_live::testing {

// One key press as the reader client saw it.
struct SeenKey {
  unsigned keycode = 0;
  unsigned state = 0;
  unsigned long keysym = 0;
};

// A reader client (x_key_reader, wayland_key_reader), its output read
// through a pipe.
class KeyReader {
 public:
  // Starts the X reader on `display` and waits until it has the focus;
  // check started().
  explicit KeyReader(const std::string& display);
  // Starts `program` with exactly `environment` and waits until it is ready.
  KeyReader(const std::string& program, const std::vector<std::string>& environment);
  ~KeyReader();
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

  bool started() const { return ready_; }
  // The presses seen so far, waiting up to `limit` for `count` of them.
  std::vector<SeenKey> presses(std::size_t count, std::chrono::milliseconds limit);

 private:
  bool readLine(std::string& line, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int output_ = -1;
  bool ready_ = false;
  std::string buffer_;
  std::vector<SeenKey> seen_;
};

// A private Xvfb, a poll main loop and one connection of the product's to it.
class XTextBed {
 public:
  XTextBed();
  ~XTextBed();
  const std::string& display() const { return server_.name(); }
  MainLoop& loop() { return *loop_; }
  std::shared_ptr<XcbConnection>& connection() { return connection_; }
  // Runs the loop until `until` answers true or `limit` passes; the answer.
  bool runUntil(const std::function<bool()>& until, std::chrono::milliseconds limit);
  // Runs the loop for a while.
  void runFor(std::chrono::milliseconds time);
  // The X keycodes the server holds down now, on a connection of its own.
  std::vector<unsigned> keysDown();
  // The server's keysyms at one keycode, level 1.
  xcb_keysym_t keysymAt(unsigned keycode);
  // Runs a program with DISPLAY set; its exit status.
  int run(const std::vector<std::string>& args);

 private:
  velto::testing::PrivateDisplay server_{velto::testing::PrivateDisplay::Lifetime::untilDropped};
  std::unique_ptr<MainLoop> loop_;
  std::shared_ptr<XcbConnection> connection_;
};

}  // namespace velto::platform::linux_live::testing
