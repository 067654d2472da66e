/* Tells velto-core which window has the focus, so the keyboard can follow
 * the application in front. The service owns com.r63.desktop.ai.Focus on the
 * session bus; whenever that name appears, the focus changes or the focused
 * window's title changes, this calls its Changed(app id, WM class, title,
 * icon). Nothing is sent while the service is not running. */
const { Gio, GLib, Shell } = imports.gi;

const BUS_NAME = 'com.r63.desktop.ai.Focus';
const OBJECT_PATH = '/com/r63/desktop/ai/Focus';
const INTERFACE = 'com.r63.desktop.ai.Focus1';

function describe(win) {
  if (!win)
    return ['', '', '', ''];
  const app = Shell.WindowTracker.get_default().get_window_app(win);
  // The application id lives in different fields depending on the toolkit:
  // GTK's application id, a sandbox's app id, else the desktop file's id
  // (a window the Shell matched to no desktop file gets a made-up
  // "window:N" id, which names nothing).
  let appId = win.get_gtk_application_id() || win.get_sandboxed_app_id() || '';
  const shellId = app ? app.get_id() || '' : '';
  if (!appId && shellId && !shellId.startsWith('window:'))
    appId = shellId.replace(/\.desktop$/, '');
  let icon = '';
  if (app && app.get_icon())
    icon = app.get_icon().to_string() || '';
  return [appId, win.get_wm_class() || '', win.get_title() || '', icon];
}

class VeltoFocus {
  enable() {
    this._window = null;
    this._titleId = 0;
    this._owner = null;
    this._watchId = Gio.bus_watch_name(Gio.BusType.SESSION, BUS_NAME, Gio.BusNameWatcherFlags.NONE,
      (connection, name, owner) => { this._owner = owner; this._send(); },
      () => { this._owner = null; });
    this._focusId = global.display.connect('notify::focus-window', () => this._focusChanged());
    this._focusChanged();
  }

  disable() {
    global.display.disconnect(this._focusId);
    this._follow(null);
    Gio.bus_unwatch_name(this._watchId);
    this._owner = null;
  }

  _follow(win) {
    if (this._window && this._titleId)
      this._window.disconnect(this._titleId);
    this._window = win;
    this._titleId = win ? win.connect('notify::title', () => this._send()) : 0;
  }

  _focusChanged() {
    const win = global.display.focus_window;
    if (win !== this._window)
      this._follow(win);
    this._send();
  }

  _send() {
    if (!this._owner)
      return;
    // Sent to the name's owner as seen when it appeared, so a later owner
    // of the same name gets nothing it did not ask for.
    Gio.DBus.session.call(this._owner, OBJECT_PATH, INTERFACE, 'Changed',
      new GLib.Variant('(ssss)', describe(this._window)), null, Gio.DBusCallFlags.NO_AUTO_START, 1000, null,
      (connection, result) => {
        try {
          connection.call_finish(result);
        } catch (e) {
          // The service went away between the change and the call.
        }
      });
  }
}

function init() {
  return new VeltoFocus();
}
