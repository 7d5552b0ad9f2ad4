#!/usr/bin/env bash
# Builds the Debian package in a build folder (default build/normal), installs
# it on this machine, runs the installed server, qivctl, a C program built with
# pkg-config and the Python example against it, stops the server and removes
# the package again. Installs and removes system packages: root only.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/normal}
if [ "$(id -u)" -ne 0 ]; then
  echo "package test: skipped (installing a package needs root)"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
passed=0
failed=0
ns="pkg$$x"
work=$(mktemp -d)
server_pid=""

check() {  # description, command...
  local what=$1; shift
  if "$@" >"$work/out" 2>&1; then
    echo "ok - $what"; passed=$((passed + 1))
  else
    echo "FAILED - $what"; sed 's/^/    /' "$work/out" | tail -20; failed=$((failed + 1))
  fi
}

cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null; kill -TERM "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  if dpkg-query -W -f='${Status}' qivserver 2>/dev/null | grep -q 'install ok installed'; then
    apt-get -o DPkg::Lock::Timeout=600 purge -y -q qivserver >/dev/null 2>&1 || dpkg --purge qivserver >/dev/null 2>&1
  fi
  rm -rf "$work" /dev/shm/qiv-"$(id -u)"/"$ns" "${XDG_RUNTIME_DIR:-/nonexistent}"/qiv/"$ns" 2>/dev/null
}
trap cleanup EXIT

# A package left by an earlier run that was cut short goes first.
if dpkg-query -W -f='${Status}' qivserver 2>/dev/null | grep -q 'install ok installed'; then
  echo "package test: removing a qivserver package left installed"
  dpkg --purge qivserver >/dev/null
fi
command -v systemd-analyze >/dev/null || \
  apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends systemd >/dev/null

