#!/usr/bin/env bash
# Memory and start-up of the desktop program with its main window open and
# idle: PSS of the program and every process it started (the WebKit web and
# network processes), from /proc/<pid>/smaps_rollup, and the time from exec
# to "Tandemquill window initialized". Needs Xvfb; on demand, not in CI.
#   bench/shell_memory.sh [path/to/tandemquill] [idle seconds] [VAR=value ...]
# Extra VAR=value arguments go into the program's environment (to compare a
# setting). PSS splits shared pages among every process that maps them, so
# another WebKit program running at the same time lowers the figures: the
# script says when one does, and such a run is not comparable.
set -euo pipefail
prog=${1:-build/release/src/tandemquill}
idle=${2:-30}
shift $(( $# < 2 ? $# : 2 ))
home=$(mktemp -d)
mkdir -p "$home/run" && chmod 700 "$home/run"
display=":$(( 200 + RANDOM % 100 ))"
Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
xpid=$!
trap 'kill "$ppid" 2>/dev/null || true; wait "$ppid" 2>/dev/null || true; kill "$xpid" 2>/dev/null || true; rm -rf "$home"' EXIT
sleep 1
start=$(date +%s%N)
env HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent NO_AT_BRIDGE=1 "$@" "$prog" >/dev/null 2>&1 &
ppid=$!
log="$home/data/com.brackenmoor.kelm/logs"
until grep -qs "Tandemquill window initialized" "$log"/*.log; do sleep 0.01; done
ready=$(date +%s%N)
sleep "$idle"
descendants() { local p=$1; echo "$p"; for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do descendants "$c"; done; }
mine=$(descendants "$ppid")
others=0
for p in $(pgrep -x WebKitWebProces || true); do
  grep -qx "$p" <<<"$mine" || others=$(( others + 1 ))
done
total=0
printf '%-20s %10s %10s\n' process "PSS kB" "anon kB"
for p in $mine; do
  kb=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
  anon=$(awk '/^Pss_Anon:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
  printf '%-20s %10s %10s\n' "$(cat /proc/"$p"/comm 2>/dev/null)" "$kb" "$anon"
  total=$(( total + kb ))
done
echo "PSS total: $(( total / 1024 )) MiB"
echo "start-up to window initialized: $(( (ready - start) / 1000000 )) ms"
if (( others > 0 )); then echo "warning: $others other WebKit web process(es) running: not comparable"; fi
