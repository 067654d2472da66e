#define G_LOG_DOMAIN "velto"

#include "platform/linux/gtk_desktop_app.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <map>
#include <string>

namespace velto::platform {
namespace {

constexpr const char* applicationId = "com.r63.desktop.ai";

// Progress notes for whoever debugs the app (G_MESSAGES_DEBUG=velto), on
// standard error: standard output carries the self-test verdict only.
void debugNote(const char* note) {
  if (!g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, G_LOG_DOMAIN)) fprintf(stderr, "velto: %s\n", note);
}

template <typename T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

// Converts the page call's arguments; objects become a{sv} dictionaries.
GVariant* toVariant(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return g_variant_new_boolean(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return g_variant_new_int64(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return g_variant_new_double(value.get<double>());
    case nlohmann::json::value_t::string:
      return g_variant_new_string(value.get_ref<const std::string&>().c_str());
    case nlohmann::json::value_t::array: {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
      for (const auto& item : value) g_variant_builder_add(&builder, "v", toVariant(item));
      return g_variant_builder_end(&builder);
    }
    case nlohmann::json::value_t::object: {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
      for (const auto& [key, item] : value.items()) g_variant_builder_add(&builder, "{sv}", key.c_str(), toVariant(item));
      return g_variant_builder_end(&builder);
    }
    default:
      return g_variant_new_maybe(G_VARIANT_TYPE_VARIANT, nullptr);
  }
}

// The window's size, kept in a key file under the user's state folder.
class FrameStore {
 public:
  explicit FrameStore(std::string name)
      : name_(std::move(name)), file_(std::string(g_get_user_state_dir()) + "/Velto/window-state.ini") {}

  bool restore(int& width, int& height) const {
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

  void save(int width, int height) const {
    GKeyFile* keys = g_key_file_new();
    g_key_file_load_from_file(keys, file_.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    g_key_file_set_integer(keys, name_.c_str(), "width", width);
    g_key_file_set_integer(keys, name_.c_str(), "height", height);
    GString_ folder(g_path_get_dirname(file_.c_str()));
    g_mkdir_with_parents(folder.get(), 0700);
    // g_key_file_save_to_file replaces the file atomically.
    g_key_file_save_to_file(keys, file_.c_str(), nullptr);
    g_key_file_free(keys);
  }

 private:
  std::string name_;
  std::string file_;
};

// Answers a page's file chooser exactly once; cancelled when dropped
// unanswered.
class FileAnswer {
 public:
  explicit FileAnswer(WebKitFileChooserRequest* request) : request_(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request))) {}
  ~FileAnswer() {
    if (!answered_) webkit_file_chooser_request_cancel(request_);
    g_object_unref(request_);
  }
  void answer(const std::vector<std::string>& files) {
    if (answered_) return;
    answered_ = true;
    if (files.empty()) {
      webkit_file_chooser_request_cancel(request_);
      return;
    }
    std::vector<const char*> paths;
    for (const auto& f : files) paths.push_back(f.c_str());
    paths.push_back(nullptr);
    webkit_file_chooser_request_select_files(request_, paths.data());
  }

 private:
  WebKitFileChooserRequest* request_;
  bool answered_ = false;
};

class GtkApp;

class GtkWebView final : public WebView {
 public:
  GtkWebView(GtkApp& app, const std::string& messageHandler, WebViewDelegate& delegate);
  ~GtkWebView() override { g_object_unref(view_); }

  void loadHtml(const std::string& html) override { webkit_web_view_load_html(view(), html.c_str(), nullptr); }

  void loadUrl(const std::string& url, int timeoutSeconds) override {
    committed_ = false;
    webkit_web_view_load_uri(view(), url.c_str());
    // WebKitGTK has no per-request timeout: give up on a load that has not
    // even been committed in time.
    g_timeout_add_seconds(static_cast<guint>(timeoutSeconds), G_SOURCE_FUNC(+[](gpointer data) {
      auto* self = static_cast<GtkWebView*>(data);
      if (!self->committed_) webkit_web_view_stop_loading(self->view());
      return G_SOURCE_REMOVE;
    }), this);
  }

  std::optional<std::string> currentUrl() override {
    const char* uri = webkit_web_view_get_uri(view());
    if (!uri) return std::nullopt;
    return std::string(uri);
  }

  void callAsyncJavaScript(const std::string& body, const nlohmann::json& arguments) override {
    webkit_web_view_call_async_javascript_function(view(), body.c_str(), -1, toVariant(arguments), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  }

  void runOpenPanel(const OpenPanel& panel, std::function<void(std::vector<std::string>)> done) override;

  WebKitWebView* view() const { return WEBKIT_WEB_VIEW(view_); }

  // The current page's scheme and host, never the whole address: it
  // carries the API token.
  std::string where() const {
    const char* uri = webkit_web_view_get_uri(view());
    GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
    if (!parsed) return "?";
    std::string text = std::string(g_uri_get_scheme(parsed)) + ":" + (g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "");
    g_uri_unref(parsed);
    return text;
  }
  GtkWidget* widget() const { return view_; }

 private:
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               GtkWebView* self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);  // the page never opens windows
      return TRUE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::optional<std::string> url;
    if (uri && *uri) url = uri;
    if (self->delegate_.decidePolicyForNavigation(url)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void loadChanged(WebKitWebView*, WebKitLoadEvent event, GtkWebView* self) {
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        self->failed_ = false;
        self->delegate_.didStartProvisionalNavigation();
        break;
      case WEBKIT_LOAD_COMMITTED:
        self->committed_ = true;
        break;
      case WEBKIT_LOAD_FINISHED:
        // A failed load also finishes; only a successful one counts.
        // Never the address itself: it carries the API token.
        debugNote((std::string(self->failed_ ? "page load failed: " : "page load finished: ") + self->where()).c_str());
        if (!self->failed_) self->delegate_.didFinishNavigation();
        break;
      default:
        break;
    }
  }

  static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, char*, GError*, GtkWebView* self) {
    self->failed_ = true;
    return FALSE;
  }

  static void processTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, GtkWebView* self) {
    self->delegate_.webContentProcessDidTerminate();
  }