echo "=== package"
rm -f "$build"/qivserver_*.deb
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; echo "package test: cpack failed"; exit 1; }
deb=$(ls "$build"/qivserver_*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\./#/#' >"$work/contents"
for f in /usr/bin/qivserverd /usr/bin/qivctl /usr/lib/systemd/user/qivserverd.service \
         /usr/share/man/man1/qivserverd.1 /usr/share/man/man1/qivctl.1 \
         /usr/include/qivclient/qivclient_c.h /usr/include/qivclient/qivclient.hpp \
         /usr/share/doc/qivserver/examples/dump.py; do
  check "the package holds $f" grep -qx "$f" "$work/contents"
done
for pattern in '/wireshark/extcap/qivextcap$' '/wireshark/plugins/qiv\.lua$' \
               '/libqivclient\.so\.1$' '/pkgconfig/qivclient\.pc$' '/qivserver/libdorudi\.so$' \
               '/qivserver/QIV_english\.txt$' '/qivserver/libtalvo\.so$' '/dist-packages/qivclient/__init__\.py$'; do
  check "the package holds $pattern" grep -q "$pattern" "$work/contents"
done

# The bridge's interface, in every package.
check "the package holds /usr/include/qivclient/qivbridge.idl" grep -qx /usr/include/qivclient/qivbridge.idl "$work/contents"

# The bridge, when the build has it.
bridge=0
[ -x "$build/bin/qivbridge" ] && bridge=1
if [ $bridge = 1 ]; then
  for f in /usr/bin/qivbridge /usr/bin/qivctl-remote /usr/bin/qivbridge-session \
           /usr/lib/systemd/user/qivbridge.service /usr/share/man/man1/qivbridge.1 \
           /usr/share/doc/qivserver/examples/make-test-pki.sh; do
    check "the package holds $f" grep -qx "$f" "$work/contents"
  done
fi

# The web panel, when the build has it.
web=0
[ -x "$build/bin/qivweb" ] && web=1
if [ $web = 1 ]; then
  for f in /usr/bin/qivweb /usr/lib/systemd/user/qivweb.service /usr/share/man/man1/qivweb.1 \
           /usr/share/qivserver/web/index.html /usr/share/qivserver/web/app.js; do
    check "the package holds $f" grep -qx "$f" "$work/contents"
  done
fi

echo "=== install"
check "apt-get installs the package with its dependencies" \
  apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "$(realpath "$deb")"
if command -v idlc >/dev/null; then
  check "the installed IDL compiles" sh -c "cd '$work' && idlc /usr/include/qivclient/qivbridge.idl && test -s qivbridge.h"
fi
check "systemd-analyze accepts the user unit" \
  systemd-analyze verify /usr/lib/systemd/user/qivserverd.service
check "pkg-config finds qivclient" pkg-config --cflags --libs qivclient
if [ $bridge = 1 ]; then
  check "systemd-analyze accepts the bridge's user unit" systemd-analyze verify /usr/lib/systemd/user/qivbridge.service
  check "the installed bridge runs" /usr/bin/qivbridge --version
  check "qivctl --remote finds qivctl-remote beside it" bash -c "qivctl --remote --help | grep -q 'qivctl --remote'"
fi

cat >"$work/cards.c" <<'CEOF'
#include <qivclient_c.h>
#include <stdio.h>
#include <string.h>
int main(void) {
  qiv_session* s;
  int st = qiv_login(&s);
  if (st != 0) { printf("login: %s\n", qiv_status_text(st)); return 1; }
  uint16_t card = 0;
  memcpy(qiv_block(s) + 524, &card, 2);
  int32_t result = 0;
  st = qiv_request(s, 0, 11, &result, 5000);
  uint32_t model;
  memcpy(&model, qiv_block(s) + 540, 4);
  printf("status %d result %d model %u\n", st, result, model);
  qiv_end(s);
  return st == 0 && result == 1 && model == 32 ? 0 : 1;
}
CEOF
# shellcheck disable=SC2046
check "a C program builds against the installed library with pkg-config" \
  cc -o "$work/cards" "$work/cards.c" $(pkg-config --cflags --libs qivclient)

echo "=== run"
QIV_NAMESPACE=$ns /usr/bin/qivserverd >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do grep -q ready "$work/server.log" && break; kill -0 $server_pid 2>/dev/null || break; sleep 0.1; done
check "the installed server starts on the device library of its private folder" \
  grep -q 'ready: .*device library /usr/.*/qivserver/libdorudi\.so' "$work/server.log"
check "qivctl cards" env QIV_NAMESPACE="$ns" qivctl cards
if [ $web = 1 ]; then
  check "systemd-analyze accepts the web panel's user unit" systemd-analyze verify /usr/lib/systemd/user/qivweb.service
  QIV_NAMESPACE=$ns /usr/bin/qivweb --listen 127.0.0.1:0 >"$work/web.log" 2>&1 &
  web_pid=$!
  for _ in $(seq 100); do grep -q serving "$work/web.log" && break; kill -0 $web_pid 2>/dev/null || break; sleep 0.1; done
  web_url=$(sed -n 's/^qivweb: serving \(http[^ ]*\).*/\1/p' "$work/web.log")
  check "the installed qivweb serves its page from share/qivserver/web" \
    bash -c "curl -sf '${web_url}' | grep -q '<title>QIVServer</title>'"
  check "the installed qivweb serves the server's metrics" \
    bash -c "curl -sf '${web_url}metrics' | grep -qx 'qiv_server_up 1'"
  kill -TERM $web_pid
  wait $web_pid
  web_rc=$?
  check "qivweb stops on SIGTERM with status 0" test $web_rc -eq 0
fi
check "the C program reads card 0's device information" env QIV_NAMESPACE="$ns" "$work/cards"
env -u QIVCLIENT_LIBRARY -u PYTHONPATH QIV_NAMESPACE="$ns" \
  /usr/bin/python3 /usr/share/doc/qivserver/examples/dump.py 0 0 1 10 >"$work/dump.txt" 2>&1
check "the Python example prints ten records" \
  bash -c "[ \$(grep -c '^card 0 port 0 kind 1 seq [0-9]' '$work/dump.txt') -eq 10 ] || { cat '$work/dump.txt'; false; }"
# The user unit's stop (SIGINT, then systemd's SIGTERM) while a client holds a card.
QIV_NAMESPACE=$ns qivctl dump 0 0 1 >/dev/null 2>&1 &
dump_pid=$!
# The Python example's session may still show as a holder until the server
# notices it ended, so the wait is for the dump's own hold.
for _ in $(seq 200); do QIV_NAMESPACE=$ns qivctl status 2>/dev/null | grep -q "card 0 held by pid $dump_pid" && break; sleep 0.1; done
check "a client holds card 0" bash -c "QIV_NAMESPACE=$ns qivctl status | grep -q 'card 0 held by pid $dump_pid'"
stop=$(sed -n 's/^ExecStop=.*kill -\([A-Z]*\) .*/\1/p' /usr/lib/systemd/user/qivserverd.service)
kill -"${stop:-TERM}" $server_pid
kill -"$(sed -n 's/^KillSignal=SIG//p' /usr/lib/systemd/user/qivserverd.service)" $server_pid
wait $server_pid
rc=$?
server_pid=""
check "the unit's stop signals stop the server with status 0 while a card is held" \
  bash -c "[ $rc -eq 0 ] && grep -q stopped '$work/server.log'"
kill $dump_pid 2>/dev/null
wait $dump_pid 2>/dev/null

# Wireshark finds the installed live capture interface and the dissector
# where the package put them (tshark as root reads the global folders only).
if command -v tshark >/dev/null; then
  QIV_NAMESPACE=$ns /usr/bin/qivserverd >"$work/server2.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do grep -q ready "$work/server2.log" && break; kill -0 $server_pid 2>/dev/null || break; sleep 0.1; done
  check "tshark lists the installed qivextcap's interfaces" \
    bash -c "QIV_NAMESPACE=$ns tshark -D 2>/dev/null | grep -q 'qiv-0-0-1'"
  QIV_NAMESPACE=$ns timeout 120 tshark -i qiv-0-0-1 -c 20 -T fields -e qiv.sim.seq >"$work/live.txt" 2>"$work/live.err"
  check "tshark captures 20 records live and the installed dissector reads their sequence numbers" \
    bash -c "[ \$(grep -c '^[0-9][0-9]*$' '$work/live.txt') -eq 20 ] || { cat '$work/live.txt' '$work/live.err'; false; }"
  kill -TERM $server_pid
  wait $server_pid
  server_pid=""
fi

echo "=== remove"
check "the package is purged" apt-get -o DPkg::Lock::Timeout=600 purge -y -q qivserver
check "nothing of it is left in /usr/bin" test ! -e /usr/bin/qivserverd
check "nor in Wireshark's folders" bash -c "! ls /usr/lib/*/wireshark/extcap/qivextcap /usr/lib/*/wireshark/plugins/qiv.lua 2>/dev/null"

echo "package test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
