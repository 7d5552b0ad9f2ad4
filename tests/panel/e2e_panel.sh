#!/usr/bin/env bash
# The desktop program end to end, on a virtual X server with a tray host:
# the real qivserver starts and docks its icon, a second one refuses to
# start, a real left click opens the panel centred, real clients holding
# cards show up as rows with their program names (and, for the one with a
# window, its title and icon) while the stop is disabled, Close hides the
# panel, the stop becomes available once the clients are gone, and a
# confirmed stop ends the program with exit code 0 and takes its icon away.
#
#   e2e_panel.sh BIN_DIR [SHOT_DIR]
#
# With SHOT_DIR it also saves the panel's two main pages and the tray tip
# there (panel-main.png, panel-details.png, tray-tip.png; needs ImageMagick).
# Exits 77 (skipped) when Xvfb, trayer or xdotool is missing.
set -uo pipefail

bin=${1:?usage: e2e_panel.sh BIN_DIR [SHOT_DIR]}
shots=${2:-}
tools=(Xvfb trayer xdotool)
[ -n "$shots" ] && tools+=(import)
for tool in "${tools[@]}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done

work=$(mktemp -d)
children=()
cleanup() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- server log"; cat "$work/server.log" 2>/dev/null
  echo "--- client"; cat "$work/client.out" 2>/dev/null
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

# A display of our own: Xvfb writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
children+=($!)
wait_for '[ -s "$work/display" ]' 90 "the X server"
export DISPLAY=":$(head -n1 "$work/display")"
export QIV_NAMESPACE="e2e$$"
export LC_ALL=C.UTF-8
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS  # the tray is the X11 one, not a desktop bus host

trayer --edge bottom --align right --widthtype request --height 24 --SetDockType true \
  --transparent false >"$work/trayer.log" 2>&1 &
children+=($!)
wait_for 'xdotool search --class trayer >/dev/null 2>&1' 90 "the tray host"

( QT_QPA_PLATFORM=xcb QT_LOGGING_RULES="qiv.panel.debug=true" "$bin/qivserver" \
    2>"$work/server.log"; echo $? >"$work/server.rc" ) &
children+=($!)
logged() { grep -q -- "$1" "$work/server.log" 2>/dev/null; }
# The panel's latest state line: counters, stop action and rows.
state_is() { grep "qiv.panel: clients " "$work/server.log" 2>/dev/null | tail -n1 | grep -q -- "$1"; }
wait_for 'logged "qiv.panel: running" || [ -s "$work/server.rc" ]' 30 "the start-up"
[ -s "$work/server.rc" ] && fail "the server ended at start-up"

read -r sw sh < <(xdotool getdisplaygeometry)

# A second server refuses to start: its error box, then exit code 1.
( QT_QPA_PLATFORM=xcb "$bin/qivserver" 2>"$work/second.log"; echo $? >"$work/second.rc" ) &
children+=($!)
wait_for 'xdotool search --onlyvisible --name "^QIVServer error$" >/dev/null 2>&1 || [ -s "$work/second.rc" ]' \
  30 "the second server's error box"
xdotool key --clearmodifiers Return
wait_for '[ -s "$work/second.rc" ]' 30 "the second server to end"
[ "$(cat "$work/second.rc")" = 1 ] || fail "the second server ended with $(cat "$work/second.rc")"

# Position and size of a window: "x y width height" ("0 0 0 0" once gone).
geometry() {
  local WINDOW X=0 Y=0 WIDTH=0 HEIGHT=0 SCREEN
  eval "$(xdotool getwindowgeometry --shell "$1" 2>/dev/null | grep -E '^[A-Z]+=-?[0-9]+$')"
  echo "$X $Y $WIDTH $HEIGHT"
}

# The docked icon: a small window of the program in the tray host's strip
# along the bottom edge ("width height x y"; nothing before it docks).
icon_geometry() {
  local id x y w h
  for id in $(xdotool search --onlyvisible --class qivserver 2>/dev/null); do
    read -r x y w h <<<"$(geometry "$id")"
    if [ "$w" -gt 0 ] && [ "$w" -le 64 ] && [ "$h" -le 64 ] && [ "$y" -ge $((sh - 40)) ]; then
      echo "$w $h $x $y"
      return
    fi
  done
}
wait_for '[ -n "$(icon_geometry)" ]' 30 "the tray icon to dock"
read -r iw ih ix iy <<<"$(icon_geometry)"
click_icon() { xdotool mousemove --sync $((ix + iw / 2)) $((iy + ih / 2)) click 1; }
panel_id() { xdotool search --onlyvisible --name '^QIVServer$' 2>/dev/null | head -n1; }