  static gboolean runFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, GtkWebView* self) {
    auto answer = std::make_shared<FileAnswer>(request);
    // WebKitGTK does not say which frame asked. The navigation policy keeps
    // every frame of the view on the entry origin, so the main frame's
    // address stands for the requester's origin.
    FileChooserRequest info;
    info.mainFrame = true;
    if (const char* uri = webkit_web_view_get_uri(view)) {
      if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr)) {
        info.originScheme = g_uri_get_scheme(parsed) ? g_uri_get_scheme(parsed) : "";
        info.originHost = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
        if (g_uri_get_port(parsed) > 0) info.originPort = g_uri_get_port(parsed);
        g_uri_unref(parsed);
      }
    }
    self->delegate_.runOpenPanel(info, [answer](std::vector<std::string> files) { answer->answer(files); });
    return TRUE;
  }

  // The page gets no alert, confirm or prompt panels.
  static gboolean scriptDialog(WebKitWebView*, WebKitScriptDialog*, GtkWebView*) { return TRUE; }

  static gboolean permissionRequest(WebKitWebView*, WebKitPermissionRequest* request, GtkWebView*) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  GtkApp& app_;
  WebViewDelegate& delegate_;
  GtkWidget* view_;
  bool failed_ = false;
  bool committed_ = false;
};

class GtkSettingsWindow final : public Window {
 public:
  GtkSettingsWindow(GtkApplication* application, GtkWidget* menubar, GtkWebView& web, const WindowSettings& settings,
                    WindowDelegate& delegate)
      : delegate_(delegate), frames_(settings.autosaveName) {
    window_ = gtk_application_window_new(application);
    g_object_ref_sink(window_);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (menubar) gtk_box_pack_start(GTK_BOX(box), menubar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), web.widget(), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    gtk_widget_show_all(box);

    // The sizes are the web view's; the menu bar comes on top.
    menubarHeight_ = 0;
    if (menubar) gtk_widget_get_preferred_height(menubar, nullptr, &menubarHeight_);
    gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
    GdkGeometry hints{};
    hints.min_width = settings.minWidth;
    hints.min_height = settings.minHeight + menubarHeight_;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    int width = settings.width, height = settings.height;
    frames_.restore(width, height);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height + menubarHeight_);
    // Every launch opens centred; only the size is remembered.
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);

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
  }

  ~GtkSettingsWindow() override {
    saveFrame();
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }

  // Closing only orders the window out; it is shown again as it was.
  void close() {
    if (!gtk_widget_get_visible(window_)) return;
    delegate_.windowWillClose();
    orderOut();
  }

  bool isMiniaturized() override { return iconified_; }
  void deminiaturize() override { gtk_window_deiconify(GTK_WINDOW(window_)); }
  void makeKeyAndOrderFront() override {
    shown_ = true;
    gtk_window_present(GTK_WINDOW(window_));
  }
  void orderOut() override {
    saveFrame();
    gtk_widget_hide(window_);
  }
  bool isVisible() override { return gtk_widget_get_visible(window_); }
  bool isKey() override { return gtk_window_is_active(GTK_WINDOW(window_)); }

  GtkWindow* gtkWindow() const { return GTK_WINDOW(window_); }

 private:
  void saveFrame() {
    // A window that was never shown (the interface self-test) leaves the
    // user's saved size alone.
    if (!shown_ || !gtk_widget_get_visible(window_)) return;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    frames_.save(width, height - menubarHeight_);
  }

  WindowDelegate& delegate_;
  FrameStore frames_;
  GtkWidget* window_;
  int menubarHeight_ = 0;
  bool iconified_ = false;
  bool shown_ = false;
};

