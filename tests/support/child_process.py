"""What the test servers share as child processes of a test."""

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


def free_port():
    """A loopback port nothing listens on now, for a server that must be
    told its port before it starts."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_port(state, port):
    """Writes STATE/port whole (the tests wait for the file, then read it)."""
    with open(os.path.join(state, "port.tmp"), "w") as f:
        f.write(str(port))
    os.replace(os.path.join(state, "port.tmp"), os.path.join(state, "port"))
