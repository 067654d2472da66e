#!/usr/bin/env bash
# bench/microphone_cpu.sh [BUILD_DIR]
# The running helper beside `parec`, both recording the same sine from the
# same private PulseAudio server at the same latency (40 ms) for the same
# 10 s: CPU time / wall time, wake-ups per second (the threads' voluntary
# context switches: each is a sleep that ended), preemptions per second
# (involuntary switches) and peak RSS, for each and as the helper's ratio
# to parec. Goals: peak RSS at most 1.1 x parec's, CPU and wake-ups at most
# parec's. Reports; never fails on the figures.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
# The test bundle: the helper with a parent program that starts it.
helpers=$build/meter-bundle/Velto.app/Contents/Helpers
feed=$build/tests/microphone/sine-feed
seconds=10

source "$top/scripts/sound-server.sh"
sine_bed "$feed"  # with shared memory, as a desktop's server runs

mkfifo "$work/input"
"$helpers/velto-meter-parent" < "$work/input" > "$work/levels" &
parent=$!
pids+=($parent)
exec 3> "$work/input"  # the helper's standard input stays open while fd 3 does
parec --device=mic --latency-msec=40 --format=float32le --rate=48000 --channels=1 > /dev/null 3>&- &
parec=$!
pids+=($parec)
helper=""
for _ in $(seq 100); do
  helper=$(cat /proc/$parent/task/$parent/children 2>/dev/null | tr -d ' ')
  [ -n "$helper" ] && break
  sleep 0.01
done
[ -n "$helper" ] || { echo "bench: helper did not start" >&2; exit 1; }

# The scheduler's own run time of every thread, in nanoseconds: finer than
# the clock ticks, which only resolve to 0.1 % over 10 s.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ sum += $1 } END { print sum }'; }
switches() { cat /proc/"$1"/task/*/status | awk -v k="$2" '$1 == k ":" { sum += $2 } END { print sum }'; }
sample() { echo "$(cpu_ns "$1") $(switches "$1" voluntary_ctxt_switches) $(switches "$1" nonvoluntary_ctxt_switches)"; }
sleep 0.5  # past start-up: connecting and opening the streams
read -r h_cpu0 h_vol0 h_inv0 < <(sample "$helper")
read -r p_cpu0 p_vol0 p_inv0 < <(sample "$parec")
start=$(date +%s.%N)
sleep "$seconds"
read -r h_cpu1 h_vol1 h_inv1 < <(sample "$helper")
read -r p_cpu1 p_vol1 p_inv1 < <(sample "$parec")
end=$(date +%s.%N)
h_rss=$(awk '/^VmHWM/ { print $2 }' "/proc/$helper/status")
p_rss=$(awk '/^VmHWM/ { print $2 }' "/proc/$parec/status")
exec 3>&-
wait "$parent" || true
lines=$(wc -l < "$work/levels")

awk -v s="$start" -v e="$end" -v n="$lines" \
    -v hc="$((h_cpu1 - h_cpu0))" -v hv="$((h_vol1 - h_vol0))" -v hi="$((h_inv1 - h_inv0))" -v hr="$h_rss" \
    -v pc="$((p_cpu1 - p_cpu0))" -v pv="$((p_vol1 - p_vol0))" -v pi="$((p_inv1 - p_inv0))" -v pr="$p_rss" 'BEGIN {
  wall = e - s
  printf "metering for %.1f s: %d level lines\n", wall, n
  printf "%-22s %12s %12s %12s\n", "", "helper", "parec", "helper/parec"
  printf "%-22s %11.3f%% %11.3f%% %12.2f  (goal <= 1)\n", "CPU of one core", 100 * hc / 1e9 / wall, 100 * pc / 1e9 / wall, pc ? hc / pc : 0
  printf "%-22s %12.1f %12.1f %12.2f  (goal <= 1)\n", "wake-ups per second", hv / wall, pv / wall, pv ? hv / pv : 0
  printf "%-22s %12.1f %12.1f %12.2f\n", "preemptions per second", hi / wall, pi / wall, pi ? hi / pi : 0
  printf "%-22s %9.2f MB %9.2f MB %12.2f  (goal <= 1.1)\n", "peak RSS", hr / 1024, pr / 1024, pr ? hr / pr : 0
}'
