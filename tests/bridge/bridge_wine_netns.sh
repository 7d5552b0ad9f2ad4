#!/usr/bin/env bash
# A Windows host and a Linux host over DDS with DDS Security: network
# namespaces joined by a veth pair, made here and removed on exit, one wine
# prefix of the test's own. First the Windows programs serve: qivserverd.exe
# and qivbridge.exe under wine64 in host A; in host B the Linux qivctl
# --remote lists host A's cards, dumps 500 records of a stream with no gap,
# and a reader killed with SIGKILL has its card closed by the Windows bridge
# within 2 s. Then the other way round: the Linux server and bridge serve in
# host A, and qivctl.exe --remote under wine reads them from host B.
#
#   bridge_wine_netns.sh WINDOWS_BIN_DIR [LINUX_BIN_DIR]   (root; exit 77, skipped, otherwise)
# LINUX_BIN_DIR (default: $QIV_LINUX_BIN) holds the Linux qivserverd, qivctl,
# qivctl-remote and qivbridge (scripts/test.sh gives build/normal/bin). The same PKI files
# (scripts/make-test-pki.sh) serve both sides.
set -uo pipefail
win=$(cd "${1:?usage: bridge_wine_netns.sh WINDOWS_BIN_DIR [LINUX_BIN_DIR]}" && pwd)
linux_bin=${2:-${QIV_LINUX_BIN:-}}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || echo missing)
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null || ! command -v openssl >/dev/null || [ ! -x "$wine" ]; then
  echo "SKIP: needs root, iproute2, openssl and wine64 (network namespaces)"; exit 77
fi
[ -n "$linux_bin" ] && [ -d "$linux_bin" ] || { echo "SKIP: no Linux build given (LINUX_BIN_DIR or QIV_LINUX_BIN)"; exit 77; }
lin=$(cd "$linux_bin" && pwd)
for p in "$win/qivbridge.exe" "$win/qivserverd.exe" "$win/qivctl.exe" "$lin/qivbridge" "$lin/qivctl-remote"; do
  [ -f "$p" ] || { echo "SKIP: $p was not built"; exit 77; }
done

tag=$$
na=qivw-$tag-a nb=qivw-$tag-b
va=qw${tag}a vb=qw${tag}b
net=10.214.$((tag % 250))
domain=$((100 + tag % 100))
work=$(mktemp -d /tmp/qivw-$tag.XXXXXX)
export QIV_NAMESPACE=qivw$tag
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
pids=()
failures=0

