#!/usr/bin/env bash
# The file channel against `tar c | ssh tar x` for one copied folder of
# 10 000 small files (4 to 64 KiB, 100 folders, the same tree on every run),
# over the same veth. Needs root (network namespaces), the release build of
# bench_file_transfer and OpenSSH (client and server).
#
#   bench/small-files.sh [RUNS]
#
# Two hosts of scripts/netns ("fss-h1" offers, "fss-h2" receives), sshd only
# inside fss-h2 on keys made for this run (bench/netns-sshd.sh). The receiver
# makes every file durable before the next one starts; tar does not, so each
# run measures:
#   disk   trees under ${FSB_DIR:-/var/tmp/fss}; tar's side ends with a sync
#          of the file system it wrote to, so both copies end durable
#   tmpfs  trees under ${FSB_SHM:-/dev/shm/fss}, where a sync costs nothing
#   plain  tar to disk without the sync, for reference
# Every copy is compared with its source (diff -r) before its time counts.
# Ratios are speeds, ours / tar (tar's time over ours): above 1, ours is faster.
# Both times are wall clock of the whole command, connection set-up included.
set -euo pipefail

runs=${1:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${FSB_BIN:-$root/build/release/bench/bench_file_transfer}
disk=${FSB_DIR:-/var/tmp/fss}
shm=${FSB_SHM:-/dev/shm/fss}
files=10000
folders=100
name=fss
ssh_dir=$disk/ssh
# shellcheck source=bench/netns-sshd.sh
. "$root/bench/netns-sshd.sh"

[ "$(id -u)" = 0 ] || { echo "small-files: needs root" >&2; exit 77; }
[ -x "$bin" ] || { echo "small-files: build bench_file_transfer (release) first" >&2; exit 1; }
[[ "$runs" =~ ^[0-9]+$ ]] && [ "$runs" -ge 1 ] && [ "$runs" -le 10 ] || { echo "small-files: RUNS is 1 to 10" >&2; exit 2; }
need_openssh

cleanup() {
  hosts_down
  rm -rf "$disk" "$shm"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }

# Every copy goes to a new folder OUT under ROOT. On disk the copies stay
# until the end: this ext4 has no journal, and it then skips inodes freed in
# the last minutes when it makes new ones, at a cost per file that removing
# the previous copy just before would add to every measured one. What is
# still being written out is written before each copy starts.
settle() { sync -f "$1"; }
drop() { [ "$1" = "$disk" ] || rm -rf "${1:?}/$2"; }

# ours ROOT OUT: seconds of one file channel copy of ROOT/tree into ROOT/OUT.
ours() {
  local r=$1 out=$2 t0 t1 areas
  mkdir -p "$r/$out"
  settle "$r"
  t0=$(now)
  "$bin" transfer "$r/tree" "$r/$out" "$name-h1" "$name-h2" "$a" "$b" >"$r/$out.line"
  t1=$(now)
  areas=("$r/$out"/*.ready)
  [ ${#areas[@]} = 1 ] && [ -d "${areas[0]}" ] || { echo "file channel left no single finished area" >&2; exit 1; }
  diff -r "$r/tree" "${areas[0]}/tree" >&2 || { echo "file channel copy differs" >&2; exit 1; }
  drop "$r" "$out"
  awk -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.3f\n", t1 - t0 }'
}

# tar_copy ROOT OUT [sync]: seconds of one tar over ssh of ROOT/tree into
# ROOT/OUT; with "sync", ending with a sync of the file system written to.
tar_copy() {
  local r=$1 out=$2 after="" t0 t1
  [ "${3:-}" = sync ] && after=" && sync -f '$r/$out'"
  settle "$r"
  t0=$(now)
  tar -C "$r" -cf - tree |
    on_h1 ssh "${ssh_opts[@]}" "root@$b" "mkdir '$r/$out' && tar -C '$r/$out' -xf -$after"
  t1=$(now)
  diff -r "$r/tree" "$r/$out/tree" >&2 || { echo "tar copy differs" >&2; cat "$ssh_dir/sshd.log" >&2; exit 1; }
  drop "$r" "$out"
  awk -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.3f\n", t1 - t0 }'
}

echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(grep -c ^processor /proc/cpuinfo) cores (this run on $(nproc): $(taskset -pc $$ | sed "s/.*: //")), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r)"
echo "disk: $(df --output=source,fstype "$(dirname "$disk")" | tail -1 | tr -s ' '), tmpfs: $(dirname "$shm")"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# The disk keeps three copies a run of the 340 MB tree, the tmpfs two at a time.
for r in "$disk" "$shm"; do
  rm -rf "$r"
  mkdir -p "$r"
  need_mb=$((350 * 3))
  [ "$r" = "$disk" ] && need_mb=$((350 * (3 * runs + 1)))
  [ "$(df --output=avail -m "$r" | tail -1)" -gt "$need_mb" ] || { echo "small-files: $r needs $need_mb MB free" >&2; exit 1; }
  tree_line=$("$bin" tree "$r/tree" "$files" "$folders")
  sync -f "$r"
done
echo "tree: $tree_line, $runs runs"
hosts_up
sshd_up

bytes=$(sed 's/.*bytes=\([0-9]*\).*/\1/' <<<"$tree_line")
for ((i = 1; i <= runs; i++)); do
  t_sync=$(tar_copy "$disk" "tar-sync-$i" sync)
  o_disk=$(ours "$disk" "ours-$i")
  t_plain=$(tar_copy "$disk" "tar-$i")
  t_shm=$(tar_copy "$shm" "tar-$i")
  o_shm=$(ours "$shm" "ours-$i")
  awk -v i="$i" -v n="$bytes" -v od="$o_disk" -v ts="$t_sync" -v tp="$t_plain" -v os="$o_shm" -v tt="$t_shm" 'BEGIN {
    printf "run %d: disk, both durable: ours %.2f s, tar+sync %.2f s: %.2f x tar | tmpfs: ours %.2f s, tar %.2f s: %.2f x tar | disk, plain tar %.2f s: ours %.2f x\n",
      i, od, ts, ts / od, os, tt, tt / os, tp, tp / od
    printf "       MB/s: ours disk %.0f, tar+sync %.0f, ours tmpfs %.0f, tar tmpfs %.0f, plain tar disk %.0f\n",
      n / od / 1e6, n / ts / 1e6, n / os / 1e6, n / tt / 1e6, n / tp / 1e6 }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
