#!/usr/bin/env bash
# Installs what the build, the tests and the demonstration need on a fresh Debian machine.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config libgtest-dev
      qt6-base-dev qt6-base-dev-tools libgl-dev xvfb xauth fonts-dejavu-core libx11-dev trayer xdotool
      python3 python3-pytest)
# The Windows build and its tests under wine.
pkgs+=(mingw-w64 g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix googletest wine wine64)
# Cyclone DDS and OpenSSL for the Windows bridge, built from Debian's source
# packages (scripts/build-windows-deps.sh): dpkg-source unpacks them, patch
# takes one of Debian's patches back out, perl runs OpenSSL's Configure.
pkgs+=(dpkg-dev patch perl)
# The Windows installers (makensis) and their static check (7-Zip unpacks them).
pkgs+=(nsis 7zip)
# The Windows desktop program's end-to-end test finds the docked tray icon with xwininfo.
pkgs+=(x11-utils)
# The benchmarks only: qivbench consume measures ZeroMQ PUB/SUB beside the project.
pkgs+=(libzmq3-dev)
# The DDS bridge (bridge/): Cyclone DDS with its IDL compiler, security
# plugins and ddsperf (the benchmark's reference); openssl makes the test
# certificates, iproute2 the network namespaces of the two-host test.
pkgs+=(cyclonedds-dev cyclonedds-tools openssl iproute2)
# The two-host test's judges of the bridge: a reader written against another
# DDS implementation (Fast DDS), and tshark, which captures a stranger's
# handshake on the link.
pkgs+=(libfastrtps-dev tshark)
# The request-dispatch fuzz target: clang's libFuzzer.
pkgs+=(clang-14 libfuzzer-14-dev)
# The web panel qivweb (web/): Boost.Beast (header-only) over OpenSSL for
# HTTP, WebSocket and TLS. Its tests drive Debian's Chromium over the DevTools
# protocol (python3-websocket), check /metrics with promtool (prometheus),
# make test certificates with openssl and fetch pages with curl (the package test).
pkgs+=(libboost-dev libssl-dev chromium prometheus python3-websocket curl)
# The capture tests (tests/capture): tshark and capinfos (Debian tshark) read
# the recordings with the project's dissector and judge the files the replay's
# reader takes, scapy is a second reader; setpriv (util-linux) runs the live
# capture as an unprivileged user when the tests run as root.
pkgs+=(tshark python3-scapy util-linux)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
fi
