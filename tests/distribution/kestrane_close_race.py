"""Races `close()` of a pinned root against its operations, in a child process.

Run as a script: `python kestrane_close_race.py KIND OPERATION WORK ROUNDS`,
where KIND is "posix" or "windows" (the Windows root over the native
emulation) and WORK an empty directory. The child keeps itself on one CPU
with a short switch interval, so that a thread letting go of the GIL for a
system call is often overtaken right there. It lays down two trees of the
same shape, root and outside (in WORK, or for "windows" in WORK/C, the
emulated volume C:), that differ in their names and file contents. Each
round opens a root on the first and starts

- a worker that runs OPERATION on the root again and again until the root is
  closed under it,
- a closer that closes the root once the worker has begun, and
- two churners that keep opening and closing descriptors (and handles) of
  the outside directory, so that a number `close()` releases is soon reused
  for a directory outside the root.

It prints one JSON object: every error the operations raised, by its text,
every result that could only have come from outside the root, and the
descriptors and handles left open. The caller checks what the outside tree
still holds.
"""

import json
import os
import sys
import threading

from zentrovel import _windows_emulation
from zentrovel.distribution import kestrane

SUBDIRECTORIES = 3
TMP_FILES = 3


def lay_down(base, mark):
    """One tree: subdirectories `{mark}-N`, d/f (the mark as content),
    d/{mark}-sub, and the files the removals look for. Idempotent."""
    base.mkdir(exist_ok=True)
    for i in range(SUBDIRECTORIES):
        (base / f"{mark}-{i}").mkdir(exist_ok=True)
    (base / "d" / f"{mark}-sub").mkdir(parents=True, exist_ok=True)
    (base / "p").mkdir(exist_ok=True)
    (base / "d" / "f").write_bytes(mark.encode())
    (base / "d" / "g.rm").write_bytes(b"")
    for i in range(TMP_FILES):
        (base / f"{mark}{i}.tmp").write_bytes(b"")
        (base / "p" / f"{mark}{i}").write_bytes(b"")


def names_from(result):
    """The names or paths a result holds, as one list of text."""
    if isinstance(result, (tuple, list)):
        return [str(item) for item in result]
    return []


OPERATIONS = {
    "list": lambda root: root.list_directory_names(),
    "suffix": lambda root: root.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=()),
    "prefixes": lambda root: root.remove_regular_files_in_prefixes(["p"], preserve_relative_paths=()),
    "read": lambda root: [root.read_regular_file("d/f", label="race member").decode()],
    "hash": lambda root: ["in" if root.hash_regular_file("d/f", label="race member").size_bytes == 2 else "out"],
    "remove": lambda root: root.remove_regular_file("d/g.rm", missing_ok=True),
    "ensure": lambda root: root.ensure_directory("e/x"),
    "contained": lambda root: contained_read(root),
    # A contained root of d, closed under its own listing.
    "contained-list": lambda root: root.list_directory_names(),
}


def contained_read(root):
    child = root.open_contained_root("d", label="race cohort")
    try:
        return [child.read_regular_file("f", label="race member").decode()]
    finally:
        child.close()


class Roots:
    """Opens the root of one round, and what the churners open beside it."""

    def __init__(self, kind, work):
        if kind == "posix":
            self.base = work
            self.make = lambda: kestrane._PosixPinnedRoot(work / "root")
            self.emulation = None
        else:
            self.base = work / "C"
            self.base.mkdir()
            self.emulation = _windows_emulation._WindowsNativeEmulation({"C": str(self.base)}, record_calls=False)
            self.boundary = self.emulation.boundary()
            self.make = lambda: kestrane._WindowsPinnedRoot("C:\\root", _boundary=self.boundary)

    def churn_once(self):
        fd = os.open(self.base / "outside", os.O_RDONLY | os.O_DIRECTORY)
        os.close(fd)
        if self.emulation is not None:
            handle = self.boundary.open_volume("\\\\?\\C:\\")
            self.boundary.close(handle)


def run(kind, operation, work, rounds):
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    sys.setswitchinterval(1e-6)
    roots = Roots(kind, work)
    lay_down(roots.base / "outside", "out")
    body = OPERATIONS[operation]
    descriptors_before = sorted(os.listdir("/proc/self/fd"))
    errors = {}
    foreign = []
    finished_calls = 0

    def note_error(exc):
        text = f"{type(exc).__name__}: {exc}"
        errors[text] = errors.get(text, 0) + 1

    for _ in range(rounds):
        lay_down(roots.base / "root", "in")
        root = roots.make()
        if operation == "contained-list":
            parent, root = root, root.open_contained_root("d", label="race cohort")
            parent.close()
        began = threading.Event()
        done = threading.Event()

        def worker():
            nonlocal finished_calls
            try:
                while True:
                    began.set()
                    try:
                        result = body(root)
                    except RuntimeError as exc:
                        if str(exc) == "pinned root is closed":
                            note_error(exc)
                            return
                        raise
                    finished_calls += 1
                    foreign.extend(n for n in names_from(result) if "out" in n)
            except BaseException as exc:  # noqa: BLE001 - reported to the caller
                note_error(exc)
            finally:
                began.set()
                done.set()

        def closer():
            began.wait()
            root.close()

        def churner():
            while not done.is_set():
                roots.churn_once()

        threads = [threading.Thread(target=t) for t in (worker, closer, churner, churner)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        root.close()

    held = roots.emulation.open_handles() if roots.emulation is not None else {}
    leaked = sorted(set(os.listdir("/proc/self/fd")) - set(descriptors_before))
    return {"errors": errors, "foreign": sorted(set(foreign)), "finished_calls": finished_calls,
            "held_handles": len(held), "leaked_descriptors": leaked}


def main():
    import pathlib

    kind, operation, work, rounds = sys.argv[1:5]
    print(json.dumps(run(kind, operation, pathlib.Path(work), int(rounds))), flush=True)


if __name__ == "__main__":
    main()
