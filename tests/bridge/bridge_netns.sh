#!/usr/bin/env bash
# Two hosts over DDS: network namespaces joined by a veth pair, made here and
# removed on exit. Host A runs qivserverd on simulated cards and qivbridge
# with DDS Security; host B runs the remote qivctl. Shows: the remote host's
# cards; two remote readers and a local one of the same stream get the same
# records in order with the same marks and lost counts; a remote reader killed
# with SIGKILL has its stream stopped and card closed within 2 s; requests from
# participants without a permitted certificate get nothing and change
# nothing; a remote client's own session, released when it goes; bad input
# (a flood of demands, a spoofed demand, requests outside the block); roles
# limited to one host; the link cut for 3 s: the reader's stream is held for
# it and it counts exactly what it missed; the server restarting; the bridge
# killed and started again under a reader, which is told its gap has no known
# size, with a user withdrawn meanwhile, refused by the new bridge; a capture
# of a stranger's handshake holds nobody else's grant; a reader written
# against another DDS implementation (Fast DDS) reads an unsecured bridge; a
# remote stream into a pcapng file, and qivextcap listing and capturing the
# remote host's streams through qivctl-remote.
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

bash "$root/scripts/make-test-pki.sh" "$work/pki" bridge:hosta operator:alice viewer:bob@hosta operator:olga@hosta \
  operator:carol rogue:mallory >/dev/null || { echo "cannot make the test certificates"; exit 1; }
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

# ---- a remote stream into a capture file, and qivextcap's remote interfaces ---
# qivextcap lists and captures host A's streams from host B through
# qivctl-remote, with the bridge's settings from its settings file.
printf 'domain %s\nsecurity %s\nwait 3000\n' "$domain" "$work/pki/alice" > "$work/extcap-remote"
lua=$root/packaging/wireshark/qiv.lua
rfields() {  # FILE: "seq" of every packet, as tshark reads it with the dissector
  tshark -X lua_script:"$lua" -r "$1" -T fields -e qiv.sim.seq 2>/dev/null
}
consecutive() { awk 'NR > 1 && $1 != prev + 1 { bad = 1 } { prev = $1; n++ } END { exit bad || n == 0 }'; }
inb "$bin/qivctl" --remote $(sec alice) --json dump hosta 1 0 1 --count 300 --pcapng "$work/remote.pcapng" \
  > "$work/remote.json" 2> "$work/remote.err"
st=$?
listing=$(inb env QIV_EXTCAP_REMOTE="$work/extcap-remote" "$bin/qivextcap" --extcap-interfaces 2>&1)
if [ $st = 0 ] && [ "$(rfields "$work/remote.pcapng" | wc -l)" = 300 ] && rfields "$work/remote.pcapng" | consecutive &&
   capinfos -I "$work/remote.pcapng" 2>/dev/null | grep -q "Description = card 1, model 1, port 0, kind 1, 54-byte records" &&
   grep -q '"received":300,"lost":0' "$work/remote.json" &&
   grep -q "interface {value=qivremote-hosta-1-0-1}{display=QIVServer host hosta card 1 (model 1), port 0, kind 1}" <<<"$listing"; then
  ok "a remote stream into a pcapng file (300 records in order, the card's model), and qivextcap lists host hosta's streams"
else bad "remote pcapng ($st): $(cat "$work/remote.err" "$work/remote.json"); qivextcap: $listing"; fi
# A live capture of the remote stream as Wireshark runs one, ended by its SIGTERM.
bg b "$work/rcap.out" "$work/rcap.err" env QIV_EXTCAP_REMOTE="$work/extcap-remote" "$bin/qivextcap" \
  --extcap-interface qivremote-hosta-1-0-1 --capture --fifo "$work/rcap.pcapng"
rcap=$last
wait_for 20000 eval '[ "$(stat -c %s "$work/rcap.pcapng" 2>/dev/null || echo 0)" -gt 20000 ]'
kill -TERM "$rcap"
wait_for 10000 eval '! kill -0 '"$rcap"' 2>/dev/null' || kill -9 "$rcap"
wait "$rcap"
st=$?
if [ $st = 0 ] && [ ! -s "$work/rcap.err" ] && rfields "$work/rcap.pcapng" | consecutive &&
   capinfos -I "$work/rcap.pcapng" 2>/dev/null | grep -q "Number of stat entries = 1"; then
  ok "a live capture of a remote stream through qivextcap: records in order, ended cleanly by SIGTERM with its statistics"
else bad "the remote live capture ($st): $(cat "$work/rcap.err")"; fi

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
# (A reader that asks for no hold: its stream goes with its lease.)
bg b "$work/k.json" "$work/k.err" "$bin/qivctl" --remote $(sec alice) --json dump hosta 1 0 1 --hold 0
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
   ! grep -q "remote client" "$work/bridge.log" && grep -q "not permitted" "$work/b.out"; then
  ok "another CA's participant and a viewer without request rights: no answer, no session, nothing changed; the viewer is told it is not permitted"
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

