#!/usr/bin/python3
"""An independent mDNS peer for interop tests, built on python3-zeroconf.

  zeroconf_peer.py browse TYPE SECONDS
      Prints one JSON line per resolved service (name, port, addresses,
      properties as [key, value] pairs in record order), then "done" after SECONDS.
  zeroconf_peer.py register TYPE INSTANCE ADDRESS PORT [KEY=VALUE ...]
      Publishes the service, prints "registered", and withdraws it (with a
      goodbye) when stdin closes, then prints "unregistered".
"""
import json
import socket
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def text(value):
    if value is None:
        return None
    return value.decode("utf-8", "replace")


def browse(service_type, seconds):
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    seen = {}
    lock = threading.Lock()

    def changed(zeroconf, service_type, name, state_change):
        if state_change not in (ServiceStateChange.Added, ServiceStateChange.Updated):
            return
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info is None:
            return
        record = {
            "name": name,
            "port": info.port,
            "server": info.server,
            "addresses": sorted(info.parsed_addresses(IPVersion.V4Only)),
            "properties": [[text(k), text(v)] for k, v in info.properties.items()],
        }
        with lock:
            if seen.get(name) != record:
                seen[name] = record
                say(json.dumps(record, sort_keys=True))

    ServiceBrowser(zc, service_type, handlers=[changed])
    time.sleep(seconds)
    say("done")
    zc.close()


def register(service_type, instance, address, port, pairs):
    properties = {}
    for pair in pairs:
        key, _, value = pair.partition("=")
        properties[key] = value
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    info = ServiceInfo(
        service_type,
        instance + "." + service_type,
        addresses=[socket.inet_aton(address)],
        port=port,
        properties=properties,
        server=instance + ".local.",
    )
    zc.register_service(info)
    say("registered")
    sys.stdin.read()
    zc.unregister_service(info)
    say("unregistered")
    zc.close()


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "browse":
        browse(sys.argv[2], float(sys.argv[3]))
    elif len(sys.argv) >= 6 and sys.argv[1] == "register":
        register(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6:])
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
