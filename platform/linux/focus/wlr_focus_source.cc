/*
 * Follows the focused window on a Wayland compositor through the wlr foreign-toplevel protocol.
 * bind() finds the manager and must succeed before start(), which takes in the open toplevels,
 * makes the first report and hands the connection's descriptor to the main loop. From then on
 * dispatch() runs the listeners: they gather each toplevel's changes as pending, `done` makes them
 * current and sets dirty_, and report() calls back only if the focused application differs from
 * the last one reported.
 */
#include "platform/linux/focus/wlr_focus_source.h"

#include <poll.h>
#include <wayland-client.h>

#include <cstring>
#include <iostream>
#include <list>

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace velto::platform::linux_focus {
namespace {

// An app id or a title longer than this is cut: it is for matching and
// showing, and a client must not make every change cost megabytes.
constexpr std::size_t maxTextBytes = 4096;

// Null text becomes an empty string, as std::string must not be built from a null pointer.
std::string bounded(const char* text) {
  std::string s = text ? text : "";
  if (s.size() > maxTextBytes) s.resize(maxTextBytes);
  return s;
}

struct DisplayClose {
  void operator()(wl_display* d) const { wl_display_disconnect(d); }
};

class WlrFocusSource;

// One toplevel: what its events said since the last `done`, and what the
// last `done` made true.
struct Toplevel {
  // The handle's listeners get only the Toplevel as their data and reach the source through this.
  WlrFocusSource* owner = nullptr;
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  std::string appId, title, pendingAppId, pendingTitle;
  bool activated = false, pendingActivated = false;
};

class WlrFocusSource final : public FocusSource {
 public:
  WlrFocusSource(MainLoop& loop, std::unique_ptr<wl_display, DisplayClose> display)
      : loop_(loop), display_(std::move(display)) {}

  // The watch goes first so the loop cannot call into a dying object. The proxies must go before
  // their connection: display_ is a member, so it disconnects only after this body has run.
  ~WlrFocusSource() override {
    if (watch_) loop_.cancel(watch_);
    for (Toplevel& t : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(t.handle);
    if (manager_) zwlr_foreign_toplevel_manager_v1_destroy(manager_);
    if (registry_) wl_registry_destroy(registry_);
  }

  // Binds the manager; false when the compositor has none.
  bool bind() {
    registry_ = wl_display_get_registry(display_.get());
    static const wl_registry_listener listener = {
        .global =
            [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
              auto* self = static_cast<WlrFocusSource*>(data);
              if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) != 0 || self->manager_)
                return;
              // Capped at 3, the version that brought `parent`, the last event the handle listener
              // below fills in: a compositor offering 5 is bound at 3, one offering 1 at 1.
              self->manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
                  wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 3u)));
            },
        .global_remove = [](void*, wl_registry*, std::uint32_t) {},
    };
    wl_registry_add_listener(registry_, &listener, this);
    // The round trip returns once the compositor has answered the registry request, so a manager_
    // still null here means it announced none.
    if (wl_display_roundtrip(display_.get()) < 0 || !manager_) return false;
    static const zwlr_foreign_toplevel_manager_v1_listener managerListener = {
        .toplevel =
            [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
              static_cast<WlrFocusSource*>(data)->added(handle);
            },
        .finished = [](void* data, zwlr_foreign_toplevel_manager_v1*) {
          static_cast<WlrFocusSource*>(data)->finished_ = true;
        },
    };
    zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &managerListener, this);
    return true;
  }

  std::string kind() const override { return "wlroots"; }

  bool start(std::function<void(const FocusedApp&)> changed, std::string& error) override {
    changed_ = std::move(changed);
    // The first round trip lists the toplevels there now, each with its done.
    if (wl_display_roundtrip(display_.get()) < 0) {
      error = "the Wayland compositor closed the connection";
      return false;
    }
    started_ = true;
    // Calls `changed` before start() returns, even when no toplevel is activated: reported_ is
    // still false, so an empty FocusedApp goes out too.
    report();
    watch_ = loop_.watchReadable(wl_display_get_fd(display_.get()), [this] { dispatch(); });
    return true;
  }

 private:
  void added(zwlr_foreign_toplevel_handle_v1* handle) {
    Toplevel& t = toplevels_.emplace_back();
    t.owner = this;
    t.handle = handle;
    static const zwlr_foreign_toplevel_handle_v1_listener listener = {
        .title = [](void* data, zwlr_foreign_toplevel_handle_v1*,
                    const char* title) { static_cast<Toplevel*>(data)->pendingTitle = bounded(title); },
        .app_id = [](void* data, zwlr_foreign_toplevel_handle_v1*,
                     const char* id) { static_cast<Toplevel*>(data)->pendingAppId = bounded(id); },
        .output_enter = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        .output_leave = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        .state =
            [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
              auto* t = static_cast<Toplevel*>(data);
              // Each state event carries the full set, so a toplevel that lost the focus just no
              // longer lists "activated"; without this reset it would keep it. The array's size is
              // in bytes: 8 bytes are two states.
              t->pendingActivated = false;
              const auto* s = static_cast<const std::uint32_t*>(states->data);
              for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i)
                t->pendingActivated |= s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
            },
        .done =
            [](void* data, zwlr_foreign_toplevel_handle_v1*) {
              auto* t = static_cast<Toplevel*>(data);
              // The pending values are copied, not cleared: a `done` after a title event alone
              // keeps the app id from before.
              t->appId = t->pendingAppId;
              t->title = t->pendingTitle;
              t->activated = t->pendingActivated;
              // Only marks the change; reporting here would show the half-finished step between
              // two toplevels' dones.
              t->owner->dirty_ = true;
            },
        .closed =
            [](void* data, zwlr_foreign_toplevel_handle_v1*) {
              auto* t = static_cast<Toplevel*>(data);
              t->owner->removed(t);
            },
        .parent = [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
    };
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &listener, &t);
  }

  // Runs inside the handle's own `closed` event. The entry is found by address, and `gone` dangles
  // once remove_if has dropped it. If it was the activated one, the next report is empty unless
  // another toplevel has taken over.
  void removed(Toplevel* gone) {
    zwlr_foreign_toplevel_handle_v1_destroy(gone->handle);
    toplevels_.remove_if([gone](const Toplevel& t) { return &t == gone; });
    dirty_ = true;
  }

  void dispatch() {
    // Read what arrived without blocking, then run its handlers.
    while (wl_display_prepare_read(display_.get()) != 0) wl_display_dispatch_pending(display_.get());
    // The zero timeout keeps the loop thread from waiting when there is nothing to read.
    pollfd fd{wl_display_get_fd(display_.get()), POLLIN, 0};
    if (::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN)) {
      wl_display_read_events(display_.get());
    } else {
      // A successful prepare_read must be paired with a read or a cancel; otherwise a later read
      // could wait for this one forever.
      wl_display_cancel_read(display_.get());
    }
    // The listeners run in this call, so finished_ and dirty_ are current after it. Once the
    // connection is lost the watch is cancelled, or a hung-up descriptor would keep waking the
    // loop; zeroing watch_ keeps the destructor from cancelling it again.
    if (wl_display_dispatch_pending(display_.get()) < 0 || (fd.revents & (POLLHUP | POLLERR)) || finished_) {
      loop_.cancel(watch_);
      watch_ = 0;
      std::cerr << "velto-core: the Wayland compositor went away; the focused application is no longer followed\n";
      return;
    }
    // Sends requests the listeners queued, such as the destroy in removed().
    wl_display_flush(display_.get());
    if (dirty_) report();
  }

  // "Activated" moves between handles in two dones, in either order, so
  // the one in front is whichever holds it once the events in hand are done.
  void report() {
    dirty_ = false;
    FocusedApp app;
    // If A loses "activated" and B gains it in one batch, B alone is reported. If the batch ends
    // after A's `done`, an empty focus goes out first and B follows with the next batch.
    for (const Toplevel& t : toplevels_) {
      if (!t.activated) continue;
      app.appId = t.appId;
      app.title = t.title;
      break;
    }
    if (reported_ && app == last_) return;
    reported_ = true;
    last_ = app;
    if (started_ && changed_) changed_(app);
  }

  MainLoop& loop_;
  std::unique_ptr<wl_display, DisplayClose> display_;
  wl_registry* registry_ = nullptr;
  zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
  std::list<Toplevel> toplevels_;  // stable addresses: each is its handle's listener data
  MainLoop::SourceId watch_ = 0;
  std::function<void(const FocusedApp&)> changed_;
  bool started_ = false, dirty_ = false, finished_ = false, reported_ = false;
  FocusedApp last_;
};

}  // namespace

// Null when the connection fails or the compositor lacks the manager; in the second case the
// half-built source is destroyed on return and disconnects.
std::unique_ptr<FocusSource> newWlrFocusSource(MainLoop& loop, const char* display) {
  std::unique_ptr<wl_display, DisplayClose> d(wl_display_connect(display));
  if (!d) return nullptr;
  auto source = std::make_unique<WlrFocusSource>(loop, std::move(d));
  if (!source->bind()) return nullptr;
  return source;
}

}  // namespace velto::platform::linux_focus
