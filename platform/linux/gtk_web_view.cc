/*
 * Drives a WebKitGTK view and reports to a delegate. Loads go out through loadHtml() and
 * loadUrl(); the load signals come back through loadChanged() and loadFailed(), which share
 * failed_ and committed_ with the commit timer. Calls into the page carry their arguments as a
 * GVariant dictionary, and messages from the page are flattened to one level of JSON before the
 * delegate sees them. The destructor removes the timer and the view's handlers, and pending script
 * results check alive_ before calling back.
 */
#include "platform/linux/gtk_web_view.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/linux/debug_note.h"
#include "platform/linux/gtk_handles.h"

namespace velto::platform {
namespace {

// A script's value larger than this in JSON is no answer the shell reads.
constexpr std::size_t evaluationResultLimit = 1024 * 1024;

// Names end up as text in the script that callAsyncJavaScript() builds, so only ASCII letters,
// digits, _ and $ pass, with no leading digit: item_2 passes, 2nd and the empty name do not.
bool isIdentifier(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!g_ascii_isalnum(c) && c != '_' && c != '$') return false;
  return true;
}

// Returns a floating variant that g_variant_builder_add() takes over, or null for a Boolean, null,
// list or object, which the caller sends as JSON text.
GVariant* scalarVariant(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      return g_variant_new_int64(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      // Values up to 2^63 - 1 fit a signed 64-bit integer; larger ones go as doubles, which can
      // round them.
      return value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())
                 ? g_variant_new_int64(value.get<std::int64_t>())
                 : g_variant_new_double(value.get<double>());
    case nlohmann::json::value_t::number_float:
      return g_variant_new_double(value.get<double>());
    case nlohmann::json::value_t::string:
      return g_variant_new_string(value.get_ref<const std::string&>().c_str());
    default:
      return nullptr;
  }
}

// One property of a posted message: null, a Boolean, a number or a string
// as such; a nested object or list stands as an empty one.
std::optional<nlohmann::json> messageValue(JSCValue* value) {
  if (jsc_value_is_null(value)) return nlohmann::json(nullptr);
  if (jsc_value_is_boolean(value)) return nlohmann::json(static_cast<bool>(jsc_value_to_boolean(value)));
  if (jsc_value_is_number(value)) {
    double number = jsc_value_to_double(value);
    // 2^63: integral doubles below it are exact 64-bit integers.
    constexpr double integerLimit = 9223372036854775808.0;
    // JavaScript numbers are doubles: 5.0 becomes the integer 5, while 2.5, NaN and 2^63 itself,
    // which would overflow the cast, stay doubles.
    if (std::isfinite(number) && std::floor(number) == number && std::fabs(number) < integerLimit)
      return nlohmann::json(static_cast<std::int64_t>(number));
    return nlohmann::json(number);
  }
  if (jsc_value_is_string(value)) {
    GCharPtr text(jsc_value_to_string(value));
    return nlohmann::json(std::string(text ? text.get() : ""));
  }
  // Arrays are objects too in JavaScript, so this test has to come first.
  if (jsc_value_is_array(value)) return nlohmann::json::array();
  if (jsc_value_is_object(value)) return nlohmann::json::object();
  // What is left, such as undefined, has no JSON value; messageBody() then leaves the property
  // out.
  return std::nullopt;
}

// A message that is not a plain object gives JSON null. The property list may be null for an
// object without properties, which both the loop and g_strfreev() accept.
nlohmann::json messageBody(JSCValue* value) {
  if (!jsc_value_is_object(value) || jsc_value_is_array(value) || jsc_value_is_function(value)) return nullptr;
  nlohmann::json body = nlohmann::json::object();
  gchar** names = jsc_value_object_enumerate_properties(value);
  for (gchar** name = names; name && *name; ++name) {
    GObjectPtr<JSCValue> property(jsc_value_object_get_property(value, *name));
    if (auto converted = property ? messageValue(property.get()) : std::nullopt) body[*name] = std::move(*converted);
  }
  g_strfreev(names);
  return body;
}

// Answers a page's file chooser exactly once; cancelled when dropped
// unanswered.
class FileAnswer {
 public:
  // The request may be answered after the signal handler has returned, so it needs a reference of
  // its own.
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

// Heap state for one evaluateJavaScript() call, handed to evaluationFinished(), which deletes it.
// The weak pointer tells it whether alive_ still exists without prolonging its life.
struct PendingEvaluation {
  std::weak_ptr<int> alive;
  std::function<void(std::optional<nlohmann::json>)> done;
};

// The finish call runs even when alive_ has expired, because the result it returns must be
// released. done is then dropped uncalled; otherwise it runs exactly once, with nullopt for a
// script error, an oversized result or text that does not parse. A script that returns null yields
// a JSON null, which differs from nullopt.
void evaluationFinished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingEvaluation> pending(static_cast<PendingEvaluation*>(data));
  GError* error = nullptr;
  GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
  if (error) g_error_free(error);
  if (!pending->alive.lock()) return;
  std::optional<nlohmann::json> answer;
  if (value) {
    GCharPtr text(jsc_value_to_json(value.get(), 0));
    if (text && std::strlen(text.get()) <= evaluationResultLimit) {
      auto parsed = nlohmann::json::parse(text.get(), nullptr, false);
      if (!parsed.is_discarded()) answer = std::move(parsed);
    }
  }
  pending->done(std::move(answer));
}

}  // namespace

