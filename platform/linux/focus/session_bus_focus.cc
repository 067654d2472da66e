/*
 * Follows the focused application over the session bus, for GNOME and KDE alike. BusFocusSource
 * exports one object and owns a well-known name; the desktop's extension or script calls Changed
 * there, and onChanged checks the sender, copies the texts and hands them to report, which passes
 * on changes only. The subclasses supply afterName, which checks the GNOME extension or loads the
 * KWin script once the name is held. After start, everything runs from the main loop through
 * process, so the loop must outlive the source.
 */
#include "platform/linux/focus/session_bus_focus.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace velto::platform::linux_focus {
namespace {

// A text longer than this is cut: it is for matching and showing.
constexpr std::size_t maxTextBytes = 4096;
// A call to the desktop at start-up waits this long at most.
constexpr std::uint64_t callTimeoutUs = 2'000'000;

// Null becomes an empty string, and the limit counts bytes: a title of 5000 bytes keeps its first
// 4096.
std::string bounded(const char* text) {
  std::string s = text ? text : "";
  if (s.size() > maxTextBytes) s.resize(maxTextBytes);
  return s;
}

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

class Error {
 public:
  ~Error() { sd_bus_error_free(&error_); }
  sd_bus_error* get() { return &error_; }
  // Prefers the message the other side sent; otherwise r is read as an errno of either sign, so
  // -110 and 110 give the same text.
  std::string text(int r) const {
    if (error_.message) return error_.message;
    return std::strerror(r < 0 ? -r : r);
  }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// The receiving end both desktops call: our name, our object, `Changed`.
class BusFocusSource : public FocusSource {
 public:
  BusFocusSource(MainLoop& loop, Bus bus) : loop_(loop), bus_(std::move(bus)) {}
  // The watch's callback holds this object's pointer, so it has to go before the object does.
  ~BusFocusSource() override {
    if (watch_) loop_.cancel(watch_);
  }

  bool start(std::function<void(const FocusedApp&)> changed, std::string& error) override {
    changed_ = std::move(changed);
    // Static because sd-bus keeps a pointer to the table for as long as the object is registered.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Changed", "ssss", "", &BusFocusSource::onChanged, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    sd_bus_slot* slot = nullptr;
    // The object is added before the name is requested, so whoever sees the name also finds the
    // object.
    int r = sd_bus_add_object_vtable(bus_.get(), &slot, kFocusObjectPath, kFocusInterface, vtable, this);
    if (r < 0) {
      error = std::string("会话总线拒绝了焦点接口：") + std::strerror(-r);
      return false;
    }
    object_.reset(slot);
    // With no flags the request neither queues nor replaces an owner; a name held by another
    // connection gives -EEXIST at once.
    r = sd_bus_request_name(bus_.get(), kFocusBusName, 0);
    if (r < 0) {
      error = r == -EEXIST ? std::string("另一个 velto-core 已在跟随当前应用。")
                           : std::string("无法在会话总线上注册 ") + kFocusBusName + "：" + std::strerror(-r);
      return false;
    }
    if (!afterName(error)) return false;
    watch_ = loop_.watchReadable(sd_bus_get_fd(bus_.get()), [this] { process(); });
    // The blocking calls in afterName may have read incoming messages into sd-bus's own queue. The
    // descriptor would not turn readable for those, so they are handled here, which means changed
    // may run before start returns.
    process();
    return true;
  }

 protected:
  // What the desktop needs once our name is on the bus.
  virtual bool afterName(std::string& error) = 0;

  sd_bus* bus() const { return bus_.get(); }

  MainLoop& loop_;

 private:
  static int onChanged(sd_bus_message* m, void* self, sd_bus_error* error) {
    // The session bus is the user's, but a check costs little: nothing but
    // a connection of our own user may choose the profile.
    sd_bus_creds* creds = nullptr;
    uid_t uid = static_cast<uid_t>(-1);
    int r = sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID, &creds);
    if (r >= 0) r = sd_bus_creds_get_euid(creds, &uid);
    sd_bus_creds_unref(creds);
    // A sender whose user cannot be determined is refused just like a foreign one.
    if (r < 0 || uid != geteuid())
      return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "only the session's own user may report the focus");
    // These pointers borrow from the message, so bounded copies the texts before the message can
    // go away.
    const char *appId = nullptr, *wmClass = nullptr, *title = nullptr, *icon = nullptr;
    r = sd_bus_message_read(m, "ssss", &appId, &wmClass, &title, &icon);
    if (r < 0) return r;
    FocusedApp app;
    app.appId = bounded(appId);
    app.wmClass = bounded(wmClass);
    app.title = bounded(title);
    app.icon = bounded(icon);
    static_cast<BusFocusSource*>(self)->report(app);
    return sd_bus_reply_method_return(m, "");
  }

  void report(const FocusedApp& app) {
    // reported_ lets the very first report through even if it equals a default FocusedApp.
    if (reported_ && app == last_) return;
    reported_ = true;
    last_ = app;
    if (changed_) changed_(app);
  }

