#!/usr/bin/env bash
# Builds and runs every test three times: a normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, and a ThreadSanitizer build that runs the
# concurrency tests (ctest label "concurrency").
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
source scripts/objects.sh
jobs=$(nproc)
failed=0

run() {  # name, ctest arguments..., after "--": cmake options
  local name=$1; shift
  local ctest_args=() cmake_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  cmake_args=("$@")
  echo "=== $name build"
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}" >/dev/null \
    && cmake --build "build/$name" -j"$jobs" || { failed=1; return; }
  echo "=== $name tests"
  (cd "build/$name" && QT_QPA_PLATFORM=offscreen \
     ctest --output-on-failure -j"$jobs" --timeout 600 "${ctest_args[@]}") || failed=1
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"

run normal -- -DQIV_BUILD_BENCH=ON
run asan -- -DQIV_SANITIZE=address -DQIV_BUILD_BENCH=OFF
run tsan -L concurrency -- -DQIV_SANITIZE=thread -DQIV_BUILD_UI=OFF -DQIV_BUILD_BENCH=OFF

# The request-dispatch fuzz target: clang's libFuzzer under ASan + UBSan, in a
# build folder of its own, seeded with a request of every table row, for a
# bounded time.
fuzz() {
  echo "=== fuzz build"
  CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQIV_FUZZ=ON -DQIV_SANITIZE=address -DQIV_BUILD_UI=OFF -DQIV_BUILD_BENCH=OFF >/dev/null \
    && cmake --build build/fuzz -j"$jobs" --target dispatch_fuzz dispatch_fuzz_seeds || { failed=1; return; }
  echo "=== fuzz run (90 s)"
  rm -rf build/fuzz/seeds && mkdir -p build/fuzz/seeds build/fuzz/corpus
  build/fuzz/bin/dispatch_fuzz_seeds build/fuzz/seeds \
    && QIV_NAMESPACE=fuzz$$ build/fuzz/bin/dispatch_fuzz -max_total_time=90 -timeout=30 \
         -print_final_stats=1 build/fuzz/corpus build/fuzz/seeds 2>&1 | tail -60
  [ "${PIPESTATUS[0]}" -eq 0 ] || failed=1
  rm -rf "$(QIV_NAMESPACE=fuzz$$ qiv_object_dir)"  # what the fuzzing process left in its namespace
}
fuzz

# The Debian package of the normal build: install, run, remove (root only).
echo "=== package test"
bash scripts/package-test.sh build/normal || failed=1

if [ "$failed" -ne 0 ]; then echo "=== some builds or tests FAILED"; exit 1; fi
echo "=== all builds and tests passed"
