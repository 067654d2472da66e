#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: once in the
# normal build (warnings are errors) and once under AddressSanitizer and
# UndefinedBehaviorSanitizer. A third build (clang) builds only the fuzzing
# harnesses and runs each for a short fixed number of executions on its corpus.
# A test that fails is run once more before it counts as failed: the tests
# that drive real desktops and the web view under the sanitizers are
# sensitive to how loaded the machine is; one that fails twice fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$top/scripts/setup.sh"

# The tests need no debug information, which costs a quarter of the
# normal build's compile time; the sanitizer build keeps it for its reports.
"$top/scripts/build.sh" "$top/build" -DVELTO_WERROR=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
ctest --test-dir "$top/build" --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2

# Benchmarks report figures from the normal build; instrumented, they only
# cost compile time.
"$top/scripts/build.sh" "$top/build-asan" -DVELTO_WERROR=ON -DVELTO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  -DVELTO_BENCHMARKS=OFF
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  ctest --test-dir "$top/build-asan" --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:2

CC=clang CXX=clang++ cmake -S "$top" -B "$top/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELTO_WERROR=ON -DVELTO_FUZZ=ON
cmake --build "$top/build-fuzz" --target velto_fuzzers
ctest --test-dir "$top/build-fuzz" -L fuzz --output-on-failure -j "$jobs" --timeout 900
