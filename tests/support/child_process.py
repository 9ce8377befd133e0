"""What the test servers share as child processes of a test."""

import ctypes
import signal


def die_with_parent():
    """Ends this process (and what it execs) when the test that started it
    goes, even by a crash that runs no clean-up: otherwise it would live on
    and hold the test runner's output pipe open."""
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except OSError:
        pass
