"""Fixtures of the search worker support tests."""

from __future__ import annotations

import subprocess
import sys

import pytest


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
