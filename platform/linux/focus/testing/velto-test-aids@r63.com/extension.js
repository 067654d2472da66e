/* Test-only aids for the focus tests on a headless Shell: the Shell starts
 * in the overview, where new windows get no focus, and its Eval is off, so
 * the tests ask this extension to hide the overview and to activate a
 * window by WM class or title. */
const { Gio } = imports.gi;
const Main = imports.ui.main;

const IFACE = `<node><interface name="com.r63.desktop.ai.TestAids1">
  <method name="HideOverview"/>
  <method name="Activate"><arg type="s" direction="in" name="match"/><arg type="b" direction="out" name="found"/></method>
</interface></node>`;

class TestAids {
  enable() {
    this._object = Gio.DBusExportedObject.wrapJSObject(IFACE, this);
    this._object.export(Gio.DBus.session, '/com/r63/desktop/ai/TestAids');
    this._name = Gio.bus_own_name_on_connection(Gio.DBus.session, 'com.r63.desktop.ai.TestAids',
                                                Gio.BusNameOwnerFlags.NONE, null, null);
  }
  disable() {
    Gio.bus_unown_name(this._name);
    this._object.unexport();
  }
  HideOverview() { Main.overview.hide(); }
  Activate(match) {
    for (const actor of global.get_window_actors()) {
      const win = actor.get_meta_window();
      if (win.get_wm_class() === match || win.get_title() === match) {
        win.activate(global.get_current_time());
        return true;
      }
    }
    return false;
  }
}

function init() { return new TestAids(); }