# A real left click opens the panel centred on the desktop.
click_icon
wait_for '[ -n "$(panel_id)" ]' 30 "the panel to open"
panel=$(panel_id)
read -r px py pw ph <<<"$(geometry "$panel")"
[ "$pw" -eq 473 ] && [ "$ph" -eq 328 ] || fail "panel size ${pw}x${ph}"
[ "$px" -eq $(((sw - pw) / 2)) ] && [ "$py" -eq $(((sh - ph) / 2)) ] ||
  fail "panel at $px,$py, not centred on ${sw}x${sh}"
click_at() { xdotool mousemove --sync $((px + $1)) $((py + $2)) click 1; }

# A client without windows that holds card 0, and one with a window that
# holds card 1.
"$bin/qivtestclient" login set 524 0 req 0 10 hold >"$work/client.out" 2>&1 &
client=$!
children+=($client)
wait_for 'grep -q holding "$work/client.out"' 30 "the client to hold card 0"
grep -q "result 1" "$work/client.out" || fail "the client could not open card 0"
QT_QPA_PLATFORM=xcb "$bin/qivwindowclient" "Card monitor" 1 >"$work/window.out" 2>&1 &
windowed=$!
children+=($windowed)
wait_for 'grep -q holding "$work/window.out"' 30 "the windowed client to hold card 1"
grep -q "holding 1" "$work/window.out" || fail "the windowed client could not open card 1"
wait_for 'state_is "clients 2 cards 2 stop disabled; row ? ? ? | qivtestclient | 0; row Card monitor | qivwindowclient | 1 | icon$"' \
  30 "the clients' rows"

if [ -n "$shots" ]; then
  mkdir -p "$shots"
  xdotool mousemove --sync $((px + 300)) $((py + 200))
  import -window "$panel" "$shots/panel-main.png"
  click_at 110 20  # the second tab
  sleep 0.3        # let it paint before the picture
  import -window "$panel" "$shots/panel-details.png"
  click_at 40 20
fi

# The stop button is disabled: a click on it opens no question (which would
# block the next click), and Close hides the panel.
click_at $((224 + 72)) $((296 + 12))
click_at $((376 + 44)) $((296 + 12))
wait_for '[ -z "$(panel_id)" ]' 30 "Close to hide the panel"
logged "panel hidden" || fail "the panel was not hidden by its own rule"

# The tray tip: the caption and the count line.
if [ -n "$shots" ]; then
  popups() {  # the program's visible windows other than its icon
    local id x y w h
    for id in $(xdotool search --onlyvisible --class qivserver 2>/dev/null); do
      read -r x y w h <<<"$(geometry "$id")"
      [ "$w" -gt 64 ] && echo "$id"
    done
  }
  wait_for '[ -z "$(popups)" ]' 30 "the pop-ups to go"
  before=$(xdotool search --onlyvisible --class qivserver 2>/dev/null | sort)
  xdotool mousemove --sync $((ix + iw / 2 - 3)) $((iy + ih / 2))
  xdotool mousemove --sync $((ix + iw / 2)) $((iy + ih / 2))
  wait_for '[ "$(xdotool search --onlyvisible --class qivserver 2>/dev/null | sort)" != "$before" ]' \
    30 "the tray tip"
  sleep 0.3
  import -window root -crop 240x80+$((sw - 240))+$((sh - 80)) +repage "$shots/tray-tip.png"
fi

# The clients go; their sessions release the cards and the stop comes back.
kill "$client" "$windowed"
wait_for 'state_is "clients 0 cards 0 stop enabled$"' 30 "the card to be released"

# Open the panel again and stop the server: the question, then Yes.
click_icon
wait_for '[ -n "$(panel_id)" ]' 30 "the panel to open again"
click_at $((224 + 72)) $((296 + 12))
wait_for 'xdotool search --onlyvisible --name "^Stop the server$" >/dev/null 2>&1' 30 \
  "the stop question"
xdotool key --clearmodifiers Return
wait_for '[ -s "$work/server.rc" ]' 30 "the server to end"
[ "$(cat "$work/server.rc")" = 0 ] || fail "exit code $(cat "$work/server.rc")"
logged "qiv.panel: stopped" || fail "the close handler did not run"
[ -z "$(icon_geometry)" ] || fail "the tray icon is still there"
echo "PASS: panel end to end"
