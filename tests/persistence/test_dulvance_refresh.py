"""The receipt-trust refresh worker on a real thread: its waits after
successes and failures, the fatal paths, stop and restart, and its health."""

from __future__ import annotations

import threading
import time

import pytest

from zentrovel.persistence import dulvance

Error = dulvance.ContributorEventUploadError
Worker = dulvance.ReceiptTrustManifestRefreshWorker


class RecordingStop(threading.Event):
    """A stop event that records each wait and returns at once; after `limit`
    waits it sets itself, so the worker's loop ends."""

    def __init__(self, limit: int = 1000) -> None:
        super().__init__()
        self.waits: list[float] = []
        self.limit = limit

    def wait(self, timeout=None):
        if timeout is not None and not self.is_set():
            self.waits.append(timeout)
            if len(self.waits) >= self.limit:
                self.set()
        return self.is_set()


class ScriptedStore:
    """A trust store whose passes fail or succeed by script (True = succeed)."""

    def __init__(self, script=(), *, health_error=None, install_error=None, pass_health_only=False) -> None:
        self.pass_health_only = pass_health_only
        self.script = list(script)
        self.passes = 0
        self.installed = []
        self.health_error = health_error
        self.install_error = install_error
        self.health_calls = 0

    def latest_manifest_version(self):
        self.passes += 1
        outcome = self.script.pop(0) if self.script else True
        if outcome is not True:
            raise outcome if isinstance(outcome, BaseException) else RuntimeError(f"pass {self.passes} failed")
        return 0

    def install_manifest(self, *, canonical_manifest_bytes, root_signature):
        if self.install_error is not None:
            raise self.install_error
        self.installed.append((canonical_manifest_bytes, root_signature))

    def check_health(self):
        self.health_calls += 1
        if self.health_error is not None and (not self.pass_health_only or threading.current_thread().name
                                              == "zentrovel-receipt-trust-manifest-refresh"):
            raise self.health_error


class StaticSource:
    def __init__(self, updates=()) -> None:
        self.updates = tuple(updates)
        self.calls = []

    def load_updates(self, *, installed_version, limit):
        self.calls.append((installed_version, limit))
        return self.updates


def run_worker(store, *, source=None, stop=None, **options) -> Worker:
    worker = Worker(trust_store=store, source=source or StaticSource(), **options)
    if stop is not None:
        worker._stop = stop
    worker.start()
    worker._thread.join(30)
    assert not worker._thread.is_alive()
    return worker


@pytest.mark.parametrize("script, options, waits", [
    # fail, fail, succeed, fail, fail (then succeed until the recorder stops it)
    ([False, False, True, False, False], {}, [30.0, 60.0, 30.0, 30.0, 60.0, 30.0]),
    ([False, False], {"interval_seconds": 30, "max_backoff_seconds": 45}, [30.0, 45.0, 30.0, 30.0, 30.0, 30.0]),
    ([False] * 9, {"max_consecutive_failures": 10}, [30.0, 60.0, 120.0, 240.0, 300.0, 300.0]),
    ([], {"interval_seconds": 0.5}, [0.5] * 6),
])
def test_waits_follow_successes_and_failures(script, options, waits):
    stop = RecordingStop(limit=6)
    worker = run_worker(ScriptedStore(script), stop=stop, **options)
    assert stop.waits == waits
    assert worker._fatal_error is None
    worker.stop()
    assert worker.shutdown_complete is True


def test_the_last_allowed_failure_is_fatal_and_not_waited_for():
    stop = RecordingStop()
    store = ScriptedStore([False, False, False])
    worker = run_worker(store, stop=stop)
    assert stop.waits == [30.0, 60.0]
    assert stop.is_set() and str(worker._fatal_error) == "pass 3 failed"
    with pytest.raises(Error) as info:
        worker.check_health()
    assert str(info.value) == "receipt trust manifest refresh has a fatal background error"
    assert info.value.__cause__ is worker._fatal_error
    thread = worker._thread
    with pytest.raises(Error, match="fatal background error"):
        worker.start()
    assert worker._thread is thread
    for _ in range(2):
        with pytest.raises(Error) as info:
            worker.stop()
        assert str(info.value) == "receipt trust manifest refresh stopped after a fatal error"
        assert info.value.__cause__ is worker._fatal_error
        assert worker.shutdown_complete is True


def test_one_allowed_failure_is_fatal_at_once():
    stop = RecordingStop()
    worker = run_worker(ScriptedStore([False]), stop=stop, max_consecutive_failures=1)
    assert stop.waits == [] and worker._fatal_error is not None


def test_an_interrupt_in_install_manifest_is_fatal_at_once():
    stop = RecordingStop()
    artifact = dulvance.ReceiptTrustManifestArtifact(1, b"{}", b"s" * 64)
    store = ScriptedStore(install_error=KeyboardInterrupt())
    worker = run_worker(store, source=StaticSource([artifact]), stop=stop, max_consecutive_failures=5)
    assert stop.waits == [] and isinstance(worker._fatal_error, KeyboardInterrupt)


