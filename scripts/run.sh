#!/usr/bin/env bash
# The main job: the desktop app with its background service, from the built
# bundle. It needs a display; without one (a headless machine) it runs on a
# virtual X server through xvfb-run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
app="$top/build/Velto.app/Contents/bin/velto"
if [ ! -x "$app" ]; then
  echo "run: $app is missing; run scripts/build.sh first" >&2
  exit 1
fi
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$app" "$@"
fi
echo "run: no display found; starting the app on a virtual X server (xvfb-run)" >&2
# A headless machine has no session bus either; the status item and the web
# view want one, so give the app a private bus for its lifetime.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- xvfb-run -a "$app" "$@"
fi
exec xvfb-run -a "$app" "$@"
