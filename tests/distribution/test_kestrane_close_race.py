"""A pinned root closed in one thread while another runs an operation on it.

Each case runs kestrane_close_race.py in a child process kept on one CPU:
rounds of one operation racing close() while other threads open and close
descriptors of a directory outside the root. Whichever way a round falls,
the operation works on the root or fails with the closed-root error; it
never lists, reads or removes anything outside the root.
"""

import json
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).with_name("kestrane_close_race.py")
ROUNDS = 120
CLOSED = "RuntimeError: pinned root is closed"

OPERATIONS = ["list", "contained-list", "suffix", "prefixes", "read", "hash", "remove", "ensure", "contained"]


def outside_tree(base):
    return sorted(str(p.relative_to(base)) for p in base.rglob("*"))


@pytest.mark.parametrize("kind", ["posix", "windows"])
@pytest.mark.parametrize("operation", OPERATIONS)
def test_an_operation_racing_close_stays_inside_the_root(tmp_path, kind, operation):
    done = subprocess.run(
        [sys.executable, str(SCRIPT), kind, operation, str(tmp_path), str(ROUNDS)],
        capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["foreign"] == []
    assert set(report["errors"]) == {CLOSED}
    assert report["held_handles"] == 0 and report["leaked_descriptors"] == []
    outside = tmp_path / ("outside" if kind == "posix" else "C/outside")
    assert outside_tree(outside) == [
        "d", "d/f", "d/g.rm", "d/out-sub", "out-0", "out-1", "out-2", "out0.tmp", "out1.tmp", "out2.tmp",
        "p", "p/out0", "p/out1", "p/out2",
    ]
    assert (outside / "d" / "f").read_bytes() == b"out"
