// Loaded by the web engine into each page process of the settings window.
// The page's script message handlers are reachable from every frame of a
// page, and the engine's message signal does not say which frame posted.
// As each frame's window object is made, before any of the frame's scripts
// run, this takes the handlers out of the reach of every frame but the main
// one: `webkit.messageHandlers` answers undefined in a subframe, and the main
// frame's accessor answers only for the main frame's own namespace, so a
// subframe cannot borrow it either. A subframe can still post through its
// parent's handler object, which is then the main frame posting, as it is
// in every web engine.
#include <webkit2/webkit-web-extension.h>

// One function of the frame's kind, called at once.
static const char guard[] =
    "((isMainFrame) => {\n"
    "  const apply = Reflect.apply;\n"
    "  const own = window.webkit;\n"
    "  if (!own) return;\n"
    "  const prototype = Object.getPrototypeOf(own);\n"
    "  const original = Object.getOwnPropertyDescriptor(prototype, 'messageHandlers');\n"
    "  if (!original || !original.get) return;\n"
    "  const main = isMainFrame;\n"
    "  Object.defineProperty(prototype, 'messageHandlers', {\n"
    "    get() { return main && this === own ? apply(original.get, this, []) : undefined; },\n"
    "    enumerable: original.enumerable,\n"
    "    configurable: false,\n"
    "  });\n"
    "})";

static void window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer data) {
  (void)page;
  (void)data;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  char* script = g_strconcat(guard, webkit_frame_is_main_frame(frame) ? "(true);" : "(false);", NULL);
  JSCValue* result = jsc_context_evaluate(context, script, -1);
  if (result) g_object_unref(result);
  g_free(script);
  g_object_unref(context);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  (void)extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(window_object_cleared),
                   NULL);
}
