#!/usr/bin/env bash
# The Windows desktop program end to end, under wine64 on a virtual X server
# with a tray host: qivserver.exe starts, its first pop-up appears and fades,
# its icon docks, a real left click opens the panel centred, a client that
# holds a card shows up as a row with its window title, program name, card
# and icon while the stop, another program's stop request (qivctl stop) and
# the end of the session are refused, the client leaves, a No to the stop
# question keeps the server and a Yes ends it with exit code 0 and takes its
# icon away; started again, it ends on a stop request with exit code 0.
#
#   e2e_winui.sh BIN_DIR [SHOT_DIR]
#
# BIN_DIR holds qivserver.exe, winui_driver.exe, winui_holder.exe and the
# libraries. With SHOT_DIR it also saves the panel's two main pages and the
# client's two pop-ups there (win-panel-main.png, win-panel-details.png,
# win-notify.png; needs ImageMagick). Exits 77 (skipped) when Xvfb, trayer,
# xdotool or wine64 is missing. The wine prefix is a fresh one of its own.
set -uo pipefail

bin=$(cd "${1:?usage: e2e_winui.sh BIN_DIR [SHOT_DIR]}" && pwd)
shots=${2:-}
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || echo missing)
tools=(Xvfb trayer xdotool xwininfo)
[ -n "$shots" ] && tools+=(import convert)
for tool in "${tools[@]}"; do
  if ! command -v "$tool" >/dev/null; then echo "SKIP: $tool is not installed"; exit 77; fi
done
[ -x "$wine" ] || { echo "SKIP: wine64 is not installed"; exit 77; }

