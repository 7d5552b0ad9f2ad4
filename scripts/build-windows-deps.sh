#!/usr/bin/env bash
# What the bridge's Windows programs need beside them and Debian ships no
# Windows build of: Cyclone DDS with its three DDS Security plugins, and
# OpenSSL under them. Both are built here with mingw-w64 from Debian's own
# source packages, and kept in a cache keyed by their versions:
#   scripts/build-windows-deps.sh [--refresh] ARCH...     (ARCH: x86_64, i686)
# prints one line "ARCH PREFIX" for each architecture, where PREFIX holds
#   bin/   ddsc.dll, dds_security_{auth,ac,crypto}.dll, libcrypto-3*.dll, libssl-3*.dll
#   lib/   their import libraries, lib/cmake/CycloneDDS (find_package(CycloneDDS))
#   include/  the headers, and the Windows headers in the case the sources
#          spell them (VersionHelpers.h, ...), forwarding to mingw-w64's
# The rest goes to standard error.
#
# Invariants:
# - The machine's apt set-up is never touched: the source packages come
#   through a private sources list (deb-src entries made from the Debian
#   entries apt already has), private lists and a private cache, all under
#   the cache folder. apt checks what it fetches against the signed
#   release files, as for any package.
# - A build is used only once it is complete (it is built aside and moved
#   into place); a second run with the same versions and the same recipe
#   (this script, the toolchain file, the compiler) builds nothing and
#   fetches nothing. --refresh (or QIV_WINDOWS_DEPS_REFRESH=1) asks apt again
#   which versions are current, and builds only when they changed.
# - Runs at once for one cache wait for each other (flock).
# - Only the host's idlc ever runs: Cyclone DDS is built without its IDL
#   compiler, and the project's own IDL is compiled on the host.
#
# The cache: $QIV_WINDOWS_DEPS_CACHE, else ${XDG_CACHE_HOME:-~/.cache}/qivserver/windows-deps.
# QIV_JOBS sets the build's parallelism (default: the number of processors).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
refresh=${QIV_WINDOWS_DEPS_REFRESH:-0}
archs=()
for a in "$@"; do
  case "$a" in
    --refresh) refresh=1 ;;
    x86_64 | i686) archs+=("$a") ;;
    *) echo "usage: $0 [--refresh] ARCH...   (x86_64, i686)" >&2; exit 2 ;;
  esac
done
[ "${#archs[@]}" -gt 0 ] || { echo "usage: $0 [--refresh] ARCH...   (x86_64, i686)" >&2; exit 2; }
jobs=${QIV_JOBS:-$(nproc)}
cache=${QIV_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-${HOME:?}/.cache}/qivserver/windows-deps}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
say() { echo "windows deps: $*" >&2; }

# The upstream series the bridge is written for; the host's idlc must be of
# the same Cyclone DDS version, since its output is compiled against these.
want_cyclonedds=0.10.2
want_openssl=3.0.

exec 9>"$cache/lock"
flock 9

# ---- Which versions --------------------------------------------------------
apt_private() {
  local a=$cache/apt
  mkdir -p "$a/lists/partial" "$a/cache/archives/partial"
  # The machine's Debian entries, as deb-src lines of the same archives,
  # suites and components.
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg opt=""
  [ -f "$keyring" ] && opt="[signed-by=$keyring] "
  apt-get indextargets --format '$(ORIGIN)|$(REPO_URI)|$(RELEASE)|$(COMPONENT)' 'Identifier: Packages' 'Target-Of: deb' |
    awk -F'|' -v opt="$opt" '$1 == "Debian" { print "deb-src " opt $2 " " $3 " " $4 }' | sort -u >"$a/sources.list"
  [ -s "$a/sources.list" ] || { say "apt knows no Debian archive to take the sources from"; exit 1; }
  APT=(-o Dir::Etc::SourceList="$a/sources.list" -o Dir::Etc::SourceParts=/dev/null
       -o Dir::State::Lists="$a/lists" -o Dir::Cache="$a/cache" -o APT::Sandbox::User=root -q)
}

resolve_versions() {
  apt_private
  say "asking apt for the current source versions of cyclonedds and openssl"
  apt-get "${APT[@]}" update >&2 || { say "apt-get update of the private sources list failed"; exit 1; }
  local p v
  : >"$cache/versions.new"
  for p in cyclonedds openssl; do
    # The version apt-get source would take: the newest.
    v=$(apt-get "${APT[@]}" source --print-uris "$p" 2>/dev/null |
          sed -n "s/^'[^']*' ${p}_\(.*\)\.dsc [0-9].*/\1/p" | head -1)
    [ -n "$v" ] || { say "no source package $p in $(cat "$cache/apt/sources.list" | tr '\n' ';')"; exit 1; }
    echo "$p $v" >>"$cache/versions.new"
  done
  mv "$cache/versions.new" "$cache/versions"
}