  void process() {
    int r;
    // One call handles a single step and returns a positive number while there may be more, so it
    // repeats until 0 (idle) or an error.
    while ((r = sd_bus_process(bus_.get(), nullptr)) > 0) {
    }
    if (r < 0) {
      // A closed connection would keep its descriptor readable and wake the loop without end.
      // Zeroing watch_ also keeps the destructor from cancelling it again.
      loop_.cancel(watch_);
      watch_ = 0;
      std::cerr << "velto-core: the session bus went away; the focused application is no longer followed\n";
      return;
    }
    // Only readability is watched, so the replies queued by the handlers are pushed out now.
    sd_bus_flush(bus_.get());
  }

  Bus bus_;
  Slot object_;
  MainLoop::SourceId watch_ = 0;
  std::function<void(const FocusedApp&)> changed_;
  FocusedApp last_;
  bool reported_ = false;
};

class GnomeFocusSource final : public BusFocusSource {
 public:
  using BusFocusSource::BusFocusSource;
  std::string kind() const override { return "gnome"; }

 private:
  bool afterName(std::string& error) override {
    Error e;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus(), "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions",
                               "GetExtensionInfo", e.get(), &raw, "s", kGnomeExtensionUuid);
    Message reply(raw);
    if (r < 0) {
      error = "GNOME Shell 没有回答扩展的状态：" + e.text(r);
      return false;
    }
    // An a{sv} whose "state" is a double: 1 is enabled. An extension the
    // Shell does not know answers an empty dictionary.
    double state = 0;
    bool known = false;
    // A positive result means a container was entered, 0 means the end of the array; an empty
    // dictionary therefore leaves known false.
    if (sd_bus_message_enter_container(reply.get(), 'a', "{sv}") > 0) {
      while (sd_bus_message_enter_container(reply.get(), 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(reply.get(), "s", &key);
        if (key && std::strcmp(key, "state") == 0 && sd_bus_message_enter_container(reply.get(), 'v', "d") > 0) {
          sd_bus_message_read(reply.get(), "d", &state);
          sd_bus_message_exit_container(reply.get());
          known = true;
        } else {
          // The value has to be consumed, whatever its type, before the entry can be exited.
          sd_bus_message_skip(reply.get(), "v");
        }
        sd_bus_message_exit_container(reply.get());
      }
      sd_bus_message_exit_container(reply.get());
    }
    if (!known) {
      error = std::string("GNOME Shell 扩展 ") + kGnomeExtensionUuid +
              " 未安装：请安装 Velto 软件包，然后注销并重新登录。";
      return false;
    }
    if (state != 1) {
      error = std::string("GNOME Shell 扩展 ") + kGnomeExtensionUuid + " 未启用：请运行 gnome-extensions enable " +
              kGnomeExtensionUuid + "（新安装的扩展需要注销并重新登录一次）。";
      return false;
    }
    return true;
  }
};

class KdeFocusSource final : public BusFocusSource {
 public:
  KdeFocusSource(MainLoop& loop, Bus bus, std::string script)
      : BusFocusSource(loop, std::move(bus)), script_(std::move(script)) {}
  std::string kind() const override { return "kde"; }

 private:
  static constexpr const char* pluginName = "velto-focus";

  bool afterName(std::string& error) override {
    // A script of that name left by an earlier run would make the load
    // answer -1: unload it first (answers false when there was none).
    {
      // This error has its own scope and is dropped with the result, so a failed unload neither
      // stops the start nor leaks its text into the load's message.
      Error e;
      sd_bus_call_method(bus(), "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript", e.get(),
                         nullptr, "s", pluginName);
    }
    Error e;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus(), "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript", e.get(),
                               &raw, "ss", script_.c_str(), pluginName);
    Message reply(raw);
    std::int32_t id = -1;
    if (r >= 0) r = sd_bus_message_read(reply.get(), "i", &id);
    // The call can succeed and still answer a negative id, which means that no script was loaded.
    if (r < 0 || id < 0) {
      error = "KWin 没有载入焦点脚本：" + (r < 0 ? e.text(r) : std::string("loadScript 返回 ") + std::to_string(id));
      return false;
    }
    Error started;
    // Loading does not run the script yet. By now our name is on the bus, so its first call back
    // has somewhere to go.
    r = sd_bus_call_method(bus(), "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "start", started.get(),
                           nullptr, "");
    if (r < 0) {
      error = "KWin 没有启动焦点脚本：" + started.text(r);
      return false;
    }
    return true;
  }

  std::string script_;
};

Bus openSessionBus() {
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) return nullptr;
  Bus bus(raw);
  // Applies to the calls in afterName, which name no timeout of their own; a desktop that hangs
  // delays each by two seconds at most.
  sd_bus_set_method_call_timeout(bus.get(), callTimeoutUs);
  return bus;
}

}  // namespace

// Null means that no session bus could be opened; problems with the desktop itself show up later,
// as the error from start.
std::unique_ptr<FocusSource> newGnomeFocusSource(MainLoop& loop) {
  Bus bus = openSessionBus();
  if (!bus) return nullptr;
  return std::make_unique<GnomeFocusSource>(loop, std::move(bus));
}

std::unique_ptr<FocusSource> newKdeFocusSource(MainLoop& loop, std::string script) {
  Bus bus = openSessionBus();
  if (!bus) return nullptr;
  return std::make_unique<KdeFocusSource>(loop, std::move(bus), std::move(script));
}

}  // namespace velto::platform::linux_focus