work=$(mktemp -d)
children=()
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export QIV_NAMESPACE="winui$$"
cleanup() {
  "$wineserver" -k 2>/dev/null
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- holder"; cat "$work/holder.out" 2>/dev/null
  echo "--- pop-up watch"; cat "$work/popup.out" 2>/dev/null
  echo "--- panel state"; driver state 2>/dev/null
  echo "--- windows"; xwininfo -root -tree 2>/dev/null | grep -v "has no name.*1x1+"
  echo "--- tray host"; cat "$work/trayer.log" 2>/dev/null
  echo "--- X server"; cat "$work/xvfb.log" 2>/dev/null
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

driver() { "$wine" "$bin/winui_driver.exe" "$@"; }
expect() { driver wait "$1" "$2" "${3:-30000}" || fail "the panel's \"$1\" is not \"$2\""; }

# A display of our own: Xvfb writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
children+=($!)
wait_for '[ -s "$work/display" ]' 30 "the X server"
export DISPLAY=":$(head -n1 "$work/display")"

# The tray keeps one width. Wine makes a stand-in window of its own for the
# tray's strip, at the strip's size when the icon docks, and a late event
# from that stand-in can make wine take the strip's old size for its size:
# a strip that grows as the icon docks then hides the icon from wine, and
# clicks on it go nowhere. A strip that never changes size can't do that.
trayer --edge bottom --align right --widthtype pixel --width 48 --height 24 --SetDockType true \
  --transparent false >"$work/trayer.log" 2>&1 &
tray=$!
children+=($tray)
wait_for 'xdotool search --class trayer >/dev/null 2>&1 || ! kill -0 $tray 2>/dev/null' 30 "the tray host"
kill -0 $tray 2>/dev/null || { wait $tray; fail "the tray host ended before its window came (exit code $?)"; }

# A fresh prefix: its first program finishes setting it up.
mkdir -p "$WINEPREFIX"
"$wineserver" -p
"$wine" cmd /c exit >/dev/null 2>&1
"$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1

# The docked icon: a small window of wine's inside the tray host's strip
# along the bottom edge ("x y width height"; nothing before it docks). Inside
# means its place in its parent is not its place on the screen; wine's own
# stand-in for the strip is a top-level window of the strip's size.
read -r sw sh < <(xdotool getdisplaygeometry)
icon_geometry() {
  xwininfo -root -tree 2>/dev/null | awk -v floor=$((sh - 40)) '
    /"explorer.exe"/ && match($0, /[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+ +\+-?[0-9]+\+-?[0-9]+/) {
      split(substr($0, RSTART, RLENGTH), f, /[ x+]+/)
      inside = f[3] != f[5] || f[4] != f[6]
      if (inside && f[1] >= 8 && f[1] <= 64 && f[2] <= 64 && f[6] >= floor) { print f[5], f[6], f[1], f[2]; exit }
    }'
}

# The first pop-up is watched from before the start, so it can't be missed.
driver watch-popup 90000 >"$work/popup.out" 2>&1 &
watcher=$!
( cd "$bin" && "$wine" ./qivserver.exe >"$work/server.log" 2>&1; echo $? >"$work/server.rc" ) &
children+=($!)
wait_for 'grep -q "popup shown" "$work/popup.out" 2>/dev/null || [ -s "$work/server.rc" ]' 90 "the first pop-up"
[ -s "$work/server.rc" ] && fail "the server ended at start-up"
wait "$watcher" || fail "the first pop-up did not fade and go"
cat "$work/popup.out"

wait_for '[ -n "$(icon_geometry)" ]' 60 "the tray icon to dock"
read -r ix iy iw ih <<<"$(icon_geometry)"
echo "icon docked at $ix,$iy (${iw}x$ih)"
expect visible 0

# A real left click opens the panel, centred, at its size. A click that
# comes while wine still embeds the icon is lost: the pointer then leaves
# and comes back for another click, a few times at most.
opened=0
for attempt in 1 2 3; do
  read -r ix iy iw ih <<<"$(icon_geometry)"
  xdotool mousemove --sync $((sw / 2)) $((sh / 2)) mousemove --sync $((ix + iw / 2)) $((iy + ih / 2)) click 1
  if driver wait visible 1 10000 >/dev/null; then opened=1; break; fi
  echo "click $attempt at $((ix + iw / 2)),$((iy + ih / 2)) did not open the panel"
done
[ "$opened" = 1 ] || fail "a left click on the icon does not open the panel"
expect client 473x328
expect centred 1
expect title QIVServer
expect rowcount 0
expect stop 1
expect endsession 1

# A client that holds card 0 and has a window.
( cd "$bin" && "$wine" ./winui_holder.exe "Card holder" 0 >"$work/holder.out" 2>&1 ) &
children+=($!)
wait_for 'grep -q "^holding" "$work/holder.out" 2>/dev/null' 60 "the client to open its card"
grep -q "^holding 1" "$work/holder.out" || fail "the client's open answered $(cat "$work/holder.out")"
expect row "Card holder|winui_holder.exe|0|icon"
xdotool mousemove --sync 10 10  # no tray tip over the pictures
if [ -n "$shots" ]; then
  # The client's arrival: two pop-ups stacked, the client counter's lowest.
  expect popups 2 10000
  driver state | awk '$1 == "popuprect" { print $2, $3, $2 + $4, $3 + $5 }' >"$work/popups"
  read -r l t r b < <(awk 'NR == 1 { l = $1; t = $2; r = $3; b = $4 }
    { if ($1 < l) l = $1; if ($2 < t) t = $2; if ($3 > r) r = $3; if ($4 > b) b = $4 }
    END { print l, t, r, b }' "$work/popups")
  import -window root "$work/root.png" &&
    convert "$work/root.png" -crop "$((r - l + 40))x$((b - t + 40))+$((l - 20))+$((t - 20))" +repage \
      "$shots/win-notify.png"
fi
expect clients 1
expect cards 1
expect stop 0
expect endsession 0
driver try-stop || fail "the stop was not refused while a card is open"
"$wine" "$bin/qivctl.exe" stop >"$work/stop.out" 2>&1
rc=$?
[ "$rc" = 3 ] || fail "qivctl stop answered $rc while a card is open: $(cat "$work/stop.out")"
cat "$work/stop.out"
[ -s "$work/server.rc" ] && fail "the server ended on a refused stop request"
expect panel 1

if [ -n "$shots" ]; then
  driver tab 1 || fail "no page control"
  sleep 0.5  # the list repaints itself; only the picture waits for it
  read -r _ rx ry rw rh < <(driver state | grep '^clientrect ')
  import -window root "$work/root.png" &&
    convert "$work/root.png" -crop "${rw}x${rh}+${rx}+${ry}" +repage "$shots/win-panel-details.png"
  driver tab 0
  sleep 0.5
  import -window root "$work/root.png" &&
    convert "$work/root.png" -crop "${rw}x${rh}+${rx}+${ry}" +repage "$shots/win-panel-main.png"
fi

# The client leaves: its row goes and the stop is offered again.
driver close-window "Card holder" || fail "the client's window is gone"
wait_for 'grep -q "^released" "$work/holder.out" 2>/dev/null' 60 "the client to close its card"
expect rowcount 0
expect clients 0
expect stop 1
expect endsession 1

# No keeps the server; Yes stops it: exit code 0 and no icon.
driver stop no 30000 || fail "no stop question"
expect panel 1
driver stop yes 30000 || fail "no stop question"
wait_for '[ -s "$work/server.rc" ]' 60 "the server to end"
[ "$(cat "$work/server.rc")" = 0 ] || fail "the server ended with $(cat "$work/server.rc")"
wait_for '[ -z "$(icon_geometry)" ]' 30 "the tray icon to go"

# Started again, it ends on another program's stop request, as after a Yes.
rm -f "$work/server.rc"
( cd "$bin" && "$wine" ./qivserver.exe >"$work/server.log" 2>&1; echo $? >"$work/server.rc" ) &
children+=($!)
wait_for '[ -n "$(icon_geometry)" ] || [ -s "$work/server.rc" ]' 60 "the tray icon to dock again"
[ -s "$work/server.rc" ] && fail "the server ended at its second start-up"
"$wine" "$bin/qivctl.exe" stop >"$work/stop.out" 2>&1
rc=$?
cat "$work/stop.out"
[ "$rc" = 0 ] || fail "qivctl stop answered $rc with no card open"
wait_for '[ -s "$work/server.rc" ]' 60 "the server to end on the stop request"
[ "$(cat "$work/server.rc")" = 0 ] || fail "the server ended with $(cat "$work/server.rc") on the stop request"
wait_for '[ -z "$(icon_geometry)" ]' 30 "the tray icon to go"
echo "PASS"
