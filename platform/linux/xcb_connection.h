#pragma once

#include <xcb/xcb.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/main_loop.h"

namespace velto::platform::linux_live {

// One connection to the X server, shared by the session's keymap, the XTest
// keyboard and the Unicode typer so their requests reach the server in the
// order they were made. Its events are handed out on the main loop.
class XcbConnection : public std::enable_shared_from_this<XcbConnection> {
 public:
  using Listener = std::function<void(const xcb_generic_event_t& event)>;

  // Connects to `display` (empty: $DISPLAY). Null, with the reason in
  // `error`, when no server answers.
  static std::shared_ptr<XcbConnection> open(MainLoop& loop, const std::string& display, std::string& error);
  ~XcbConnection();
  XcbConnection(const XcbConnection&) = delete;
  XcbConnection& operator=(const XcbConnection&) = delete;

  xcb_connection_t* get() const { return connection_; }
  MainLoop& loop() const { return loop_; }
  // The server went away or the stream broke: every later request is lost.
  bool broken() const;

  int listen(Listener listener);
  void unlisten(int id);

  // Sends what is buffered and waits until the server has handled it. False
  // when the connection is broken.
  bool roundTrip();

  // Waiting for a reply also reads the events that came before it, and then
  // the socket stays quiet: whoever waited calls this so they are handled.
  void handleQueuedSoon();

 private:
  XcbConnection(MainLoop& loop, xcb_connection_t* connection);
  void readEvents(bool fromSocket);

  MainLoop& loop_;
  xcb_connection_t* connection_;
  MainLoop::SourceId watch_ = 0;
  bool queuedPending_ = false;
  int lastListener_ = 0;
  std::map<int, Listener> listeners_;
};

}  // namespace velto::platform::linux_live
