#!/usr/bin/env bash
# Builds the Windows programs for both architectures with mingw-w64:
#   scripts/build-windows.sh OUT
# gives OUT/x86_64/ and OUT/i686/, each with qivserver.exe (the desktop
# program), qivserverd.exe, qivctl.exe,
# qivport.dll, DORUDI.DLL (the simulated device library), talvo.dll and the
# language files, ready to copy to a Windows machine (see README.md).
# Build trees go to build/win64 and build/win32; QIV_JOBS sets the build's
# parallelism (default: the number of processors).
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 OUT" >&2
  exit 2
fi
out=$1
cd "$(dirname "$0")/.."
jobs=${QIV_JOBS:-$(nproc)}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
files=(qivserver.exe qivserverd.exe qivctl.exe qivport.dll DORUDI.DLL talvo.dll
       QIV_english.txt QIV_french.txt QIV_german.txt)
for arch in x86_64 i686; do
  tree=build/win64
  [ "$arch" = i686 ] && tree=build/win32
  echo "=== Windows $arch build in $tree"
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw-$arch.cmake" "${launcher[@]}" >/dev/null
  cmake --build "$tree" -j"$jobs" --target qivserver qivserverd qivctl devsim talvo qiv_read100
  mkdir -p "$out/$arch"
  for f in "${files[@]}"; do cp "$tree/bin/$f" "$out/$arch/"; done
  cp "$tree/bin/qiv_read100.exe" "$out/$arch/"
  "$arch-w64-mingw32-strip" --strip-debug "$out/$arch"/*.exe "$out/$arch"/*.dll "$out/$arch"/*.DLL
done
echo "=== Windows programs in $out/x86_64 and $out/i686"
