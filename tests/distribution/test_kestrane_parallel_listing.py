"""Listings and clean-up walks through one pinned root, run by several threads at once."""
import os
import threading

from zentrovel.distribution import kestrane

from .conftest import same_descriptors

PinnedRoot = kestrane._PosixPinnedRoot

DIRECTORIES = 800
ROUNDS = 2


def run_threads(*bodies):
    """Runs every body in its own thread; the first failure is raised here."""
    failures = []

    def guarded(body):
        try:
            body()
        except BaseException as exc:  # noqa: BLE001 - reported below
            failures.append(exc)

    threads = [threading.Thread(target=guarded, args=(body,)) for body in bodies]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]


def test_listings_and_cleanups_through_one_root_in_parallel(tmp_path):
    base = tmp_path / "root"
    base.mkdir()
    directories = tuple(sorted(f"d{i:04d}" for i in range(DIRECTORIES)))
    for name in directories:
        (base / name).mkdir()
    (base / "p").mkdir()

    def plant():
        tmp = tuple(sorted(f"f{i:04d}.tmp" for i in range(DIRECTORIES)))
        prefixed = tuple(sorted(f"p/g{i:03d}" for i in range(300)))
        for name in tmp + prefixed:
            (base / name).write_bytes(b"x")
        return tmp, prefixed

    with PinnedRoot(base) as root, same_descriptors():
        # The single-threaded results the parallel runs must give exactly.
        assert root.list_directory_names() == directories + ("p",)
        expected_tmp, expected_prefixed = plant()
        assert root.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=()) == expected_tmp
        assert root.remove_regular_files_in_prefixes(["p"], preserve_relative_paths=()) == expected_prefixed

        done = threading.Event()
        listed = []

        def lister():
            while not done.is_set():
                listed.append(root.list_directory_names())

        def scanner():
            # A listing through the root's own descriptor beside them.
            while not done.is_set():
                with os.scandir(root._descriptor) as entries:
                    names = {e.name for e in entries}
                assert set(directories) | {"p"} <= names

        def cleaner():
            try:
                for _ in range(ROUNDS):
                    tmp, prefixed = plant()
                    assert root.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=()) == tmp
                    assert root.remove_regular_files_in_prefixes(["p"], preserve_relative_paths=()) == prefixed
                    assert not any(n.endswith(".tmp") for n in os.listdir(base))
                    assert os.listdir(base / "p") == []
            finally:
                done.set()

        run_threads(lister, lister, lister, lister, scanner, cleaner)
        assert listed and all(names == directories + ("p",) for names in listed)