# ---- roles limited to one host; words the commands do not take ----------------
out=$(inb "$bin/qivctl" --remote $(sec bob) --wait 3000 cards 2>&1); st=$?
out2=$(inb "$bin/qivctl" --remote $(sec olga) call hosta 0 10 u16:524=3 2>&1); st2=$?
inb "$bin/qivctl" --remote $(sec alice) --wait 100 cards bogus extra > "$work/extra.out" 2>&1; st3=$?
inb "$bin/qivctl" --remote $(sec bob) dump hosta 0 0 1 --count 5 --stats > "$work/st.out" 2>&1; st4=$?
if [ $st = 0 ] && grep -q "^host hosta: server running" <<<"$out" && grep -q "card 0: model 32" <<<"$out" &&
   [ $st2 = 0 ] && grep -q "^result 1" <<<"$out2" && [ $st3 = 2 ] && grep -q "no further words" "$work/extra.out" &&
   [ $st4 = 0 ] && grep -q "^5 records received, 0 lost, 0 sequence gaps" "$work/st.out" && ! grep -q "{" "$work/st.out"; then
  ok "viewer:bob@hosta lists the host's cards, operator:olga@hosta calls it; extra words exit 2; --stats prints words without --json"
else bad "host-limited roles or arguments: bob $st: $out; olga $st2: $out2; extra $st3: $(cat "$work/extra.out"); stats $st4: $(cat "$work/st.out")"; fi

# ---- the link cut for 3 s -----------------------------------------------------
bg b "$work/cut.json" "$work/cut.err" "$bin/qivctl" --remote $(sec alice) --json dump hosta 2 0 1
cut=$last
if wait_for 15000 grep -q '"seq"' "$work/cut.json"; then
  ip -n "$na" link set "$va" down; sleep 3; ip -n "$na" link set "$va" up
  n=$(grep -c '"seq"' "$work/cut.json")
  if wait_for 20000 eval '[ $(grep -c "\"seq\"" "$work/cut.json") -gt $((n + 1000)) ]'; then
    ringlost=$(books | grep '"subscription":true,"pid":'"$bridge"',"card":2,"port":0,"kind":1,' | grep -o '"lost":[0-9]*' | grep -o '[0-9]*')
    stop "$cut"
    s=$(summary "$work/cut.json")
    # The bridge held the stream for the reader out of reach: the same feed
    # went on, so its indices and the ring's lost count say exactly what the
    # reader missed. The device numbers every record it makes: the records
    # between the first and the last the reader got are those it got and
    # those it counts lost.
    got=$(grep -c '"seq"' "$work/cut.json")
    lo=$(seqs "$work/cut.json" | head -1 | grep -o '[0-9]*' | head -1)
    hi=$(seqs "$work/cut.json" | tail -1 | grep -o '[0-9]*' | head -1)
    lost=$(grep -o '"lost":[0-9]*' <<<"$s" | grep -o '[0-9]*')
    netlost=$(grep -o '"net_lost":[0-9]*' <<<"$s" | grep -o '[0-9]*')
    if grep -q '"lost_known":true,"unknown_gaps":0' <<<"$s" && grep -q '"restarts":0' <<<"$s" &&
       [ "${netlost:-0}" -ge 1000 ] && [ $((got + lost)) -eq $((hi - lo + 1)) ] &&
       [ $((lost - netlost)) -eq "${ringlost:-0}" ] && grep -q '"gap":true,"host":"hosta","lost":'"$netlost" "$work/cut.json" &&
       grep -q "is out of reach: its stream is kept" "$work/bridge.log" && grep -q "is back after" "$work/bridge.log"; then
      ok "link cut for 3 s: the stream was held; $got received + $lost lost = the device's $lo..$hi, ring losses as the server's books say (${ringlost:-0}); $s"
    else bad "link cut: $s; received $got, seq $lo..$hi, books' ring losses ${ringlost:-?}"; fi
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

# ---- a stranger's handshake, captured on the link --------------------------------
if command -v tshark >/dev/null; then
  ( exec ip netns exec "$na" tshark -i "$va" -w "$work/stranger.pcapng" -a duration:8 -q ) >/dev/null 2>&1 &
  cap=$!; pids+=("$cap")
  sleep 1.5
  inb "$bin/qivctl" --remote $(sec mallory) --wait 4000 cards > /dev/null 2>&1
  wait "$cap" 2>/dev/null
  grants=$(strings -n 6 "$work/stranger.pcapng" | grep -o '<grant name="[^"]*"' | sort -u | tr '\n' ' ')
  # Each participant presents its own document only: the bridge's to the
  # stranger (and the stranger's own), never anyone else's.
  others=$(grep -o '<grant name="[^"]*"' <<<"$grants" | grep -v -e '"bridge-hosta"' -e '"mallory"')
  handshakes=$(grep -ciE "handshake" "$work/bridge.log")
  if [ -n "$grants" ] && [ -z "$others" ] && [ "$handshakes" -le 3 ]; then
    ok "a stranger's handshake captured: grants seen $grants- nobody else's; $handshakes handshake line(s) in the bridge's log"
  else bad "the capture of a stranger's handshake: grants '$grants', others '$others', handshake lines $handshakes"; fi
