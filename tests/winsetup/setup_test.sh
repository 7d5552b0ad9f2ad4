#!/usr/bin/env bash
# The Windows installer end to end under wine64, in a fresh prefix of its own:
# a silent install puts the files, the Start menu entry, the uninstall entry
# and the login start entry in place; the installed qivserverd.exe serves
# qivctl.exe cards; an install over a running server whose client holds a
# card stops nothing, ends with exit code 3 and succeeds once the card is
# closed; an update replaces the files and keeps a device library of the
# user's own (which the server then serves with); the uninstaller refuses in
# the same way and then removes every file and registry entry of the program;
# an install into a folder of one's own (/D) without the login start
# (/NOLOGINSTART) keeps it off on an update and uninstalls as cleanly; no run
# of the installer or the uninstaller, refused or not, leaves its temporary
# folder behind; the uninstall entry names the publisher, the help and the
# day of the installation. With the bridge in the installer: /BRIDGE installs
# it with a login start whose command starts it with the user's security
# folder, an update keeps it, the uninstaller removes it and keeps the
# user's keys; an installation of the other architecture is removed by the
# next installer before it installs.
#
#   setup_test.sh SETUP.EXE STAGE_DIR CARD_HOLDER.EXE VERSION
#
# STAGE_DIR holds the files the installer was made from. Exits 77 (skipped)
# without wine64.
set -uo pipefail

setup=$(realpath "${1:?usage: setup_test.sh SETUP.EXE STAGE_DIR CARD_HOLDER.EXE VERSION}")
stage=$(realpath "$2")
holder=$(realpath "$3")
version=$4
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || echo missing)
[ -x "$wine" ] || { echo "SKIP: wine64 is not installed"; exit 77; }

work=$(mktemp -d)
children=()
# winemenubuilder would copy the Start menu entry into this machine's own menus.
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export QIV_NAMESPACE="setup$$"
cleanup() {
  "$wineserver" -k 2>/dev/null
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for log in server holder; do
    [ -f "$work/$log.out" ] && { echo "--- $log"; cat "$work/$log.out"; }
  done
  exit 1
}

# Waits until a condition holds, checking every 0.1 s, for at most $2 seconds.
wait_for() {
  local condition=$1 limit=$2 what=$3 i
  for ((i = 0; i < limit * 10; i++)); do
    if eval "$condition"; then return 0; fi
    sleep 0.1
  done
  fail "timed out waiting for $what"
}

files=(qivserver.exe qivserverd.exe qivctl.exe qivport.dll DORUDI.DLL talvo.dll
       QIV_english.txt QIV_french.txt QIV_german.txt qivextcap.exe qiv.lua)
drive="$WINEPREFIX/drive_c"
dir="$drive/Program Files/QIVServer"
windir='C:\Program Files\QIVServer'
menu_entry="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/QIVServer.lnk"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QIVServer'
app_key='HKLM\Software\QIVServer'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
bridge_files=(qivbridge.exe qivbridge-session.exe qivctl-remote.exe ddsc.dll dds_security_auth.dll dds_security_ac.dll
              dds_security_crypto.dll libcrypto-3-x64.dll libssl-3-x64.dll)
