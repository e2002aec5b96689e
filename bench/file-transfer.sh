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
# fsb-h2, on keys made for this run, and is stopped at the end.
set -euo pipefail

size_mib=${1:-1024}
runs=${2:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${FSB_BIN:-$root/build/release/bench/bench_file_transfer}
dir=${FSB_DIR:-/var/tmp/fsb}
netns="$root/scripts/netns"
name=fsb
subnet=${KQ_SUBNET:-10.77.0}
a=$subnet.1
b=$subnet.2

[ "$(id -u)" = 0 ] || { echo "file-transfer: needs root" >&2; exit 77; }
[ -x "$bin" ] || { echo "file-transfer: build bench_file_transfer (release) first" >&2; exit 1; }
command -v scp >/dev/null && [ -x /usr/sbin/sshd ] || { echo "file-transfer: needs openssh-client and openssh-server" >&2; exit 1; }

sshd_pid=""
cleanup() {
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
  "$netns" down "$name" || true
  rm -rf "$dir/cache" "$dir/scp-dest.bin" "$dir/ssh"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$dir"
if [ ! -f "$dir/source.bin" ] || [ "$(stat -c %s "$dir/source.bin")" != $((size_mib * 1048576)) ]; then
  head -c $((size_mib * 1048576)) /dev/urandom >"$dir/source.bin"
fi
"$netns" up "$name" 2 --owner $$

# sshd for scp, inside the receiving host only.
mkdir -p "$dir/ssh" /run/sshd
ssh-keygen -q -t ed25519 -N "" -f "$dir/ssh/host" </dev/null
ssh-keygen -q -t ed25519 -N "" -f "$dir/ssh/client" </dev/null
cp "$dir/ssh/client.pub" "$dir/ssh/authorized"
chmod 600 "$dir/ssh/authorized"
cat >"$dir/ssh/sshd_config" <<EOF
ListenAddress $b
Port 2222
HostKey $dir/ssh/host
AuthorizedKeysFile $dir/ssh/authorized
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM yes
StrictModes no
PidFile $dir/ssh/sshd.pid
Subsystem sftp internal-sftp
EOF
ip netns exec "$name-h2" /usr/sbin/sshd -D -e -f "$dir/ssh/sshd_config" 2>"$dir/ssh/sshd.log" &
sshd_pid=$!
sleep 1

scp_once() {
  rm -f "$dir/scp-dest.bin"
  local t0 t1
  t0=$(date +%s.%N)
  ip netns exec "$name-h1" scp -q -c chacha20-poly1305@openssh.com -i "$dir/ssh/client" -P 2222 \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    "$dir/source.bin" "root@$b:$dir/scp-dest.bin"
  t1=$(date +%s.%N)
  cmp -s "$dir/source.bin" "$dir/scp-dest.bin" || { echo "scp copy differs" >&2; cat "$dir/ssh/sshd.log" >&2; exit 1; }
  echo "$t0 $t1" | awk -v n=$((size_mib * 1048576)) '{printf "%.3f\n", n / ($2 - $1) / 1e9}'
}

ours_once() {
  rm -rf "$dir/cache"
  mkdir -p "$dir/cache"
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
  line=$(ours_once)
  ours=$(sed 's/.*gbps=\([0-9.]*\).*/\1/' <<<"$line")
  hwm=$(sed 's/.*receiver_hwm_kib=\([0-9]*\).*/\1/' <<<"$line")
  awk -v r="$r" -v o="$ours" -v s="$s" -v l="$limit" -v h="$hwm" 'BEGIN {
    printf "run %d: file channel %.3f GB/s, scp %.3f GB/s, compute limit %.3f GB/s: %.2f x scp, %.2f x compute; receiver peak RSS %.1f MiB\n",
      r, o, s, l, o / s, o / l, h / 1024 }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