GtkWebView::GtkWebView(const std::string& messageHandler, WebViewDelegate& delegate,
                       const std::filesystem::path& webExtensions, std::function<GtkWindow*()> parentWindow,
                       std::function<void()> firstLoadIssued)
    : delegate_(delegate),
      messageHandler_(messageHandler),
      webExtensions_(webExtensions),
      parentWindow_(std::move(parentWindow)),
      firstLoadIssued_(std::move(firstLoadIssued)) {
  // An ephemeral context keeps cookies, storage and caches in memory only.
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new_ephemeral());
  g_signal_connect(context.get(), "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext* context, GtkWebView* self) {
                     webkit_web_context_set_web_extensions_directory(context, self->webExtensions_.c_str());
                   }),
                   this);
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  std::string signal = "script-message-received::" + messageHandler;
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(scriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content.get(), messageHandler.c_str());
  // A settings page needs no GPU: without compositing the web process
  // starts faster and holds about 80 MB less, and without WebGL nothing
  // in it opens a render device (see GtkDesktopApp::open).
  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings.get(), FALSE);
  // The context and the content manager can be set only at construction. The view keeps its own
  // references, so the local ones may go at the end of this constructor.
  view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                  content.get(), "settings", settings.get(), nullptr));
  g_object_ref_sink(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(loadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(loadFailed), this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, GtkWebView* self) {
                     self->delegate_.webContentProcessDidTerminate();
                   }),
                   this);
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(runFileChooser), this);
  // The page gets no alert, confirm or prompt panels, and no permissions.
  g_signal_connect(view_, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*, gpointer) {
    return TRUE;
  }), nullptr);
  g_signal_connect(view_, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
                     webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   nullptr);
}

// A parent container may still hold the view after this unref, so the timer and the handlers,
// which carry this pointer, must go first.
GtkWebView::~GtkWebView() {
  if (commitTimer_) g_source_remove(commitTimer_);
  g_signal_handlers_disconnect_by_data(view_, this);
  GtkWidget* view = view_;
  view_ = nullptr;
  g_object_unref(view);
}

// The callback is emptied before it runs, so it fires for the first load and not again, even if it
// starts another load itself.
void GtkWebView::loadIssued() {
  if (auto issued = std::exchange(firstLoadIssued_, nullptr)) issued();
}

void GtkWebView::loadHtml(const std::string& html) {
  webkit_web_view_load_html(view(), html.c_str(), nullptr);
  loadIssued();
}

void GtkWebView::loadUrl(const std::string& url, int timeoutSeconds) {
  committed_ = false;
  webkit_web_view_load_uri(view(), url.c_str());
  loadIssued();
  // WebKitGTK has no per-request timeout: give up on a load that has not
  // even been committed in time.
  if (commitTimer_) g_source_remove(commitTimer_);
  // The timer removed above belonged to the previous load and could otherwise have cut this one
  // short.
  commitTimer_ = g_timeout_add_seconds(static_cast<guint>(timeoutSeconds), commitTimeout, this);
}

gboolean GtkWebView::commitTimeout(gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  // Returning G_SOURCE_REMOVE ends the source, so its id is cleared to keep loadUrl() and the
  // destructor from removing it again.
  self->commitTimer_ = 0;
  if (!self->committed_) webkit_web_view_stop_loading(self->view());
  return G_SOURCE_REMOVE;
}

std::optional<std::string> GtkWebView::currentUrl() {
  const char* uri = webkit_web_view_get_uri(view());
  if (!uri) return std::nullopt;
  return std::string(uri);
}

