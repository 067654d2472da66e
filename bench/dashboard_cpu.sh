#!/usr/bin/env bash
# bench/dashboard_cpu.sh [BUILD_DIR]
# velto-core streaming the keyboard screen's records to one page while it
# meters a sine through the real microphone helper, against a private
# PulseAudio server, for 30 s: CPU time of velto-core and of the helper, and
# their ratio (goal: velto-core at most 1 x the helper). Then the page
# leaves the ChatGPT screen: the time until the helper has ended (goal:
# within 1 s). Reports; never fails on the figures.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
core=$build/Velto.app/Contents/Helpers/velto-core
feed=$build/tests/microphone/sine-feed
seconds=30

source "$top/scripts/sound-server.sh"
sine_bed "$feed"

R63_TEST_NO_HARDWARE=1 R63_TEST_CONFIG="$work/settings.json" "$core" --shell --parent $$ > "$work/entry" 2>/dev/null &
core_pid=$!
pids+=($core_pid)
for _ in $(seq 100); do [ -s "$work/entry" ] && break; sleep 0.05; done
url=$(head -1 "$work/entry")
port=${url#http://127.0.0.1:}
port=${port%%/*}
token=${url##*token=}

# The page's stream: a GET with the token in its header.
exec 4<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nAuthorization: Bearer %s\r\n\r\n' "$port" "$token" >&4
stream=""
while read -r -t 5 line <&4; do
  case $line in *'{"stream":'*) stream=${line##*:}; stream=${stream%\}*}; break ;; esac
done
[ -n "$stream" ] || { echo "no stream" >&2; exit 1; }
cat <&4 > /dev/null &
pids+=($!)

show() {
  local body="{\"stream\":$stream,\"visible\":true,\"profile\":\"$1\"}"
  exec 5<>"/dev/tcp/127.0.0.1/$port"
  printf 'POST /api/dashboard-view HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nAuthorization: Bearer %s\r\nContent-Type: application/json\r\nContent-Length: %s\r\nConnection: close\r\n\r\n%s' \
    "$port" "$token" "${#body}" "$body" >&5
  cat <&5 > /dev/null
  exec 5>&-
}
show chatgpt

helper=""
for _ in $(seq 100); do
  helper=$(pgrep -P "$core_pid" -f -- '--meter' || true)
  [ -n "$helper" ] && break
  sleep 0.05
done
[ -n "$helper" ] || { echo "the helper did not start" >&2; exit 1; }
sleep 1  # past the start

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
core0=$(ticks "$core_pid")
helper0=$(ticks "$helper")
sleep "$seconds"
core1=$(ticks "$core_pid")
helper1=$(ticks "$helper")
awk -v c=$((core1 - core0)) -v h=$((helper1 - helper0)) -v hz="$hz" -v s="$seconds" 'BEGIN {
  printf "over %d s, one page streaming, meter running:\n", s
  printf "  velto-core CPU %.2f %% (%d ticks), helper CPU %.2f %% (%d ticks)\n", 100 * c / hz / s, c, 100 * h / hz / s, h
  if (h > 0) printf "  velto-core / helper = %.2f x (goal <= 1 x)\n", c / h
}'

start=$(date +%s%N)
show office
while kill -0 "$helper" 2>/dev/null; do sleep 0.005; done
end=$(date +%s%N)
awk -v ns=$((end - start)) 'BEGIN { printf "  helper ended %.1f ms after the page left the ChatGPT screen (goal <= 1000 ms)\n", ns / 1e6 }'
