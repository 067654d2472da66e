#!/usr/bin/env bash
# bench/microphone_cpu.sh [BUILD_DIR]
# The running helper over 10 s of metering a sine on a private PulseAudio
# server: CPU time / wall time (goal: at most 0.5 % of one core) and peak
# RSS (goal: at most 10 MB). Reports; never fails on the figures.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
# The test bundle: the helper with a parent program that starts it.
helpers=$build/meter-bundle/Velto.app/Contents/Helpers
feed=$build/tests/microphone/sine-feed
seconds=10

work=$(mktemp -d "${TMPDIR:-/tmp}/velto-bench-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
source "$top/scripts/sound-server.sh"
start_sound_server "$work"  # with shared memory, as a desktop's server runs
pids+=("$sound_server_pid")
"$feed" "$work/mic.fifo" 0.5 &
pids+=($!)

mkfifo "$work/input"
"$helpers/velto-meter-parent" < "$work/input" > "$work/levels" &
parent=$!
pids+=($parent)
exec 3> "$work/input"  # the helper's standard input stays open while fd 3 does
helper=""
for _ in $(seq 100); do
  helper=$(cat /proc/$parent/task/$parent/children 2>/dev/null | tr -d ' ')
  [ -n "$helper" ] && break
  sleep 0.01
done
[ -n "$helper" ] || { echo "bench: helper did not start" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$helper/stat"; }
# The scheduler's own run time of every thread, in nanoseconds: finer than
# the clock ticks, which only resolve to 0.1 % over 10 s.
cpu_ns() { cat /proc/$helper/task/*/schedstat | awk '{ sum += $1 } END { print sum }'; }
wakeups() { cat /proc/$helper/task/*/status | awk '/^(non)?voluntary_ctxt_switches/ { sum += $2 } END { print sum }'; }
sleep 0.5  # past start-up: connecting and opening the stream
before=$(cpu_ticks) before_ns=$(cpu_ns) before_wakeups=$(wakeups)
start=$(date +%s.%N)
sleep "$seconds"
after=$(cpu_ticks) after_ns=$(cpu_ns) after_wakeups=$(wakeups)
end=$(date +%s.%N)
hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$helper/status")
exec 3>&-
wait "$parent" || true
lines=$(wc -l < "$work/levels")

awk -v b="$before" -v a="$after" -v t="$ticks" -v s="$start" -v e="$end" -v h="$hwm" -v n="$lines" \
    -v bn="$before_ns" -v an="$after_ns" -v bw="$before_wakeups" -v aw="$after_wakeups" 'BEGIN {
  wall = e - s; cpu = (a - b) / t
  printf "metering for %.1f s: %d level lines\n", wall, n
  printf "CPU time / wall time: %.3f %% of one core (goal <= 0.5 %%; clock ticks of 1/%d s)\n", 100 * cpu / wall, t
  printf "CPU time / wall time: %.3f %% of one core (scheduler run time of all threads)\n", 100 * (an - bn) / 1e9 / wall
  printf "context switches: %.0f per second\n", (aw - bw) / wall
  printf "peak RSS: %.1f MB (goal <= 10 MB)\n", h / 1024
}'