void GtkWebView::callAsyncJavaScript(const std::string& body, const nlohmann::json& arguments) {
  // The engine takes numbers, strings and dictionaries of those as
  // arguments and refuses the whole call for a Boolean anywhere in them.
  // Every other value therefore travels as its JSON text and is turned back
  // into itself before the body runs: values are never part of the script.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  // For count = 3 and on = true, count travels as an int64 and on as the string "true", with on =
  // JSON.parse(on); put before the body. A real string "true" gets no such line and stays a
  // string. One bad name drops the whole call.
  std::string decoding;
  for (const auto& [name, value] : arguments.items()) {
    if (!isIdentifier(name)) {
      debugNote("page call dropped: an argument name is not an identifier");
      // The builder is cleared here because g_variant_builder_end() is not reached; its collected
      // entries would leak.
      g_variant_builder_clear(&builder);
      return;
    }
    GVariant* scalar = scalarVariant(value);
    if (!scalar) {
      scalar = g_variant_new_string(value.dump().c_str());
      decoding += name + " = JSON.parse(" + name + ");\n";
    }
    g_variant_builder_add(&builder, "{sv}", name.c_str(), scalar);
  }
  std::string script = decoding + body;
  webkit_web_view_call_async_javascript_function(view(), script.c_str(), -1, g_variant_builder_end(&builder), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

void GtkWebView::evaluateJavaScript(const std::string& script,
                                    std::function<void(std::optional<nlohmann::json>)> done) {
  auto* pending = new PendingEvaluation{alive_, std::move(done)};
  webkit_web_view_evaluate_javascript(view(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, evaluationFinished, pending);
}

// done gets one path, or an empty list when the user does anything but accept. The native chooser
// is not a widget and no parent owns it, so the reference made here lives until the response
// handler drops it; the closure's destroy function then deletes the Answer.
void GtkWebView::runOpenPanel(const OpenPanel& panel, std::function<void(std::vector<std::string>)> done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(nullptr, parentWindow_(), GTK_FILE_CHOOSER_ACTION_OPEN,
                                                              panel.acceptLabel.c_str(), nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_add_mime_type(filter, panel.mimeType.c_str());
  gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), filter);
  using Answer = std::function<void(std::vector<std::string>)>;
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, Answer* answer) {
        std::vector<std::string> files;
        if (response == GTK_RESPONSE_ACCEPT) {
          GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
          if (name) files.emplace_back(name.get());
        }
        (*answer)(files);
        g_object_unref(dialog);
      }),
      new Answer(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Gives scheme and host for the log, leaving out user info, port, path and query. A page without a
// host, such as about:blank, gives "about:"; a missing or unparsable address gives "?".
std::string GtkWebView::where() const {
  const char* uri = webkit_web_view_get_uri(view());
  GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
  if (!parsed) return "?";
  std::string text = std::string(g_uri_get_scheme(parsed)) + ":" + (g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "");
  g_uri_unref(parsed);
  return text;
}

gboolean GtkWebView::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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

// failed_ spans one load: cleared at the start, set by loadFailed(), and read at the finish, which
// WebKit also signals after a failure. committed_ makes the commit timer run out without effect.
void GtkWebView::loadChanged(WebKitWebView*, WebKitLoadEvent event, GtkWebView* self) {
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
      debugNote((self->failed_ ? "page load failed: " : "page load finished: ") + self->where());
      if (!self->failed_) self->delegate_.didFinishNavigation();
      break;
    default:
      break;
  }
}

gboolean GtkWebView::loadFailed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, GtkWebView* self) {
  // Handled here: the engine would otherwise load its own error page, whose
  // load would count as one of the service's pages.
  self->failed_ = true;
  // A load that another one replaced is no failure: the other one shows.
  const bool replaced = error && ((error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
                                  (error->domain == WEBKIT_POLICY_ERROR &&
                                   error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
  // failed_ is set for a replaced load too, so its finish is not reported as success; just the
  // failure call is skipped.
  if (!replaced) {
    std::optional<std::string> url;
    if (uri) url = uri;
    self->delegate_.didFailNavigation(url);
  }
  return TRUE;
}

gboolean GtkWebView::runFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, GtkWebView* self) {
  // The shared_ptr lets the callback be copied, as std::function requires, while all copies share
  // one answer. If the delegate drops the callback without calling it, the last copy to go cancels
  // the request and the page is not left waiting.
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
      // g_uri_get_port() gives -1 when the address names no port; originPort then keeps its
      // default.
      if (g_uri_get_port(parsed) > 0) info.originPort = g_uri_get_port(parsed);
      g_uri_unref(parsed);
    }
  }
  self->delegate_.runOpenPanel(info, [answer](std::vector<std::string> files) { answer->answer(files); });
  return TRUE;
}

void GtkWebView::scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, GtkWebView* self) {
  ScriptMessage message;
  message.handler = self->messageHandler_;
  // The frame guard leaves the handler reachable from the main frame only.
  message.mainFrame = true;
  if (const char* uri = webkit_web_view_get_uri(self->view())) message.mainFrameUrl = uri;
  // Nested values do not survive this: {a: 1, b: {c: 2}} reaches the delegate as {a: 1, b: {}}.
  message.body = messageBody(webkit_javascript_result_get_js_value(result));
  self->delegate_.didReceiveScriptMessage(message);
}

}  // namespace velto::platform
