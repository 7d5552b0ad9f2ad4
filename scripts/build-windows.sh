#!/usr/bin/env bash
# Builds the Windows programs for both architectures with mingw-w64, and their
# installers and zips (packaging/windows, NSIS):
#   scripts/build-windows.sh OUT
# gives
#   OUT/x86_64/ and OUT/i686/   qivserver.exe (the desktop program), qivserverd.exe,
#                               qivctl.exe, qivport.dll, DORUDI.DLL (the simulated
#                               device library), talvo.dll, the language files,
#                               the bridge (qivbridge.exe, qivbridge-session.exe,
#                               qivctl-remote.exe and the DLLs of Cyclone DDS and
#                               OpenSSL) and the example client qiv_read100.exe
#   OUT/qivserver-<version>-x86_64-setup.exe, OUT/qivserver-<version>-i686-setup.exe
#                               the installers (README.md, "Windows")
#   OUT/qivserver-<version>-x86_64.zip, OUT/qivserver-<version>-i686.zip
#                               the installers' files, for users who don't install
# <version> is the project's (project(VERSION) in CMakeLists.txt). Build trees
# go to build/win64 and build/win32; QIV_JOBS sets the build's parallelism
# (default: the number of processors). Needs makensis (Debian package nsis,
# installed by scripts/setup.sh). Cyclone DDS and OpenSSL come from
# scripts/build-windows-deps.sh (built once, then taken from its cache).
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 OUT" >&2
  exit 2
fi
out=$1
cd "$(dirname "$0")/.."
command -v makensis >/dev/null || { echo "$0: makensis is not installed (Debian package nsis; scripts/setup.sh)" >&2; exit 1; }
jobs=${QIV_JOBS:-$(nproc)}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
mkdir -p "$out"
echo "=== Cyclone DDS and OpenSSL for Windows"
deps=$(QIV_JOBS=$jobs bash scripts/build-windows-deps.sh x86_64 i686) || exit 1
for arch in x86_64 i686; do
  tree=build/win64
  [ "$arch" = i686 ] && tree=build/win32
  prefix=$(awk -v a="$arch" '$1 == a { print $2 }' <<<"$deps")
  echo "=== Windows $arch build in $tree"
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw-$arch.cmake" "${launcher[@]}" \
        -DQIV_BUILD_BRIDGE=ON -DQIV_WINDOWS_DEPS="$prefix" >/dev/null
  cmake --build "$tree" -j"$jobs" --target windows_packages qiv_read100
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")
  name=qivserver-$version-$arch
  rm -rf "${out:?}/$arch"
  mkdir -p "$out/$arch"
  cp "$tree/package/$name/"* "$out/$arch/"
  cp "$tree/bin/qiv_read100.exe" "$out/$arch/"
  "$arch-w64-mingw32-strip" --strip-debug "$out/$arch/qiv_read100.exe"
  cp "$tree/package/$name-setup.exe" "$tree/package/$name.zip" "$out/"
done
echo "=== Windows programs in $out/x86_64 and $out/i686; installers and zips:"
ls "$out"/qivserver-*-setup.exe "$out"/qivserver-*.zip
