#include "platform/linux/gtk_desktop_app.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <map>
#include <string>

#include "platform/linux/debug_note.h"
#include "platform/linux/gtk_handles.h"
#include "platform/linux/gtk_settings_window.h"
#include "platform/linux/gtk_startup_environment.h"
#include "platform/linux/gtk_web_view.h"

namespace velto::platform {
namespace {

constexpr const char* applicationId = "com.r63.desktop.ai";

// The instance and class names of the X11 window that holds the keyboard
// focus, or of the nearest ancestor that has them (a window manager may
// focus a frame). Wayland tells a client nothing about other clients.
std::vector<std::string> focusedWindowClass(GdkDisplay* display) {
  if (!GDK_IS_X11_DISPLAY(display)) return {};
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  ::Window window = None;
  int revert = 0;
  XGetInputFocus(x, &window, &revert);
  const ::Window root = DefaultRootWindow(x);
  gdk_x11_display_error_trap_push(display);
  std::vector<std::string> names;
  for (int depth = 0; window != None && window != PointerRoot && window != root && depth < 32; ++depth) {
    XClassHint hint{};
    if (XGetClassHint(x, window, &hint)) {
      if (hint.res_name) names.emplace_back(hint.res_name), XFree(hint.res_name);
      if (hint.res_class) names.emplace_back(hint.res_class), XFree(hint.res_class);
      break;
    }
    ::Window parent = None, rootReturn = None;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, window, &rootReturn, &parent, &children, &count)) break;
    if (children) XFree(children);
    window = parent;
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return names;
}

class GtkApp final : public GtkDesktopApp {
 public:
  GtkApp(bool unique, std::string name, const std::filesystem::path& contents,
         std::unique_ptr<StartupEnvironment> engineStartup)
      : application_(gtk_application_new(applicationId, unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE)),
        engineStartup_(std::move(engineStartup)),
        name_(std::move(name)),
        webExtensions_(contents / "lib" / "web-extensions"),
        icons_(contents / "Resources" / "icons") {
    // The bundle carries its icon, for when it runs from where it was built
    // rather than installed into the icon theme.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons_.c_str());
    gtk_window_set_default_icon_name(applicationId);
  }

  ~GtkApp() override {
    window_.reset();
    web_.reset();
    if (statusMenu_) gtk_widget_destroy(statusMenu_);
  }

  bool becomePrimaryInstance(std::function<void(bool)> reopen) override {
    reopen_ = std::move(reopen);
    g_signal_connect(application_.get(), "activate", G_CALLBACK(+[](GApplication*, GtkApp* self) {
      if (self->reopen_ && self->window_) self->reopen_(self->window_->isVisible());
    }), this);
    // Without a session bus this still succeeds, as a non-unique instance.
    if (!g_application_register(G_APPLICATION(application_.get()), nullptr, nullptr)) return true;
    if (g_application_get_is_remote(G_APPLICATION(application_.get()))) {
      g_application_activate(G_APPLICATION(application_.get()));
      return false;
    }
    // Keep the application alive without windows, as a status item app.
    g_application_hold(G_APPLICATION(application_.get()));
    return true;
  }

  void installMainMenu(const std::vector<Menu>& menus, ActionHandler handler) override {
    handler_ = std::move(handler);
    GObjectPtr<GMenu> bar(g_menu_new());
    for (const auto& menu : menus) {
      GObjectPtr<GMenu> submenu(g_menu_new());
      addItems(submenu.get(), menu.items);
      // The untitled menu is the application's own; its label is the app name.
      const std::string& title = menu.title.empty() ? name_ : menu.title;
      g_menu_append_submenu(bar.get(), title.c_str(), G_MENU_MODEL(submenu.get()));
    }
    menubar_ = gtk_menu_bar_new_from_model(G_MENU_MODEL(bar.get()));
  }

