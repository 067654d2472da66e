#include "platform/linux/gtk_settings_window.h"

#include <linux/input-event-codes.h>

#include "platform/linux/evdev_key_translator.h"
#include "platform/linux/gtk_handles.h"
#include "platform/linux/window_fit.h"

namespace velto::platform {
namespace {

// X11 and Wayland keycodes are evdev codes offset by 8.
constexpr guint evdevOffset = 8;

// The desktop's title bar, which is not known before the window is shown.
constexpr int titleBarAllowance = 40;

// The work area of the monitor under the pointer (where a new window
// opens), else of the first.
Extent workArea() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {1 << 15, 1 << 15};
  GdkMonitor* monitor = nullptr;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (pointer) {
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {1 << 15, 1 << 15};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

// The evdev key and the direction of a key event to post, as a person
// would press it.
struct PhysicalKey {
  std::uint16_t code;
  bool press;
};

// The flag that is set while a modifier key of that family is down.
std::uint64_t familyFlag(std::uint16_t code) {
  // Left and right keys share one flag. Zero marks a key that is not a modifier listed here, which
  // physicalKeyOf() takes as a reason to reject a flagsChanged event.
  switch (code) {
    case KEY_LEFTCTRL:
    case KEY_RIGHTCTRL:
      return modifier_flag::control;
    case KEY_LEFTSHIFT:
    case KEY_RIGHTSHIFT:
      return modifier_flag::shift;
    case KEY_LEFTALT:
    case KEY_RIGHTALT:
      return modifier_flag::option;
    case KEY_LEFTMETA:
    case KEY_RIGHTMETA:
      return modifier_flag::command;
    case KEY_FN:
      return modifier_flag::function;
    default:
      return 0;
  }
}

// A flagsChanged event carries no direction, so it is read from the flags: KEY_LEFTSHIFT with the
// shift flag set is a press, without it a release. Keys without an evdev code and other event
// types give nullopt.
std::optional<PhysicalKey> physicalKeyOf(const KeyEvent& event) {
  auto code = evdevCode(event.keyCode);
  if (!code) return std::nullopt;
  switch (event.type) {
    case KeyEvent::keyDown:
      return PhysicalKey{*code, true};
    case KeyEvent::keyUp:
      return PhysicalKey{*code, false};
    case KeyEvent::flagsChanged:
      if (std::uint64_t family = familyFlag(*code)) return PhysicalKey{*code, (event.modifierFlags & family) != 0};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

FrameStore::FrameStore(std::string name)
    : name_(std::move(name)), file_(std::string(g_get_user_state_dir()) + "/Velto/window-state.ini") {}

bool FrameStore::restore(int& width, int& height) const {
  if (name_.empty()) return false;
  GKeyFile* keys = g_key_file_new();
  bool found = g_key_file_load_from_file(keys, file_.c_str(), G_KEY_FILE_NONE, nullptr);
  GError* error = nullptr;
  int w = found ? g_key_file_get_integer(keys, name_.c_str(), "width", &error) : 0;
  if (error) g_clear_error(&error), found = false;
  int h = found ? g_key_file_get_integer(keys, name_.c_str(), "height", &error) : 0;
  if (error) g_clear_error(&error), found = false;
  g_key_file_free(keys);
  if (!found || w <= 0 || h <= 0 || w > 16384 || h > 16384) return false;
  width = w, height = h;
  return true;
}

void FrameStore::save(int width, int height) const {
  if (name_.empty()) return;
  GKeyFile* keys = g_key_file_new();
  g_key_file_load_from_file(keys, file_.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  g_key_file_set_integer(keys, name_.c_str(), "width", width);
  g_key_file_set_integer(keys, name_.c_str(), "height", height);
  GCharPtr folder(g_path_get_dirname(file_.c_str()));
  g_mkdir_with_parents(folder.get(), 0700);
  // g_key_file_save_to_file replaces the file atomically.
  g_key_file_save_to_file(keys, file_.c_str(), nullptr);
  g_key_file_free(keys);
}

GtkSettingsWindow::GtkSettingsWindow(GtkApplication* application, GtkWidget* menubar, GtkWidget* content,
                                     const WindowSettings& settings, WindowDelegate& delegate)
    : delegate_(delegate),
      frames_(settings.autosaveName),
      window_(gtk_application_window_new(application)),
      content_(content),
      keys_(GTK_WINDOW(window_)),
      focus_(window_, [this] { focusLost(); }, [this] { focusBack(); }) {
  g_object_ref_sink(window_);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (menubar) gtk_box_pack_start(GTK_BOX(box), menubar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), content, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  gtk_widget_show_all(box);

  // The sizes are the web view's; the menu bar comes on top.
  if (menubar) gtk_widget_get_preferred_height(menubar, nullptr, &menubarHeight_);
  gtk_window_set_title(gtkWindow(), settings.title.c_str());
  // Sizes are fitted to the work area of the monitor the window opens on,
  // in the desktop's logical pixels: a small or scaled screen shows the
  // whole window, its minimum included.
  const Extent room = roomFor(workArea(), {0, menubarHeight_ + titleBarAllowance});
  const Extent minimum = fittedMinimum({settings.minWidth, settings.minHeight}, room);
  GdkGeometry hints{};
  hints.min_width = minimum.width;
  hints.min_height = minimum.height + menubarHeight_;
  gtk_window_set_geometry_hints(gtkWindow(), nullptr, &hints, GDK_HINT_MIN_SIZE);
  int width = settings.width, height = settings.height;
  frames_.restore(width, height);
  const Extent size = fittedSize({width, height}, {settings.minWidth, settings.minHeight}, room);
  gtk_window_set_default_size(gtkWindow(), size.width, size.height + menubarHeight_);
  // Every launch opens centred; only the size is remembered.
  gtk_window_set_position(gtkWindow(), GTK_WIN_POS_CENTER);

  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, GtkSettingsWindow* self) {
    self->close();
    return TRUE;
  }), this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, GtkSettingsWindow* self) {
                     self->iconified_ = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
                     return FALSE;
                   }),
                   this);
  // Connected on the window itself, these run before its own key handling:
  // menu accelerators, mnemonics and the focused web view.
  auto onKey = +[](GtkWidget*, GdkEventKey* event, GtkSettingsWindow* self) -> gboolean {
    // The grab sends every key of the session here, also once another
    // window has the focus: such a key was meant for that window and is
    // neither recorded nor typed into the page.
    if (self->keys_.holdsGrab() && !self->focus_.focusIsHere()) {
      self->focusLost();
      return TRUE;
    }
    return self->keys_.dispatch(*event);
  };
  g_signal_connect(window_, "key-press-event", G_CALLBACK(onKey), this);
  g_signal_connect(window_, "key-release-event", G_CALLBACK(onKey), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, GtkSettingsWindow* self) {
    // GTK's own word is news again.
    self->focusLost_ = false;
    if (self->isKey()) {
      self->delegate_.windowDidBecomeKey();
    } else {
      self->delegate_.windowDidResignKey();
    }
  }), this);
  auto onLost = +[](GtkWidget*, GdkEvent*, GtkSettingsWindow* self) -> gboolean {
    self->keys_.grabLost();
    return FALSE;
  };
  g_signal_connect(window_, "grab-broken-event", G_CALLBACK(onLost), this);
  g_signal_connect(window_, "unmap-event", G_CALLBACK(onLost), this);
  g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget*, GtkSettingsWindow* self) {
    self->applyInputShape();
  }), this);
}

