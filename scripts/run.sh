#!/usr/bin/env bash
# The main job: the desktop app with its background service, from the built
# bundle. With a display it opens the app. Without one (a headless machine)
# it runs the app's interface self-test with native key presses on a private
# virtual X server, prints the verdict, and saves a screenshot of the
# settings window as build/settings-window.png.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
app="$top/build/Velto.app/Contents/bin/velto"
shot="$top/build/settings-window.png"
if [ ! -x "$app" ]; then
  echo "run: $app is missing; run scripts/build.sh first" >&2
  exit 1
fi
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$app" "$@"
fi

echo "run: no display found; running the interface self-test on a virtual X server" >&2
work=$(mktemp -d)
private_display_pid="" bus="" shown=""
cleanup() {
  for pid in $shown $bus $private_display_pid; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

. "$top/scripts/private-display.sh"
start_private_display "$work" || exit 1

# A headless machine has no session bus either; the status item wants one.
if command -v dbus-daemon >/dev/null; then
  exec 4>"$work/bus"
  dbus-daemon --session --nofork --nopidfile --print-address=4 >"$work/bus.log" 2>&1 &
  bus=$!
  exec 4>&-
  for _ in $(seq 200); do [ -s "$work/bus" ] && break; sleep 0.05; done
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")
  export DBUS_SESSION_BUS_ADDRESS
fi

private_app_environment "$work"
export R63_TEST_CONFIG="$work/settings.json"

status=0
verdict=$(R63_TEST_NO_HARDWARE=1 "$app" --ui-test --test-window-fn "$@" 2>"$work/self-test.log") || status=$?
echo "$verdict"
# Success is the passing verdict and status 0 together; anything else (no
# line at all, {"ui":false}) is a failure whatever the status says.
case "$verdict" in
  *'"ui":true'*) ;;
  *) [ "$status" -ne 0 ] || status=1 ;;
esac
if [ "$status" -ne 0 ]; then
  echo "run: the interface self-test failed (status $status):" >&2
  tail -n 20 "$work/self-test.log" >&2
fi

# The settings window as a person sees it, once its page has loaded.
G_MESSAGES_DEBUG=velto "$app" 2>"$work/app.log" >/dev/null &
shown=$!
window=""
for _ in $(seq 300); do
  if grep -q "page load finished: http:127.0.0.1" "$work/app.log"; then
    window=$(xdotool search --onlyvisible --name '^Velto$' 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
  fi
  sleep 0.1
done
if [ -n "$window" ]; then
  # The ChatGPT profile, second in the list, shows the keyboard's screen.
  xdotool mousemove --window "$window" 45 155 click 1
  sleep 1  # the page's first paint and the keyboard screen's first frame
  import -window "$window" "$shot"
  echo "run: settings window screenshot: $shot" >&2
else
  echo "run: the settings window did not appear; no screenshot" >&2
  [ "$status" -ne 0 ] || status=1
fi
kill -TERM "$shown" 2>/dev/null || true
wait "$shown" 2>/dev/null || true
shown=""
exit "$status"
