#!/usr/bin/env bash
# scripts/fuzz.sh [-t SECONDS] [-j JOBS] [NAME...]
# Builds the libFuzzer harnesses (build-fuzz/: clang with ASan and UBSan) and
# runs every harness, or the named ones, for SECONDS seconds (default 60), all
# at once, with JOBS fuzzing processes shared among them (default: half the
# cores). Each harness starts from its seed corpus plus whatever earlier runs
# kept in build-fuzz/fuzz/work/NAME/; a crash, a timeout or running out of
# memory is saved in build-fuzz/fuzz/crashes/NAME/ and the run goes on. The
# full output of each harness is in build-fuzz/fuzz/logs/NAME.log. The script
# ends with the executions and the failures of each harness, and fails when
# any harness failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$top/build-fuzz
seconds=60
jobs=$(( $(nproc) / 2 ))
while getopts "t:j:" option; do
  case $option in
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) echo "usage: scripts/fuzz.sh [-t SECONDS] [-j JOBS] [NAME...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELTO_WERROR=ON -DVELTO_FUZZ=ON >/dev/null
cmake --build "$dir" --target velto_fuzzers >/dev/null

declare -A limit
while read -r name max_len; do limit[$name]=$max_len; done < "$dir/fuzz/harnesses.txt"
if [ $# -eq 0 ]; then
  mapfile -t names < <(cut -d' ' -f1 "$dir/fuzz/harnesses.txt")
else
  names=("$@")
fi
for name in "${names[@]}"; do
  [ -n "${limit[$name]:-}" ] || { echo "fuzz: no harness named $name" >&2; exit 2; }
done

# Fork mode ends its workers without their exit handlers: their scratch
# folders go with this run's own temporary folder.
scratch=$(mktemp -d /dev/shm/velto-fuzz-run.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

per=$(( jobs / ${#names[@]} ))
[ "$per" -ge 1 ] || per=1
mkdir -p "$dir/fuzz/logs"
pids=()
for name in "${names[@]}"; do
  mkdir -p "$dir/fuzz/work/$name" "$dir/fuzz/crashes/$name"
  "$dir/fuzz/${name}_fuzzer" -fork="$per" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -timeout=25 -max_len="${limit[$name]}" \
    -artifact_prefix="$dir/fuzz/crashes/$name/" \
    "$dir/fuzz/work/$name" "$dir/fuzz/corpus/$name" > "$dir/fuzz/logs/$name.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

# In fork mode libFuzzer reports its totals in lines like
# "#123456: cov: 900 ft: 2000 corp: 300 exec/s 5000 oom/timeout/crash: 0/0/0 time: 60s ...".
printf '%-18s %14s %10s %8s\n' harness executions failures seconds
for name in "${names[@]}"; do
  last=$(grep -E '^#[0-9]+: cov:' "$dir/fuzz/logs/$name.log" | tail -n 1 || true)
  runs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  failures=$(sed -E 's#.*oom/timeout/crash: ([0-9]+)/([0-9]+)/([0-9]+).*#\1 \2 \3#' <<<"$last" | awk '{print $1 + $2 + $3}')
  time=$(sed -E 's/.* time: ([0-9]+)s.*/\1/' <<<"$last")
  [ -n "$last" ] || { runs=0; failures=?; time=0; status=1; }
  [ "$failures" = 0 ] || status=1
  printf '%-18s %14s %10s %8s\n' "$name" "$runs" "$failures" "$time"
done
exit $status
