// Tells velto-core which window has the focus, so the keyboard can follow
// the application in front: on every activation and on caption changes of
// the active window, Changed(app id, WM class, caption, icon) on the session
// bus. Plasma 5 names the signal clientActivated, Plasma 6 windowActivated.
var BUS_NAME = "com.r63.desktop.ai.Focus";
var OBJECT_PATH = "/com/r63/desktop/ai/Focus";
var INTERFACE = "com.r63.desktop.ai.Focus1";

var plasma6 = typeof workspace.windowActivated !== "undefined";
function active() { return plasma6 ? workspace.activeWindow : workspace.activeClient; }
function list() { return plasma6 ? workspace.windowList() : workspace.clientList(); }
// Wrappers of one window differ between calls: compare internal ids.
function idOf(w) { return w ? String(w.internalId) : ""; }
var activeId = idOf(active());

function report(w) {
    if (!w) {
        callDBus(BUS_NAME, OBJECT_PATH, INTERFACE, "Changed", "", "", "", "");
        return;
    }
    callDBus(BUS_NAME, OBJECT_PATH, INTERFACE, "Changed", String(w.desktopFileName || ""),
             String(w.resourceClass || ""), String(w.caption || ""), "");
}

function watch(w) {
    w.captionChanged.connect(function () {
        if (idOf(w) === activeId) report(w);
    });
}

list().forEach(watch);
(plasma6 ? workspace.windowAdded : workspace.clientAdded).connect(watch);
(plasma6 ? workspace.windowActivated : workspace.clientActivated).connect(function (w) {
    activeId = idOf(w);
    report(w);
});
report(active());
