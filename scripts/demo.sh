#!/usr/bin/env bash
# The main job: builds everything, starts the headless server on the
# simulated device library and shows a client using it, then stops it all.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j"$(nproc)"
bin=build/normal/bin
export QIV_NAMESPACE="demo$$"   # keep the demonstration apart from a real server

"$bin/qivserverd" > /tmp/qivserverd.$$ 2>&1 &
server=$!
trap 'kill -INT $server 2>/dev/null; kill -INT $server 2>/dev/null; wait $server 2>/dev/null; rm -f /tmp/qivserverd.$$' EXIT
for _ in $(seq 100); do grep -q ready /tmp/qivserverd.$$ && break; sleep 0.1; done
cat /tmp/qivserverd.$$

echo "--- a client logs in, asks card 0 for its device information, ends its session"
"$bin/qivtestclient" login set 524 0 req 0 11 end
