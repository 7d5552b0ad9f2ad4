#!/usr/bin/env bash
# The main job: builds everything, starts the headless server on the simulated
# device library, runs two clients that dump the same stream of the same card
# at once, shows that both received the same records in order, then stops.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j"$(nproc)"
bin=build/normal/bin
export QIV_NAMESPACE="demo$$"   # keep the demonstration apart from a real server
work=$(mktemp -d)

"$bin/qivserverd" > "$work/server.log" 2>&1 &
server=$!
stop_all() {
  kill -INT "$server" 2>/dev/null || true; sleep 0.2; kill -INT "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap stop_all EXIT
for _ in $(seq 100); do grep -q ready "$work/server.log" && break; sleep 0.1; done
cat "$work/server.log"

echo "--- the simulated cards"
"$bin/qivctl" cards

echo "--- two clients dump card 0, port 0, stream kind 1 at the same time (500 records each)"
"$bin/qivctl" --json dump 0 0 1 --count 500 > "$work/a.json" &
a=$!
"$bin/qivctl" --json dump 0 0 1 --count 500 > "$work/b.json" &
b=$!
sleep 0.2
echo "--- the server's books while both run (stream kind 1 of port 0 only)"
"$bin/qivctl" status | grep -Ev "port [1-9]|kind ([2-9]|1[0-9]|2[0-9])[,:]" || true
wait "$a" "$b"

seqs() { grep -o '"seq":[0-9]*' "$1" | cut -d: -f2; }
seqs "$work/a.json" > "$work/a.seq"
seqs "$work/b.json" > "$work/b.seq"
echo "client A: $(wc -l < "$work/a.seq") records, sequence $(head -1 "$work/a.seq") to $(tail -1 "$work/a.seq")"
echo "client B: $(wc -l < "$work/b.seq") records, sequence $(head -1 "$work/b.seq") to $(tail -1 "$work/b.seq")"
in_order() { awk 'NR > 1 && $1 != prev + 1 { bad = 1 } { prev = $1 } END { exit bad }' "$1"; }
in_order "$work/a.seq" && in_order "$work/b.seq" && echo "both in order, no gap"
common=$(comm -12 <(sort "$work/a.seq") <(sort "$work/b.seq") | wc -l)
echo "sequence numbers both clients received: $common"
tail -1 "$work/a.json"
tail -1 "$work/b.json"
