/*
 * Shares one X connection and hands its events to the listeners on the main loop. Events get there
 * two ways: the socket watch reads when bytes arrive, and a posted pass drains what xcb queued
 * while someone waited for a reply. Both end in readEvents.
 */
#include "platform/linux/xcb_connection.h"

#include <cstdlib>
#include <vector>

namespace velto::platform::linux_live {

std::shared_ptr<XcbConnection> XcbConnection::open(MainLoop& loop, const std::string& display, std::string& error) {
  xcb_connection_t* connection = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
    // A failed xcb_connect still gives an object, which has to be disconnected to be freed.
    if (connection != nullptr) xcb_disconnect(connection);
    error = "cannot connect to the X server" + (display.empty() ? std::string() : " " + display);
    return nullptr;
  }
  std::shared_ptr<XcbConnection> shared(new XcbConnection(loop, connection));
  // The watch holds only a weak pointer, so it does not keep the connection alive.
  std::weak_ptr<XcbConnection> weak = shared;
  shared->watch_ = loop.watchReadable(xcb_get_file_descriptor(connection), [weak] {
    if (auto self = weak.lock()) self->readEvents(true);
  });
  return shared;
}

XcbConnection::XcbConnection(MainLoop& loop, xcb_connection_t* connection) : loop_(loop), connection_(connection) {}

XcbConnection::~XcbConnection() {
  if (watch_ != 0) loop_.cancel(watch_);
  xcb_disconnect(connection_);
}

bool XcbConnection::broken() const { return xcb_connection_has_error(connection_) != 0; }

int XcbConnection::listen(Listener listener) {
  listeners_.emplace(++lastListener_, std::move(listener));
  return lastListener_;
}

void XcbConnection::unlisten(int id) { listeners_.erase(id); }

bool XcbConnection::roundTrip() {
  if (broken()) return false;
  // The server takes requests in order, so the reply to this small query shows that the earlier
  // ones were handled.
  xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
  bool ok = reply != nullptr;
  std::free(reply);
  handleQueuedSoon();
  return ok && !broken();
}

void XcbConnection::handleQueuedSoon() {
  // One posted pass drains the whole queue, so more calls before it runs add nothing.
  if (queuedPending_) return;
  queuedPending_ = true;
  std::weak_ptr<XcbConnection> weak = weak_from_this();
  loop_.post([weak] {
    if (auto self = weak.lock()) {
      self->queuedPending_ = false;
      self->readEvents(false);
    }
  });
}

void XcbConnection::readEvents(bool fromSocket) {
  for (;;) {
    xcb_generic_event_t* event =
        fromSocket ? xcb_poll_for_event(connection_) : xcb_poll_for_queued_event(connection_);
    if (event == nullptr) break;
    fromSocket = false;  // one read of the socket per wake-up; the rest is queued
    // A listener may change the map while an event goes round, so the ids are copied: one removed
    // meanwhile is skipped, one added waits for the next event.
    std::vector<int> ids;
    for (auto& [id, listener] : listeners_) ids.push_back(id);
    for (int id : ids) {
      auto it = listeners_.find(id);
      if (it != listeners_.end()) it->second(*event);
    }
    std::free(event);
  }
  // A broken stream stays readable for ever: stop watching it.
  if (broken() && watch_ != 0) {
    loop_.cancel(watch_);
    watch_ = 0;
  }
}

}  // namespace velto::platform::linux_live
