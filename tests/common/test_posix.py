"""The shared POSIX primitives: an interrupted call runs the signal handlers
before it retries, so a handler's exception stops a call that blocks."""

from __future__ import annotations

import os
import platform
import subprocess
import sys
import textwrap
import threading

import pytest

# Runs in a child process, so that a regression (an open that never ends)
# fails on the timeout instead of hanging the test run.
SCRIPT = textwrap.dedent(
    """
    import os, signal, sys, tempfile, threading, time
    from zentrovel import _binder_probe as probe

    def open_fds():
        return sorted(os.listdir("/proc/self/fd"))

    def blocked_in_open(thread):
        # The kernel's view of the thread: asleep inside openat(2).
        task = f"/proc/self/task/{thread.native_id}"
        with open(task + "/syscall") as f:
            syscall = f.read().split()
        with open(task + "/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return syscall[:1] == [sys.argv[2]] and state == "S"

    def wait_until(condition):
        deadline = time.monotonic() + 20
        while not condition():
            if time.monotonic() > deadline:
                print("the open never blocked", file=sys.stderr, flush=True)
                os._exit(3)
            time.sleep(0.001)

    class Stop(Exception):
        pass

    calls = []
    def handler(signum, frame):
        calls.append(signum)
        if mode == "raise":
            raise Stop("interrupted")

    mode = sys.argv[1]
    main = threading.main_thread()

    def interrupter():
        # The signal comes once the open blocks; in "return" mode a writer
        # arrives once the handler has run and the retried open blocks again.
        wait_until(lambda: blocked_in_open(main))
        signal.pthread_kill(main.ident, signal.SIGALRM)
        if mode == "return":
            wait_until(lambda: calls and blocked_in_open(main))
            os.close(os.open(fifo, os.O_WRONLY))

    with tempfile.TemporaryDirectory() as tmp:
        fifo = os.path.join(tmp, "fifo")
        os.mkfifo(fifo)
        signal.signal(signal.SIGALRM, handler)
        before = open_fds()
        helper = threading.Thread(target=interrupter, daemon=True)
        helper.start()
        if mode == "raise":
            # No writer ever comes: only the handler's exception ends the open.
            try:
                probe.open_at(fifo, os.O_RDONLY)
            except Stop as exc:
                print("stopped", str(exc), len(calls))
        else:
            # The handler returns: the open is retried and completes once a
            # writer arrives.
            fd = probe.open_at(fifo, os.O_RDONLY)
            os.close(fd)
            print("opened", len(calls))
        helper.join()
        print("leaked", sorted(set(open_fds()) - set(before)))
    """
)


# openat(2)'s number as /proc/<pid>/task/<tid>/syscall shows it.
OPENAT = {"x86_64": 257, "aarch64": 56}


@pytest.mark.parametrize(
    ("mode", "expected"),
    [
        ("raise", ["stopped interrupted 1", "leaked []"]),
        ("return", ["opened 1", "leaked []"]),
    ],
)
def test_signal_handler_runs_during_blocked_open(mode, expected):
    if platform.machine() not in OPENAT:
        pytest.skip(f"openat's system call number is not known here ({platform.machine()})")
    if not os.path.exists(f"/proc/self/task/{threading.get_native_id()}/syscall"):
        pytest.skip("the kernel does not show a thread's system call")
    done = subprocess.run([sys.executable, "-c", SCRIPT, mode, str(OPENAT[platform.machine()])],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == expected