def test_a_pass_installs_what_the_source_offers_and_checks_health():
    artifacts = [dulvance.ReceiptTrustManifestArtifact(v, b"m%d" % v, b"s%d" % v) for v in (3, 4)]
    source = StaticSource(artifacts)
    store = ScriptedStore()
    run_worker(store, source=source, stop=RecordingStop(limit=1), max_updates_per_refresh=7)
    assert source.calls == [(0, 7)]
    assert store.installed == [(b"m3", b"s3"), (b"m4", b"s4")]
    assert store.health_calls == 2  # start's own check, then the pass's


def test_a_health_failure_at_the_end_of_a_pass_counts_as_a_failure():
    stop = RecordingStop()
    worker = run_worker(ScriptedStore(health_error=ValueError("blocked"), pass_health_only=True), stop=stop)
    assert stop.waits == [30.0, 60.0]
    assert isinstance(worker._fatal_error, ValueError)


def test_thread_name_daemon_and_a_single_thread_on_second_start():
    store = ScriptedStore()
    worker = Worker(trust_store=store, source=StaticSource(), interval_seconds=60)
    worker.start()
    thread = worker._thread
    worker.start()
    try:
        assert worker._thread is thread
        assert thread.name == "zentrovel-receipt-trust-manifest-refresh" and thread.daemon
        assert [t for t in threading.enumerate() if t.name == thread.name] == [thread]
    finally:
        worker.stop()
    assert not thread.is_alive() and worker.shutdown_complete is True


def in_a_slow_pass():
    """A started worker whose first pass waits until the returned event is set."""
    release = threading.Event()
    entered = threading.Event()

    class Slow(ScriptedStore):
        def latest_manifest_version(self):
            entered.set()
            release.wait(30)
            return 0

    worker = Worker(trust_store=Slow(), source=StaticSource(), interval_seconds=60)
    worker.start()
    assert entered.wait(10)
    return worker, release


def test_stop_times_out_during_a_slow_pass_and_succeeds_later():
    worker, release = in_a_slow_pass()
    with pytest.raises(TimeoutError) as info:
        worker.stop(drain_timeout=0.05)
    assert str(info.value) == "receipt trust manifest refresh did not stop"
    assert worker.shutdown_complete is False
    release.set()
    worker.stop()
    assert worker.shutdown_complete is True and not worker._thread.is_alive()


def test_stop_before_start_checks_health():
    worker = Worker(trust_store=ScriptedStore(), source=StaticSource())
    worker.stop()
    assert worker.shutdown_complete is True
    unhealthy = Worker(trust_store=ScriptedStore(health_error=ValueError("evidence")), source=StaticSource())
    with pytest.raises(Error) as info:
        unhealthy.stop()
    assert str(info.value) == "receipt trust has unresolved quarantined evidence"
    assert isinstance(info.value.__cause__, ValueError)
    assert unhealthy.shutdown_complete is True


def test_an_interrupt_from_the_health_check_passes_through():
    worker = Worker(trust_store=ScriptedStore(health_error=KeyboardInterrupt()), source=StaticSource())
    with pytest.raises(KeyboardInterrupt):
        worker.check_health()


def test_start_after_a_clean_stop_is_refused():
    worker = Worker(trust_store=ScriptedStore(), source=StaticSource(), interval_seconds=60)
    worker.start()
    worker.stop()
    with pytest.raises(Error) as info:
        worker.start()
    assert str(info.value) == "receipt trust manifest refresh cannot restart after stop"
    assert not worker._thread.is_alive()


def test_start_after_a_stop_that_timed_out_is_refused_once_the_pass_ends():
    # The stop event stays set, so a new thread would end at once while the
    # worker reports itself healthy.
    worker, release = in_a_slow_pass()
    with pytest.raises(TimeoutError):
        worker.stop(drain_timeout=0.05)
    first = worker._thread
    worker.start()  # the pass still runs: nothing to do
    assert worker._thread is first
    release.set()
    first.join(10)
    with pytest.raises(Error) as info:
        worker.start()
    assert str(info.value) == "receipt trust manifest refresh cannot restart after stop"
    assert worker._thread is first and worker.shutdown_complete is False


def test_a_thread_that_died_is_reported_after_the_store_health():
    class Broken(threading.Event):
        calls = 0

        def is_set(self):
            Broken.calls += 1
            if Broken.calls > 1:
                raise RuntimeError("outside the pass")
            return False

    worker = Worker(trust_store=ScriptedStore(), source=StaticSource(), interval_seconds=0.01)
    stop = Broken()
    worker._stop = stop
    previous = threading.excepthook
    threading.excepthook = lambda args: None
    try:
        worker.start()
        worker._thread.join(10)
    finally:
        threading.excepthook = previous
    worker._stop = threading.Event()  # not set: the thread ended on its own
    with pytest.raises(Error) as info:
        worker.check_health()
    assert str(info.value) == "receipt trust manifest refresh stopped unexpectedly"
    worker._trust_store = ScriptedStore(health_error=ValueError("evidence"))
    with pytest.raises(Error, match="unresolved quarantined evidence"):
        worker.check_health()


