#!/usr/bin/env bash
# bench/interface_self_test.sh [BUILD_DIR]
# Figures of the interface self-test on a private Xvfb display against the
# real velto-core: its wall time with and without native key presses, and
# the two display kernels' times in the page (primary_ms, fallback_ms, from
# the receipts) with their ratio; then the same kernels outside the browser
# on node. Reports; never fails on a figure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
app="$dir/Velto.app/Contents/bin/velto"
runs=${RUNS:-5}
work=$(mktemp -d)
private_display_pid=""
trap 'kill "$private_display_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
. "$top/scripts/private-display.sh"
start_private_display "$work"
private_app_environment "$work"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" R63_TEST_NO_HARDWARE=1

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
member() { sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p" <<<"$2"; }

for mode in "" "--test-window-fn"; do
  walls=() primaries=() fallbacks=()
  for run in $(seq "$runs"); do
    rm -f "$work/settings.json"
    start=$(date +%s%N)
    verdict=$(R63_TEST_CONFIG="$work/settings.json" "$app" --ui-test $mode 2>/dev/null || true)
    walls+=($(( ($(date +%s%N) - start) / 1000000 )))
    case "$verdict" in
      *'"ui":true'*) primaries+=("$(member primary_ms "$verdict")") fallbacks+=("$(member fallback_ms "$verdict")") ;;
      *) echo "run $run ${mode:-(page keys)}: no success: $verdict" ;;
    esac
  done
  echo "self-test ${mode:-without --test-window-fn}: median wall time $(median "${walls[@]}") ms over $runs runs"
  if [ "${#primaries[@]}" -gt 0 ]; then
    p=$(median "${primaries[@]}") f=$(median "${fallbacks[@]}")
    echo "  in the page: primary_ms $p, fallback_ms $f, ratio $(awk -v p="$p" -v f="$f" 'BEGIN {if (p > 0) printf "%.2f", f / p; else print "n/a"}')"
  fi
done

node "$top/bench/dashboard_kernel.js" "$dir/Velto.app/Contents/Resources/velto-core/ai-screens"
