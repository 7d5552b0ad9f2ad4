#!/usr/bin/env bash
# Two hosts over DDS: network namespaces joined by a veth pair, made here and
# removed on exit. Host A runs qivserverd on simulated cards and qivbridge
# with DDS Security; host B runs the remote qivctl. Shows: the remote host's
# cards; two remote readers and a local one of the same stream get the same
# records in order with the same marks and lost counts; a remote reader killed
# with SIGKILL has its stream stopped and card closed within 2 s; requests from
# participants without a permitted certificate get nothing and change
# nothing; a remote client's own session, released when it goes; bad input
# (a flood of demands, a spoofed demand, requests outside the block); the link
# cut for 3 s: readers resume and count what was lost; the server restarting.
#
#   bridge_netns.sh BIN_DIR     (root; exit 77, skipped, otherwise)
# DDS traffic stays on the veth pair (Cyclone DDS configured for it alone).
set -uo pipefail
bin=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null || ! command -v openssl >/dev/null; then
  echo "SKIP: needs root, iproute2 and openssl (network namespaces)"; exit 77
fi
[ -x "$bin/qivbridge" ] && [ -x "$bin/qivctl-remote" ] || { echo "SKIP: built without the bridge"; exit 77; }

tag=$$
na=qivb-$tag-a nb=qivb-$tag-b
va=qb${tag}a vb=qb${tag}b
net=10.213.$((tag % 250))
domain=$((100 + tag % 100))
work=$(mktemp -d /tmp/qivb-$tag.XXXXXX)
export QIV_NAMESPACE=qivb$tag
pids=()
failures=0

cleanup() {
  trap '' INT TERM  # a second signal (a run being stopped) must not cut the cleanup short
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  ip netns del "$na" 2>/dev/null
  ip netns del "$nb" 2>/dev/null
  rm -rf "$work"
  rm -rf "${XDG_RUNTIME_DIR:-/nonexistent}/qiv/$QIV_NAMESPACE" "/dev/shm/qiv-$(id -u)/$QIV_NAMESPACE" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' INT TERM  # a test cut short (ctest's time limit) still cleans up

ok() { echo "ok: $*"; }
bad() { echo "FAILED: $*"; failures=$((failures + 1)); }
ms() { date +%s%3N; }
# Waits up to $1 ms for the command after it to succeed.
wait_for() {
  local until=$(( $(ms) + $1 )); shift
  until "$@"; do
    [ "$(ms)" -ge "$until" ] && return 1
    sleep 0.05
  done
}

# What an earlier run left when it was killed outright (SIGKILL runs no
# cleanup): its namespaces (their veth ends go with them) and its folder,
# named by the pid of a script that no longer runs.
for old in $(ip netns list | awk '{print $1}' | sed -n 's/^qivb-\([0-9]*\)-[ab]$/\1/p' | sort -u); do
  [ "$old" = "$tag" ] || kill -0 "$old" 2>/dev/null && continue
  ip netns del "qivb-$old-a" 2>/dev/null; ip netns del "qivb-$old-b" 2>/dev/null
  rm -rf /tmp/qivb-"$old".??????
done

ip netns add "$na" && ip netns add "$nb" || { echo "cannot make network namespaces"; exit 1; }
ip link add "$va" type veth peer name "$vb" || exit 1
ip link set "$va" netns "$na" && ip link set "$vb" netns "$nb" || exit 1
ip -n "$na" addr add "$net.1/30" dev "$va" && ip -n "$nb" addr add "$net.2/30" dev "$vb" || exit 1
for n in "$na" "$nb"; do ip -n "$n" link set lo up; done
ip -n "$na" link set "$va" up && ip -n "$nb" link set "$vb" up || exit 1

# Cyclone DDS on the veth alone; discovery by multicast on that link.
for side in a b; do
  dev=qb${tag}$side
  cat > "$work/dds-$side.xml" <<XML
