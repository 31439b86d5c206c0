"""The distribution lock of a data root: one lock file, taken with flock.

The lock excludes only other holders of it. It is not re-entrant: a second
exclusive acquisition by the same process waits like any other.

The data root is pinned as the cohort operations pin it (never through a
link, nor below a linked ancestor) and the lock file is opened relative to
that pinned directory, so a data root the pin refuses gets nothing created,
and a data root swapped for a link between the proof and the open gets its
lock file in the proven directory, never in the link's target.
"""

from __future__ import annotations

import errno
import os
import stat
import time

from zentrovel.distribution import kestrane

try:
    import fcntl
except ImportError:  # not on this platform
    fcntl = None

DISTRIBUTION_LOCK_FILE = ".zentrovel-distribution.lock"
_POLL_SECONDS = 0.01


class _DistributionLock:
    def __init__(self, base_dir, exclusive, timeout):
        self._base_dir = base_dir
        self._exclusive = exclusive
        self._timeout = timeout
        self._fd = None

    def __reduce_ex__(self, protocol):
        # It owns the lock file's descriptor while entered: a copy would be a
        # second owner of that number.
        raise TypeError(f"cannot pickle {type(self).__name__!r} object")

    def __enter__(self):
        if fcntl is None:
            raise NotImplementedError("the distribution lock needs fcntl.flock")
        if self._fd is not None:
            raise RuntimeError("distribution lock is already held by this scope")
        path = os.path.join(os.path.abspath(os.fspath(self._base_dir)), DISTRIBUTION_LOCK_FILE)
        fd = None
        try:
            # Leaving the pin's scope re-proves the data root: the file was
            # opened in the directory its path still names.
            with kestrane.PinnedRoot(self._base_dir) as root:
                fd = self._open(root, path)
                if not stat.S_ISREG(os.fstat(fd).st_mode):
                    raise ValueError(f"distribution lock is not a regular file: {path}")
        except BaseException:
            if fd is not None:
                os.close(fd)
            raise
        try:
            self._take(fd)
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd
        return None

    @staticmethod
    def _open(root, path):
        flags = os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK
        # The root's own duplicate of its descriptor: a close of the root in
        # another thread cannot hand its number to another directory before
        # the open runs.
        directory = kestrane._duplicate_root_descriptor(root)
        try:
            return os.open(DISTRIBUTION_LOCK_FILE, flags, 0o600, dir_fd=directory)
        except OSError as exc:
            # A directory, a socket (which no open reaches) or a link (which
            # O_NOFOLLOW refuses) is refused by the open itself.
            if exc.errno not in (errno.EISDIR, errno.ENXIO, errno.ELOOP):
                raise
            raise ValueError(f"distribution lock is not a regular file: {path}") from exc
        finally:
            os.close(directory)

    def _take(self, fd):
        mode = fcntl.LOCK_EX if self._exclusive else fcntl.LOCK_SH
        if self._timeout is None:
            fcntl.flock(fd, mode)
            return
        deadline = time.monotonic() + self._timeout
        while True:
            try:
                fcntl.flock(fd, mode | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise TimeoutError(
                        f"distribution lock not acquired within {self._timeout} s"
                    ) from None
                time.sleep(_POLL_SECONDS)

    def __exit__(self, exc_type, exc, tb):
        fd, self._fd = self._fd, None
        if fd is not None:
            try:
                fcntl.flock(fd, fcntl.LOCK_UN)
            finally:
                os.close(fd)
        return False


def acquire_distribution_lock(base_dir, *, exclusive=True, timeout=None):
    """A context manager holding the data root's distribution lock while it is
    entered. The call itself touches no file; entering never creates the data
    root, and the lock file is never removed."""
    return _DistributionLock(base_dir, exclusive, timeout)
