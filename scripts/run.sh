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
exec xvfb-run -a "$app" "$@"
