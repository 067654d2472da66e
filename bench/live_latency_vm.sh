#!/usr/bin/env bash
# bench/live_latency_vm.sh [BUILD_DIR] [probe|velto-core]
# The live keyboard's figures on a real kernel (the tests/vm bed, one boot):
# the added latency per key, from the injector's CLOCK_MONOTONIC time just
# before it writes the USB report to the virtual keyboard's event time stamp
# (EVIOCSCLOCKID CLOCK_MONOTONIC), for the runtime against a pass-through
# floor that runs the same read + write loop with no lookup (the two take
# turns in blocks); median and p99, and the thread wake-ups per report.
# Goals: median added at most 0.2 ms over the floor, p99 at most 1 ms. Then
# the runtime's wake-ups per second over 5 s with the live link on and no key
# pressed (goal: zero). Everything runs in an emulated CPU (TCG), so absolute
# times are several times a real machine's; the difference to the floor is
# the figure. Reports; never fails on the figures.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
runtime=${2:-velto-core}
keys=${VELTO_VM_KEYS:-200}
out=$("$top/tests/vm/vm_test.sh" "$build" "$runtime" --figures "$keys" 2>&1)
status=$?
if [ "$status" -eq 77 ]; then
  echo "$out" | tail -1
  exit 0
fi
echo "$out" | grep -E '^(vm-figure|vm_test|vm-bed: (FAIL|done))'