with_bridge=0
[ -f "$stage/qivbridge.exe" ] && with_bridge=1
# The installers' temporary folders (%TEMP%\nsXXXX.tmp) that are still there.
plugin_folders() { find "$drive/users" -maxdepth 4 -type d -iname 'ns*.tmp' 2>/dev/null; }
no_plugin_folder_left() {
  local left
  left=$(plugin_folders)
  [ -z "$left" ] || fail "$1 left its temporary folder: $(cd "$drive" && find "${left#"$drive/"}" | head -5)"
}

winpath() { local p=${1//\//\\}; echo "Z:$p"; }
unixpath() { local p=${1#[Cc]:\\}; echo "$drive/${p//\\//}"; }  # a path on C:
# A value of the registry, or nothing when it is not there.
reg_value() {  # (a name may hold blanks: reg prints "    NAME    TYPE    VALUE")
  "$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v v="$2" 'index($0, "    " v "    ") == 1 {
      s = substr($0, length(v) + 9); sub(/^REG_[A-Z_]+    /, "", s); print s; exit }'
}
reg_key_exists() { "$wine" reg query "$1" >/dev/null 2>&1; }
install() { "$wine" "$setup" /S "$@" >>"$work/setup.out" 2>&1; }
# The same with a target folder: /D= comes last and unquoted, spaces and all,
# so the command line goes through cmd as it is written.
install_into() { "$wine" cmd /c "$(winpath "$setup") /S $2 /D=$1" >>"$work/setup.out" 2>&1; }
# The uninstaller in place of the program's folder ($1, Windows form), from a
# copy, so that it runs to its end with its exit code and can remove itself
# (how an administrator runs it silently: README.md).
uninstall() {
  local from=$2
  cp "$from/uninstall.exe" "$work/uninstall.exe" || return 99
  "$wine" cmd /c "$(winpath "$work/uninstall.exe") /S _?=$1" >>"$work/setup.out" 2>&1
}
# The installed server, in the background; its exit code goes to server.rc.
start_server() {
  rm -f "$work/server.rc"
  ( cd "$dir" && "$wine" ./qivserverd.exe >"$work/server.out" 2>&1; echo $? >"$work/server.rc" ) &
  children+=($!)
  wait_for 'grep -q " ready: pid " "$work/server.out" 2>/dev/null || [ -s "$work/server.rc" ]' 60 "the server to start"
  [ -s "$work/server.rc" ] && fail "the installed server ended at its start"
}
ctl() { "$wine" "$dir/qivctl.exe" "$@" 2>&1 | tr -d '\r'; }
start_holder() {
  rm -f "$work/release" "$work/holder.out"
  ( cd "$(dirname "$holder")" && "$wine" "./$(basename "$holder")" 0 "$(winpath "$work/release")" >"$work/holder.out" 2>&1 ) &
  children+=($!)
  wait_for 'grep -q "^holding" "$work/holder.out" 2>/dev/null' 60 "the client to open its card"
  grep -q "^holding 1" "$work/holder.out" || fail "the client's open answered $(cat "$work/holder.out")"
}
release_holder() {
  touch "$work/release"
  wait_for 'grep -q "^released" "$work/holder.out" 2>/dev/null' 60 "the client to close its card"
}

# A fresh prefix: its first program finishes setting it up.
mkdir -p "$WINEPREFIX"
"$wineserver" -p
"$wine" cmd /c exit >/dev/null 2>&1
"$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1

echo "--- silent install into a fresh prefix"
install || fail "the silent install ended with $?"
for f in "${files[@]}" uninstall.exe; do [ -f "$dir/$f" ] || fail "no $f in $windir"; done
for f in "${files[@]}"; do cmp -s "$dir/$f" "$stage/$f" || fail "the installed $f is not the one packed"; done
[ -f "$menu_entry" ] || fail "no Start menu entry"
[ "$(reg_value "$uninstall_key" DisplayName)" = QIVServer ] || fail "no uninstall entry"
[ "$(reg_value "$uninstall_key" DisplayVersion)" = "$version" ] || fail "the uninstall entry's version is not $version"
size=$(reg_value "$uninstall_key" EstimatedSize)
[ -n "$size" ] && [ $((size)) -gt 1000 ] || fail "the uninstall entry's size is \"$size\" (KiB)"
[ "$(reg_value "$uninstall_key" UninstallString)" = "\"$windir\\uninstall.exe\"" ] || fail "the uninstall entry's command"
[ "$(reg_value "$run_key" QIVServer)" = "\"$windir\\qivserver.exe\"" ] || fail "no login start entry"
[ "$(reg_value "$uninstall_key" Publisher)" = "QIVServer developers" ] || fail "the uninstall entry names no publisher"
for v in URLInfoAbout HelpLink; do
  [ "$(reg_value "$uninstall_key" $v)" = "$windir\README.txt" ] || fail "the uninstall entry's $v is \"$(reg_value "$uninstall_key" $v)\""
done
[ -f "$dir/README.txt" ] || fail "no README.txt"
[ "$(reg_value "$uninstall_key" InstallDate)" = "$(date +%Y%m%d)" ] || fail "the uninstall entry's InstallDate is \"$(reg_value "$uninstall_key" InstallDate)\""
[ "$(reg_value "$app_key" Arch)" = x86_64 ] || fail "the program's key names no architecture"
for f in "${bridge_files[@]}"; do [ -e "$dir/$f" ] && fail "$f installed without /BRIDGE"; done
[ -z "$(reg_value "$run_key" "QIVServer bridge")" ] || fail "a bridge login start without /BRIDGE"
no_plugin_folder_left "the install"
echo "files, Start menu entry, uninstall entry (version $version, $((size)) KiB, publisher, help, date) and login start entry in place; no bridge"

echo "--- the installed server serves qivctl.exe cards"
start_server
out=$(ctl cards) || fail "qivctl.exe cards: $out"
for card in "card 0: model 32" "card 1: model 16" "card 2: model 8" "card 3: model 255"; do
  grep -q "$card" <<<"$out" || fail "qivctl.exe cards does not list $card: $out"
done

echo "--- an install over a running server whose client holds a card"
start_holder
install
rc=$?
[ "$rc" = 3 ] || fail "the install ended with $rc, not 3, while a client holds a card"
no_plugin_folder_left "the refused install"
[ -s "$work/server.rc" ] && fail "the server ended"
grep -q "refused: 1 card-open record held" "$work/server.out" || fail "the server was not asked"
out=$(ctl status) || fail "qivctl.exe status after the refusal: $out"
echo "refused with exit code 3; the server still serves"
release_holder
install || fail "the install ended with $? once the card was closed"
wait_for '[ -s "$work/server.rc" ]' 60 "the server to end"
[ "$(cat "$work/server.rc")" = 0 ] || fail "the server ended with $(cat "$work/server.rc")"
grep -q "asked to stop by another program" "$work/server.out" || fail "the server did not end on the request"
echo "installed once the card was closed; the server stopped with exit code 0"

echo "--- an update keeps the user's own device library"
# A working device library that is not the simulated one of QIVServer: the
# simulated one with another product name in its version information.
python3 - "$dir/DORUDI.DLL" "$work/user.dll" <<'EOF' || fail "can't make the user's device library"
import sys
data = open(sys.argv[1], "rb").read()
ours, theirs = "QIVServer".encode("utf-16-le"), "MakerCard".encode("utf-16-le")
assert ours in data
open(sys.argv[2], "wb").write(data.replace(ours, theirs))
EOF
cp "$work/user.dll" "$dir/DORUDI.DLL"
echo "an older language file" >"$dir/QIV_english.txt"
install || fail "the update ended with $?"
cmp -s "$dir/DORUDI.DLL" "$work/user.dll" || fail "the update replaced the user's DORUDI.DLL"
cmp -s "$dir/QIV_english.txt" "$stage/QIV_english.txt" || fail "the update did not replace the files"
start_server
out=$(ctl cards) || fail "qivctl.exe cards with the user's library: $out"
grep -q "card 0: model 32" <<<"$out" || fail "the server with the user's library lists no card: $out"
echo "the user's DORUDI.DLL kept; the files replaced; the server serves with it"

echo "--- the uninstaller stops the server the same way"
start_holder
uninstall "$windir" "$dir"
rc=$?
[ "$rc" = 3 ] || fail "the uninstaller ended with $rc, not 3, while a client holds a card"
no_plugin_folder_left "the refused uninstaller"
[ -s "$work/server.rc" ] && fail "the server ended"
for f in "${files[@]}" uninstall.exe; do [ -f "$dir/$f" ] || fail "the refused uninstaller removed $f"; done
release_holder
uninstall "$windir" "$dir" || fail "the uninstaller ended with $? once the card was closed"
wait_for '[ -s "$work/server.rc" ]' 60 "the server to end"
[ "$(cat "$work/server.rc")" = 0 ] || fail "the server ended with $(cat "$work/server.rc")"

check_nothing_left() {
  [ -e "$1" ] && fail "$1 is still there: $(ls -A "$1")"
  [ -e "$menu_entry" ] && fail "the Start menu entry is still there"
  reg_key_exists "$uninstall_key" && fail "the uninstall entry is still there"
  reg_key_exists "$app_key" && fail "$app_key is still there"
  [ -n "$(reg_value "$run_key" QIVServer)" ] && fail "the login start entry is still there"
  local left
  left=$(find "$drive" \( -iname '*qiv*' -o -iname 'DORUDI.DLL' -o -iname 'talvo.dll' \) -print)
  [ -z "$left" ] || fail "files of the program are left: $left"
}
check_nothing_left "$dir"
no_plugin_folder_left "the uninstaller"
echo "refused with exit code 3, then removed every file and registry entry"

echo "--- a folder of one's own, without the login start"
install_into 'C:\QIV Target' /NOLOGINSTART || fail "the install into C:\\QIV Target ended with $?"
own="$drive/QIV Target"
for f in "${files[@]}" uninstall.exe; do [ -f "$own/$f" ] || fail "no $f in C:\\QIV Target"; done
[ "$(reg_value "$uninstall_key" InstallLocation)" = 'C:\QIV Target' ] || fail "the uninstall entry names another folder"
[ -z "$(reg_value "$run_key" QIVServer)" ] || fail "a login start entry despite /NOLOGINSTART"
install || fail "the update ended with $?"  # into the folder installed to
[ -f "$own/qivserver.exe" ] || fail "the update went elsewhere"
[ -e "$dir" ] && fail "the update went to $windir"
[ -z "$(reg_value "$run_key" QIVServer)" ] || fail "the update turned the login start on"
uninstall 'C:\QIV Target' "$own" || fail "the uninstaller ended with $?"
check_nothing_left "$own"

echo "--- with Wireshark installed: the live capture interface and the dissector go to its folders"
ws="$drive/Program Files/Wireshark"
mkdir -p "$ws"
"$wine" reg add 'HKLM\Software\Wireshark' /v InstallDir /t REG_SZ /d 'C:\Program Files\Wireshark' /f >/dev/null 2>&1 ||
  fail "can't make Wireshark's registry entry"
install || fail "the install with Wireshark ended with $?"
cmp -s "$ws/extcap/qivextcap.exe" "$stage/qivextcap.exe" || fail "no qivextcap.exe in Wireshark's extcap folder"
cmp -s "$ws/plugins/qiv.lua" "$stage/qiv.lua" || fail "no qiv.lua in Wireshark's plugins folder"
[ "$(reg_value "$app_key" WiresharkDir)" = 'C:\Program Files\Wireshark' ] || fail "the installer did not keep Wireshark's folder"
# It runs from Wireshark's folder, with no DLL of the project beside it.
start_server
out=$(cd "$ws/extcap" && "$wine" ./qivextcap.exe --extcap-interfaces 2>&1 | tr -d '\r')
grep -q "interface {value=qiv-0-0-1}" <<<"$out" || fail "qivextcap.exe in Wireshark's folder lists no interface: $out"
# A capture ended as Wireshark ends one on Windows (the process terminated):
# the file holds whole blocks of records.
( cd "$ws/extcap" && exec "$wine" ./qivextcap.exe --extcap-interface qiv-0-0-1 --capture \
    --fifo "$(winpath "$work/live.pcapng")" >"$work/extcap.out" 2>&1 ) &
capture=$!
children+=($capture)
wait_for '[ "$(stat -c %s "$work/live.pcapng" 2>/dev/null || echo 0)" -gt 20000 ]' 60 "the capture's records"
kill -KILL $capture 2>/dev/null
wait $capture 2>/dev/null
python3 - "$work/live.pcapng" <<'EOF' || fail "the capture's file is not whole blocks of records: $(cat "$work/extcap.out")"
import struct, sys
data = open(sys.argv[1], "rb").read()
at, packets = 0, 0
while len(data) - at >= 12:
    kind, length = struct.unpack_from("<II", data, at)
    if length < 12 or length > len(data) - at:
        break
    packets += kind == 6
    at += length
assert data[:4] == b"\x0a\x0d\x0d\x0a" and packets > 100 and len(data) - at < 4096, (packets, len(data) - at)
EOF
# The server lets go of what the terminated capture held.
wait_for '! ctl status | grep -q "held by pid"' 60 "the terminated capture's card to be released"
uninstall "$windir" "$dir" || fail "the uninstaller ended with $? with Wireshark"
wait_for '[ -s "$work/server.rc" ]' 60 "the server to end"
[ -e "$ws/extcap/qivextcap.exe" ] && fail "the uninstaller left qivextcap.exe in Wireshark's folder"
[ -e "$ws/plugins/qiv.lua" ] && fail "the uninstaller left qiv.lua in Wireshark's folder"
"$wine" reg delete 'HKLM\Software\Wireshark' /f >/dev/null 2>&1
rm -rf "$ws"
check_nothing_left "$dir"
echo "copied into Wireshark's folders, ran from there, removed with the rest"

if [ "$with_bridge" = 1 ]; then
  echo "--- the bridge, with /BRIDGE"
  install /BRIDGE || fail "the install with /BRIDGE ended with $?"
  for f in "${bridge_files[@]}"; do cmp -s "$dir/$f" "$stage/$f" || fail "$f not installed as packed"; done
  start=$(reg_value "$run_key" "QIVServer bridge")
  localappdata=$("$wine" cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
  security="$localappdata\QIVServer\qivbridge"
  [ "$start" = "\"$windir\\qivbridge.exe\" --security \"$security\"" ] || fail "the bridge's login start is \"$start\""
  secdir=$(unixpath "$security")
  [ -d "$secdir" ] || fail "no security folder $security ($secdir)"
  # The login start's command, with a site's files in the folder: the bridge
  # starts with DDS Security (on the loopback interface alone).
  bash "$(dirname "$0")/../../scripts/make-test-pki.sh" "$work/pki" bridge:setuptest >/dev/null || fail "no test PKI"
  cp "$work/pki/bridge-setuptest/"* "$secdir/"
  start_server
  eval "set -- $start"  # the command's program and arguments, as Windows splits them
  ( export CYCLONEDDS_URI='<CycloneDDS><Domain id="any"><General><Interfaces><NetworkInterface address="127.0.0.1"/></Interfaces><AllowMulticast>false</AllowMulticast></General></Domain></CycloneDDS>'
    exec "$wine" "$@" --host setuptest --domain $((100 + $$ % 100)) >"$work/bridge.out" 2>&1 ) &
  bridge=$!
  children+=($bridge)
  wait_for 'grep -q "ready: host setuptest" "$work/bridge.out" || ! kill -0 $bridge 2>/dev/null' 60 "the bridge to start"
  grep -q "ready: host setuptest, domain [0-9]*, DDS Security with " "$work/bridge.out" &&
    grep -qF "DDS Security with $security" "$work/bridge.out" ||
    fail "the bridge did not start from its login start: $(cat "$work/bridge.out")"
  echo "the login start's command starts the bridge with DDS Security and the files of $security"
  # A running bridge is a program of the folder: an update asks for it to be closed.
  install
  rc=$?
  [ "$rc" = 4 ] || fail "the update ended with $rc, not 4, while the bridge runs"
  no_plugin_folder_left "the update refused for the running bridge"
  kill -INT $bridge  # Ctrl-C
  wait_for '! kill -0 $bridge 2>/dev/null' 30 "the bridge to end"
  install || fail "the update ended with $? once the bridge was closed"
  for f in "${bridge_files[@]}"; do [ -f "$dir/$f" ] || fail "the update without /BRIDGE removed $f"; done
  [ -n "$(reg_value "$run_key" "QIVServer bridge")" ] || fail "the update removed the bridge's login start"
  echo "refused while the bridge runs (exit code 4); an update keeps the bridge"

  echo "--- one architecture at a time"
  # An installation that the registry says is of the other architecture is
  # removed by its own uninstaller first: the user's device library, which an
  # update keeps and the uninstaller removes, shows it went.
  cp "$work/user.dll" "$dir/DORUDI.DLL"
  "$wine" reg add "$app_key" /v Arch /d i686 /f >/dev/null 2>&1
  install || fail "the install over the other architecture ended with $?"
  cmp -s "$dir/DORUDI.DLL" "$stage/DORUDI.DLL" || fail "the other architecture's installation was not removed first"
  [ "$(reg_value "$app_key" Arch)" = x86_64 ] || fail "the program's key names $(reg_value "$app_key" Arch)"
  no_plugin_folder_left "the install over the other architecture"
  echo "the other architecture's installation removed, this one installed"
  wait_for '[ -s "$work/server.rc" ]' 60 "the server to end"

  install /BRIDGE || fail "the install with /BRIDGE ended with $?"
  uninstall "$windir" "$dir" || fail "the uninstaller ended with $?"
  [ -f "$secdir/identity_key.pem" ] || fail "the uninstaller removed the user's security files"
  rm -rf "$(unixpath "$localappdata")/QIVServer"
  check_nothing_left "$dir"
  no_plugin_folder_left "the uninstaller"
  echo "the uninstaller removed the bridge and its login start, and kept the user's security files"
fi

# Nothing of the program in the registry files either, once wine has saved them.
"$wineserver" -k 2>/dev/null
"$wineserver" -w
grep -il 'qivserver' "$WINEPREFIX"/*.reg && fail "the registry still names QIVServer"
echo "PASS"
