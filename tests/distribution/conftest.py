import os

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
