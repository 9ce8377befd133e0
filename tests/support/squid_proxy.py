#!/usr/bin/env python3
"""Runs Debian's squid as a proxy on loopback for the tests: writes a
configuration into --state and becomes squid (no daemon, no cache).

  squid_proxy.py --state DIR [--port N] [--refuse]

The port (a free one unless given) is written to STATE/port before squid
starts; every request is logged to STATE/access.log (CONNECT lines show the
tunnels). With --refuse every request is denied (403), as a proxy that
will not let the user out.
"""

import argparse
import os

from child_process import die_with_parent, free_port, write_port

CONFIG = """\
http_port 127.0.0.1:{port}
pid_filename {state}/squid.pid
access_log stdio:{state}/access.log
cache_log {state}/cache.log
cache_store_log none
cache deny all
cache_mem 8 MB
coredump_dir {state}
shutdown_lifetime 0 seconds
acl from_here src 127.0.0.1/32
acl CONNECT method CONNECT
http_access {rule} from_here
http_access deny all
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--refuse", action="store_true")
    args = parser.parse_args()
    die_with_parent()

    state = os.path.abspath(args.state)
    os.makedirs(state, exist_ok=True)
    # squid, started as root, works as its own user: it must be able to
    # write its logs here.
    os.chmod(state, 0o777)
    port = args.port or free_port()
    conf = os.path.join(state, "squid.conf")
    with open(conf, "w") as f:
        f.write(CONFIG.format(state=state, port=port, rule="deny" if args.refuse else "allow"))
    write_port(state, port)
    os.execv("/usr/sbin/squid", ["squid", "-N", "-f", conf])


if __name__ == "__main__":
    main()