  void installStatusItem(const std::string& title, const Menu& menu, ActionHandler handler) override {
    statusHandler_ = std::move(handler);
    statusMenu_ = gtk_menu_new();
    g_object_ref_sink(statusMenu_);
    for (const auto& item : menu.items) {
      GtkWidget* widget = item.title.empty()  ? gtk_separator_menu_item_new()
                          : item.checked     ? gtk_check_menu_item_new_with_label(item.title.c_str())
                                             : gtk_menu_item_new_with_label(item.title.c_str());
      if (item.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item.checked);
      if (!item.action.empty()) {
        g_object_set_data_full(G_OBJECT(widget), "velto-action", g_strdup(item.action.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(statusItemActivated), this);
        statusItems_[item.action] = widget;
      }
      if (!item.keyEquivalent.empty()) {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), gdk_unicode_to_keyval(item.keyEquivalent[0]), GDK_CONTROL_MASK);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(statusMenu_), widget);
    }
    gtk_widget_show_all(statusMenu_);
    indicator_.reset(app_indicator_new("velto", applicationId, APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    app_indicator_set_icon_theme_path(indicator_.get(), icons_.c_str());
    app_indicator_set_title(indicator_.get(), title.c_str());
    app_indicator_set_label(indicator_.get(), title.c_str(), title.c_str());
    app_indicator_set_menu(indicator_.get(), GTK_MENU(statusMenu_));
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
  }

  void setChecked(const std::string& action, bool checked) override {
    if (auto menu = menuChecks_.find(action); menu != menuChecks_.end())
      g_simple_action_set_state(menu->second, g_variant_new_boolean(checked));
    auto found = statusItems_.find(action);
    if (found == statusItems_.end() || !GTK_IS_CHECK_MENU_ITEM(found->second)) return;
    // Setting the mark activates the item; that is not the user choosing it.
    g_signal_handlers_block_by_func(found->second, reinterpret_cast<gpointer>(statusItemActivated), this);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(found->second), checked);
    g_signal_handlers_unblock_by_func(found->second, reinterpret_cast<gpointer>(statusItemActivated), this);
  }

  WebView& createWebView(const std::string& messageHandler, WebViewDelegate& delegate) override {
    web_ = std::make_unique<GtkWebView>(
        messageHandler, delegate, webExtensions_,
        [this]() -> GtkWindow* { return window_ ? window_->gtkWindow() : nullptr; },
        [this] { engineStartup_.reset(); });
    return *web_;
  }

  Window& createWindow(const WindowSettings& settings, WindowDelegate& delegate) override {
    window_ = std::make_unique<GtkSettingsWindow>(application_.get(), menubar_, web_->widget(), settings, delegate);
    return *window_;
  }

  void activateIgnoringOtherApps() override {
    if (window_ && window_->isVisible()) gtk_window_present(window_->gtkWindow());
  }

  bool isActive() override {
    GList* toplevels = gtk_window_list_toplevels();
    bool active = false;
    for (GList* item = toplevels; item && !active; item = item->next) active = gtk_window_is_active(GTK_WINDOW(item->data));
    g_list_free(toplevels);
    return active;
  }

  void hide() override {
    if (window_) window_->orderOut();
  }

  FrontmostApplication frontmostApplication() override {
    FrontmostApplication front;
    front.isThisProcess = isActive();
    if (!front.isThisProcess) front.identifiers = focusedWindowClass(gdk_display_get_default());
    return front;
  }

  void openUrl(const std::string& url) override {
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(window_ ? window_->gtkWindow() : nullptr, url.c_str(), GDK_CURRENT_TIME, &error)) {
      debugNote("no handler opened the help page");
      g_error_free(error);
    }
  }

  KeyCapture& keyCapture() override { return window_->keyCapture(); }