// The size is read while the window still exists, and the handlers go before gtk_widget_destroy(),
// whose unmap would otherwise call back into this object.
GtkSettingsWindow::~GtkSettingsWindow() {
  saveFrame();
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

void GtkSettingsWindow::close() {
  if (!gtk_widget_get_visible(window_)) return;
  delegate_.windowWillClose();
  orderOut();
}

void GtkSettingsWindow::makeKeyAndOrderFront() {
  shown_ = true;
  gtk_window_present(gtkWindow());
}

void GtkSettingsWindow::orderOut() {
  saveFrame();
  gtk_widget_hide(window_);
}

void GtkSettingsWindow::setIgnoresMouseEvents(bool ignores) {
  ignoresMouse_ = ignores;
  applyInputShape();
}

// An empty input shape lets every click through to what lies below.
void GtkSettingsWindow::applyInputShape() {
  GdkWindow* surface = gtk_widget_get_window(window_);
  if (!surface) return;
  if (!ignoresMouse_) {
    gdk_window_input_shape_combine_region(surface, nullptr, 0, 0);
    return;
  }
  cairo_region_t* nothing = cairo_region_create();
  gdk_window_input_shape_combine_region(surface, nothing, 0, 0);
  cairo_region_destroy(nothing);
}

// True means the event was queued, not that something handled it. It fails for a key without an
// evdev code, before the window is realized, or without a keyboard.
bool GtkSettingsWindow::postKeyEvent(const KeyEvent& event) {
  auto key = physicalKeyOf(event);
  GdkWindow* surface = gtk_widget_get_window(window_);
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  if (!key || !surface || !keyboard) return false;
  // KEY_A is evdev code 30, so its hardware code is 38.
  const guint hardware = key->code + evdevOffset;
  guint keyval = GDK_KEY_VoidSymbol;
  gdk_keymap_translate_keyboard_state(gdk_keymap_get_for_display(display), hardware, GdkModifierType(0), 0, &keyval,
                                      nullptr, nullptr, nullptr);
  GdkEvent* posted = gdk_event_new(key->press ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
  // gdk_event_free() releases the window and the string, so the event needs its own reference and
  // its own heap copy.
  posted->key.window = GDK_WINDOW(g_object_ref(surface));
  posted->key.send_event = TRUE;
  posted->key.time = GDK_CURRENT_TIME;
  posted->key.state = 0;
  posted->key.keyval = keyval;
  posted->key.hardware_keycode = static_cast<guint16>(hardware);
  posted->key.string = g_strdup("");
  gdk_event_set_device(posted, keyboard);
  gdk_event_set_source_device(posted, keyboard);
  // The display's queue takes the copy at its end.
  gdk_display_put_event(display, posted);
  gdk_event_free(posted);
  return true;
}

void GtkSettingsWindow::focusLost() {
  if (focusLost_ || !keys_.holdsGrab()) return;
  focusLost_ = true;
  delegate_.windowDidResignKey();
}

void GtkSettingsWindow::focusBack() {
  if (!focusLost_) return;
  focusLost_ = false;
  if (isKey()) delegate_.windowDidBecomeKey();
}

void GtkSettingsWindow::saveFrame() {
  // A window that was never shown (the interface self-test) leaves the
  // user's saved size alone.
  if (!shown_ || !gtk_widget_get_visible(window_)) return;
  int width = 0, height = 0;
  gtk_window_get_size(gtkWindow(), &width, &height);
  frames_.save(width, height - menubarHeight_);
}

}  // namespace velto::platform
