#!/usr/bin/env bash
# Builds and runs every test three times: a normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, and a ThreadSanitizer build that runs the
# concurrency tests (ctest label "concurrency"); then the fuzz targets,
# the Debian package test and the Windows builds with their tests under wine.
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

# The DDS bridge is built in the normal and asan builds (its two-host test,
# label netns, runs there as root); ThreadSanitizer runs its DDS-free tests
# only, since the DDS library itself is not instrumented.
run normal -- -DQIV_BUILD_BENCH=ON -DQIV_BUILD_BRIDGE=ON
run asan -- -DQIV_SANITIZE=address -DQIV_BUILD_BENCH=OFF -DQIV_BUILD_BRIDGE=ON
run tsan -L concurrency -- -DQIV_SANITIZE=thread -DQIV_BUILD_UI=OFF -DQIV_BUILD_BENCH=OFF -DQIV_BUILD_BRIDGE=OFF

# The lock annotations (GUARDED_BY, REQUIRES over port::Mutex), checked by
# clang's thread-safety analysis with every warning an error: the server's
# libraries and programs, compiled only.
tsa() {
  echo "=== thread-safety analysis build (clang, -Wthread-safety -Werror)"
  CC=clang-14 CXX=clang++-14 cmake -S . -B build/clang-tsa -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQIV_THREAD_SAFETY=ON -DQIV_BUILD_UI=OFF -DQIV_BUILD_BENCH=OFF >/dev/null \
    && cmake --build build/clang-tsa -j"$jobs" --target qivcore qivclient qivport qivserverd qivctl || failed=1
}
tsa

# The fuzz targets: clang's libFuzzer under ASan + UBSan, in a build folder
# of its own, each for a bounded time: request dispatch (90 s), seeded with
# a request of every table row, and the capture files' reader with the
# replay's plan of a recording (45 s), seeded with a few valid recordings.
fuzz() {
  echo "=== fuzz build"
  CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQIV_FUZZ=ON -DQIV_SANITIZE=address -DQIV_BUILD_UI=OFF -DQIV_BUILD_BENCH=OFF >/dev/null \
    && cmake --build build/fuzz -j"$jobs" --target dispatch_fuzz dispatch_fuzz_seeds pcapng_fuzz pcapng_fuzz_seeds \
    || { failed=1; return; }
  echo "=== fuzz run: request dispatch (90 s)"
  rm -rf build/fuzz/seeds && mkdir -p build/fuzz/seeds build/fuzz/corpus
  build/fuzz/bin/dispatch_fuzz_seeds build/fuzz/seeds \
    && QIV_NAMESPACE=fuzz$$ build/fuzz/bin/dispatch_fuzz -max_total_time=90 -timeout=30 \
         -print_final_stats=1 build/fuzz/corpus build/fuzz/seeds 2>&1 | tail -60
  [ "${PIPESTATUS[0]}" -eq 0 ] || failed=1
  rm -rf "$(QIV_NAMESPACE=fuzz$$ qiv_object_dir)"  # what the fuzzing process left in its namespace
  echo "=== fuzz run: capture files' reader (45 s)"
  rm -rf build/fuzz/pcapng-seeds && mkdir -p build/fuzz/pcapng-seeds build/fuzz/pcapng-corpus
  build/fuzz/bin/pcapng_fuzz_seeds build/fuzz/pcapng-seeds \
    && build/fuzz/bin/pcapng_fuzz -max_total_time=45 -timeout=30 -rss_limit_mb=2048 \
         -print_final_stats=1 build/fuzz/pcapng-corpus build/fuzz/pcapng-seeds 2>&1 | tail -20
  [ "${PIPESTATUS[0]}" -eq 0 ] || failed=1
}
fuzz

# The Debian package of the normal build: install, run, remove (root only).
echo "=== package test"
bash scripts/package-test.sh build/normal || failed=1

# Runs the tests of a Windows build tree under wine. The test lists are made
# first, by ctest running each test program under wine to ask for its tests;
# a listing that fails is made once more (a failed listing would otherwise
# stop ctest before it runs anything). A test program that wine could not
# start is run once more: it failed having printed nothing of its own (at
# most "wine client error ... Connection reset by peer"; every test program
# prints as soon as it runs). Any other failure, a failure that names no
# failed test, or a second failure stands.
wine_ctest() {
  local tree=$1; shift
  (cd "$tree" && ctest -N "$@" >/dev/null) || {
    echo "=== making the test lists of $tree once more"
    (cd "$tree" && ctest -N "$@" >/dev/null) || { echo "the test lists of $tree can't be made"; return 1; }
  }
  local failed="$tree/Testing/Temporary/LastTestsFailed.log"
  rm -f "$failed"  # --rerun-failed must never see an earlier run's list
  (cd "$tree" && ctest --output-on-failure -j"$jobs" --timeout 600 "$@") && return 0
  [ -s "$failed" ] || return 1
  local others
  others=$(awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3; out = 0; printed = 0 }
                /^<end of output>$/ { out = 0 }
                out == 2 && NF > 0 && !/^wine client error/ { printed = 1 }
                out == 1 { out = 2 }  # the dashes under "Output:"
                /^Output:$/ { out = 1 }
                /^Test Failed\./ && printed { print name }' "$tree/Testing/Temporary/LastTest.log")
  [ -z "$others" ] || return 1
  echo "=== running once more the tests wine could not start"
  (cd "$tree" && ctest --output-on-failure --rerun-failed --timeout 600)
}

# Windows: both architectures cross-built with mingw-w64, with their installers
# and zips (scripts/build-windows.sh; Cyclone DDS and OpenSSL for them come from
# scripts/build-windows-deps.sh, built once and then kept in its cache, the
# first time about 3 minutes on 2 cores); the x86_64 tests run under wine64 (among
# them the desktop program qivserver.exe end to end on a virtual X server with
# a tray host, tests/winui, the installer installing, updating and removing
# in a prefix of its own, tests/winsetup, and the bridge's two hosts, Windows
# and Linux, in network namespaces); the i686 build and its installer are
# checked statically only (its programs can't run here, and wine would report
# them as passing without running them).
windows() {
  echo "=== windows builds"
  QIV_JOBS=$jobs bash scripts/build-windows.sh build/windows-out || { failed=1; return; }
  cmake --build build/win64 -j"$jobs" && cmake --build build/win32 -j"$jobs" || { failed=1; return; }
  export WINEPREFIX="$PWD/build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  local wineserver=/usr/lib/wine/wineserver
  [ -x "$wineserver" ] || wineserver=wineserver
  # A persistent server, and a first program run that finishes setting the
  # prefix up: a second program started during that set-up fails to load.
  "$wineserver" -p
  /usr/lib/wine/wine64 cmd /c exit >/dev/null 2>&1
  /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  echo "=== windows x86_64 tests (wine64)"
  # The two-host test of the bridge pairs the Windows programs with the
  # Linux ones of the normal build (tests/bridge/bridge_wine_netns.sh).
  QIV_LINUX_BIN="$PWD/build/normal/bin" wine_ctest build/win64 || failed=1
  echo "=== windows i686 static check"
  (cd build/win32 && ctest --output-on-failure -L static) || failed=1
  "$wineserver" -k || true
}
windows

if [ "$failed" -ne 0 ]; then echo "=== some builds or tests FAILED"; exit 1; fi
echo "=== all builds and tests passed"
