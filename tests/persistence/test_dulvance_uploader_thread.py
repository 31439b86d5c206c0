"""The uploader thread with a small uploader on a real thread: the loop, a
fatal tick, a tick outlasting the drain, a failing close, stop before start,
repeated stops, the refused restart, interval checks, name and daemon flag."""

from __future__ import annotations

import inspect
import threading

import pytest

from zentrovel.persistence import dulvance

NAME = "zentrovel-contributor-event-uploader"


class Uploader:
    """Counts ticks and closes; `hold` makes a tick wait, `errors` makes the
    n-th tick raise, `close_errors` the next closes."""

    def __init__(self, *, errors=None, close_errors=(), hold=None):
        self.ticks = 0
        self.closes = 0
        self.errors = dict(errors or {})
        self.close_errors = list(close_errors)
        self.hold = hold
        self.ticked = threading.Event()
        self.in_tick = threading.Event()
        self.threads = set()

    def tick(self):
        self.ticks += 1
        self.threads.add(threading.current_thread().name)
        self.in_tick.set()
        if self.hold is not None:
            self.hold.wait()
        self.ticked.set()
        if self.ticks in self.errors:
            raise self.errors[self.ticks]
        return dulvance.ContributorEventUploadTickResult(lease_held=True)

    def close(self):
        self.closes += 1
        if self.close_errors:
            raise self.close_errors.pop(0)


@pytest.fixture
def threads():
    made = []

    def make(uploader, **kw):
        thread = dulvance.ContributorEventUploaderThread(uploader, **kw)
        made.append(thread)
        return thread

    yield make
    for t in made:
        t._stop.set()
        if t._thread is not None:
            t._thread.join(5)
            assert not t._thread.is_alive()


def wait_ended(thread):
    thread._thread.join(5)
    assert not thread._thread.is_alive()


def test_shape_and_fields():
    uploader = Uploader()
    thread = dulvance.ContributorEventUploaderThread(uploader)
    assert dulvance.ContributorEventUploaderThread.__doc__ == (
        "Package-lifecycle wrapper shared by CLI, agent, and local-server hosts.")
    assert thread._uploader is uploader and thread._interval == 0.05
    assert type(thread._stop) is threading.Event and not thread._stop.is_set()
    assert thread._thread is None and thread._fatal_error is None and thread._shutdown_complete is False
    assert thread.shutdown_complete is False
    assert uploader.ticks == 0 and uploader.closes == 0
    with pytest.raises(AttributeError):
        thread.shutdown_complete = True
    sig = inspect.signature(dulvance.ContributorEventUploaderThread)
    assert str(sig) == "(uploader: zentrovel.persistence.dulvance.ContributorEventUploader, *, interval_seconds: float = 0.05) -> None"
    with pytest.raises(TypeError):
        dulvance.ContributorEventUploaderThread(uploader, 0.5)
    with pytest.raises(TypeError):
        thread.stop(1.0)


@pytest.mark.parametrize("interval, stored", [(2, 2.0), (0.25, 0.25), (1e-9, 1e-9)])
def test_interval_is_kept_as_float(interval, stored):
    thread = dulvance.ContributorEventUploaderThread(Uploader(), interval_seconds=interval)
    assert thread._interval == stored and type(thread._interval) is float


@pytest.mark.parametrize("interval", [0, -1, 0.0, -0.5, False])
def test_interval_must_be_positive(interval):
    with pytest.raises(ValueError, match="^interval_seconds must be positive$"):
        dulvance.ContributorEventUploaderThread(Uploader(), interval_seconds=interval)


def test_runs_ticks_on_a_named_daemon_thread_until_stopped(threads):
    uploader = Uploader()
    thread = threads(uploader, interval_seconds=3600)
    thread.start()
    uploader.ticked.wait(5)
    worker = thread._thread
    assert worker.name == NAME and worker.daemon is True and worker.is_alive()
    assert uploader.threads == {NAME}
    thread.start()  # running: nothing new
    assert thread._thread is worker
    assert [t for t in threading.enumerate() if t.name == NAME] == [worker]
    thread.check_health()
    # The pause is a wait on the stop event: stop ends it at once, well
    # within the drain time-out, after exactly one tick.
    thread.stop()
    assert not worker.is_alive()
    assert uploader.ticks == 1 and uploader.closes == 1 and thread.shutdown_complete is True
    thread.check_health()


