"""The shared POSIX primitives: an interrupted call runs the signal handlers
before it retries, so a handler's exception stops a call that blocks."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

# Runs in a child process, so that a regression (an open that never ends)
# fails on the timeout instead of hanging the test run.
SCRIPT = textwrap.dedent(
    """
    import os, signal, sys, tempfile, threading, time
    from zentrovel import _binder_probe as probe

    def open_fds():
        return sorted(os.listdir("/proc/self/fd"))

    class Stop(Exception):
        pass

    calls = []
    def handler(signum, frame):
        calls.append(signum)
        if mode == "raise":
            raise Stop("interrupted")

    mode = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        fifo = os.path.join(tmp, "fifo")
        os.mkfifo(fifo)
        signal.signal(signal.SIGALRM, handler)
        before = open_fds()
        if mode == "raise":
            # No writer ever comes: only the handler's exception ends the open.
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            try:
                probe.open_at(fifo, os.O_RDONLY)
            except Stop as exc:
                print("stopped", str(exc), len(calls))
        else:
            # The handler returns: the open is retried and completes once a
            # writer arrives.
            def writer():
                while not calls:
                    time.sleep(0.01)
                time.sleep(0.1)
                os.close(os.open(fifo, os.O_WRONLY))
            threading.Thread(target=writer).start()
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            fd = probe.open_at(fifo, os.O_RDONLY)
            os.close(fd)
            print("opened", len(calls))
        signal.setitimer(signal.ITIMER_REAL, 0)
        print("leaked", sorted(set(open_fds()) - set(before)))
    """
)


@pytest.mark.parametrize(
    ("mode", "expected"),
    [
        ("raise", ["stopped interrupted 1", "leaked []"]),
        ("return", ["opened 1", "leaked []"]),
    ],
)
def test_signal_handler_runs_during_blocked_open(mode, expected):
    done = subprocess.run([sys.executable, "-c", SCRIPT, mode], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == expected