  void showAlert(const std::string& title, const std::string& message, const std::string& button,
                 std::function<void()> dismissed) override {
    GtkWindow* parent = window_ && window_->isVisible() ? window_->gtkWindow() : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                               title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), button.c_str(), GTK_RESPONSE_ACCEPT);
    using Dismissed = std::function<void()>;
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int, Dismissed* done) {
      gtk_widget_destroy(GTK_WIDGET(d));
      (*done)();
    }), new Dismissed(std::move(dismissed)), [](gpointer data, GClosure*) { delete static_cast<Dismissed*>(data); },
                          GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
    debugNote("alert shown");
  }

 private:
  static void statusItemActivated(GtkMenuItem* menuItem, GtkApp* self) {
    std::string action = static_cast<const char*>(g_object_get_data(G_OBJECT(menuItem), "velto-action"));
    self->statusHandler_(action);
  }

  struct AppIndicatorDeleter {
    void operator()(AppIndicator* indicator) const { g_object_unref(indicator); }
  };

  void addItems(GMenu* menu, const std::vector<MenuItem>& items) {
    for (const auto& item : items) {
      std::string name = "item" + std::to_string(actions_.size());
      actions_[name] = item.action;
      // A checked item is a boolean action, which the menu shows as a check
      // mark; the shell sets the mark (setChecked), the menu never does.
      GSimpleAction* action = item.checked
                                  ? g_simple_action_new_stateful(name.c_str(), nullptr, g_variant_new_boolean(*item.checked))
                                  : g_simple_action_new(name.c_str(), nullptr);
      if (item.checked) menuChecks_[item.action] = action;
      g_object_set_data_full(G_OBJECT(action), "velto-action", g_strdup(item.action.c_str()), g_free);
      g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, GtkApp* self) {
        self->perform(static_cast<const char*>(g_object_get_data(G_OBJECT(a), "velto-action")));
      }), this);
      g_action_map_add_action(G_ACTION_MAP(application_.get()), G_ACTION(action));
      g_object_unref(action);
      std::string detailed = "app." + name;
      g_menu_append(menu, item.title.c_str(), detailed.c_str());
      if (!item.keyEquivalent.empty()) {
        std::string accel = "<Control>" + item.keyEquivalent;
        const char* accels[] = {accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(application_.get(), detailed.c_str(), accels);
      }
    }
  }

  // Editing commands go to the web view (the first responder); closing goes
  // to the settings window. Everything else is the shell's.
  void perform(const std::string& action) {
    static const std::map<std::string, const char*> editing = {
        {"undo:", WEBKIT_EDITING_COMMAND_UNDO},   {"cut:", WEBKIT_EDITING_COMMAND_CUT},
        {"copy:", WEBKIT_EDITING_COMMAND_COPY},   {"paste:", WEBKIT_EDITING_COMMAND_PASTE},
        {"selectAll:", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    if (auto found = editing.find(action); found != editing.end()) {
      if (web_) webkit_web_view_execute_editing_command(web_->view(), found->second);
    } else if (action == "performClose:") {
      if (window_) window_->close();
    } else if (handler_) {
      handler_(action);
    }
  }

  GObjectPtr<GtkApplication> application_;
  // Until the web engine has started its first web process.
  std::unique_ptr<StartupEnvironment> engineStartup_;
  std::unique_ptr<AppIndicator, AppIndicatorDeleter> indicator_;
  GtkWidget* statusMenu_ = nullptr;
  GtkWidget* menubar_ = nullptr;
  std::string name_;
  std::filesystem::path webExtensions_;
  std::filesystem::path icons_;
  std::map<std::string, std::string> actions_;
  std::map<std::string, GtkWidget*> statusItems_;
  // Owned by the application's action map, which lives as long as this.
  std::map<std::string, GSimpleAction*> menuChecks_;
  ActionHandler handler_;
  ActionHandler statusHandler_;
  std::function<void(bool)> reopen_;
  std::unique_ptr<GtkWebView> web_;
  std::unique_ptr<GtkSettingsWindow> window_;
};

}  // namespace

// The app draws nothing with OpenGL and its page needs no GPU, yet on their
// way up GDK and the web engine's UI side each start OpenGL to see what it
// offers: GDK probes GLX as it opens the display, in the app and again in
// the web process, and the engine opens an EGL display to learn whether it
// could share GPU buffers with its web processes and which render device
// they should use. On a machine without a GPU that maps the software
// driver and its compiler into the app, about 50 MB resident, and costs
// some 40 ms in each GDK and 20 ms in the engine before the first web
// process runs. GDK_GL=disable turns GDK's probe off, here and in the web
// processes, which draw through EGL; WEBKIT_DISABLE_DMABUF_RENDERER=1 makes
// the engine paint through shared memory, as it does anyway without
// compositing, and the render device named below answers its last
// question with a device that is never opened: only WebGL and GPU buffers
// would open it, and both are off (GtkWebView). None of the three has an
// API; all are read before the first web process has started.
// JSC_useJIT=0 keeps the page's scripts in the interpreter: the page runs
// little script, and the JIT's tiers cost its web process some 4-6 MB
// resident for no speed a person would notice (the display kernel's run
// takes a few milliseconds more). A web process started again after a
// crash runs with the JIT, the variable being gone by then.
std::unique_ptr<GtkDesktopApp> GtkDesktopApp::open(int& argc, char**& argv, bool unique, const std::string& name,
                                                   const std::filesystem::path& contents) {
  auto engineStartup = std::make_unique<StartupEnvironment>(std::initializer_list<std::pair<const char*, const char*>>{
      {"GDK_GL", "disable"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null"},
      {"JSC_useJIT", "0"}});
  if (!gtk_init_check(&argc, &argv)) return nullptr;
  g_set_application_name(name.c_str());
  return std::make_unique<GtkApp>(unique, name, contents, std::move(engineStartup));
}

}  // namespace velto::platform
