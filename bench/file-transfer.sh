#!/usr/bin/env bash
# The file channel against scp over the same veth, and against the compute
# limit of one core, in one run. Needs root (network namespaces), the release
# build of bench_file_transfer and OpenSSH (client and server).
#
#   bench/file-transfer.sh [SIZE_MIB] [RUNS]
#
# Two hosts of scripts/netns ("fsb-h1" offers, "fsb-h2" receives). The file
# and the receiving cache live under ${FSB_DIR:-/var/tmp/fsb}, on disk; the
# receiver makes every file durable, scp does not. sshd runs only inside
# fsb-h2, on keys made for this run, and is stopped at the end
# (bench/netns-sshd.sh). Each run also times dd with conv=fsync of the same
# file on the receiving disk: the most a durable copy can do there.
set -euo pipefail

size_mib=${1:-1024}
runs=${2:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${FSB_BIN:-$root/build/release/bench/bench_file_transfer}
dir=${FSB_DIR:-/var/tmp/fsb}
name=fsb
ssh_dir=$dir/ssh
# shellcheck source=bench/netns-sshd.sh
. "$root/bench/netns-sshd.sh"

[ "$(id -u)" = 0 ] || { echo "file-transfer: needs root" >&2; exit 77; }
[ -x "$bin" ] || { echo "file-transfer: build bench_file_transfer (release) first" >&2; exit 1; }
need_openssh

cleanup() {
  hosts_down
  rm -rf "$dir/cache" "$dir/scp-dest.bin" "$dir/disk-dest.bin"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$dir"
if [ ! -f "$dir/source.bin" ] || [ "$(stat -c %s "$dir/source.bin")" != $((size_mib * 1048576)) ]; then
  head -c $((size_mib * 1048576)) /dev/urandom >"$dir/source.bin"
fi
hosts_up
sshd_up

scp_once() {
  rm -f "$dir/scp-dest.bin"
  # Each run starts with nothing of the last one still being written back.
  sync
  local t0 t1
  t0=$(date +%s.%N)
  on_h1 scp -q "${ssh_opts[@]}" "$dir/source.bin" "root@$b:$dir/scp-dest.bin"
  t1=$(date +%s.%N)
  cmp -s "$dir/source.bin" "$dir/scp-dest.bin" || { echo "scp copy differs" >&2; cat "$ssh_dir/sshd.log" >&2; exit 1; }
  echo "$t0 $t1" | awk -v n=$((size_mib * 1048576)) '{printf "%.3f\n", n / ($2 - $1) / 1e9}'
}

# For scale: how fast the receiving disk takes the same bytes and makes them
# durable, as the receiver must (one copy, then fsync), with nothing else.
disk_once() {
  rm -f "$dir/disk-dest.bin"
  sync
  local t0 t1
  t0=$(date +%s.%N)
  dd if="$dir/source.bin" of="$dir/disk-dest.bin" bs=1M conv=fsync status=none
  t1=$(date +%s.%N)
  rm -f "$dir/disk-dest.bin"
  echo "$t0 $t1" | awk -v n=$((size_mib * 1048576)) '{printf "%.3f\n", n / ($2 - $1) / 1e9}'
}

ours_once() {
  rm -rf "$dir/cache"
  mkdir -p "$dir/cache"
  sync
  local line
  line=$("$bin" transfer "$dir/source.bin" "$dir/cache" "$name-h1" "$name-h2" "$a" "$b")
  cmp -s "$dir/source.bin" "$dir"/cache/*.ready/source.bin || { echo "file channel copy differs" >&2; exit 1; }
  echo "$line"
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "file: $size_mib MiB, $runs runs each"
compute_line=$("$bin" compute "$size_mib")
echo "compute: $compute_line"
limit=$(sed 's/.*compute_limit_gbps=\([0-9.]*\).*/\1/' <<<"$compute_line")
for ((r = 1; r <= runs; r++)); do
  s=$(scp_once)
  d=$(disk_once)
  line=$(ours_once)
  ours=$(sed 's/.*gbps=\([0-9.]*\).*/\1/' <<<"$line")
  hwm=$(sed 's/.*receiver_hwm_kib=\([0-9]*\).*/\1/' <<<"$line")
  awk -v r="$r" -v o="$ours" -v s="$s" -v l="$limit" -v h="$hwm" -v d="$d" 'BEGIN {
    printf "run %d: file channel %.3f GB/s, scp %.3f GB/s, compute limit %.3f GB/s: %.2f x scp, %.2f x compute; receiver peak RSS %.1f MiB; disk durable write %.3f GB/s\n",
      r, o, s, l, o / s, o / l, h / 1024, d }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
