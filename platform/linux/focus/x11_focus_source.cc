#include "platform/linux/focus/x11_focus_source.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>
#include <vector>

namespace velto::platform::linux_focus {
namespace {

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, Free>;

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// Properties longer than this are cut: a title is for matching and showing,
// and a client must not make us copy megabytes on every change.
constexpr std::uint32_t maxPropertyWords = 1024;
// Frames nest clients a few levels deep; nothing real nests deeper.
constexpr int maxDepth = 8;

class X11FocusSource final : public FocusSource {
 public:
  X11FocusSource(MainLoop& loop, std::unique_ptr<xcb_connection_t, Disconnect> connection, xcb_window_t root)
      : loop_(loop), connection_(std::move(connection)), c_(connection_.get()), root_(root) {}
  ~X11FocusSource() override {
    if (watch_) loop_.cancel(watch_);
  }

  std::string kind() const override { return "x11"; }

  bool start(std::function<void(const FocusedApp&)> changed, std::string& error) override {
    changed_ = std::move(changed);
    activeAtom_ = atom("_NET_ACTIVE_WINDOW");
    nameAtom_ = atom("_NET_WM_NAME");
    stateAtom_ = atom("WM_STATE");
    supportedAtom_ = atom("_NET_SUPPORTED");
    checkAtom_ = atom("_NET_SUPPORTING_WM_CHECK");
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
    decideMode();
    xcb_flush(c_);
    if (xcb_connection_has_error(c_)) {
      error = "the X server closed the connection";
      return false;
    }
    watch_ = loop_.watchReadable(xcb_get_file_descriptor(c_), [this] { drain(); });
    report();
    // The round trips of the first report may have queued events already.
    drain();
    return true;
  }

 private:
  xcb_atom_t atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : XCB_NONE;
  }