@pytest.mark.parametrize("option, message", [
    ({"interval_seconds": 0}, "interval_seconds must be positive"),
    ({"interval_seconds": -1, "max_backoff_seconds": 0}, "interval_seconds must be positive"),
    ({"max_updates_per_refresh": 0, "max_consecutive_failures": 0}, "max_updates_per_refresh must be positive"),
    ({"max_consecutive_failures": -2}, "max_consecutive_failures must be positive"),
    ({"max_backoff_seconds": float("nan")}, "max_backoff_seconds must be positive"),
])
def test_constructor_refusals(option, message):
    with pytest.raises(ValueError) as info:
        Worker(trust_store=ScriptedStore(), source=StaticSource(), **option)
    assert str(info.value) == message


def test_constructor_fields_and_argument_rules():
    store, source = ScriptedStore(), StaticSource()
    worker = Worker(trust_store=store, source=source, interval_seconds=2, max_updates_per_refresh=4.0,
                    max_consecutive_failures=5, max_backoff_seconds=9)
    assert (worker._trust_store, worker._source) == (store, source)
    assert (worker._interval, worker._max_updates, worker._max_failures, worker._max_backoff) == (2.0, 4, 5, 9.0)
    assert type(worker._interval) is float and type(worker._max_updates) is int
    assert isinstance(worker._stop, threading.Event) and not worker._stop.is_set()
    assert (worker._thread, worker._fatal_error, worker.shutdown_complete) == (None, None, False)
    with pytest.raises(AttributeError):
        worker.shutdown_complete = True
    with pytest.raises(TypeError) as info:
        worker.stop(1.0)
    assert str(info.value) == "ReceiptTrustManifestRefreshWorker.stop() takes 1 positional argument but 2 were given"
    with pytest.raises(TypeError):
        Worker(store, source)
    assert store.passes == 0 and store.health_calls == 0


def test_no_thread_is_left_after_stop():
    before = set(threading.enumerate())
    store = ScriptedStore()
    worker = Worker(trust_store=store, source=StaticSource(), interval_seconds=0.01)
    worker.start()
    # Stopped once it has run a few passes, between or inside them.
    deadline = time.monotonic() + 30
    while store.passes < 3:
        assert time.monotonic() < deadline, "the worker never ran its passes"
        time.sleep(0.001)
    worker.stop()
    assert set(threading.enumerate()) == before


def test_a_database_held_by_another_writer_is_a_transient_pass(tmp_path, monkeypatch, trust_chain):
    """A second connection holds the tracking database's write lock past the
    store's busy time-out for many refresh intervals: no pass counts as a
    failure, the health check reports no quarantined evidence, the worker
    keeps running, and once the lock is given back the next pass installs the
    manifest the source offers."""
    import sqlite3

    from zentrovel.local_server import store as store_module
    from zentrovel.persistence import kordwain

    monkeypatch.setattr(store_module, "_BUSY_TIMEOUT_SECONDS", 0.05)
    store = store_module.make_store(tmp_path / "store")
    store.migrate()
    trust = kordwain.ReceiptTrustStore(repository=store)
    passes = []
    real_latest = trust.latest_manifest_version

    def latest():
        try:
            value = real_latest()
        except sqlite3.OperationalError as exc:
            passes.append(str(exc))
            raise
        passes.append(value)
        return value

    trust.latest_manifest_version = latest
    record = dulvance.ReceiptTrustManifestArtifact(manifest_version=1, canonical_manifest_bytes=trust_chain.manifest(1),
                                                   root_signature=trust_chain.signature(1))
    worker = Worker(trust_store=trust, source=StaticSource([record]), interval_seconds=0.01)
    other = sqlite3.connect(store.path, isolation_level=None, check_same_thread=False)
    try:
        other.execute("BEGIN IMMEDIATE")
        worker.start()
        deadline = time.monotonic() + 30
        # Three failures in a row would have ended the worker for good.
        while passes.count("database is locked") < 8:
            assert time.monotonic() < deadline, passes
            time.sleep(0.005)
        worker.check_health()
        assert worker._fatal_error is None and worker._thread.is_alive()
        assert passes == ["database is locked"] * len(passes)
    finally:
        other.rollback()
        other.close()
    try:
        deadline = time.monotonic() + 30
        while 1 not in passes:
            assert time.monotonic() < deadline, passes
            time.sleep(0.005)
        worker.check_health()
        worker.stop()
        assert worker._fatal_error is None and real_latest() == 1
    finally:
        worker.stop()
        store.close()
