#!/usr/bin/env bash
# window_class_test.sh CONTENTS DESKTOP_ENTRY
# The settings window as the desktop sees it: the real app on a private X
# server, its window's WM_CLASS and GTK application id read with xprop. A
# desktop matches a window to its entry by StartupWMClass (X11) or by the
# application id naming the entry (GNOME; Wayland's app id is the same),
# and only a matched window gets the entry's name, icon and remembered
# permissions.
set -euo pipefail
source "$(dirname "$0")/testlib.sh"
contents=$(realpath "$1")
desktop_file=$2

work=$(mktemp -d)
display_pid=
session_pid=
app_pid=
cleanup() {
  [ -z "$app_pid" ] || kill "$app_pid" 2>/dev/null || true
  [ -z "$session_pid" ] || wait "$session_pid" 2>/dev/null || true
  [ -z "$display_pid" ] || kill "$display_pid" 2>/dev/null || true
  [ -z "$display_pid" ] || wait "$display_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/../../scripts/private-display.sh"
start_private_display "$work"
display_pid=$private_display_pid

mkdir -p "$work/home"
env_app=(HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_STATE_HOME="$work/home/state"
  XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work" R63_TEST_CONFIG="$work/settings.json"
  NO_AT_BRIDGE=1)
# WebKit's web process sandbox cannot start as root; the product never
# disables it.
[ "$(id -u)" -ne 0 ] || env_app+=(WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1)
# Started through a link named like the command on the PATH, on a private
# session bus as in a desktop session: GTK names the application on the
# window only once the application is registered there.
mkdir -p "$work/bin"
ln -s "$contents/bin/velto" "$work/bin/velto"
env "${env_app[@]}" dbus-run-session -- "$work/bin/velto" >"$work/out" 2>"$work/err" &
session_pid=$!

window=
for _ in $(seq 300); do
  window=$(xdotool search --onlyvisible --name '^Velto$' 2>/dev/null | head -n 1 || true)
  [ -n "$window" ] && break
  kill -0 "$session_pid" 2>/dev/null || break
  sleep 0.1
done
[ -z "$window" ] || app_pid=$(xdotool getwindowpid "$window")
check "the settings window appears" test -n "$window"
[ -n "$window" ] || {
  cat "$work/err"
  finish
}

wm_class=$(xprop -id "$window" WM_CLASS)
application_id=$(xprop -id "$window" _GTK_APPLICATION_ID)
echo "window $window: $wm_class; $application_id"
startup_class=$(entry_value "$desktop_file" StartupWMClass)
# WM_CLASS(STRING) = "instance", "class"
class=$(sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p' <<<"$wm_class")
check "StartupWMClass ($startup_class) is the window's class" test "$class" = "$startup_class"
id=$(sed -n 's/^_GTK_APPLICATION_ID(UTF8_STRING) = "\([^"]*\)"$/\1/p' <<<"$application_id")
check "the application id names the desktop entry" test "$id.desktop" = "${desktop_file##*/}"

finish
