"""The data roots that brimsett's retention and the distribution lock pin
inside their calls, closed by another thread right after the number was
read.

Each case runs seam_close_race.py in a child process kept on one CPU: the
closer hands the freed number at once to a directory of another data root,
while other threads open and close descriptors of it. Whatever the timing,
the call works in its data root or fails with the closed-root error; it
never opens, lists or creates anything in the other data root.
"""

import json
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).with_name("seam_close_race.py")
ROUNDS = 300


@pytest.mark.slow
@pytest.mark.parametrize("operation", ["prune", "lock"])
def test_a_pinned_data_root_closed_under_the_seam_stays_its_own(tmp_path, operation):
    done = subprocess.run(
        [sys.executable, str(SCRIPT), operation, str(tmp_path), str(ROUNDS)],
        capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert set(report["errors"]) == {"RuntimeError: pinned root is closed"}
    assert report["finished"] > 0
    assert report["foreign"] == []
    assert report["outside_unchanged"] and not report["outside_lock"]
    assert report["leaked_descriptors"] == []
