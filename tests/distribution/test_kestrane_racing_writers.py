"""Two processes replacing one published name for a few seconds, with a
third that keeps reading it: every look finds one writer's whole file,
never the name absent, whichever writer's proof runs after the other's
rename (that proof then fails and leaves the other's file in place)."""

import json
import os
import subprocess
import sys
import time

import pytest

SECONDS = 2.0

# One writer: publishes its own complete payload under d/manifest.json
# again and again until its time is up, by the named form (the POSIX
# root's atomic write, the module's streamed copy, or the Windows root's
# atomic write over an emulation of its own); prints what its calls gave.
WRITER = r"""
import json, os, sys, time
from zentrovel.distribution import kestrane as K
form, base, name, go, seconds = sys.argv[1:6]
d = os.path.join(base, "d")
payload = json.dumps({"writer": name, "padding": name * 4096}).encode()
if form == "copy":
    source = os.path.join(base, "src-" + name)
    os.makedirs(source, exist_ok=True)
    with open(os.path.join(source, "manifest.json"), "wb") as f:
        f.write(payload)
elif form == "windows":
    from zentrovel._windows_emulation import _WindowsNativeEmulation
    emulation = _WindowsNativeEmulation({"C": base}, record_calls=False)
    root = K._WindowsPinnedRoot("C:\\d", _boundary=emulation.boundary())
else:
    root = K._PosixPinnedRoot(d)
outcomes = {}
while not os.path.exists(go):
    time.sleep(0.001)
end = time.monotonic() + float(seconds)
while time.monotonic() < end:
    try:
        if form == "copy":
            K.copy_contained_regular_file(source, "manifest.json", d, "manifest.json")
        else:
            root.write_atomic("manifest.json", payload, allow_replace=True)
        outcome = "published"
    except ValueError as exc:
        outcome = str(exc).split(": ")[0]
    outcomes[outcome] = outcomes.get(outcome, 0) + 1
if form != "copy":
    root.close()
if form == "windows":
    assert emulation.open_handles() == {}
print(json.dumps(outcomes))
"""

# The observer: reads the published name as fast as it can while the
# writers run, and counts what it finds.
OBSERVER = r"""
import json, os, sys, time
path, go, seconds = sys.argv[1:4]
while not os.path.exists(go):
    time.sleep(0.001)
end = time.monotonic() + float(seconds)
found = {"looks": 0, "absent": 0, "torn": 0, "writers": []}
while time.monotonic() < end:
    found["looks"] += 1
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        found["absent"] += 1
        continue
    try:
        writer = json.loads(data)["writer"]
    except ValueError:
        found["torn"] += 1
        continue
    if writer not in found["writers"]:
        found["writers"].append(writer)
print(json.dumps(found))
"""


@pytest.mark.parametrize("form", ["write_atomic", "copy", "windows"])
def test_two_replacing_writers_never_leave_the_name_absent(tmp_path, form):
    d = tmp_path / "d"
    d.mkdir()
    published = d / "manifest.json"
    published.write_bytes(json.dumps({"writer": "first"}).encode())
    go = tmp_path / "go"
    writers = [
        subprocess.Popen([sys.executable, "-c", WRITER, form, str(tmp_path), name, str(go), str(SECONDS)],
                         stdout=subprocess.PIPE, text=True)
        for name in ("a", "b")
    ]
    observer = subprocess.Popen([sys.executable, "-c", OBSERVER, str(published), str(go), str(SECONDS)],
                                stdout=subprocess.PIPE, text=True)
    time.sleep(0.2)  # the interpreters start
    go.touch()
    results = [json.loads(p.communicate(timeout=60)[0]) for p in (*writers, observer)]
    assert [p.returncode for p in (*writers, observer)] == [0, 0, 0]
    *outcomes, seen = results
    print(form, outcomes, {k: v for k, v in seen.items() if k != "writers"})
    assert seen["absent"] == 0 and seen["torn"] == 0, seen
    assert seen["looks"] > 1000 and set(seen["writers"]) >= {"a", "b"}, seen
    # A writer whose proof found the other's file says so; nothing else fails.
    changed = {"contained file staging leaf changed during publish",
               "contained copy temporary file changed before publish"}
    for result in outcomes:
        assert result.get("published"), result
        assert set(result) <= {"published"} | changed, result
    # One writer's whole file stands; no staging or temporary name is left.
    assert json.loads(published.read_bytes())["writer"] in ("a", "b")
    assert sorted(os.listdir(d)) == ["manifest.json"]
