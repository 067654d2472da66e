/*
 * Opens X11 windows for a test over one xcb connection and moves the focus between them, through
 * the window manager or by setting the input focus directly. xcb buffers requests, so each
 * operation on a window ends in a flush. Closing the connection also ends the windows made through
 * it.
 */
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace velto::platform::linux_focus::testing {

// Windows of chosen class and title, made by a client of their own.
class Windows {
 public:
  explicit Windows(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~Windows() { xcb_disconnect(c_); }
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  xcb_window_t open(const std::string& instance, const std::string& cls, const std::string& title) {
    xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, 0, 0, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, 0, nullptr);
    // WM_CLASS is two strings, each closed by a NUL: "xterm" and "XTerm" make 12 bytes, and size()
    // counts the NULs.
    std::string wmClass = instance + '\0' + cls + '\0';
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(wmClass.size()), wmClass.data());
    retitle(w, title);
    xcb_map_window(c_, w);
    xcb_flush(c_);
    return w;
  }

  void retitle(xcb_window_t w, const std::string& title) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_flush(c_);
  }

  // Asks the window manager to activate w, as a pager does.
  void activate(xcb_window_t w) {
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = w;
    m.type = atom("_NET_ACTIVE_WINDOW");
    m.data.data32[0] = 2;  // from a pager
    // The event goes to the root with this mask because the window manager is the client that
    // selects substructure redirection there.
    xcb_send_event(c_, 0, screen_->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&m));
    xcb_flush(c_);
  }

  // Goes past the window manager. The X server refuses the focus to a window that is not viewable,
  // so w must be mapped by then.
  void focus(xcb_window_t w) {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    xcb_flush(c_);
  }

 private:
  // Waits for the server's answer; the 0 has it create a name it does not know yet. The reply is
  // the caller's to free.
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                    nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
  }

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

}  // namespace velto::platform::linux_focus::testing