def test_ticks_repeat_with_the_interval_read_from_the_instance(threads):
    uploader = Uploader()
    thread = threads(uploader, interval_seconds=3600)
    thread._interval = 0.0
    seen = threading.Event()
    original = uploader.tick

    def tick():
        original()
        if uploader.ticks == 5:
            seen.set()
    uploader.tick = tick
    thread.start()
    assert seen.wait(5)
    thread.stop()
    assert uploader.ticks >= 5 and uploader.closes == 1


def test_fields_are_read_at_run_time(threads):
    first, second = Uploader(), Uploader()
    thread = threads(first, interval_seconds=3600)
    own_stop = threading.Event()
    thread._uploader = second
    thread._stop = own_stop
    thread.start()
    second.ticked.wait(5)
    own_stop.set()
    wait_ended(thread)
    thread.stop()
    assert first.ticks == 0 and first.closes == 0
    assert second.ticks == 1 and second.closes == 1


@pytest.mark.parametrize("error", [ValueError("tick broke"), KeyboardInterrupt("interrupted"), SystemExit(3)],
                         ids=lambda e: type(e).__name__)
def test_a_fatal_tick_ends_the_thread_and_surfaces_later(threads, error):
    uploader = Uploader(errors={2: error})
    thread = threads(uploader, interval_seconds=0.001)
    thread.start()
    wait_ended(thread)
    assert uploader.ticks == 2 and thread._fatal_error is error and thread._stop.is_set()
    for call in (thread.check_health, thread.start):
        with pytest.raises(dulvance.ContributorEventUploadError,
                           match="^contributor event uploader has a fatal background error$") as info:
            call()
        assert info.value.__cause__ is error
    assert uploader.ticks == 2
    for closes in (1, 1):
        with pytest.raises(dulvance.ContributorEventUploadError,
                           match="^contributor event uploader stopped after a fatal error$") as info:
            thread.stop()
        assert info.value.__cause__ is error
        assert uploader.closes == closes and thread.shutdown_complete is True


def test_a_tick_outlasting_the_drain(threads):
    hold = threading.Event()
    uploader = Uploader(hold=hold)
    thread = threads(uploader)
    thread.start()
    assert uploader.in_tick.wait(5)
    with pytest.raises(TimeoutError, match="^contributor event uploader did not stop$"):
        thread.stop(drain_timeout=0.01)
    assert type(pytest.raises(TimeoutError, thread.stop, drain_timeout=0.0).value) is TimeoutError
    assert thread.shutdown_complete is False and uploader.closes == 0
    thread.start()  # still alive: nothing new
    hold.set()
    wait_ended(thread)
    assert uploader.ticks == 1  # the stop event ended the loop after the tick
    thread.stop()
    assert uploader.closes == 1 and thread.shutdown_complete is True


def test_a_failing_close_propagates_and_is_tried_again(threads):
    broken = OSError("transport close failed")
    uploader = Uploader(close_errors=[broken])
    thread = threads(uploader, interval_seconds=3600)
    thread.start()
    uploader.ticked.wait(5)
    with pytest.raises(OSError) as info:
        thread.stop()
    assert info.value is broken and thread.shutdown_complete is False and uploader.closes == 1
    thread.stop()
    assert uploader.closes == 2 and thread.shutdown_complete is True
    thread.stop()
    assert uploader.closes == 2


def test_stop_before_start_closes_without_a_thread():
    uploader = Uploader()
    thread = dulvance.ContributorEventUploaderThread(uploader)
    thread.stop()
    assert thread._thread is None and uploader.closes == 1 and thread.shutdown_complete is True
    thread.stop()
    assert uploader.closes == 1 and uploader.ticks == 0


def test_a_stopped_thread_refuses_to_start_again(threads):
    """Started again after a clean stop, the thread would find its stop event
    set and end at once while reporting health: the start is refused."""
    uploader = Uploader()
    thread = threads(uploader, interval_seconds=3600)
    thread.start()
    uploader.ticked.wait(5)
    thread.stop()
    first = thread._thread
    with pytest.raises(dulvance.ContributorEventUploadError,
                       match="^contributor event uploader cannot restart after stop$"):
        thread.start()
    assert thread._thread is first and uploader.ticks == 1
    never_started = dulvance.ContributorEventUploaderThread(Uploader())
    never_started.stop()
    with pytest.raises(dulvance.ContributorEventUploadError, match="cannot restart after stop"):
        never_started.start()
    assert never_started._thread is None