[ "$refresh" = 1 ] || [ ! -s "$cache/versions" ] && resolve_versions
cdds_version=$(awk '$1 == "cyclonedds" { print $2 }' "$cache/versions")
ossl_version=$(awk '$1 == "openssl" { print $2 }' "$cache/versions")
upstream() { local v=${1#*:}; echo "${v%-*}"; }
case "$(upstream "$cdds_version")" in
  "$want_cyclonedds") ;;
  *) say "cyclonedds $cdds_version is not of $want_cyclonedds, the version the bridge is written for"; exit 1 ;;
esac
case "$(upstream "$ossl_version")" in
  "$want_openssl"*) ;;
  *) say "openssl $ossl_version is not of the $want_openssl series"; exit 1 ;;
esac
host_idlc=$(dpkg-query -W -f='${Version}' cyclonedds-tools 2>/dev/null || true)
if [ -z "$host_idlc" ] || [ "$(upstream "$host_idlc")" != "$(upstream "$cdds_version")" ]; then
  say "the host's idlc (cyclonedds-tools ${host_idlc:-not installed}) is not of Cyclone DDS $(upstream "$cdds_version")"
  exit 1
fi

# ---- The recipe: what else decides the result -------------------------------
recipe() {  # arch
  {
    cat "$0" "$root/cmake/toolchain-mingw-$1.cmake"
    "$1-w64-mingw32-gcc-posix" --version | head -1
  } | sha1sum | cut -c1-10
}

# ---- Fetching and unpacking ---------------------------------------------------
fetch() {  # package version -> the folder of its source package's files
  local p=$1 v=$2 dir="$cache/src/${1}_${2//:/_}"
  if [ ! -f "$dir/.complete" ]; then
    apt_private
    ls "$cache/apt/lists/"*_Sources* >/dev/null 2>&1 || apt-get "${APT[@]}" update >&2
    say "fetching the source package $p $v"
    rm -rf "$dir" && mkdir -p "$dir"
    (cd "$dir" && apt-get "${APT[@]}" source --download-only "$p=$v" >&2) ||
      { say "apt-get source $p=$v failed (run with --refresh if the archive moved on)"; rm -rf "$dir"; exit 1; }
    touch "$dir/.complete"
  fi
  echo "$dir"
}
unpack() {  # folder of the source package, where
  # dpkg-source checks the files against the .dsc's checksums (apt checked
  # the .dsc against the signed index); without Debian's keyring it can only
  # warn that it cannot check the .dsc's own signature.
  dpkg-source -x "$(ls "$1"/*.dsc)" "$2" >"$2.log" 2>&1 || { cat "$2.log" >&2; return 1; }
}

# ---- Building ---------------------------------------------------------------
build_openssl() {  # arch src prefix work
  local arch=$1 src=$2 prefix=$3 work=$4 target=mingw64
  [ "$arch" = i686 ] && target=mingw
  mkdir -p "$work/openssl" && cd "$work/openssl"
  say "$arch: OpenSSL $ossl_version"
  # The two DLLs and their import libraries only: no static libraries,
  # programs, tests, engines or legacy provider.
  "$src/Configure" "$target" --cross-compile-prefix="$arch-w64-mingw32-" --prefix="$prefix" --libdir=lib \
    shared no-tests no-legacy no-module >configure.log 2>&1 || { cat configure.log >&2; return 1; }
  local dlls
  dlls=$(sed -n 's/^SHLIBS=//p' Makefile)
  { make -j"$jobs" build_generated && make -j"$jobs" $dlls; } >build.log 2>&1 || { tail -40 build.log >&2; return 1; }
  mkdir -p "$prefix/bin" "$prefix/lib" "$prefix/include/openssl"
  cp $dlls "$prefix/bin/"
  cp libcrypto.dll.a libssl.dll.a "$prefix/lib/"
  cp "$src"/include/openssl/*.h include/openssl/*.h "$prefix/include/openssl/"
  cd - >/dev/null
}

build_cyclonedds() {  # arch src prefix work
  local arch=$1 src=$2 prefix=$3 work=$4 h
  say "$arch: Cyclone DDS $cdds_version with DDS Security"
  # mingw-w64 spells these headers in lower case; the sources (and the
  # installed dds/ddsrt/types/windows.h) spell them as Windows does.
  for h in VersionHelpers:versionhelpers Windows:windows WinSock2:winsock2 Ws2tcpip:ws2tcpip IPHlpApi:iphlpapi; do
    printf '/* %s.h as the Windows SDK spells it: mingw-w64 has it as %s.h */\n#include <%s.h>\n' \
      "${h%%:*}" "${h#*:}" "${h#*:}" >"$prefix/include/${h%%:*}.h"
  done
  # CMake's FindOpenSSL takes mingw's import libraries as LIB_EAY and SSL_EAY.
  cmake -S "$src" -B "$work/cyclonedds" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-$arch.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_IDLC=OFF -DBUILD_DDSPERF=OFF -DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF -DENABLE_LTO=OFF -DENABLE_SHM=OFF \
    -DENABLE_SECURITY=ON -DENABLE_SSL=ON -DCMAKE_C_FLAGS="-I$prefix/include" -DOPENSSL_INCLUDE_DIR="$prefix/include" \
    -DLIB_EAY="$prefix/lib/libcrypto.dll.a" -DSSL_EAY="$prefix/lib/libssl.dll.a" \
    >"$work/cyclonedds-configure.log" 2>&1 || { tail -40 "$work/cyclonedds-configure.log" >&2; return 1; }
  cmake --build "$work/cyclonedds" -j"$jobs" >"$work/cyclonedds-build.log" 2>&1 ||
    { tail -40 "$work/cyclonedds-build.log" >&2; return 1; }
  cmake --install "$work/cyclonedds" >"$work/cyclonedds-install.log" 2>&1 ||
    { tail -20 "$work/cyclonedds-install.log" >&2; return 1; }
  # The package configuration includes idlc_generate, installed with the
  # IDL compiler only; it runs the host's idlc when cross-compiling.
  mkdir -p "$prefix/lib/cmake/CycloneDDS/idlc"
  cp "$src/cmake/Modules/Generate.cmake" "$prefix/lib/cmake/CycloneDDS/idlc/Generate.cmake"
}

