#!/usr/bin/env bash
# Soak run (not part of CI): scripts/soak.sh MINUTES
#
# Runs qivserverd on the simulated device library with 16 clients streaming
# all along, plus churning clients (dumps, on-demand starts, raw calls) of
# which about one in ten is killed with SIGKILL at a random instant. Every 30 s
# it prints the server's resident memory, threads, open descriptors and the
# objects in the namespace. At the end the churn stops; the run fails when the
# server grew: more objects, threads or descriptors than before the churn
# began, or resident memory more than 10% (plus 4 MiB) above the first sample.
#
# Uses the programs of build/normal (QIV_BUILD overrides); needs qivtestclient
# from the tests.
set -uo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-}
if ! [[ "$minutes" =~ ^[0-9]+$ ]] || [ "$minutes" -lt 1 ]; then
  echo "usage: scripts/soak.sh MINUTES" >&2
  exit 2
fi
bin=${QIV_BUILD:-build/normal}/bin
for p in qivserverd qivctl qivtestclient; do
  [ -x "$bin/$p" ] || { echo "soak: $bin/$p is missing (build first)" >&2; exit 2; }
done
export QIV_NAMESPACE=soak$$
tmp=$(mktemp -d)
cat > "$tmp/devsim.conf" <<'EOF'
card 0 32
card 1 16
card 2 8
card 3 255
rate all 500
EOF
export QIV_DEVSIM_CONFIG=$tmp/devsim.conf

# The one place that knows where named objects live.
source "$(dirname "$0")/objects.sh"
ns_objects() { ls -A "$(qiv_object_dir)" 2>/dev/null | grep -vc '\.lock$' ; }
ns_remove() { rm -rf "$(qiv_object_dir)" ; }

server=
pids=()
churn_pid=
cleanup() {
  [ -n "$churn_pid" ] && { kill "$churn_pid" 2>/dev/null; wait "$churn_pid" 2>/dev/null; }
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  if [ -n "$server" ]; then
    kill -INT "$server" 2>/dev/null
    sleep 0.5
    kill -INT "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  ns_remove  # the running mutex's lock file, which outlives every server
  rm -rf "$tmp"
}
trap cleanup EXIT

"$bin/qivserverd" > "$tmp/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do grep -q ready "$tmp/server.log" && break; sleep 0.1; done
grep -q ready "$tmp/server.log" || { echo "soak: the server did not start" >&2; cat "$tmp/server.log"; exit 1; }

sample() {  # label
  local rss threads fds objs
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$server/status")
  threads=$(awk '/^Threads/ {print $2}' "/proc/$server/status")
  fds=$(ls "/proc/$server/fd" | wc -l)
  objs=$(ns_objects)
  printf '%s  %-10s rss %6d KiB  threads %3d  fds %3d  objects %4d\n' "$(date +%T)" "$1" "$rss" "$threads" "$fds" "$objs"
  last_rss=$rss last_threads=$threads last_fds=$fds last_objs=$objs
}

# 16 streaming clients: 8 on card 0 (16 subscriptions each), 8 on card 2 (9 each).
for i in $(seq 0 7); do
  "$bin/qivctl" dump 0 $((i % 4)) 1 > /dev/null 2> "$tmp/stream0.$i.log" &
  pids+=($!)
  "$bin/qivctl" dump 2 $((i % 4)) 1 > /dev/null 2> "$tmp/stream2.$i.log" &
  pids+=($!)
done
sleep 3
sample start
base_threads=$last_threads base_fds=$last_fds base_objs=$last_objs

churn() {
  local n=0
  while :; do
    n=$((n + 1))
    case $((RANDOM % 4)) in
      0) "$bin/qivctl" dump 1 0 1 --count 20 > /dev/null 2>&1 & ;;
      1) "$bin/qivctl" call 7 10 u16:524=1 u16:526=0 > /dev/null 2>&1 & ;;
      2) "$bin/qivtestclient" login set 524 1 req 0 10 set 526 0 give 528 req 1 27 req 1 15 \
           repeat 20 1 19 give 528 give 532 end > /dev/null 2>&1 & ;;
      3) "$bin/qivtestclient" login set 524 3 req 0 10 set 526 0 give 528 req 1 27 \
           set 524 1 req 7 10 end > /dev/null 2>&1 & ;;
    esac
    local c=$!
    if [ $((n % 10)) -eq 0 ]; then  # one in ten is killed at a random instant
      sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
      kill -9 "$c" 2>/dev/null
    fi
    wait "$c" 2>/dev/null
  done
}
churn &
churn_pid=$!

end=$(( $(date +%s) + minutes * 60 ))
first_rss=
while [ "$(date +%s)" -lt "$end" ]; do
  left=$(( end - $(date +%s) ))
  sleep $(( left < 30 ? left : 30 ))
  kill -0 "$server" 2>/dev/null || { echo "soak: the server died" >&2; cat "$tmp/server.log"; exit 1; }
  sample running
  [ -z "$first_rss" ] && first_rss=$last_rss
done

kill "$churn_pid" 2>/dev/null
wait "$churn_pid" 2>/dev/null
churn_pid=
sleep 8  # the last churned clients' sessions end, and the server's 5 s sweep runs
sample end
[ -z "$first_rss" ] && first_rss=$last_rss

failed=0
[ "$last_objs" -gt "$base_objs" ] && { echo "soak: objects grew from $base_objs to $last_objs"; failed=1; }
[ "$last_threads" -gt "$base_threads" ] && { echo "soak: threads grew from $base_threads to $last_threads"; failed=1; }
[ "$last_fds" -gt "$base_fds" ] && { echo "soak: descriptors grew from $base_fds to $last_fds"; failed=1; }
[ "$last_rss" -gt $(( first_rss + first_rss / 10 + 4096 )) ] && { echo "soak: resident memory grew from $first_rss to $last_rss KiB"; failed=1; }
for f in "$tmp"/stream*.log; do
  grep -q "cannot\|gone\|failed" "$f" && { echo "soak: a streaming client failed: $(cat "$f")"; failed=1; }
done
[ "$failed" -eq 0 ] && echo "soak: no growth after $minutes minute(s)"
exit "$failed"
