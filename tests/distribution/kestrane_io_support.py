"""Shared pieces of the pinned root's file-operation tests."""

import os
import socket
import threading
from pathlib import Path

import pytest

from zentrovel.distribution import kestrane

PinnedRoot = kestrane._PosixPinnedRoot


@pytest.fixture
def umask():
    """A known file-creation mask (0o022) for mode checks."""
    old = os.umask(0o022)
    yield
    os.umask(old)


def entries(directory):
    """Every entry of a directory tree, relative, sorted (directories end in '/')."""
    found = []
    for dirpath, dirnames, filenames in os.walk(directory):
        rel = os.path.relpath(dirpath, directory)
        prefix = "" if rel == "." else rel + "/"
        found += [prefix + d + "/" for d in dirnames] + [prefix + f for f in filenames]
    return sorted(found)


def tree(base):
    """Every entry below `base`, relative, with its kind and its link target
    or (for files) bytes."""
    found = {}
    for p in sorted(Path(base).rglob("*")):
        rel = str(p.relative_to(base))
        if p.is_symlink():
            found[rel] = ("link", os.readlink(p))
        elif p.is_dir():
            found[rel] = ("dir", None)
        else:
            found[rel] = ("file", p.read_bytes())
    return found


def temporaries(base):
    """Every temporary name (".tmp") anywhere below `base`, relative, sorted."""
    return sorted(str(p.relative_to(base)) for p in Path(base).rglob("*") if p.name.endswith(".tmp"))


def make_socket(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.bind(str(path))
    finally:
        sock.close()


class FifoWatchdog:
    """Frees a reader that hangs in an open of `path` (a FIFO) after `seconds`.

    A correct operation never waits on the FIFO; `hung` tells whether this
    watchdog had to step in.
    """

    def __init__(self, path, seconds=10.0):
        self.path = path
        self.hung = False
        self._timer = threading.Timer(seconds, self._free)
        self._timer.daemon = True

    def _free(self):
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return
        self.hung = True
        os.close(fd)

    def __enter__(self):
        self._timer.start()
        return self

    def __exit__(self, *exc):
        self._timer.cancel()
        self._timer.join()


class FileProxy:
    """A file object that delegates to a real one and runs `on_read(n)` after
    the n-th read (1-based), optionally shortening that chunk by `drop` bytes."""

    def __init__(self, file, on_read=None, drop_on=None):
        self._file = file
        self._on_read = on_read
        self._drop_on = drop_on
        self.reads = 0

    def fileno(self):
        return self._file.fileno()

    def read(self, size=-1):
        chunk = self._file.read(size)
        self.reads += 1
        if self._drop_on == self.reads and chunk:
            chunk = chunk[:-1]
        if self._on_read:
            self._on_read(self.reads)
        return chunk

    def seek(self, *args):
        return self._file.seek(*args)

    def close(self):
        self._file.close()

    @property
    def closed(self):
        return self._file.closed