# Cyclone DDS checks that its generated configuration tables match their
# sources; Debian's patches touch one of those sources, so a cross build
# refuses them. They are made again on the host first, as upstream says to.
regenerate_cyclonedds_config() {  # src work
  cmake -S "$1" -B "$2/cyclonedds-host" -G Ninja -DBUILD_IDLC=OFF -DBUILD_DDSPERF=OFF -DENABLE_SSL=OFF \
    -DENABLE_SHM=OFF -DENABLE_LTO=OFF >"$2/cyclonedds-host.log" 2>&1 &&
    cmake --build "$2/cyclonedds-host" --target _confgen >>"$2/cyclonedds-host.log" 2>&1 ||
    { tail -40 "$2/cyclonedds-host.log" >&2; return 1; }
}

for arch in "${archs[@]}"; do
  key="openssl-${ossl_version//:/_}_cyclonedds-${cdds_version//:/_}_$(recipe "$arch")"
  prefix="$cache/$arch/$key"
  if [ -f "$prefix/.complete" ]; then
    echo "$arch $prefix"
    continue
  fi
  start=$(date +%s)
  cdds_pkg=$(fetch cyclonedds "$cdds_version")
  ossl_pkg=$(fetch openssl "$ossl_version")
  work=$(mktemp -d "$cache/work.XXXXXX")
  building="$prefix.part"
  trap 'rm -rf "$work" "$building"' EXIT
  unpack "$ossl_pkg" "$work/openssl-src"
  # Debian's pic.patch makes the 32-bit x86 assembler position-independent
  # the ELF way (GOT and PLT), which Windows' object format cannot express;
  # it changes 32-bit x86 code only, and is taken back out for these builds.
  patch -s -R -p1 -d "$work/openssl-src" <"$work/openssl-src/debian/patches/pic.patch"
  unpack "$cdds_pkg" "$work/cyclonedds-src"
  # mingw-w64's C runtime headers have their own ssize_t, of another type
  # than SSIZE_T on i686 (int and long): the installed header must not
  # define it again.
  sed -i 's/^typedef SSIZE_T ssize_t;$/#ifndef __MINGW32__\ntypedef SSIZE_T ssize_t;\n#endif/' \
    "$work/cyclonedds-src/src/ddsrt/include/dds/ddsrt/types/windows.h"
  rm -rf "$building" && mkdir -p "$building"
  # Built aside and moved into place (the CMake package finds its files
  # relative to itself), then marked complete.
  if ! { regenerate_cyclonedds_config "$work/cyclonedds-src" "$work" &&
         build_openssl "$arch" "$work/openssl-src" "$building" "$work" &&
         build_cyclonedds "$arch" "$work/cyclonedds-src" "$building" "$work"; }; then
    say "$arch: the build failed"
    exit 1
  fi
  printf 'openssl %s\ncyclonedds %s\nbuilt %s in %d s with %d jobs\n' "$ossl_version" "$cdds_version" \
    "$(date -u +%FT%TZ)" $(($(date +%s) - start)) "$jobs" >"$building/VERSIONS"
  rm -rf "$prefix"
  mv "$building" "$prefix"
  touch "$prefix/.complete"
  rm -rf "$work"
  trap - EXIT
  say "$arch: built in $(($(date +%s) - start)) s"
  echo "$arch $prefix"
done
