# shellcheck shell=bash disable=SC2034,SC2154  # variables set by and for the sourcing script
# Sourced, not run: the two hosts and the sshd that the benchmarks comparing
# the file channel with OpenSSH share.
#
#   name=NAME root=REPO ssh_dir=DIR
#   . "$root/bench/netns-sshd.sh"
#   trap hosts_down EXIT          # or call hosts_down from the caller's own trap
#   hosts_up                      # NAME-h1 ($a) sends, NAME-h2 ($b) receives
#   sshd_up                       # sshd inside NAME-h2 only, on keys made now
#   on_h1 ssh "${ssh_opts[@]}" "root@$b" COMMAND
#
# The hosts are two of scripts/netns, each on one veth to its switch, with a
# watchdog that removes them should the caller die without its trap. sshd
# listens on $b only, port 2222, and accepts only the client key made for
# this run; hosts_down stops it and removes the keys with the namespaces.

netns="$root/scripts/netns"
subnet=${KQ_SUBNET:-10.77.0}
a=$subnet.1
b=$subnet.2
sshd_pid=""
ssh_opts=(-c chacha20-poly1305@openssh.com -i "$ssh_dir/client" -o Port=2222
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o BatchMode=yes)

need_openssh() {
  if ! command -v ssh >/dev/null || ! command -v scp >/dev/null || [ ! -x /usr/sbin/sshd ]; then
    echo "$0: needs openssh-client and openssh-server" >&2
    exit 1
  fi
}

on_h1() { ip netns exec "$name-h1" "$@"; }

hosts_up() { "$netns" up "$name" 2 --owner $$; }

sshd_up() {
  mkdir -p "$ssh_dir" /run/sshd
  ssh-keygen -q -t ed25519 -N "" -f "$ssh_dir/host" </dev/null
  ssh-keygen -q -t ed25519 -N "" -f "$ssh_dir/client" </dev/null
  cp "$ssh_dir/client.pub" "$ssh_dir/authorized"
  chmod 600 "$ssh_dir/authorized"
  cat >"$ssh_dir/sshd_config" <<EOF
ListenAddress $b
Port 2222
HostKey $ssh_dir/host
AuthorizedKeysFile $ssh_dir/authorized
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM yes
StrictModes no
PidFile $ssh_dir/sshd.pid
Subsystem sftp internal-sftp
EOF
  ip netns exec "$name-h2" /usr/sbin/sshd -D -e -f "$ssh_dir/sshd_config" 2>"$ssh_dir/sshd.log" &
  sshd_pid=$!
  # Ready once it takes connections; a few seconds at most.
  local i
  for ((i = 0; i < 50; i++)); do
    on_h1 bash -c "exec 3<>/dev/tcp/$b/2222" 2>/dev/null && return 0
    kill -0 "$sshd_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$0: sshd did not start" >&2
  cat "$ssh_dir/sshd.log" >&2
  return 1
}

hosts_down() {
  if [ -n "$sshd_pid" ]; then
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
    sshd_pid=""
  fi
  "$netns" down "$name" || true
  rm -rf "$ssh_dir"
}