<CycloneDDS><Domain id="any"><General><Interfaces><NetworkInterface name="$dev"/></Interfaces>
<AllowMulticast>true</AllowMulticast></General></Domain></CycloneDDS>
XML
done
ina() { ip netns exec "$na" env CYCLONEDDS_URI="file://$work/dds-a.xml" "$@"; }
inb() { ip netns exec "$nb" env CYCLONEDDS_URI="file://$work/dds-b.xml" "$@"; }
# In the background: SIDE OUT ERR PROGRAM ARGS...; $last is the program's own pid.
bg() {
  local side=$1 out=$2 err=$3; shift 3
  local ns=$na; [ "$side" = b ] && ns=$nb
  ( exec ip netns exec "$ns" env CYCLONEDDS_URI="file://$work/dds-$side.xml" "$@" > "$out" 2> "$err" ) &
  last=$!
  pids+=("$last")
}
# Ends a background program with SIGINT and waits for it (bounded).
stop() {
  kill -INT "$1" 2>/dev/null
  wait_for 10000 eval '! kill -0 '"$1"' 2>/dev/null' || kill -9 "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

bash "$root/scripts/make-test-pki.sh" "$work/pki" bridge:hosta operator:alice viewer:bob@hosta rogue:mallory \
  >/dev/null || { echo "cannot make the test certificates"; exit 1; }
sec() { echo "--domain $domain --security $work/pki/$1"; }

cat > "$work/cards.conf" <<CONF
card 0 32
card 1 1
card 2 1
card 3 1
rate all 2000
card-event 0
CONF
export QIV_DEVSIM_CONFIG=$work/cards.conf

start_server() {
  bg a "$work/server.log" "$work/server.err" "$bin/qivserverd"
  server=$last
  wait_for 10000 grep -q ready "$work/server.log" || { echo "the server did not start"; cat "$work/server.log"; exit 1; }
}
start_server
bg a "$work/bridge.out" "$work/bridge.log" "$bin/qivbridge" $(sec bridge-hosta) --host hosta
bridge=$last
wait_for 10000 grep -q "serving the server" "$work/bridge.log" || { echo "the bridge did not start"; cat "$work/bridge.log"; exit 1; }

# The server's books on host A, as JSON lines.
books() { ina "$bin/qivctl" --json status 2>/dev/null; }
bridge_holds_card() { books | grep -q "\"open\":true,\"card\":$1,\"pid\":$bridge"; }
sessions() { books | grep -c '"session":true'; }

# ---- the remote host's cards ----------------------------------------------
out=$(inb "$bin/qivctl" --remote $(sec alice) --wait 3000 cards 2>&1)
if grep -q "^host hosta: server running" <<<"$out" && grep -q "card 0: model 32" <<<"$out" &&
   grep -q "card 3: model 1" <<<"$out"; then ok "cards of host hosta listed from host B"
else bad "cards of host hosta: $out"; fi

# ---- two remote readers and a local one of the same stream ------------------
count=4000
bg b "$work/r1.json" "$work/r1.err" "$bin/qivctl" --remote $(sec alice) --json dump hosta 0 0 1 --count $count
r1=$last
bg b "$work/r2.json" "$work/r2.err" "$bin/qivctl" --remote $(sec bob) --json dump hosta 0 0 1 --count $count
r2=$last
wait_for 15000 test -s "$work/r1.json" && wait_for 15000 test -s "$work/r2.json"
bg a "$work/local.json" "$work/local.err" "$bin/qivctl" --json dump 0 0 1 --count $count
r3=$last
same=1
for p in $r1 $r2 $r3; do
  wait_for 30000 eval '! kill -0 '"$p"' 2>/dev/null' || kill -9 "$p"
  wait "$p" 2>/dev/null
  st=$?
  [ $st -eq 0 ] || { same=0; echo "reader $p ended with status $st"; }
done
seqs() { grep -o '"seq":[0-9]*,"overflow":[a-z]*' "$1"; }
summary() { tail -1 "$1"; }
for f in r1 r2 local; do
  [ "$(summary "$work/$f.json")" = "{\"received\":$count,\"lost\":0,$( [ $f = local ] || echo '"lost_known":true,"unknown_gaps":0,')\"gaps\":0$( [ $f = local ] || echo ',"net_lost":0,"restarts":0')}" ] \
    || { same=0; echo "reader $f: $(summary "$work/$f.json") $(cat "$work/$f.err")"; }
done
# Records the three have in common are the same records, in the same order.
first=$(for f in r1 r2 local; do seqs "$work/$f.json" | head -1 | grep -o '[0-9]*' | head -1; done | sort -n | tail -1)
last=$(for f in r1 r2 local; do seqs "$work/$f.json" | tail -1 | grep -o '[0-9]*' | head -1; done | sort -n | head -1)
window() { seqs "$1" | awk -F'[:,]' -v a="$first" -v b="$last" '$2 >= a && $2 <= b'; }
if [ -n "$first" ] && [ -n "$last" ] && [ $((last - first)) -ge 1000 ]; then
  window "$work/r1.json" > "$work/w1"; window "$work/r2.json" > "$work/w2"; window "$work/local.json" > "$work/w3"
  cmp -s "$work/w1" "$work/w2" && cmp -s "$work/w1" "$work/w3" || { same=0; echo "the records differ in $first..$last"; }
else
  same=0; echo "the readers have too few records in common ($first..$last)"
fi
[ $same = 1 ] && ok "two remote readers and a local reader: the same $((last - first + 1)) records in order, marks and lost counts alike" \
  || bad "remote and local readers differ"

# ---- a remote reader killed with SIGKILL ------------------------------------
bg b "$work/k.json" "$work/k.err" "$bin/qivctl" --remote $(sec alice) --json dump hosta 1 0 1
victim=$last
if wait_for 15000 grep -q '"seq"' "$work/k.json" && wait_for 3000 bridge_holds_card 1; then
  kill -9 "$victim"; t0=$(ms)
  if wait_for 5000 eval '! bridge_holds_card 1'; then
    took=$(( $(ms) - t0 ))
    # The books are rewritten every 100 ms: what they show may lag that much.
    if [ $took -le 2100 ]; then ok "killed remote reader: stream stopped and card 1 closed after $took ms"
    else bad "killed remote reader: card 1 closed only after $took ms"; fi
  else bad "killed remote reader: card 1 still open 5 s later"; fi
else bad "killed remote reader: it never read, or the bridge held no card 1 ($(tail -2 "$work/k.json"))"; fi

# ---- requests from participants without a permitted certificate -------------
before=$(books | grep -v '"pid":'"$bridge" | grep -c '"open":true')
sessions_before=$(sessions)
inb "$bin/qivctl" --remote $(sec mallory) --wait 3000 call hosta 0 10 u16:524=2 > "$work/m.out" 2>&1
m=$?
inb "$bin/qivctl" --remote $(sec bob) call hosta 0 10 u16:524=2 > "$work/b.out" 2>&1
b=$?
sleep 0.3  # one rewrite of the books
if [ $m -ne 0 ] && [ $b -ne 0 ] && ! grep -q "^result" "$work/m.out" "$work/b.out" &&
   [ "$(books | grep -v '"pid":'"$bridge" | grep -c '"open":true')" = "$before" ] && [ "$(sessions)" = "$sessions_before" ] &&
   ! grep -q "remote client" "$work/bridge.log"; then
  ok "another CA's participant and a viewer without request rights: no answer, no session, nothing changed"
else bad "unpermitted requests: mallory $m $(cat "$work/m.out"); bob $b $(cat "$work/b.out")"; fi

# ---- a permitted client's own session ---------------------------------------
out=$(inb "$bin/qivctl" --remote $(sec alice) call hosta 0 10 u16:524=3 2>&1)
if grep -q "^result 1" <<<"$out" && grep -q "remote client .*: a session of its own" "$work/bridge.log" &&
   wait_for 5000 eval '! books | grep -q "\"open\":true,\"card\":3,"'; then
  ok "an operator's request: answered on a session of its own, released when it went"
else bad "operator request: $out"; fi

# ---- bad input: a flood of demands, a spoofed one, requests outside the block
if [ -x "$bin/bridge_abuse" ]; then
  out=$(inb "$bin/bridge_abuse" $(sec alice) hosta 2>&1)
  st=$?
  echo "$out" | sed 's/^/  /'
  if [ $st -eq 0 ] && grep -q "ignored a demand that names reader 00000000000000000000000000000001" "$work/bridge.log" &&
     wait_for 3000 eval '! bridge_holds_card 0' && kill -0 "$bridge"; then
    ok "bad input: answered with clear refusals, the bridge still serves, no card held for the flood"
  else bad "bad input (status $st)"; fi
else bad "bad input: bridge_abuse was not built"; fi

# ---- the link cut for 3 s -----------------------------------------------------
bg b "$work/cut.json" "$work/cut.err" "$bin/qivctl" --remote $(sec alice) --json dump hosta 2 0 1
cut=$last
if wait_for 15000 grep -q '"seq"' "$work/cut.json"; then
  ip -n "$na" link set "$va" down; sleep 3; ip -n "$na" link set "$va" up
  n=$(grep -c '"seq"' "$work/cut.json")
  if wait_for 20000 eval '[ $(grep -c "\"seq\"" "$work/cut.json") -gt $((n + 1000)) ]'; then
    stop "$cut"
    s=$(summary "$work/cut.json")
    # What was lost shows in the counts: records the network path lost, or a
    # stream that began anew (the bridge let the silent reader go), and the
    # sequence gap either leaves.
    if grep -qE '"gaps":[1-9]' <<<"$s" && grep -qE '"net_lost":[1-9]|"restarts":[1-9]' <<<"$s"; then
      ok "link cut for 3 s: the reader resumed; it says $s"
    else bad "link cut: the counts say nothing was lost: $s"; fi
  else bad "link cut: the reader did not resume ($(tail -2 "$work/cut.json"))"; fi
else bad "link cut: the reader never read"; fi

# ---- the server restarting ----------------------------------------------------
bg b "$work/rs.json" "$work/rs.err" "$bin/qivctl" --remote $(sec alice) --json dump hosta 0 0 4
rs=$last
if wait_for 15000 grep -q '"seq"' "$work/rs.json"; then
  kill -9 "$server"; wait "$server" 2>/dev/null
  mv "$work/server.log" "$work/server-1.log"
  if wait_for 5000 grep -q '"state":"server gone"' "$work/rs.json"; then
    start_server
    n=$(grep -c '"seq"' "$work/rs.json")
    if wait_for 15000 eval '[ $(grep -c "\"seq\"" "$work/rs.json") -gt $((n + 100)) ]'; then
      stop "$rs"
      s=$(summary "$work/rs.json")
      grep -q '"restarts":1' <<<"$s" && ok "server restarted: the reader was told, and reads the new server's stream ($s)" \
        || bad "server restart: $s"
    else bad "server restart: the reader did not resume"; fi
  else bad "server restart: the reader was not told"; fi
else bad "server restart: the reader never read"; fi

# ---- the bridge ends cleanly ----------------------------------------------------
kill -TERM "$bridge"
if wait_for 10000 eval '! kill -0 '"$bridge"' 2>/dev/null' && wait "$bridge" && wait_for 3000 eval '[ $(sessions) = 0 ]'; then
  ok "SIGTERM: the bridge ended cleanly (status 0) and left nothing in the server"
else bad "the bridge did not end cleanly: $(tail -3 "$work/bridge.log")"; fi
if grep -qiE "BEGIN|PRIVATE KEY" "$work/bridge.log" "$work/bridge.out"; then bad "the bridge logged key material"; fi

echo "$(( 9 - failures )) passed, $failures failed"
[ $failures -eq 0 ]
