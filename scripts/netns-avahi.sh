#!/usr/bin/env bash
# Runs one Avahi client command against a private avahi-daemon, inside a host
# of scripts/netns (which gives every host a mount namespace of its own):
#
#   scripts/netns exec NAME I -- scripts/netns-avahi.sh IFACE -- avahi-browse -rp _x._tcp
#
# Starts a private D-Bus system bus and an avahi-daemon limited to IFACE, both
# under $XDG_RUNTIME_DIR, runs the command with the bus set, and stops the
# daemons when the command ends.
set -euo pipefail

iface=${1:?usage: netns-avahi.sh IFACE -- COMMAND...}
shift
[ "${1:-}" = "--" ] && shift
[ $# -ge 1 ] || { echo "netns-avahi: no command" >&2; exit 2; }

dir=${XDG_RUNTIME_DIR:?run this through scripts/netns exec}/avahi
rm -rf "$dir"
mkdir -p "$dir"

cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF

cat >"$dir/avahi-daemon.conf" <<EOF
[server]
host-name=kq-avahi-${KQ_HOST:-0}
use-ipv4=yes
use-ipv6=no
allow-interfaces=$iface
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
[reflector]
[rlimits]
EOF

# The daemon's pid file lives in /run, which namespaces share: give this
# mount namespace its own.
mkdir -p /run/avahi-daemon
mount -t tmpfs -o mode=0755 tmpfs /run/avahi-daemon

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 143' TERM INT

dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile 2>"$dir/dbus.log" &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
for _ in $(seq 50); do [ -S "$dir/bus" ] && break; sleep 0.1; done

avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$dir/avahi-daemon.conf" 2>"$dir/avahi.log" &
pids+=($!)
for _ in $(seq 100); do
  avahi-daemon --check -f "$dir/avahi-daemon.conf" 2>/dev/null && break
  sleep 0.1
done

"$@" &
pids+=($!)
wait "${pids[-1]}"
