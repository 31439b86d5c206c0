"""The shared listing of a directory through a lent descriptor, which
brimsett's marker listing and enumeration use."""
import os
import threading

import pytest

from zentrovel import _binder_probe as probe

from .conftest import as_unprivileged, same_descriptors

NAMES = 600
LISTERS = 4
ROUNDS = 15


@pytest.mark.parametrize("mode", [0o755, 0o444], ids=["rwx", "r--"])
def test_listings_through_one_descriptor_at_once_each_see_every_name(tmp_path, mode):
    """Each listing reads through a description of its own, also where the
    directory may be read but not searched (mode r--): listings in parallel
    never move one another's offset."""
    directory = tmp_path / "listed"
    directory.mkdir()
    expected = sorted(f"n{i:04d}".encode() for i in range(NAMES))
    for name in expected:
        (directory / os.fsdecode(name)).write_bytes(b"")
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    os.chmod(directory, mode)

    def body():
        results = []

        def lister():
            for _ in range(ROUNDS):
                results.append(sorted(probe.list_names_at(fd)))

        with same_descriptors():
            threads = [threading.Thread(target=lister) for _ in range(LISTERS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        assert len(results) == LISTERS * ROUNDS
        assert all(names == expected for names in results)
        assert os.lseek(fd, 0, os.SEEK_CUR) == 0  # the lent descriptor's own offset is untouched

    try:
        as_unprivileged(body)
    finally:
        os.chmod(directory, 0o755)
        os.close(fd)