def test_a_stop_that_timed_out_also_forbids_a_restart(threads):
    hold = threading.Event()
    uploader = Uploader(hold=hold)
    thread = threads(uploader)
    thread.start()
    assert uploader.in_tick.wait(5)
    with pytest.raises(TimeoutError):
        thread.stop(drain_timeout=0.01)
    hold.set()
    wait_ended(thread)
    with pytest.raises(dulvance.ContributorEventUploadError, match="cannot restart after stop"):
        thread.start()


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_a_loop_failure_outside_the_tick_is_an_unexpected_stop(threads):
    uploader = Uploader()
    thread = threads(uploader)
    thread._interval = "not a number"  # the wait fails, not the tick
    thread.start()
    wait_ended(thread)
    assert thread._fatal_error is None and uploader.ticks == 1
    with pytest.raises(dulvance.ContributorEventUploadError,
                       match="^contributor event uploader stopped unexpectedly$") as info:
        thread.check_health()
    assert info.value.__cause__ is None
    with pytest.raises(dulvance.ContributorEventUploadError, match="stopped unexpectedly"):
        thread.start()
    thread.stop()
    assert uploader.closes == 1


class RecordingStore:
    """A store's persistence calls, recorded in order (a close included, so a
    borrowed store closed by mistake shows)."""

    def __init__(self):
        self.calls = []

    def start_contributor_persistence(self):
        self.calls.append("start")

    def capture_instance_registration(self):
        self.calls.append("registration")

    def stop_contributor_persistence(self, *, drain_timeout):
        self.calls.append("stop")

    def close(self):
        self.calls.append("close")


def test_the_service_with_a_borrowed_store_cannot_restart_a_stopped_uploader():
    """A borrowed store lets the service start again after a complete stop;
    that start fails in its start sequence, drains back to idle and raises
    the uploader thread's refusal."""
    from zentrovel.persistence import wendacor

    class Trust:
        def __init__(self):
            self.starts = 0

        def start(self):
            self.starts += 1

        def stop(self, *, drain_timeout):
            pass

        def check_health(self):
            pass

    uploader = Uploader()
    store = RecordingStore()
    backfill = wendacor.ContributorEventBackfillWorker(())
    uploader_thread = dulvance.ContributorEventUploaderThread(uploader, interval_seconds=3600)
    service = dulvance.DulvanceService(store=store, uploader_thread=uploader_thread, backfill_worker=backfill,
                                       trust_refresh_worker=Trust(), owns_store=False)
    service.start()
    uploader.ticked.wait(5)
    service.check_health()
    service.stop()
    assert store.calls == ["start", "registration", "stop"]
    with pytest.raises(wendacor.ContributorBackfillError, match="cannot restart after stop"):
        service.start()
    assert service._started is False and service._cleanup_pending is False
    assert store.calls[3:] == ["start", "registration", "stop"]
    assert uploader.closes == 1
    # The uploader thread refuses alone as well, whichever component comes first.
    service.backfill_worker = wendacor.ContributorEventBackfillWorker(())
    with pytest.raises(dulvance.ContributorEventUploadError, match="^contributor event uploader cannot restart after stop$"):
        service.start()
    service.stop()
    assert service._started is False and service._cleanup_pending is False
    assert not [t for t in threading.enumerate() if t.name in (NAME, "zentrovel-contributor-backfill")]


