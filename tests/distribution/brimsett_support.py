"""Generations laid down on disk for the cohort tests."""

from __future__ import annotations

import hashlib
import importlib.machinery
import json
import os
import pathlib

from zentrovel.distribution import brimsett, kestrane, quillary
from zentrovel.runtime import gorrimet

SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]
OTHER_PLATFORM = "other-platform-x"


def markers(directory):
    """The marker-shaped names in a directory, sorted."""
    return sorted(n for n in os.listdir(directory) if n.startswith(".zentrovel-pin-"))


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def manifest_bytes(files, *, era=12, version=3, market_id=7, **extra) -> bytes:
    document = {"era_number": era, "version": version, "files": files, **extra}
    if market_id is not None:
        document["market_id"] = market_id
    return json.dumps(document, sort_keys=True).encode()


def declaration(data: bytes, kind="data", **extra):
    return {"sha256": digest(data), "size_bytes": len(data), "kind": kind, **extra}


class Candidate:
    """The members of one generation: a plain member, a vault module built for
    this platform (with its runtime snapshot) and one built for another."""

    def __init__(self, *, era=12, version=3, market_id=7, plain=b"plain member\n"):
        self.plain_path = "data/plain.bin"
        self.vault_path = f"lib/vault{SUFFIX}"
        self.other_path = f"lib/othervault{SUFFIX}"
        self.contents = {
            self.plain_path: plain,
            self.vault_path: b"\x7fELF this platform's vault",
            self.other_path: b"\x7fELF another platform's vault",
        }
        files = {
            self.plain_path: declaration(self.contents[self.plain_path]),
            self.vault_path: declaration(
                self.contents[self.vault_path], "vault_module", platform=quillary.CURRENT_PLATFORM
            ),
            self.other_path: declaration(self.contents[self.other_path], "vault_module", platform=OTHER_PLATFORM),
        }
        self.manifest = manifest_bytes(files, era=era, version=version, market_id=market_id,
                                       functions=self.plain_path)
        vault = self.contents[self.vault_path]
        self.snapshot_path, self.snapshot = gorrimet.snapshot_record(
            module_name="zentrovel.vault", source_relative_path=self.vault_path,
            source_sha256=digest(vault), size_bytes=len(vault),
        )
        self.contents[self.snapshot_path] = vault
        # The other platform's module is declared but not placed.
        self.members = [self.plain_path, self.vault_path, self.snapshot_path]

    def identities(self):
        return {
            path: {"sha256": digest(self.contents[path]), "size_bytes": len(self.contents[path])}
            for path in self.members
        }

    def derived(self):
        return {self.snapshot_path: dict(self.snapshot)}

    def payload(self):
        return brimsett.build_completion_payload(
            manifest_bytes=self.manifest,
            active_relative_paths=list(self.members),
            artifact_identities=self.identities(),
            derived_artifacts=self.derived(),
        )

    def place(self, root_dir):
        """Writes the members into a generation directory."""
        for path in self.members:
            target = pathlib.Path(root_dir, *path.split("/"))
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(self.contents[path])

    def lay_down(self, base_dir, *, publish=True):
        """Creates, fills, completes and (by default) publishes the generation."""
        root_dir = brimsett.create_generation_root(os.fspath(base_dir), self.manifest)
        self.place(root_dir)
        brimsett.complete_generation(root_dir, manifest_bytes=self.manifest, completion=self.payload())
        if publish:
            return brimsett.publish_manifest(os.fspath(base_dir), self.manifest)
        return root_dir


PINNING_CHILD = """
import os, signal, sys
from zentrovel.distribution import brimsett
with brimsett.pin_active_cohort(sys.argv[1]) as pinned:
    print("pinned", flush=True)
    command = sys.stdin.readline().strip()
    if command == "crash":
        os.kill(os.getpid(), signal.SIGKILL)
    if command == "read":
        for path in pinned.selection.active_relative_paths:
            pinned.read_manifest_file(path, label="member")
        print("read", flush=True)
        sys.stdin.readline()
"""