class GtkApp final : public GtkDesktopApp {
 public:
  GtkApp(bool unique, std::string name)
      : application_(gtk_application_new(applicationId, unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE)),
        name_(std::move(name)) {}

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
      GtkWidget* widget = item.title.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.title.c_str());
      if (!item.action.empty()) {
        g_object_set_data_full(G_OBJECT(widget), "velto-action", g_strdup(item.action.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* menuItem, GtkApp* self) {
          std::string action = static_cast<const char*>(g_object_get_data(G_OBJECT(menuItem), "velto-action"));
          self->statusHandler_(action);
        }), this);
      }
      if (!item.keyEquivalent.empty()) {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), gdk_unicode_to_keyval(item.keyEquivalent[0]), GDK_CONTROL_MASK);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(statusMenu_), widget);
    }
    gtk_widget_show_all(statusMenu_);
    indicator_.reset(app_indicator_new("velto", "input-keyboard", APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    app_indicator_set_title(indicator_.get(), title.c_str());
    app_indicator_set_label(indicator_.get(), title.c_str(), title.c_str());
    app_indicator_set_menu(indicator_.get(), GTK_MENU(statusMenu_));
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
  }

  WebView& createWebView(const std::string& messageHandler, WebViewDelegate& delegate) override {
    web_ = std::make_unique<GtkWebView>(*this, messageHandler, delegate);
    return *web_;
  }

  Window& createWindow(const WindowSettings& settings, WindowDelegate& delegate) override {
    window_ = std::make_unique<GtkSettingsWindow>(application_.get(), menubar_, *web_, settings, delegate);
    return *window_;
  }

  void activateIgnoringOtherApps() override {
    if (window_ && window_->isVisible()) gtk_window_present(window_->gtkWindow());
  }

  void showAlert(const std::string& title, const std::string& message, const std::string& button,
                 std::function<void()> dismissed) override {
    GtkWindow* parent = window_ && window_->isVisible() ? window_->gtkWindow() : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                               title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), button.c_str(), GTK_RESPONSE_ACCEPT);
    auto* callback = new std::function<void()>(std::move(dismissed));
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int, std::function<void()>* done) {
      gtk_widget_destroy(GTK_WIDGET(d));
      (*done)();
    }), callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                          GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
    debugNote("alert shown");
  }

  GtkSettingsWindow* window() const { return window_.get(); }
  GtkWebView* web() const { return web_.get(); }

 private:
  struct AppIndicatorDeleter {
    void operator()(AppIndicator* indicator) const { g_object_unref(indicator); }
  };

  void addItems(GMenu* menu, const std::vector<MenuItem>& items) {
    for (const auto& item : items) {
      std::string name = "item" + std::to_string(actions_.size());
      actions_[name] = item.action;
      GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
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
  std::unique_ptr<AppIndicator, AppIndicatorDeleter> indicator_;
  GtkWidget* statusMenu_ = nullptr;
  GtkWidget* menubar_ = nullptr;
  std::string name_;
  std::map<std::string, std::string> actions_;
  ActionHandler handler_;
  ActionHandler statusHandler_;
  std::function<void(bool)> reopen_;
  std::unique_ptr<GtkWebView> web_;
  std::unique_ptr<GtkSettingsWindow> window_;
};

GtkWebView::GtkWebView(GtkApp& app, const std::string& messageHandler, WebViewDelegate& delegate)
    : app_(app), delegate_(delegate) {
  // An ephemeral context keeps cookies, storage and caches in memory only.
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new_ephemeral());
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler(content.get(), messageHandler.c_str());
  view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                  content.get(), nullptr));
  g_object_ref_sink(view_);
  // A settings page needs no GPU compositing; without it the web process
  // starts faster and holds about 80 MB less.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(loadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(loadFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(processTerminated), this);
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(runFileChooser), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(scriptDialog), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(permissionRequest), this);
}

void GtkWebView::runOpenPanel(const OpenPanel& panel, std::function<void(std::vector<std::string>)> done) {
  GtkWindow* parent = app_.window() ? app_.window()->gtkWindow() : nullptr;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_OPEN, panel.acceptLabel.c_str(), nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_add_mime_type(filter, panel.mimeType.c_str());
  gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), filter);
  auto* callback = new std::function<void(std::vector<std::string>)>(std::move(done));
  g_signal_connect_data(chooser, "response",
                        G_CALLBACK(+[](GtkNativeDialog* dialog, int response,
                                       std::function<void(std::vector<std::string>)>* answer) {
                          std::vector<std::string> files;
                          if (response == GTK_RESPONSE_ACCEPT) {
                            GString_ name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
                            if (name) files.emplace_back(name.get());
                          }
                          (*answer)(files);
                          g_object_unref(dialog);
                        }),
                        callback,
                        [](gpointer data, GClosure*) {
                          delete static_cast<std::function<void(std::vector<std::string>)>*>(data);
                        },
                        GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

std::unique_ptr<GtkDesktopApp> GtkDesktopApp::open(int& argc, char**& argv, bool unique, const std::string& name) {
  if (!gtk_init_check(&argc, &argv)) return nullptr;
  g_set_application_name(name.c_str());
  return std::make_unique<GtkApp>(unique, name);
}

}  // namespace velto::platform