def test_a_fatal_tick_surfaces_through_the_service():
    """The real uploader thread, refresh worker and backfill worker under the
    service: a failing tick makes the health check fail, and the stop reports
    it while finishing the shutdown (the uploader closed, the service idle)."""
    from zentrovel.persistence import wendacor

    class TrustStore:
        def latest_manifest_version(self):
            return 1

        def install_manifest(self, **kw):
            raise AssertionError("nothing to install")

        def check_health(self):
            pass

    class Source:
        def load_updates(self, *, installed_version, limit):
            return []

    broken = RuntimeError("outbox unavailable")
    uploader = Uploader(errors={1: broken})
    store = RecordingStore()
    service = dulvance.DulvanceService(
        store=store, uploader_thread=dulvance.ContributorEventUploaderThread(uploader),
        backfill_worker=wendacor.ContributorEventBackfillWorker(()),
        trust_refresh_worker=dulvance.ReceiptTrustManifestRefreshWorker(trust_store=TrustStore(), source=Source()),
        owns_store=True)
    service.start()
    service.uploader_thread._thread.join(5)
    with pytest.raises(dulvance.ContributorEventUploadError,
                       match="^contributor event uploader has a fatal background error$") as info:
        service.check_health()
    assert info.value.__cause__ is broken
    with pytest.raises(dulvance.ContributorEventUploadError, match="^dulvance did not stop cleanly$") as info:
        service.stop()
    (member,) = info.value.__cause__.exceptions
    assert str(member) == "contributor event uploader stopped after a fatal error" and member.__cause__ is broken
    assert uploader.closes == 1 and store.calls == ["start", "registration", "stop", "close"]
    assert service._cleanup_pending is False and service._store_closed is True
    assert not [t for t in threading.enumerate() if t.name.startswith("zentrovel-")]


@pytest.fixture
def refuse_threads(monkeypatch):
    """Makes the creation of the threads with the given names fail as it does
    when the system has no thread left: the real Thread.start raises."""
    real = threading._start_new_thread
    refused = set()

    def start_new_thread(function, args, *rest):
        if getattr(getattr(function, "__self__", None), "name", None) in refused:
            raise RuntimeError("can't start new thread")
        return real(function, args, *rest)

    monkeypatch.setattr(threading, "_start_new_thread", start_new_thread)
    return refused


def _refresh_worker():
    class TrustStore:
        def check_health(self):
            pass

    class Source:
        def load_updates(self, *, installed_version, limit):
            return []

    return dulvance.ReceiptTrustManifestRefreshWorker(trust_store=TrustStore(), source=Source())


@pytest.mark.parametrize("kind", ["uploader", "refresh", "backfill"])
def test_a_worker_whose_thread_cannot_be_created_still_stops(refuse_threads, kind):
    """A thread that was never created has nothing to join: the stop finishes
    the shutdown (the uploader closed once) instead of failing for good."""
    from zentrovel.persistence import wendacor

    uploader = Uploader()
    worker, name, refusal = {
        "uploader": lambda: (dulvance.ContributorEventUploaderThread(uploader), NAME,
                             "contributor event uploader cannot restart after stop"),
        "refresh": lambda: (_refresh_worker(), "zentrovel-receipt-trust-manifest-refresh",
                            "receipt trust manifest refresh cannot restart after stop"),
        "backfill": lambda: (wendacor.ContributorEventBackfillWorker(()), "zentrovel-contributor-backfill",
                             "contributor backfill cannot restart after stop"),
    }[kind]()
    refuse_threads.add(name)
    with pytest.raises(RuntimeError, match="^can't start new thread$"):
        worker.start()
    worker.check_health()
    worker.stop(drain_timeout=0.1)
    assert worker.shutdown_complete is True
    assert uploader.closes == (1 if kind == "uploader" else 0)
    worker.stop(drain_timeout=0.1)
    assert uploader.closes == (1 if kind == "uploader" else 0)
    refuse_threads.clear()
    with pytest.raises(RuntimeError, match=refusal):
        worker.start()
    assert not [t for t in threading.enumerate() if t.name == name]


def test_the_service_tears_down_an_uploader_thread_that_could_not_be_created(refuse_threads):
    """The real workers under the service: when the uploader's thread cannot
    be created, the drain finishes (the uploader closed, the other workers
    stopped, an owned store closed) and the start failure propagates
    unchanged."""
    from zentrovel.persistence import wendacor

    uploader = Uploader()
    store = RecordingStore()
    service = dulvance.DulvanceService(
        store=store, uploader_thread=dulvance.ContributorEventUploaderThread(uploader),
        backfill_worker=wendacor.ContributorEventBackfillWorker(()), trust_refresh_worker=_refresh_worker(),
        owns_store=True)
    refuse_threads.add(NAME)
    with pytest.raises(RuntimeError, match="^can't start new thread$"):
        service.start()
    assert store.calls == ["start", "registration", "stop", "close"]
    assert uploader.closes == 1
    assert service._component_active == {"backfill": False, "trust": False, "uploader": False}
    assert service._cleanup_pending is False and service._store_closed is True and service._started is False
    assert not [t for t in threading.enumerate() if t.name.startswith("zentrovel-")]
