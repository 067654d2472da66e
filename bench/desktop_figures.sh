#!/usr/bin/env bash
# bench/desktop_figures.sh [BUILD_DIR]
# Figures of the desktop app on a private Xvfb display, with the real
# velto-core: the time from launch until the settings page has finished
# loading, and the resident memory of the app, its WebKit processes and the
# service once the page is shown. Reports; never fails on a figure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
app="$dir/Velto.app/Contents/bin/velto"
runs=${RUNS:-5}
work=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$work/display")"
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" G_MESSAGES_DEBUG=velto NO_AT_BRIDGE=1
# The web process sandbox cannot start as root (CI); the product keeps it.
[ "$(id -u)" -eq 0 ] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1

descendants() {
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do descendants "$child"; done
}

# Sum of one field over the process tree: Rss counts shared library pages
# once per process, Pss divides them among the processes that share them.
memory_kib() {
  local field=$1 total=0 pid kib
  for pid in $(descendants "$2"); do
    kib=$(awk -v f="$field:" '$1 == f {print $2}' /proc/"$pid"/smaps_rollup 2>/dev/null || true)
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}

times=() mems=() pss=()
for run in $(seq "$runs"); do
  start=$(date +%s%N)
  "$app" 2>"$work/err" >/dev/null &
  pid=$!
  for _ in $(seq 600); do
    grep -q "page load finished: http:127.0.0.1" "$work/err" && break
    sleep 0.005
  done
  loaded=$(date +%s%N)
  sleep 0.5  # let the page paint before memory is read
  times+=($(( (loaded - start) / 1000000 )))
  mems+=($(( $(memory_kib Rss "$pid") / 1024 )))
  pss+=($(( $(memory_kib Pss "$pid") / 1024 )))
  kill -TERM "$pid" 2>/dev/null || echo "run $run: the app had already ended: $(tail -3 "$work/err")"
  wait "$pid" || true
  echo "run $run: load finished after ${times[-1]} ms, resident ${mems[-1]} MB (proportional ${pss[-1]} MB)"
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "median launch to settings page loaded: $(median "${times[@]}") ms (goal 1000 ms)"
echo "median resident memory, app + web processes + service: $(median "${mems[@]}") MB summed RSS," \
  "$(median "${pss[@]}") MB proportional (goal 200 MB)"