cleanup() {
  trap '' INT TERM
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  "$wineserver" -k 2>/dev/null
  wait 2>/dev/null
  ip netns del "$na" 2>/dev/null
  ip netns del "$nb" 2>/dev/null
  rm -rf "$work"
  rm -rf "${XDG_RUNTIME_DIR:-/nonexistent}/qiv/$QIV_NAMESPACE" "/dev/shm/qiv-$(id -u)/$QIV_NAMESPACE" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' INT TERM

ok() { echo "ok: $*"; }
bad() { echo "FAILED: $*"; failures=$((failures + 1)); }
ms() { date +%s%3N; }
wait_for() {  # ms, command...
  local until=$(( $(ms) + $1 )); shift
  until "$@"; do
    [ "$(ms)" -ge "$until" ] && return 1
    sleep 0.05
  done
}
winpath() { local p=${1//\//\\}; echo "Z:$p"; }

# What an earlier run left when it was killed outright.
for old in $(ip netns list | awk '{print $1}' | sed -n 's/^qivw-\([0-9]*\)-[ab]$/\1/p' | sort -u); do
  [ "$old" = "$tag" ] || kill -0 "$old" 2>/dev/null && continue
  ip netns del "qivw-$old-a" 2>/dev/null; ip netns del "qivw-$old-b" 2>/dev/null
  rm -rf /tmp/qivw-"$old".??????
done

ip netns add "$na" && ip netns add "$nb" || { echo "cannot make network namespaces"; exit 1; }
ip link add "$va" type veth peer name "$vb" || exit 1
ip link set "$va" netns "$na" && ip link set "$vb" netns "$nb" || exit 1
ip -n "$na" addr add "$net.1/30" dev "$va" && ip -n "$nb" addr add "$net.2/30" dev "$vb" || exit 1
for n in "$na" "$nb"; do ip -n "$n" link set lo up; done
ip -n "$na" link set "$va" up && ip -n "$nb" link set "$vb" up || exit 1

# Cyclone DDS on the veth alone, by name on Linux and by address under wine
# (which names interfaces its own way); discovery by multicast on that link.
for side in a b; do
  cat > "$work/dds-$side.xml" <<XML
<CycloneDDS><Domain id="any"><General><Interfaces><NetworkInterface name="qw${tag}$side"/></Interfaces>
<AllowMulticast>true</AllowMulticast></General></Domain></CycloneDDS>
XML
done
win_dds() {  # the host's address
  echo "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface address=\"$1\"/></Interfaces><AllowMulticast>true</AllowMulticast></General></Domain></CycloneDDS>"
}
# In the background: NS OUT ERR PROGRAM ARGS...; $last is its pid.
bg() {
  local ns=$1 out=$2 err=$3; shift 3
  ( exec ip netns exec "$ns" "$@" > "$out" 2> "$err" ) &
  last=$!
  pids+=("$last")
}
stop() {  # pid: SIGINT (Ctrl-C for a program under wine), bounded
  kill -INT "$1" 2>/dev/null
  wait_for 15000 eval '! kill -0 '"$1"' 2>/dev/null' || kill -9 "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

bash "$root/scripts/make-test-pki.sh" "$work/pki" bridge:hostw bridge:hostl operator:alice >/dev/null ||
  { echo "cannot make the test certificates"; exit 1; }
cat > "$work/cards.conf" <<CONF
card 0 32
card 1 1
rate all 2000
card-event 0
CONF

# ==== the Windows host serves ================================================
# The wine prefix is made, and its wine server started, in host A: wine asks
# a process of its server for the machine's interfaces, so that server must
# see host A's network.
wine_server_in() {  # NS: a persistent wine server there, and its service processes started with no
  # pipe of ours (they outlive the program that starts them, holding its output)
  ip netns exec "$1" "$wineserver" -p </dev/null >/dev/null 2>&1
  ip netns exec "$1" "$wine" cmd /c exit </dev/null >/dev/null 2>&1
}
wine_server_in "$na"
winA() { ip netns exec "$na" env QIV_DEVSIM_CONFIG="$(winpath "$work/cards.conf")" "$@"; }
bg "$na" "$work/wserver.out" "$work/wserver.err" env QIV_DEVSIM_CONFIG="$(winpath "$work/cards.conf")" \
  "$wine" "$win/qivserverd.exe"
wserver=$last
wait_for 60000 grep -q " ready: pid " "$work/wserver.out" || { echo "the Windows server did not start"; cat "$work/wserver."*; exit 1; }
bg "$na" "$work/wbridge.out" "$work/wbridge.log" env CYCLONEDDS_URI="$(win_dds "$net.1")" \
  "$wine" "$win/qivbridge.exe" --domain "$domain" --host hostw --security "$(winpath "$work/pki/bridge-hostw")"
wbridge=$last
if ! wait_for 60000 grep -q "serving the server" "$work/wbridge.log"; then
  echo "the Windows bridge did not start"; cat "$work/wbridge.out" "$work/wbridge.log"; exit 1
fi
grep -q "ready: host hostw, domain $domain, DDS Security with" "$work/wbridge.out" ||
  bad "the Windows bridge does not say it runs DDS Security: $(cat "$work/wbridge.out")"

linB() { ip netns exec "$nb" env CYCLONEDDS_URI="file://$work/dds-b.xml" "$@"; }
out=$(linB "$lin/qivctl" --remote --domain "$domain" --security "$work/pki/alice" --wait 4000 cards 2>&1)
if grep -q "^host hostw: server running" <<<"$out" && grep -q "card 0: model 32" <<<"$out" &&
   grep -q "card 1: model 1" <<<"$out"; then ok "the Windows host's cards, listed by the Linux qivctl --remote"
else bad "the Windows host's cards: $out"; fi
wpid=$(grep -o 'bridge pid [0-9]*' <<<"$out" | grep -o '[0-9]*$')

linB "$lin/qivctl" --remote --domain "$domain" --security "$work/pki/alice" --json dump hostw 0 0 1 --count 500 \
  > "$work/d.json" 2> "$work/d.err"
st=$?
want='{"received":500,"lost":0,"lost_known":true,"unknown_gaps":0,"gaps":0,"net_lost":0,"restarts":0}'
if [ $st -eq 0 ] && [ "$(tail -1 "$work/d.json")" = "$want" ] && [ "$(grep -c '"seq"' "$work/d.json")" = 500 ]; then
  ok "500 records of the Windows host's stream, in order, no gap"
else bad "the dump of the Windows host's stream (status $st): $(tail -1 "$work/d.json") $(cat "$work/d.err")"; fi

# The Windows server's books, read on host A by qivctl.exe.
wbooks() { winA "$wine" "$win/qivctl.exe" --json status 2>/dev/null | tr -d '\r'; }
wbridge_holds_card() { wbooks | grep -q "\"open\":true,\"card\":$1,\"pid\":${wpid:-none}"; }
bg "$nb" "$work/k.json" "$work/k.err" env CYCLONEDDS_URI="file://$work/dds-b.xml" \
  "$lin/qivctl-remote" --domain "$domain" --security "$work/pki/alice" --json dump hostw 1 0 1 --hold 0
victim=$last
if wait_for 15000 grep -q '"seq"' "$work/k.json" && wait_for 5000 wbridge_holds_card 1; then
  kill -9 "$victim"; t0=$(ms); wait "$victim" 2>/dev/null
  if wait_for 5000 eval '! wbridge_holds_card 1'; then
    took=$(( $(ms) - t0 ))
    # The books are rewritten every 100 ms; each look takes a qivctl.exe start.
    if [ $took -le 2100 ]; then ok "a remote reader killed: the Windows bridge closed card 1 after $took ms"
    else bad "a remote reader killed: card 1 closed only after $took ms"; fi
  else bad "a remote reader killed: card 1 still open 5 s later"; fi
else bad "the reader to kill never read, or the bridge held no card 1 ($(tail -2 "$work/k.json") $(cat "$work/k.err"))"; fi

stop "$wbridge"
grep -q "qivbridge stopped" "$work/wbridge.out" || bad "Ctrl-C did not end the Windows bridge cleanly: $(tail -3 "$work/wbridge.log")"
if wait_for 5000 eval '[ "$(wbooks | grep -c "\"session\":true")" = 0 ]'; then
  ok "Ctrl-C ended the Windows bridge cleanly, nothing of it left in the server"
else bad "the Windows bridge left sessions in the server: $(wbooks)"; fi
stop "$wserver"
"$wineserver" -k 2>/dev/null
"$wineserver" -w 2>/dev/null

# ==== the Linux host serves, qivctl.exe reads ================================
linA() { ip netns exec "$na" env CYCLONEDDS_URI="file://$work/dds-a.xml" QIV_DEVSIM_CONFIG="$work/cards.conf" "$@"; }
bg "$na" "$work/lserver.out" "$work/lserver.err" env QIV_DEVSIM_CONFIG="$work/cards.conf" "$lin/qivserverd"
lserver=$last
wait_for 10000 grep -q ready "$work/lserver.out" || { echo "the Linux server did not start"; exit 1; }
bg "$na" "$work/lbridge.out" "$work/lbridge.log" env CYCLONEDDS_URI="file://$work/dds-a.xml" \
  "$lin/qivbridge" --domain "$domain" --host hostl --security "$work/pki/bridge-hostl"
lbridge=$last
wait_for 10000 grep -q "serving the server" "$work/lbridge.log" || { echo "the Linux bridge did not start"; exit 1; }

# Now the wine server runs in host B, for the same reason as above.
wine_server_in "$nb"
winB() { ip netns exec "$nb" env CYCLONEDDS_URI="$(win_dds "$net.2")" "$wine" "$win/qivctl.exe" --remote \
           --domain "$domain" --security "$(winpath "$work/pki/alice")" "$@" 2>&1 | tr -d '\r'; }
out=$(winB --wait 4000 cards)
if grep -q "^host hostl: server running" <<<"$out" && grep -q "card 0: model 32" <<<"$out"; then
  ok "the Linux host's cards, listed by qivctl.exe --remote under wine"
else bad "qivctl.exe --remote cards: $out"; fi
winB --json dump hostl 0 0 1 --count 500 > "$work/wd.json"
if [ "$(tail -1 "$work/wd.json")" = "$want" ] && [ "$(grep -c '"seq"' "$work/wd.json")" = 500 ]; then
  ok "qivctl.exe --remote dump: 500 records of the Linux host's stream, in order, no gap"
else bad "qivctl.exe --remote dump: $(tail -2 "$work/wd.json")"; fi
stop "$lbridge"
stop "$lserver"

[ "$failures" -eq 0 ] || { echo "$failures FAILED"; exit 1; }
echo "PASS"