  Reply<xcb_get_property_reply_t> property(xcb_window_t w, xcb_atom_t p, xcb_atom_t type, std::uint32_t words) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, p, type, 0, words), nullptr));
    if (!r || r->type == XCB_NONE) return nullptr;
    return r;
  }

  std::string text(xcb_window_t w, xcb_atom_t p) {
    auto r = property(w, p, XCB_GET_PROPERTY_TYPE_ANY, maxPropertyWords);
    if (!r || r->format != 8) return {};
    auto* bytes = static_cast<const char*>(xcb_get_property_value(r.get()));
    return std::string(bytes, static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
  }

  // Whether the window manager keeps _NET_ACTIVE_WINDOW: it says so in
  // _NET_SUPPORTED, and its check window is there. Without it focus is
  // followed through FocusIn on the top-level windows.
  void decideMode() {
    bool supported = false;
    if (property(root_, checkAtom_, XCB_ATOM_WINDOW, 1)) {
      if (auto list = property(root_, supportedAtom_, XCB_ATOM_ATOM, 4096)) {
        auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(list.get()));
        int n = xcb_get_property_value_length(list.get()) / static_cast<int>(sizeof(xcb_atom_t));
        for (int i = 0; i < n; ++i) supported |= atoms[i] == activeAtom_;
      }
    }
    if (supported == ewmh_ && started_) return;
    ewmh_ = supported;
    started_ = true;
    if (!ewmh_) watchTopLevels();
  }

  void watchTopLevels() {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
    if (!tree) return;
    xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) watchFocus(children[i]);
  }

  void watchFocus(xcb_window_t w) {
    std::uint32_t mask = XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_, w, XCB_CW_EVENT_MASK, &mask);
  }

  bool hasState(xcb_window_t w) {
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, stateAtom_, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
    return r && r->type != XCB_NONE;
  }

  // The client window (the one with WM_STATE) at or below w.
  xcb_window_t clientBelow(xcb_window_t w, int depth) {
    if (hasState(w)) return w;
    if (depth > maxDepth) return XCB_NONE;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
    if (!tree) return XCB_NONE;
    xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i)
      if (xcb_window_t found = clientBelow(children[i], depth + 1)) return found;
    return XCB_NONE;
  }

  // The top-level window (a child of the root) holding w: a focus proxy or
  // any inner window of a client counts as that client.
  xcb_window_t topLevelOf(xcb_window_t w) {
    for (int depth = 0; w != XCB_NONE && w != root_ && depth <= 64; ++depth) {
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
      if (!tree) return XCB_NONE;
      if (tree->parent == root_) return w;
      w = tree->parent;
    }
    return XCB_NONE;
  }

  xcb_window_t focusedClient() {
    xcb_window_t w = XCB_NONE;
    if (ewmh_) {
      if (auto r = property(root_, activeAtom_, XCB_ATOM_WINDOW, 1);
          r && xcb_get_property_value_length(r.get()) >= 4)
        w = *static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
    } else {
      Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
      if (r && r->focus != XCB_INPUT_FOCUS_POINTER_ROOT && r->focus != XCB_NONE) w = topLevelOf(r->focus);
    }
    if (w == XCB_NONE) return XCB_NONE;
    xcb_window_t client = clientBelow(w, 0);
    return client != XCB_NONE ? client : w;
  }

  void follow(xcb_window_t client) {
    if (client == followed_) return;
    if (followed_ != XCB_NONE && ewmh_) {
      std::uint32_t none = 0;
      xcb_change_window_attributes(c_, followed_, XCB_CW_EVENT_MASK, &none);
    }
    if (client != XCB_NONE) {
      // A client of a window manager without _NET_ACTIVE_WINDOW keeps the
      // focus mask on its top level; only the property mask is new here.
      std::uint32_t mask = static_cast<std::uint32_t>(XCB_EVENT_MASK_PROPERTY_CHANGE) | (ewmh_ ? 0u : static_cast<std::uint32_t>(XCB_EVENT_MASK_FOCUS_CHANGE));
      xcb_change_window_attributes(c_, client, XCB_CW_EVENT_MASK, &mask);
    }
    followed_ = client;
  }

  void report() {
    xcb_window_t client = focusedClient();
    follow(client);
    FocusedApp app;
    if (client != XCB_NONE) {
      std::string wmClass = text(client, XCB_ATOM_WM_CLASS);  // "instance\0Class\0"
      std::size_t end = wmClass.find('\0');
      app.instance = wmClass.substr(0, end);
      if (end != std::string::npos) {
        std::string rest = wmClass.substr(end + 1);
        app.wmClass = rest.substr(0, rest.find('\0'));
      }
      app.title = text(client, nameAtom_);
      if (app.title.empty()) app.title = text(client, XCB_ATOM_WM_NAME);
      app.appId = app.instance;
      app.name = app.wmClass;
    }
    xcb_flush(c_);
    if (reported_ && app == last_) return;
    reported_ = true;
    last_ = app;
    if (changed_) changed_(app);
  }

  // Handles what the socket brought, then what the round trips of a report
  // brought: xcb keeps events that arrive while it waits for a reply in its
  // own queue, where no poll of the socket would ever see them.
  void drain() {
    bool again = handle(xcb_poll_for_event(c_));
    while (again && !xcb_connection_has_error(c_)) {
      report();
      xcb_flush(c_);
      again = handle(xcb_poll_for_queued_event(c_));
    }
    if (xcb_connection_has_error(c_)) {
      loop_.cancel(watch_);
      watch_ = 0;
      std::cerr << "velto-core: the X server closed the connection; the focused application is no longer followed\n";
      return;
    }
    xcb_flush(c_);
  }

  // Takes `first` and every event queued after it; whether the focus or the
  // followed client may have changed.
  bool handle(xcb_generic_event_t* first) {
    bool again = false;
    for (xcb_generic_event_t* raw = first; raw; raw = xcb_poll_for_queued_event(c_)) {
      Reply<xcb_generic_event_t> event(raw);
      switch (event->response_type & 0x7f) {
        case XCB_PROPERTY_NOTIFY: {
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(raw);
          if (p->window == root_ && (p->atom == activeAtom_ || p->atom == supportedAtom_ || p->atom == checkAtom_)) {
            if (p->atom != activeAtom_) decideMode();
            again = true;
          } else if (p->window == followed_ &&
                     (p->atom == nameAtom_ || p->atom == XCB_ATOM_WM_NAME || p->atom == XCB_ATOM_WM_CLASS)) {
            again = true;
          }
          break;
        }
        case XCB_CREATE_NOTIFY:
          // The window may take the focus before our mask on it is in
          // place: ask where the focus is once it is.
          if (!ewmh_) {
            watchFocus(reinterpret_cast<xcb_create_notify_event_t*>(raw)->window);
            again = true;
          }
          break;
        case XCB_FOCUS_IN:
        case XCB_FOCUS_OUT:
        case XCB_DESTROY_NOTIFY:
          if (!ewmh_) again = true;
          break;
        default:
          break;
      }
    }
    return again;
  }

  MainLoop& loop_;
  std::unique_ptr<xcb_connection_t, Disconnect> connection_;
  xcb_connection_t* c_;
  xcb_window_t root_;
  MainLoop::SourceId watch_ = 0;
  std::function<void(const FocusedApp&)> changed_;
  xcb_atom_t activeAtom_ = XCB_NONE, nameAtom_ = XCB_NONE, stateAtom_ = XCB_NONE, supportedAtom_ = XCB_NONE,
             checkAtom_ = XCB_NONE;
  bool ewmh_ = false, started_ = false;
  xcb_window_t followed_ = XCB_NONE;
  FocusedApp last_;
  bool reported_ = false;
};

}  // namespace

std::unique_ptr<FocusSource> newX11FocusSource(MainLoop& loop, const char* display) {
  int screenNumber = 0;
  std::unique_ptr<xcb_connection_t, Disconnect> c(xcb_connect(display, &screenNumber));
  if (!c || xcb_connection_has_error(c.get())) return nullptr;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return nullptr;
  xcb_window_t root = it.data->root;
  return std::make_unique<X11FocusSource>(loop, std::move(c), root);
}

}  // namespace velto::platform::linux_focus
