"""The backfill worker on a real thread: passes of its runners, a failing
runner, a stop that times out, the refused restart, name and daemon flag."""

from __future__ import annotations

import threading

import pytest

from zentrovel.persistence import wendacor

NAME = "zentrovel-contributor-backfill"


def test_the_package_has_no_runner_yet():
    assert wendacor.build_default_contributor_backfill_runners(repository=object(), consent_gate=object()) == ()
    with pytest.raises(TypeError):
        wendacor.build_default_contributor_backfill_runners(object(), object())


def test_arguments_are_checked():
    with pytest.raises(ValueError, match="pause_seconds must be positive"):
        wendacor.ContributorEventBackfillWorker((), pause_seconds=0)
    with pytest.raises(TypeError, match="must be callable"):
        wendacor.ContributorEventBackfillWorker((1,))


def test_passes_run_every_runner_until_stopped():
    calls = []
    third_pass = threading.Event()

    def first():
        calls.append("first")

    def second():
        calls.append("second")
        if calls.count("second") == 3:
            third_pass.set()
    worker = wendacor.ContributorEventBackfillWorker([first, second], pause_seconds=1e-6)
    assert worker.shutdown_complete is False
    worker.start()
    assert worker._thread.name == NAME and worker._thread.daemon is True
    assert third_pass.wait(5)
    worker.start()  # running: nothing new
    worker.check_health()
    worker.stop()
    assert not worker._thread.is_alive() and worker.shutdown_complete is True
    assert calls[:6] == ["first", "second"] * 3
    with pytest.raises(wendacor.ContributorBackfillError, match="cannot restart after stop"):
        worker.start()


def test_a_failing_runner_is_kept_and_raised_with_it_as_cause():
    broken = KeyError("record vanished")

    def runner():
        raise broken
    worker = wendacor.ContributorEventBackfillWorker([runner])
    worker.start()
    worker._thread.join(5)
    for call in (worker.check_health, worker.start):
        with pytest.raises(wendacor.ContributorBackfillError, match="has a failed runner") as info:
            call()
        assert info.value.__cause__ is broken
    with pytest.raises(wendacor.ContributorBackfillError, match="stopped after a runner failed") as info:
        worker.stop()
    assert info.value.__cause__ is broken and worker.shutdown_complete is True


def test_a_runner_outlasting_the_drain():
    inside, release = threading.Event(), threading.Event()

    def runner():
        inside.set()
        release.wait()
    worker = wendacor.ContributorEventBackfillWorker([runner])
    worker.start()
    assert inside.wait(5)
    with pytest.raises(TimeoutError, match="contributor backfill did not stop"):
        worker.stop(drain_timeout=0.01)
    assert worker.shutdown_complete is False
    release.set()
    worker.stop()
    assert worker.shutdown_complete is True
    with pytest.raises(TypeError):
        worker.stop(1.0)
