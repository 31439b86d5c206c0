import contextlib
import faulthandler
import os
import pathlib
import socket
import stat
import traceback
import warnings

import pytest

from zentrovel.distribution import kestrane as _kestrane


@pytest.fixture
def kestrane():
    return _kestrane


def open_descriptors():
    return sorted(int(name) for name in os.listdir("/proc/self/fd"))


@pytest.fixture
def fd_guard():
    """Asserts that the test body leaves exactly the descriptors it found."""
    before = open_descriptors()
    yield
    assert open_descriptors() == before


@pytest.fixture
def tree(tmp_path):
    """tmp/root/a/b/c (directories) and tmp/root/file (a regular file)."""
    root = tmp_path / "root"
    (root / "a" / "b" / "c").mkdir(parents=True)
    (root / "file").write_bytes(b"x")
    return root


@pytest.fixture
def pinned(tmp_path):
    """A POSIX pinned root on the empty directory tmp/root."""
    base = tmp_path / "root"
    base.mkdir()
    with _kestrane._PosixPinnedRoot(base) as root:
        yield root


UNPRIVILEGED = 65534  # the unprivileged "nobody" user and group


def as_unprivileged(body):
    """Runs body() as a user whom permission bits bind. As root (whom they do
    not bind), body runs in a forked child that drops to uid and gid 65534
    first; open descriptors (a pinned root's) stay usable there, and an
    assertion or error in the child fails the test with its traceback."""
    if os.geteuid() != 0:
        body()
        return
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        # The run's other thread is the hang timer's (pytest's faulthandler
        # watchdog), which the child neither inherits nor needs.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_end)
            os.setgroups([])
            os.setgid(UNPRIVILEGED)
            os.setuid(UNPRIVILEGED)
            body()
            status = 0
        except BaseException:
            os.write(write_end, traceback.format_exc().encode())
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as reader:
        report = reader.read().decode()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, f"as uid {UNPRIVILEGED}:\n{report}"


@pytest.fixture
def walkable(tmp_path):
    """Lets the unprivileged user of `as_unprivileged` walk the path down to
    tmp_path (pinning a root there and re-proving it); modes restored after."""
    changed = []
    directory = tmp_path
    while directory != directory.parent:
        mode = stat.S_IMODE(os.stat(directory).st_mode)
        if mode & 0o005 != 0o005:
            changed.append((directory, mode))
            os.chmod(directory, mode | 0o005)
        directory = directory.parent
    yield
    for directory, mode in changed:
        os.chmod(directory, mode)


def wait_until_waiting_for_a_lock(pid: int, *, timeout: float = 60.0) -> None:
    """Returns once the process `pid` is blocked on a file lock: the kernel
    lists its request in /proc/locks as waiting ("->") behind a holder."""
    import time

    deadline = time.monotonic() + timeout
    while True:
        with open("/proc/locks") as locks:
            for line in locks:
                fields = line.split()
                if len(fields) > 5 and fields[1] == "->" and fields[5] == str(pid):
                    return
        assert time.monotonic() < deadline, f"process {pid} never waited for a lock"
        time.sleep(0.005)


@contextlib.contextmanager
def same_descriptors():
    """Asserts that the block leaves exactly the descriptors it found."""
    before = open_descriptors()
    yield
    assert open_descriptors() == before


@pytest.fixture
def no_hang():
    """A call that blocks (on a FIFO, say) ends the run instead of hanging it."""
    faulthandler.dump_traceback_later(60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture
def specials(tmp_path, monkeypatch):
    """Makes a FIFO, a socket or a symlink (to a file outside) at a path."""
    outside = tmp_path / "outside"
    outside.write_bytes(b"keep")
    sockets = []

    def make(kind, path):
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "socket":
            monkeypatch.chdir(path.parent)  # keeps the bound name short
            s = socket.socket(socket.AF_UNIX)
            s.bind(path.name)
            sockets.append(s)
        elif kind == "symlink":
            path.symlink_to(outside)
        elif kind == "dirlink":
            path.symlink_to(tmp_path)
        return path

    yield make
    for s in sockets:
        s.close()
    assert outside.read_bytes() == b"keep"


def limit_leaving(free):
    """The descriptor limit that leaves exactly `free` descriptors to open."""
    limit = 0
    while True:
        try:
            os.fstat(limit)
        except OSError:
            if not free:
                return limit
            free -= 1
        limit += 1


@contextlib.contextmanager
def descriptor_limit(free):
    """Lets the block open only `free` more descriptors."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit_leaving(free), hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


DEPTH = 10_000


@pytest.fixture
def memory_dir(tmp_path):
    """An empty directory on a memory file system where there is one (the
    deep trees flush ten thousand directories), else under tmp_path."""
    import shutil
    import tempfile

    shm = "/dev/shm"
    if not (os.path.isdir(shm) and os.access(shm, os.W_OK)):
        yield tmp_path
        return
    path = tempfile.mkdtemp(dir=shm)
    yield pathlib.Path(path)
    shutil.rmtree(path)


@pytest.fixture
def deep(memory_dir):
    """A root holding t/d/d/.../d (DEPTH directories below t) with a file
    "x.tmp" at the bottom, built through descriptors (the path is longer than
    the system accepts)."""
    base = memory_dir / "root"
    base.mkdir()
    fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
    for name in ["t"] + ["d"] * DEPTH:
        os.mkdir(name, dir_fd=fd)
        nxt = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = nxt
    os.close(os.open("x.tmp", os.O_WRONLY | os.O_CREAT, dir_fd=fd))
    os.close(fd)
    yield base
    if (base / "t").exists():  # never left for a recursive cleanup
        with _kestrane._PosixPinnedRoot(base) as root:
            root.remove_directory_tree("t", missing_ok=True)


# ---------------------------------------------------------------- cohort generations

@pytest.fixture
def data_root(tmp_path):
    """An empty data root, tmp/data."""
    base = tmp_path / "data"
    base.mkdir()
    return base


@pytest.fixture
def candidate():
    """The members of one generation (see brimsett_support.Candidate)."""
    from .brimsett_support import Candidate

    return Candidate()


@pytest.fixture
def sleeper():
    """Starts sleeping child processes (live marker owners); kills and reaps them at teardown."""
    import subprocess
    import sys

    children = []

    def start():
        child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
        children.append(child)
        return child

    yield start
    for child in children:
        child.kill()
        child.wait()


@pytest.fixture
def published(data_root, candidate):
    """The candidate laid down, completed and published; its generation root."""
    from zentrovel.distribution import brimsett

    candidate.lay_down(data_root)
    return pathlib.Path(brimsett.generation_root(data_root, candidate.manifest))
