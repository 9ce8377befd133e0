"""What the test servers share as child processes of a test."""

import argparse
import ctypes
import os
import signal
import socket


def die_with_parent():
    """Ends this process (and what it execs) when the test that started it
    goes, even by a crash that runs no clean-up: otherwise it would live on
    and hold the test runner's output pipe open."""
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def loopback_hosts():
    """The loopback addresses a test server listens on: 127.0.0.1, and ::1
    where the machine has it. Debian's own hosts file names both for
    "localhost", and a client that resolves it (squid, a Windows program)
    may try ::1 first and not fall back."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return ["127.0.0.1", "::1"]
    except OSError:
        return ["127.0.0.1"]


def free_port():
    """A port nothing listens on now at any loopback address, for a server
    that must be told its port before it starts."""
    hosts = loopback_hosts()
    for _ in range(100):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if all(_bindable(host, port) for host in hosts[1:]):
            return port
    raise RuntimeError("no port is free on every loopback address")


def _bindable(host, port):
    try:
        with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
            s.bind((host, port))
        return True
    except OSError:
        return False


def write_port(state, port):
    """Writes STATE/port whole (the tests wait for the file, then read it)."""
    with open(os.path.join(state, "port.tmp"), "w") as f:
        f.write(str(port))
    os.replace(os.path.join(state, "port.tmp"), os.path.join(state, "port"))


def fault_server_arguments(description, lifetime):
    """The command line both fault servers take: what they serve, the
    rules they break it by, their certificate, where they log and tell
    their port, and how long they live at most."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--root", required=True)
    parser.add_argument("--rules", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--port", type=int, default=0, help="0 picks a free one")
    parser.add_argument("--lifetime", type=float, default=lifetime)
    return parser.parse_args()
