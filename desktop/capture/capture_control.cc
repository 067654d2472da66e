// When native capture runs, its three sources (the settings window's key
// monitor, the keyboard tap, the Globe key reader), and what each captured
// event becomes for the page.
#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "desktop/shell/r63_shell.h"

namespace velto::shell {
namespace {

using platform::KeyCapture;
using platform::KeyEvent;

// Windows that pressing the Globe/Fn key alone opens and that take the
// focus: the character palette, the emoji picker and the input source
// switcher of each desktop. Matched against the window class of whatever
// became active.
constexpr std::array<std::string_view, 10> globePopups{
    "com.apple.CharacterPaletteIM",
    "com.apple.EmojiFunctionRowItem-Container",
    "com.apple.TextInputSwitcher",
    "com.apple.inputmethod.ironwood",
    "ibus-ui-emojier",
    "ibus-extension-gtk3",
    "ibus-ui-gtk3",
    "org.gnome.Characters",
    "gnome-characters",
    "kcharselect",
};

// Ignores case. The four-iterator std::equal also requires equal lengths, so a longer name that
// merely begins with a listed one does not match; the casts keep std::tolower defined for negative
// char values.
bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool isGlobePopup(const std::vector<std::string>& identifiers) {
  return std::any_of(identifiers.begin(), identifiers.end(), [](const std::string& identifier) {
    return std::any_of(globePopups.begin(), globePopups.end(),
                       [&](std::string_view popup) { return sameName(popup, identifier); });
  });
}

constexpr std::uint16_t fnKeyCode = 63;

}  // namespace

bool R63Shell::editorHasFocus() {
  return window && app_.isActive() && window->isKey() && window->isVisible() && !window->isMiniaturized();
}

// Repeated calls do nothing while the monitor is installed or once this session has submitted its
// chord. Without focus only the status goes out, and captureSession stays set so that a later
// focus change can start capture.
void R63Shell::startRecordingIfFocused() {
  if (!captureSession) return;
  const std::int64_t session = *captureSession;
  if (recordMonitor) return;
  if (submittedSession == session) return;
  if (!editorHasFocus()) {
    captureStatus("inactive", session);
    return;
  }
  // The token from weak() stops a callback that outlives the shell before it touches a member;
  // such an event gets false and passes on.
  recordMonitor = app_.keyCapture().addLocalMonitor([this, alive = weak()](const KeyEvent& event) {
    return alive.lock() && monitorEvent(event);
  });
  if (!process_.checkingUI) {
    if (app_.keyCapture().isTrusted()) installEventTap();
    // The session captured at installation lets globeEdge drop an edge that belongs to an earlier
    // recording.
    auto reader = std::make_unique<capture::PhysicalGlobeInput>(
        keyboards_, [this, alive = weak(), session](bool down) {
          if (alive.lock()) globeEdge(session, down);
        });
    if (reader->start()) {
      globeInput = std::move(reader);
      globeNeedsPermission = globeInput->needsPermission();
    } else {
      globeNeedsPermission = reader->needsPermission();
    }
  }
  // Sent last, because the capability part reads globeInput, tapKind and globeNeedsPermission as
  // set above.
  captureStatus(earlyTap ? "ready" : "local", session);
}

void R63Shell::installEventTap() {
  if (!openTap()) return;
  auto& keys = app_.keyCapture();
  symbolicHotKeys = keys.suspendSystemHotKeys([this, alive = weak()] {
    if (alive.lock()) systemHotKeysChanged();
  });
  // A tap that cannot hold the desktop's shortcuts back sees no more than
  // the window's own monitor does; it would only claim more than it gives.
  if (!symbolicHotKeys) {
    dropEarlyTap();
    return;
  }
  // Some desktops answer later (a compositor that asks its user), or not
  // at all: until the shortcuts are held back, capture is the window's.
  if (!keys.systemHotKeysSuspended(*symbolicHotKeys)) closeTap();
}

bool R63Shell::openTap() {
  auto& keys = app_.keyCapture();
  auto handler = [this, alive = weak()](const KeyEvent& event) { return alive.lock() && tapEvent(event); };
  auto disabled = [this, alive = weak()] {
    if (alive.lock()) tapDisabled();
  };
  if (auto tap = keys.createTap(KeyCapture::TapLocation::hid, handler, disabled)) {
    earlyTap = tap;
    tapKind = "hid";
  } else if ((tap = keys.createTap(KeyCapture::TapLocation::session, handler, disabled))) {
    earlyTap = tap;
    tapKind = "session";
  } else {
    return false;
  }
  tapSource = keys.createTapSource(*earlyTap);
  if (!tapSource) {
    dropEarlyTap();
    return false;
  }
  keys.enableTap(*earlyTap);
  return true;
}

void R63Shell::systemHotKeysChanged() {
  if (!symbolicHotKeys || !captureSession) return;
  const bool held = app_.keyCapture().systemHotKeysSuspended(*symbolicHotKeys);
  if (held && !earlyTap) {
    // The desktop said yes: from now on the tap sees what the desktop
    // would otherwise have taken.
    if (openTap()) captureStatus("ready", *captureSession);
  } else if (!held && earlyTap) {
    // Withdrawn mid-recording: the desktop acts on its shortcuts again.
    tapDisabled();
  }
}

bool R63Shell::monitorEvent(const KeyEvent& event) { return filter(event, "app-window"); }

// False leaves the event to travel on, so with another application in front the window's own
// monitor can still record it.
bool R63Shell::tapEvent(const KeyEvent& event) {
  if (!editorHasFocus() || !app_.frontmostApplication().isThisProcess) return false;
  return filter(event, "system-event");
}

// The tap is dropped before the status is sent, so the page reads "local" as its eventTap. The
// recorder starts over because a release may have gone unseen, while the window monitor stays
// installed.
void R63Shell::tapDisabled() {
  dropEarlyTap();
  recorder = capture::ShortcutRecording();
  if (captureSession) captureStatus("local", *captureSession);
}

void R63Shell::globeEdge(std::int64_t session, bool down) {
  // An empty captureSession compares unequal to any session, so edges after the recording ended
  // stop here too.
  if (captureSession != session || !editorHasFocus() || !app_.frontmostApplication().isThisProcess) return;
  physicalGlobeDown = down;
  deliver(recorder.physicalGlobe(down, app_.keyCapture().modifierFlags()), session, "physical-globe");
}

// True holds the event back. The recorder is fed even after the session's chord was submitted, so
// a later chord is still held back while capture lasts.
bool R63Shell::filter(const KeyEvent& event, const std::string& source) {
  if (!captureSession || !editorHasFocus()) return false;
  const std::int64_t session = *captureSession;
  capture::Delivery delivery = recorder.accept(event);
  // After the chord, the Fn/Globe release that ends the gesture is kept
  // from the desktop, which would otherwise act on it.
  if (delivery == capture::Delivery::pass() && submittedSession == session &&
      (event.type == KeyEvent::flagsChanged || event.type == KeyEvent::keyUp) && event.keyCode == fnKeyCode)
    return true;
  return deliver(delivery, session, source);
}

bool R63Shell::deliver(const capture::Delivery& delivery, std::int64_t session, const std::string& source) {
  using Kind = capture::Delivery::Kind;
  if (delivery.kind() == Kind::chord) {
    // Only the first chord of a session reaches the page.
    if (submittedSession == session) return true;
    submittedSession = session;
  }
  switch (delivery.kind()) {
    case Kind::pass:
      return false;
    case Kind::swallow:
      return true;
    case Kind::fnArmed:
      callPage("window.veltoFnStatus(value, session)", {{"value", "armed"}, {"session", session}, {"source", source}});
      return true;
    case Kind::unsupported:
      callPage("window.veltoFnStatus(value, session)",
               {{"value", "unsupported"}, {"session", session}, {"source", source}});
      return true;
    case Kind::chord:
      callPage("window.veltoMenuChord(value, session, source)",
               {{"value", delivery.text()}, {"session", session}, {"source", source}});
      return true;
  }
  return false;
}

void R63Shell::captureStatus(const std::string& status, std::int64_t session) {
  // Pausing after a submitted chord is not reported, so the page is not told "inactive" for a
  // session that already has its result.
  if (status == "inactive" && submittedSession == session) return;
  callPage("window.veltoCaptureStatus?.(status, session, capability)",
           {{"status", status},
            {"session", session},
            {"capability",
             {{"physicalGlobe", globeInput != nullptr},
              {"eventTap", tapKind},
              {"globePermissionNeeded", globeNeedsPermission}}}});
}

void R63Shell::callPage(const std::string& body, const nlohmann::json& arguments) {
  if (web) web->callAsyncJavaScript(body, arguments);
}

// Takes all sources down but keeps captureSession and submittedSession, so resumeRecording can
// continue the same session. The status goes last and therefore reports no Globe reader and a
// "local" tap.
void R63Shell::pauseRecording() {
  if (!captureSession) return;
  const std::int64_t session = *captureSession;
  if (globeInput) {
    globeInput->stop();
    globeInput.reset();
  }
  globeNeedsPermission = false;
  physicalGlobeDown = false;
  dropEarlyTap();
  if (recordMonitor) {
    app_.keyCapture().removeMonitor(*recordMonitor);
    recordMonitor.reset();
  }
  recorder = capture::ShortcutRecording();
  captureStatus("inactive", session);
}

void R63Shell::dropEarlyTap() {
  auto& keys = app_.keyCapture();
  if (symbolicHotKeys) {
    keys.restoreSystemHotKeys(*symbolicHotKeys);
    symbolicHotKeys.reset();
  }
  closeTap();
}

void R63Shell::closeTap() {
  auto& keys = app_.keyCapture();
  if (earlyTap) keys.invalidateTap(*earlyTap);
  if (tapSource) keys.removeTapSource(*tapSource);
  earlyTap.reset();
  tapSource.reset();
  tapKind = "local";
}

void R63Shell::resumeRecording() {
  // The window's and the desktop's focus settle first, so that
  // editorHasFocus reads the new state.
  loop_.post([this, alive = weak()] {
    if (alive.lock()) startRecordingIfFocused();
  });
}

void R63Shell::lostRecordingFocus() {
  // A popup of the Globe key can take the focus while the key is still down, so the press is
  // recorded as "Fn" here. This must precede pauseRecording, which clears physicalGlobeDown and
  // the recorder and would otherwise report "inactive".
  if (captureSession && physicalGlobeDown && recorder.awaitingGlobeAlone() &&
      isGlobePopup(app_.frontmostApplication().identifiers))
    deliver(capture::Delivery::chord("Fn"), *captureSession, "physical-globe");
  pauseRecording();
}

void R63Shell::windowDidBecomeKey() { resumeRecording(); }

void R63Shell::windowDidResignKey() { lostRecordingFocus(); }

}  // namespace velto::shell
