"""Fixtures of the search worker support tests."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest


def _mount_namespaces_work() -> bool:
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    return probe.returncode == 0


@pytest.fixture(scope="session")
def isolated_python():
    """Runs Python code in a child process with its own mount namespace.

    ``setup`` is shell run first inside the namespace (to hide or replace
    kernel files); the code prints one JSON document, which is returned.
    """
    if not _mount_namespaces_work():
        pytest.skip("needs root and unshare(1) for a private mount namespace")

    def run(code: str, setup: str = "") -> object:
        script = f"{setup}\nexec {sys.executable} -c \"$ZV_CODE\""
        env = dict(os.environ, ZV_CODE=textwrap.dedent(code))
        done = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-ec", script],
            capture_output=True,
            text=True,
            env=env,
            timeout=60,
        )
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    return run


@pytest.fixture
def sleeping_child():
    """A child process that only sleeps; killed and reaped afterwards."""
    children = []

    def start() -> subprocess.Popen:
        child = subprocess.Popen(
            [sys.executable, "-c", "import time; print('ready', flush=True); time.sleep(120)"],
            stdout=subprocess.PIPE,
            text=True,
        )
        children.append(child)
        assert child.stdout.readline() == "ready\n"
        return child

    yield start
    for child in children:
        child.kill()
        child.wait()
        child.stdout.close()
