#!/usr/bin/env bash
# scripts/demo-microphone.sh [BUILD_DIR]
# Shows the microphone helper at work without touching the desktop's own
# sound setup: its self-test, then a private PulseAudio server (own runtime
# folder and socket, no system daemon, no autospawn) whose only input is a
# pipe fed with a sine, then a few seconds of "--meter" started by the
# test bundle's parent program, as the bundle's programs start it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
# The test bundle: the helper with a parent program that starts it.
helpers=$build/meter-bundle/Velto.app/Contents/Helpers
feed=$build/tests/microphone/sine-feed
for program in "$helpers/velto-microphone" "$helpers/velto-meter-parent" "$feed"; do
  [ -x "$program" ] || { echo "demo: $program is missing; run scripts/build.sh first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velto-demo-XXXXXX")
server_pid=""
feed_pid=""
cleanup() {
  [ -n "$feed_pid" ] && kill "$feed_pid" 2>/dev/null && wait "$feed_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
source "$top/scripts/sound-server.sh"
sound_server_environment "$work"

echo "== velto-microphone --self-test"
"$helpers/velto-microphone" --self-test

echo "== velto-microphone --status (no sound server yet)"
"$helpers/velto-microphone" --status

start_sound_server "$work" --disable-shm=yes
server_pid=$sound_server_pid

echo "== velto-microphone --status (private server, sine on its input)"
"$helpers/velto-microphone" --status

start_feed() {
  [ -n "$feed_pid" ] && { kill "$feed_pid"; wait "$feed_pid" 2>/dev/null || true; }
  "$feed" "$work/mic.fifo" "$1" &
  feed_pid=$!
}

echo "== velto-meter-parent --for 3000 (a level line every 40 ms; loud, quiet, then silent input)"
start_feed 0.5
(
  sleep 1; start_feed 0.02
  sleep 1; start_feed 0
  sleep 2
) &
driver=$!
# The helper reads a pipe on its standard input; the parent sends it
# SIGTERM after 3 s and exits with its status.
set +e
sleep 5 | "$helpers/velto-meter-parent" --for 3000 | tr '\n' ' '
status=${PIPESTATUS[1]}
set -e
echo
kill "$driver" 2>/dev/null || true
wait "$driver" 2>/dev/null || true
echo "== helper exit status: $status"
exit "$status"