else bad "a stranger's handshake: tshark is missing"; fi

# ---- the bridge killed and started again under a reader; a user withdrawn ----
out=$(inb "$bin/qivctl" --remote $(sec carol) call hosta 0 10 u16:524=3 2>&1)
grep -q "^result 1" <<<"$out" || bad "carol's request before her withdrawal: $out"
bg b "$work/bk.json" "$work/bk.err" "$bin/qivctl" --remote $(sec alice) --json dump hosta 3 0 1
bk=$last
if wait_for 15000 grep -q '"seq"' "$work/bk.json"; then
  kill -9 "$bridge"; wait "$bridge" 2>/dev/null
  # Carol's certificate withdrawn: the CA's list reaches the bridge's folder.
  bash "$root/scripts/make-test-pki.sh" "$work/pki" withdraw:carol > /dev/null
  sleep 1
  mv "$work/bridge.log" "$work/bridge-1.log"
  bg a "$work/bridge.out" "$work/bridge.log" "$bin/qivbridge" $(sec bridge-hosta) --host hosta
  bridge=$last
  wait_for 10000 grep -q "serving the server" "$work/bridge.log" || bad "the bridge did not start again"
  n=$(grep -c '"seq"' "$work/bk.json")
  if wait_for 15000 eval '[ $(grep -c "\"seq\"" "$work/bk.json") -gt $((n + 500)) ]'; then
    stop "$bk"
    s=$(summary "$work/bk.json")
    got=$(grep -c '"seq"' "$work/bk.json")
    lo=$(seqs "$work/bk.json" | head -1 | grep -o '[0-9]*' | head -1)
    hi=$(seqs "$work/bk.json" | tail -1 | grep -o '[0-9]*' | head -1)
    # What the dead bridge held died with it: the reader must be told that
    # records were lost and that nobody knows how many, never 0.
    if grep -q '"lost_known":false,"unknown_gaps":1' <<<"$s" && grep -q '"gap":true,"host":"hosta","lost":null' "$work/bk.json"; then
      ok "bridge killed and started again: the reader reads on and says its gap's size is unknown ($got records of the device's $lo..$hi; $s)"
    else bad "bridge killed and started again: $s"; fi
  else bad "bridge killed and started again: the reader did not read on"; fi
else bad "bridge killed: the reader never read"; fi
out=$(inb "$bin/qivctl" --remote $(sec carol) --wait 3000 call hosta 0 10 u16:524=3 2>&1); st=$?
out2=$(inb "$bin/qivctl" --remote $(sec alice) call hosta 0 10 u16:524=3 2>&1)
if [ $st -ne 0 ] && ! grep -q "^result" <<<"$out" && grep -q "^result 1" <<<"$out2"; then
  ok "a withdrawn user is refused by the bridge that has the CA's list; another operator is still served"
else bad "withdrawn user: carol $st: $out; alice: $out2"; fi

# ---- a reader of another DDS implementation ---------------------------------------
if [ -x "$bin/fastdds_reader" ]; then
  fdom=$((domain + 1))
  bg a "$work/fb.out" "$work/fb.log" "$bin/qivbridge" --domain $fdom --insecure --host hostf
  fb=$last
  if wait_for 10000 grep -q "serving the server" "$work/fb.log"; then
    # (Under AddressSanitizer: Fast DDS 2.9 itself deletes a writer's
    # statistics part through a base of another size, which is no fault of
    # the bridge's; that one check is off for this judge alone.)
    out=$(ip netns exec "$nb" env ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}new_delete_type_mismatch=0" \
          timeout 60 "$bin/fastdds_reader" $fdom hostf 1 0 1 500 2>&1); st=$?
    if [ $st = 0 ] && grep -q "^host hostf: state 1, bridge pid $fb" <<<"$out" && grep -q "^card 0: model 32" <<<"$out" &&
       grep -qE "^records [0-9]+ first [0-9]+ last [0-9]+ gaps 0 lost 0" <<<"$out"; then
      ok "a Fast DDS reader (type support from the IDL alone): $(tr '\n' ';' <<<"$out")"
    else bad "the Fast DDS reader ($st): $out"; fi
  else bad "the unsecured bridge for the Fast DDS reader did not start"; fi
  stop "$fb"
else bad "the Fast DDS reader was not built (Debian libfastrtps-dev)"; fi

# ---- the bridge ends cleanly ----------------------------------------------------
kill -TERM "$bridge"
if wait_for 10000 eval '! kill -0 '"$bridge"' 2>/dev/null' && wait "$bridge" && wait_for 3000 eval '[ $(sessions) = 0 ]'; then
  ok "SIGTERM: the bridge ended cleanly (status 0) and left nothing in the server"
else bad "the bridge did not end cleanly: $(tail -3 "$work/bridge.log")"; fi
if grep -qiE "BEGIN|PRIVATE KEY" "$work/bridge.log" "$work/bridge.out"; then bad "the bridge logged key material"; fi

echo "$(( 16 - failures )) passed, $failures failed"
[ $failures -eq 0 ]
