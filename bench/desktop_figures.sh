#!/usr/bin/env bash
# bench/desktop_figures.sh [BUILD_DIR]
# The desktop app against a bare web view (bench/desktop_floor.c), measured
# alternately on one private Xvfb display, with the real velto-core: the time
# from exec until the settings page has finished loading, the time until the
# first toplevel window is mapped, and the proportional (PSS) and summed
# resident (RSS) memory of each whole process tree half a second after the
# page loaded. PSS shares each library page among every process on the
# machine that maps it, so it falls and rises as other programs using
# WebKit come and go; as root the tree's resident pages are also counted
# once each, which is its PSS as if it ran alone and does not move so. PAIRS (default 12) pairs after one pair that warms the caches;
# the order within a pair alternates, so a drift of the machine weighs on
# both. Prints each pair, then the medians and the ratios app / floor.
# Reports; never fails on a figure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
app="$dir/Velto.app/Contents/bin/velto"
floor="$dir/bench/desktop/desktop_floor"
meter="$dir/bench/desktop/launch_meter"
pairs=${PAIRS:-12}
work=$(mktemp -d)
private_display_pid=""
trap 'kill "$private_display_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
. "$top/scripts/private-display.sh"
start_private_display "$work"
private_app_environment "$work"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" G_MESSAGES_DEBUG=velto

measure_floor() { "$meter" "floor: page load finished" 500 "$floor"; }
# Never the page address in a note: it carries the token.
measure_app() { "$meter" "velto: page load finished: http:127.0.0.1" 500 "$app"; }
field() { sed -n "s/.*$1=\([0-9-]*\).*/\1/p" <<<"$2"; }

measure_floor >/dev/null && measure_app >/dev/null
: >"$work/pairs"
# One pair; its order alternates. Fails when either run failed.
measure_pair() {
  if (( $1 % 2 )); then f=$(measure_floor) && a=$(measure_app); else a=$(measure_app) && f=$(measure_floor); fi
}
for pair in $(seq "$pairs"); do
  # A run that failed (the display went away, a program never got ready) is
  # reported and its pair measured again, at most twice.
  measure_pair "$pair" || measure_pair "$pair" || measure_pair "$pair"
  line=""
  for name in ready_ms window_ms pss_kib rss_kib own_kib; do line+="$(field "$name" "$f") $(field "$name" "$a") "; done
  echo "$line" >>"$work/pairs"
  read -r fr ar fw aw fp ap fs as fo ao <<<"$line"
  echo "pair $pair: load finished $fr / $ar ms, window mapped $fw / $aw ms," \
    "PSS $((fp / 1024)) / $((ap / 1024)) MB, RSS $((fs / 1024)) / $((as / 1024)) MB," \
    "pages once $((fo / 1024)) / $((ao / 1024)) MB (floor / app)"
done

# Column pairs of the table: floor, app. Medians of each, and min/median/max
# of the per-pair ratio app / floor.
# A fifth argument is the goal for the median ratio, reported beside it.
summary() {
  local label=$1 column=$2 unit=$3 scale=$4 goal=${5:-}
  awk -v c="$column" -v label="$label" -v unit="$unit" -v scale="$scale" -v goal="$goal" '
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { f[NR] = $c; p[NR] = $(c + 1); r[NR] = $(c + 1) / $c }
    END {
      n = NR; mf = median(f, n); mp = median(p, n); mr = median(r, n)
      printf "%s: floor %.0f %s, app %.0f %s; ratio app/floor min %.3f, median %.3f, max %.3f",
        label, mf / scale, unit, mp / scale, unit, r[1], mr, r[n]
      if (goal != "") printf "; goal at most %.1fx: %s", goal, mr <= goal + 0 ? "met" : "not met"
      printf "\n"
    }' "$work/pairs"
}
echo "over $pairs pairs (medians):"
summary "launch to page load finished" 1 ms 1 1.0
summary "launch to window mapped" 3 ms 1
summary "process tree PSS" 5 MB 1024 1.0
summary "process tree summed RSS" 7 MB 1024 1.0
if [ "$(awk '{print $9}' "$work/pairs" | head -1)" -ge 0 ]; then
  summary "process tree resident pages counted once" 9 MB 1024
else
  echo "process tree resident pages counted once: needs root to read page frame numbers"
fi