class PinningChild:
    """A child process holding a pin of the data root's active generation."""

    def __init__(self, base_dir):
        import subprocess
        import sys

        self.proc = subprocess.Popen([sys.executable, "-c", PINNING_CHILD, os.fspath(base_dir)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline() == "pinned\n"

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def line(self):
        return self.proc.stdout.readline().strip()

    def finish(self):
        if self.proc.poll() is None:
            try:
                self.send("")
                self.send("")
            except BrokenPipeError:
                pass
        code = self.proc.wait(timeout=30)
        try:
            # A line the child died before reading is still buffered here;
            # closing flushes it into a pipe that has no reader any more.
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        self.proc.stdout.close()
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        return self.finish()


# Swaps two directories by rename over and over for some seconds (arguments:
# the two paths, a spare name beside them, the seconds), printing "swapping"
# once it has started; each round ends with both paths present.
LOOPING_SWAPPER = """
import os, sys, time
a, b, spare = sys.argv[1:4]
print("swapping", flush=True)
end = time.monotonic() + float(sys.argv[4])
while time.monotonic() < end:
    os.rename(a, spare)
    os.rename(b, a)
    os.rename(spare, b)
"""


class SwapSeam(kestrane.PinnedRoot):
    """Swaps directories once, when `moment(root, operation, relative_path)`
    first holds. The operations: "pin" (a root being made), "open" (before
    open_contained_root), "write" and "written" (before and after
    write_atomic), "read" (after read_regular_file), "proof" (before
    assert_root_unchanged) and "exit" (a root's scope about to end)."""

    moment = None
    swap = None
    pins = 0

    @classmethod
    def _at(cls, root, operation, relative_path=None):
        if cls.swap is not None and cls.moment(root, operation, relative_path):
            swap, cls.swap = cls.swap, None
            swap()

    def __init__(self, root, *, create=False):
        type(self).pins += 1
        type(self)._at(root, "pin")
        super().__init__(root, create=create)

    def open_contained_root(self, relative_path, *, label):
        type(self)._at(self, "open", relative_path)
        return super().open_contained_root(relative_path, label=label)

    def write_atomic(self, relative_path, payload, *, allow_replace):
        type(self)._at(self, "write", relative_path)
        written = super().write_atomic(relative_path, payload, allow_replace=allow_replace)
        type(self)._at(self, "written", relative_path)
        return written

    def read_regular_file(self, relative_path, *, label):
        data = super().read_regular_file(relative_path, label=label)
        type(self)._at(self, "read", relative_path)
        return data

    def assert_root_unchanged(self):
        type(self)._at(self, "proof")
        return super().assert_root_unchanged()

    def __exit__(self, *exc):
        type(self)._at(self, "exit")
        return super().__exit__(*exc)


def exchange(a, b):
    """Swaps two directory entries by three renames (through a spare name beside `a`)."""
    spare = a.with_name(a.name + "-spare")
    os.rename(a, spare)
    os.rename(b, a)
    os.rename(spare, b)


def outcomes_while_swapping(a, b, seconds, operation):
    """Runs `operation()` over and over while a LOOPING_SWAPPER process swaps
    `a` and `b`; the count of each outcome: "done", or the name of the OSError
    or ValueError it raised. Afterwards both paths are present, in either
    order."""
    import subprocess
    import sys

    swapper = subprocess.Popen(
        [sys.executable, "-c", LOOPING_SWAPPER, str(a), str(b), str(a.with_name(a.name + "-loop-spare")),
         str(seconds)], stdout=subprocess.PIPE, text=True)
    outcomes = {}
    try:
        assert swapper.stdout.readline() == "swapping\n"
        while swapper.poll() is None:
            try:
                operation()
                outcome = "done"
            except (OSError, ValueError) as exc:
                outcome = type(exc).__name__
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
    finally:
        swapper.wait(timeout=30)
        swapper.stdout.close()
    return outcomes


def dead_pid():
    """The pid of a child that has exited and been reaped."""
    import subprocess
    import sys

    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def tree_snapshot(directory):
    """Every entry below a directory: relative path to its bytes (None for a directory)."""
    snapshot = {}
    for parent, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = pathlib.Path(parent, name)
            snapshot[os.path.relpath(path, directory)] = None if path.is_dir() else path.read_bytes()
    return snapshot


# A writer that stops at a named step of the road until a line arrives on its
# stdin (so the test can SIGKILL it there), announcing the step on stdout.
# Arguments: data root, candidate version, the step to stop at and the mode:
# "road" creates, places, completes and publishes; "create" only creates,
# prints "proceeded" or "refused: " + the message, and stays alive until a
# line arrives, so its marker keeps a live owner meanwhile.
STEPPING_WRITER = """
import sys
from brimsett_support import Candidate
from zentrovel.distribution import brimsett, kestrane
base, version, stop, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

def reached(step):
    if step == stop:
        print(step, flush=True)
        sys.stdin.readline()

WRITTEN = {".served-manifest.json": "served", ".cohort-complete.json": "recorded", "manifest.json": "published"}

class Stopping(kestrane.PinnedRoot):
    def ensure_directory(self, relative_path):
        made = super().ensure_directory(relative_path)
        reached("ensured")
        return made

    def write_atomic(self, relative_path, payload, *, allow_replace):
        construction = relative_path.endswith("-construction.json")
        if construction:
            reached("claiming")
        written = super().write_atomic(relative_path, payload, allow_replace=allow_replace)
        reached("claimed" if construction else WRITTEN.get(relative_path, "written"))
        return written

brimsett.PinnedRoot = Stopping
candidate = Candidate(version=version)
if mode == "create":
    try:
        brimsett.create_generation_root(base, candidate.manifest)
        print("proceeded", flush=True)
    except brimsett.BrimsettError as exc:
        print("refused: " + str(exc), flush=True)
    sys.stdin.readline()
    sys.exit(0)
root_dir = brimsett.create_generation_root(base, candidate.manifest)
reached("created")
candidate.place(root_dir)
reached("placed")
brimsett.complete_generation(root_dir, manifest_bytes=candidate.manifest, completion=candidate.payload())
reached("completed")
brimsett.publish_manifest(base, candidate.manifest)
reached("done")
"""


class SteppingWriter:
    """A STEPPING_WRITER child; `line()` reads what it announces."""

    def __init__(self, base_dir, version, stop, mode="road"):
        import subprocess
        import sys

        env = dict(os.environ, PYTHONPATH=str(pathlib.Path(__file__).parent))
        self.proc = subprocess.Popen(
            [sys.executable, "-c", STEPPING_WRITER, os.fspath(base_dir), str(version), stop, mode],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def line(self):
        return self.proc.stdout.readline().strip()

    def release(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()

    def kill(self):
        """SIGKILL, then reap, so the pid no longer names a process."""
        self.proc.kill()
        return self.close()

    def close(self):
        """Ends the child: at end of input every wait of it returns."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        code = self.proc.wait(timeout=60)
        self.proc.stdout.close()
        return code


STEPPING_CHILD = """
import json, os, sys
from zentrovel.distribution import brimsett, kestrane, lock
role, base, stop_at = sys.argv[1:4]
version = int(sys.argv[4]) if len(sys.argv) > 4 else 0

def step(name):
    if name == stop_at:
        print("at " + name, flush=True)
        sys.stdin.readline()


class Seams(kestrane.PinnedRoot):
    manifest_reads = 0

    def read_regular_file(self, relative_path, *, label):
        data = super().read_regular_file(relative_path, label=label)
        if relative_path == "manifest.json" and label == "active manifest.json":
            Seams.manifest_reads += 1
            step("manifest read %d" % Seams.manifest_reads)
        return data

    def open_contained_root(self, relative_path, *, label):
        root = super().open_contained_root(relative_path, label=label)
        step("opened " + label)
        return root

    def write_atomic(self, relative_path, payload, *, allow_replace):
        super().write_atomic(relative_path, payload, allow_replace=allow_replace)
        if relative_path.startswith(".zentrovel-pin-"):
            step("marker written")

    def remove_directory_tree(self, relative_path, *, missing_ok):
        if relative_path.startswith(".zentrovel-cohorts/"):
            stage = "leftover" if Seams.manifest_reads == 0 else "removing"
            step(stage)
            # Part of the tree goes, as a removal walk stopped midway leaves it.
            for name in (".cohort-complete.json", "data/plain.bin"):
                self.remove_regular_file(relative_path + "/" + name, missing_ok=True)
            step(stage + " half removed")
        removed = super().remove_directory_tree(relative_path, missing_ok=missing_ok)
        step("removed")
        return removed


brimsett.PinnedRoot = Seams
result = None
if role == "reader":
    with brimsett.pin_active_cohort(base) as pinned:
        step("in block")
        for path in pinned.selection.active_relative_paths:
            pinned.read_manifest_file(path, label="member")
        result = pinned.selection.relative_root
elif role == "pruner":
    result = list(brimsett.prune_superseded_generations(base, keep_superseded=0))
elif role == "writer":
    from brimsett_support import Candidate
    candidate = Candidate(version=version)
    root_dir = brimsett.create_generation_root(base, candidate.manifest)
    step("created")
    candidate.place(root_dir)
    step("placed")
    brimsett.complete_generation(root_dir, manifest_bytes=candidate.manifest, completion=candidate.payload())
    step("completed")
    with lock.acquire_distribution_lock(base):
        brimsett.publish_manifest(base, candidate.manifest)
    step("published")
    result = brimsett.generation_relative_root(candidate.manifest)
print("done " + json.dumps(result), flush=True)
"""


class SteppingChild:
    """A child process running one cohort operation ("reader", "pruner" or
    "writer") that stops at the named step until it is resumed or killed."""

    def __init__(self, role, base_dir, stop_at, version=0):
        import subprocess
        import sys

        env = dict(os.environ, PYTHONPATH=str(pathlib.Path(__file__).parent))
        self.stop_at = stop_at
        self.proc = subprocess.Popen(
            [sys.executable, "-c", STEPPING_CHILD, role, os.fspath(base_dir), stop_at, str(version)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def reached(self):
        """Waits until the child stands at its step."""
        line = self.proc.stdout.readline()
        assert line == f"at {self.stop_at}\n", line
        return self

    def resume(self):
        """Lets the child go on; its result."""
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        self.close()
        assert line.startswith("done "), line
        return json.loads(line[len("done "):])

    def kill(self):
        import signal

        self.proc.send_signal(signal.SIGKILL)
        assert self.proc.wait(timeout=30) == -signal.SIGKILL
        self.close()

    def close(self):
        self.proc.wait(timeout=60)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except BrokenPipeError:
                pass
