// page_probe URL CHECK_SCRIPT true|false
// A test-only WebKitGTK host for the settings page: loads URL in a web view
// of a window that is never shown, evaluates "(CHECK_SCRIPT)(flag)" every
// 0.3 s and prints the receipt, or the error, as one line. It stands in for
// the desktop app's native side only as far as the page needs: a
// "recordShortcut" handler that keeps the capture session by the same
// session rule, reports "local" capture, and answers a key request by
// handing the page the chord with the source "app-window".
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

// The callbacks below share this one record and all run from the GTK main loop, so it needs no
// locking. Sessions are accepted only above lastCommand, and starting at -1 lets a first session
// of 0 through. The status stays 2 unless finish sets it.
struct Probe {
  WebKitWebView* view = nullptr;
  std::string script;
  long long lastCommand = -1;
  std::optional<long long> captureSession;
  int evaluations = 0;
  int status = 2;
};

Probe probe;

// gtk_main_quit only asks the loop to end, so callers return straight after this and arm no
// further timer.
void finish(int status, const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  probe.status = status;
  gtk_main_quit();
}

// The body runs as the body of an async function, and the keys of the arguments dictionary become
// the variable names it can use. No callback is given, so an error in the page goes unreported.
void callPage(const char* body, GVariant* arguments) {
  webkit_web_view_call_async_javascript_function(probe.view, body, -1, arguments, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

void reportLocal(long long session) {
  GVariantBuilder capability;
  g_variant_builder_init(&capability, G_VARIANT_TYPE_VARDICT);
  // WebKitGTK refuses Boolean arguments ("Invalid parameter"), so the
  // probe reports only the tap kind.
  g_variant_builder_add(&capability, "{sv}", "eventTap", g_variant_new_string("local"));
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "status", g_variant_new_string("local"));
  g_variant_builder_add(&arguments, "{sv}", "session", g_variant_new_int64(session));
  g_variant_builder_add(&arguments, "{sv}", "capability", g_variant_builder_end(&capability));
  callPage("window.veltoCaptureStatus?.(status, session, capability)", g_variant_builder_end(&arguments));
}

// A chord needs an open capture session; without one the key is dropped here, though evaluated has
// already logged it.
void deliverChord(const std::string& key) {
  if (!probe.captureSession) return;
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "value", g_variant_new_string(key.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "session", g_variant_new_int64(*probe.captureSession));
  g_variant_builder_add(&arguments, "{sv}", "source", g_variant_new_string("app-window"));
  callPage("window.veltoMenuChord(value, session, source)", g_variant_builder_end(&arguments));
}

void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* body = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_object(body)) return;
  JSCValue* session = jsc_value_object_get_property(body, "session");
  JSCValue* active = jsc_value_object_get_property(body, "active");
  if (jsc_value_is_number(session) && jsc_value_is_boolean(active)) {
    auto number = static_cast<long long>(jsc_value_to_double(session));
    // Numbers must rise: after session 5, a repeated 5 or a late 4 changes nothing. Ending a
    // capture takes a higher number too, so 6 with active false clears session 5.
    if (number > probe.lastCommand) {
      probe.lastCommand = number;
      probe.captureSession.reset();
      if (jsc_value_to_boolean(active)) {
        probe.captureSession = number;
        reportLocal(number);
      }
    }
  }
  g_object_unref(session);
  g_object_unref(active);
}

gboolean evaluate(gpointer);

void evaluated(GObject* object, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  // A failed evaluation, for instance while the page is still loading, gives no value; the text
  // then stays empty and the check is simply tried again.
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
  if (error) g_error_free(error);
  std::string text;
  if (value && jsc_value_is_object(value)) {
    char* json = jsc_value_to_json(value, 0);
    text = json ? json : "";
    g_free(json);
  }
  if (value) g_object_unref(value);
  if (text.find("\"testError\"") != std::string::npos) return finish(1, text);
  if (auto at = text.find("\"postTestKey\":\""); at != std::string::npos) {
    // The marker is 15 characters long. In {"postTestKey":"F5"} it is found at 1, the key starts
    // at 16 and the closing quote is at 18, so the length is 18 - 1 - 15 = 2.
    std::string key = text.substr(at + 15, text.find('"', at + 15) - at - 15);
    std::fprintf(stderr, "page_probe: key %s\n", key.c_str());
    deliverChord(key);
  } else if (text.find("\"ok\":true") != std::string::npos && text.find("\"reset\":true") != std::string::npos) {
    // Swaps the closing brace for one more field: {"ok":true,"reset":true} becomes
    // {"ok":true,"reset":true,"ui":true}.
    return finish(0, text.substr(0, text.size() - 1) + ",\"ui\":true}");
  }
  // The 401st evaluation without a verdict gives up, after at least 400 waits of 0.3 s, or two
  // minutes. The next timer is armed only once a result is in, so checks never overlap.
  if (++probe.evaluations > 400) return finish(1, "{\"ui\":false}");
  g_timeout_add(300, evaluate, nullptr);
}

// PAGE_PROBE_WATCH: an expression printed to standard error whenever its
// JSON changes, to follow what the page does.
void watched(GObject* object, GAsyncResult* result, gpointer) {
  static std::string last;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
  std::string text = error ? std::string("error: ") + error->message : "";
  if (error) g_error_free(error);
  if (value) {
    char* json = jsc_value_to_json(value, 0);
    // Values with no JSON form, such as undefined, come back as null.
    text = json ? json : "undefined";
    g_free(json);
    g_object_unref(value);
  }
  if (text != last) std::fprintf(stderr, "page_probe: %s\n", text.c_str());
  last = text;
}

// Runs once per timer, since G_SOURCE_REMOVE drops the source; evaluated arms the next one.
gboolean evaluate(gpointer) {
  if (const char* watch = std::getenv("PAGE_PROBE_WATCH"))
    webkit_web_view_evaluate_javascript(probe.view, watch, -1, nullptr, nullptr, nullptr, watched, nullptr);
  webkit_web_view_evaluate_javascript(probe.view, probe.script.c_str(), -1, nullptr, nullptr, nullptr, evaluated,
                                      nullptr);
  return G_SOURCE_REMOVE;
}

void onLoad(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // A new load discards the page that opened the session. lastCommand is kept, so numbers must go
  // on rising across loads.
  if (event == WEBKIT_LOAD_STARTED) probe.captureSession.reset();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: page_probe URL CHECK_SCRIPT true|false\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  std::ifstream in(argv[2]);
  std::stringstream check;
  check << in.rdbuf();
  // The file must hold a function expression, which is wrapped and called at once. The flag is
  // pasted in as source text, so it arrives as a Boolean.
  probe.script = "(" + check.str() + ")(" + argv[3] + ")";

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::recordShortcut", G_CALLBACK(onMessage), nullptr);
  // The handler is registered before the load begins, so the page finds it from its first script
  // on.
  webkit_user_content_manager_register_script_message_handler(content, "recordShortcut");
  probe.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_signal_connect(probe.view, "load-changed", G_CALLBACK(onLoad), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 940, 730);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(probe.view));
  gtk_widget_show(GTK_WIDGET(probe.view));
  webkit_web_view_load_uri(probe.view, argv[1]);
  // The first check may run before the page is ready, which evaluated tolerates.
  g_timeout_add(300, evaluate, nullptr);
  gtk_main();
  return probe.status;
}
