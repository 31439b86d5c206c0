"""The delivery runtime service's lifecycle as one table of cases: small real
components on real threads (a worker whose stop times out, one whose start
raises, one whose stop raises but reports its shutdown complete, a store
whose persistence stop fails), checking the calls and their order, the flags
afterwards, the errors with their groups and causes, and what a following
start, check_health and stop do."""

from __future__ import annotations

import inspect
import threading
from dataclasses import dataclass, field

import pytest

from zentrovel.persistence import dulvance

KEYS = ("backfill", "trust", "uploader")


class Worker:
    """A component with a real thread: `start` launches a thread that waits
    for the stop event (or, when it `hangs`, for `release`)."""

    def __init__(self, key, log, faults=(), raised=None):
        self.key, self.log, self.faults = key, log, set(faults)
        self.raised = [] if raised is None else raised
        self._stop = threading.Event()
        self.release = threading.Event()
        self.thread = None
        self.shutdown_complete = False
        if "no_shutdown_attr" in self.faults:
            del self.shutdown_complete

    def _wait(self):
        (self.release if "hangs" in self.faults else self._stop).wait()

    def start(self):
        self.log.append(f"{self.key}.start")
        if "start_raises" in self.faults:
            self._raise(RuntimeError(f"{self.key} start failed"))
        if "start_interrupt" in self.faults:
            self._raise(KeyboardInterrupt(f"{self.key} interrupted"))
        self.thread = threading.Thread(target=self._wait, name=f"test-worker-{self.key}", daemon=True)
        self.thread.start()

    def stop(self, *, drain_timeout):
        self.log.append(f"{self.key}.stop({drain_timeout})")
        self._stop.set()
        if self.thread is not None:
            # Only briefly: the drain time-out is what is checked, not waited out.
            self.thread.join(0.05 if "hangs" in self.faults and not self.release.is_set() else drain_timeout)
            if self.thread.is_alive():
                self._raise(TimeoutError(f"{self.key} did not stop"))
        if "stop_raises_once" in self.faults:
            self.faults.discard("stop_raises_once")
            self._raise(RuntimeError(f"{self.key} stop failed"))
        if "stop_raises_complete" in self.faults:
            self.shutdown_complete = True
            self._raise(RuntimeError(f"{self.key} stopped after a fatal error"))
        if "stop_raises_truthy" in self.faults:
            self.faults.discard("stop_raises_truthy")
            self.shutdown_complete = 1
            self._raise(RuntimeError(f"{self.key} stop failed"))
        self.shutdown_complete = True

    def check_health(self):
        self.log.append(f"{self.key}.health")
        if "unhealthy" in self.faults:
            self._raise(RuntimeError(f"{self.key} is unhealthy"))

    def _raise(self, error):
        self.raised.append(error)
        raise error


class Store:
    def __init__(self, log, faults=(), raised=None):
        self.log, self.faults = log, set(faults)
        self.raised = [] if raised is None else raised

    def _call(self, name, fault):
        self.log.append(name)
        if fault in self.faults:
            if fault.endswith("_once"):
                self.faults.discard(fault)
            error = RuntimeError(f"{name} failed")
            self.raised.append(error)
            raise error

    def start_contributor_persistence(self):
        self._call("persistence.start", "persistence_start_raises")

    def capture_instance_registration(self):
        self._call("registration", "registration_raises")

    def stop_contributor_persistence(self, *, drain_timeout):
        self._call(f"persistence.stop({drain_timeout})", "persistence_stop_raises_once")

    def close(self):
        self._call("store.close", "close_raises_once")


class Log(list):
    """The calls, in order; `raised` the exceptions the fakes raised."""


def make_service(faults=None, *, owns=True):
    faults = faults or {}
    log = Log()
    raised = log.raised = []
    store = Store(log, faults.get("store", ()), raised)
    workers = {k: Worker(k, log, faults.get(k, ()), raised) for k in KEYS}
    service = dulvance.DulvanceService(store=store, uploader_thread=workers["uploader"],
                                       backfill_worker=workers["backfill"], trust_refresh_worker=workers["trust"],
                                       owns_store=owns)
    return service, log, workers


START = ["persistence.start", "registration", "backfill.start", "trust.start", "uploader.start"]
STOP = ["uploader.stop(5.0)", "trust.stop(5.0)", "backfill.stop(5.0)", "persistence.stop(5.0)"]
HEALTH = ["trust.health", "uploader.health", "backfill.health"]
IDLE = dict(_started=False, _cleanup_pending=False, _persistence_active=False,
            _component_active={k: False for k in KEYS})
RUNNING = dict(_started=True, _cleanup_pending=False, _persistence_active=True,
               _component_active={k: True for k in KEYS})
PENDING_MSG = "dulvance cleanup must finish before restart"
CLOSED_MSG = "dulvance store is already closed"
NOT_STOPPED = "dulvance did not stop cleanly"
FATAL_TEARDOWN = "dulvance start failed and completed teardown reported fatal health"
INCOMPLETE = "dulvance start failed and cleanup was incomplete"
CEUE = dulvance.ContributorEventUploadError
PENDING = dulvance.ContributorRuntimeCleanupPendingError


@dataclass
class Case:
    id: str
    faults: dict = field(default_factory=dict)
    owns: bool = True
    before: tuple = ()  # operations run first, each must succeed
    op: str = "start"
    drain_timeout: float | None = None
    error: object = None  # None, "start failure" (raised unchanged), or (class, message)
    group: tuple = ()  # (message, member texts) of the cause group
    calls: list = field(default_factory=list)
    flags: dict = field(default_factory=dict)
    follow: tuple = ()  # (operation, outcome, calls): outcome None or (class, message)


CASES = [
    Case("start succeeds", calls=START, flags=dict(RUNNING, _store_closed=False),
         follow=(("start", None, []), ("check_health", None, HEALTH), ("stop", None, STOP + ["store.close"]),
                 ("start", (CEUE, CLOSED_MSG), []))),
    Case("persistence start raises, owned store", faults={"store": {"persistence_start_raises"}},
         error="start failure", calls=["persistence.start", "persistence.stop(5.0)", "store.close"],
         flags=dict(IDLE, _store_closed=True),
         follow=(("start", (CEUE, CLOSED_MSG), []), ("check_health", (CEUE, "dulvance is not started"), []),
                 ("stop", None, []))),
    Case("registration raises, borrowed store", faults={"store": {"registration_raises"}}, owns=False,
         error="start failure", calls=["persistence.start", "registration", "persistence.stop(5.0)"],
         flags=dict(IDLE, _store_closed=False),
         follow=(("start", (RuntimeError, "registration failed"), ["persistence.start", "registration",
                                                                   "persistence.stop(5.0)"]),)),
    Case("uploader start raises: its stop still runs", faults={"uploader": {"start_raises"}},
         error="start failure", calls=START + STOP + ["store.close"], flags=dict(IDLE, _store_closed=True)),
    Case("start fails, the refresh worker's stop times out", faults={"uploader": {"start_raises"},
                                                                    "trust": {"hangs"}},
         error=(PENDING, INCOMPLETE), group=("uploader start failed", "trust did not stop"),
         calls=START + ["uploader.stop(5.0)", "trust.stop(5.0)", "backfill.stop(5.0)"],
         flags=dict(_started=False, _cleanup_pending=True, _persistence_active=True, _store_closed=False,
                    _component_active={"backfill": False, "trust": True, "uploader": False}),
         follow=(("check_health", (CEUE, "dulvance cleanup is incomplete"), []),
                 ("start", (PENDING, PENDING_MSG), []),
                 ("release", None, []),
                 ("stop", None, ["trust.stop(5.0)", "persistence.stop(5.0)", "store.close"]),
                 ("start", (CEUE, CLOSED_MSG), []))),
    Case("start fails, the uploader's stop reports a fatal error after a complete shutdown",
         faults={"uploader": {"start_raises", "stop_raises_complete"}},
         error=(CEUE, FATAL_TEARDOWN), group=("uploader start failed", "uploader stopped after a fatal error"),
         calls=START + STOP + ["store.close"], flags=dict(IDLE, _store_closed=True)),
    Case("an interrupt during start with a failing clean-up", faults={"uploader": {"start_interrupt"},
                                                                     "backfill": {"stop_raises_complete"}},
         error=(CEUE, FATAL_TEARDOWN), group=("uploader interrupted", "backfill stopped after a fatal error"),
         calls=START + STOP + ["store.close"], flags=dict(IDLE, _store_closed=True)),
    Case("an interrupt during start with a clean teardown", faults={"trust": {"start_interrupt"}},
         error="start failure", calls=START[:4] + ["trust.stop(5.0)", "backfill.stop(5.0)", "persistence.stop(5.0)",
                                                   "store.close"],
         flags=dict(IDLE, _store_closed=True)),
    Case("start fails and the persistence stop fails", faults={"backfill": {"start_raises"},
                                                              "store": {"persistence_stop_raises_once"}},
         error=(PENDING, INCOMPLETE), group=("backfill start failed", "persistence.stop(5.0) failed"),
         calls=START[:3] + ["backfill.stop(5.0)", "persistence.stop(5.0)"],
         flags=dict(IDLE, _cleanup_pending=True, _persistence_active=True, _store_closed=False),
         follow=(("start", (PENDING, PENDING_MSG), []), ("stop", None, ["persistence.stop(5.0)", "store.close"]))),
    Case("stop of a component without shutdown_complete fails", faults={"trust": {"stop_raises_once",
                                                                                  "no_shutdown_attr"}},
         before=("start",), op="stop", error=(CEUE, NOT_STOPPED), group=("trust stop failed",),
         calls=["uploader.stop(5.0)", "trust.stop(5.0)", "backfill.stop(5.0)"],
         flags=dict(_started=True, _cleanup_pending=True, _persistence_active=True, _store_closed=False,
                    _component_active={"backfill": False, "trust": True, "uploader": False}),
         follow=(("start", None, []), ("check_health", (CEUE, "dulvance cleanup is incomplete"), []),
                 ("stop", None, ["trust.stop(5.0)", "persistence.stop(5.0)", "store.close"]))),
    Case("a shutdown_complete that is only truthy keeps the component flagged",
         faults={"backfill": {"stop_raises_truthy"}}, before=("start",), op="stop", error=(CEUE, NOT_STOPPED),
         group=("backfill stop failed",), calls=["uploader.stop(5.0)", "trust.stop(5.0)", "backfill.stop(5.0)"],
         flags=dict(_cleanup_pending=True, _component_active={"backfill": True, "trust": False, "uploader": False}),
         follow=(("stop", None, ["backfill.stop(5.0)", "persistence.stop(5.0)", "store.close"]),)),
    Case("a component's stop fails but its shutdown completed", faults={"uploader": {"stop_raises_complete"}},
         before=("start",), op="stop", error=(CEUE, NOT_STOPPED), group=("uploader stopped after a fatal error",),
         calls=STOP + ["store.close"], flags=dict(IDLE, _store_closed=True),
         follow=(("stop", None, []),)),
    Case("the persistence stop fails, a later stop retries only it",
         faults={"store": {"persistence_stop_raises_once"}}, before=("start",), op="stop",
         error=(CEUE, NOT_STOPPED), group=("persistence.stop(5.0) failed",), calls=STOP,
         flags=dict(_started=True, _cleanup_pending=True, _persistence_active=True, _store_closed=False,
                    _component_active={k: False for k in KEYS}),
         follow=(("start", None, []), ("stop", None, ["persistence.stop(5.0)", "store.close"]))),
    Case("closing the owned store fails, a later stop closes it", faults={"store": {"close_raises_once"}},
         before=("start",), op="stop", error=(CEUE, NOT_STOPPED), group=("store.close failed",),
         calls=STOP + ["store.close"], flags=dict(IDLE, _started=True, _cleanup_pending=True, _store_closed=False),
         follow=(("stop", None, ["store.close"]), ("stop", None, []))),
    Case("stop passes its drain time-out to every stop", before=("start",), op="stop", drain_timeout=0.5,
         calls=["uploader.stop(0.5)", "trust.stop(0.5)", "backfill.stop(0.5)", "persistence.stop(0.5)", "store.close"],
         flags=dict(IDLE, _store_closed=True)),
    Case("a borrowed store is never closed", owns=False, before=("start",), op="stop", calls=STOP,
         flags=dict(IDLE, _store_closed=False),
         follow=(("stop", None, []), ("check_health", (CEUE, "dulvance is not started"), []))),
    Case("stop of a service never started, owned store", op="stop", calls=["store.close"],
         flags=dict(IDLE, _store_closed=True), follow=(("stop", None, []),)),
    Case("stop of a service never started, borrowed store", op="stop", owns=False, calls=[],
         flags=dict(IDLE, _store_closed=False)),
    Case("check_health of a new service", op="check_health", error=(CEUE, "dulvance is not started"), calls=[]),
    Case("an unhealthy refresh worker", faults={"trust": {"unhealthy"}}, before=("start",), op="check_health",
         error=(RuntimeError, "trust is unhealthy"), calls=["trust.health"],
         follow=(("stop", None, STOP + ["store.close"]),)),
    Case("an unhealthy backfill worker is asked last", faults={"backfill": {"unhealthy"}}, before=("start",),
         op="check_health", error=(RuntimeError, "backfill is unhealthy"), calls=HEALTH),
]


def run(service, op, drain_timeout=None):
    if op == "stop" and drain_timeout is not None:
        return service.stop(drain_timeout=drain_timeout)
    return getattr(service, op)()


def check_outcome(call, outcome):
    if outcome is None:
        call()
        return None
    cls, message = outcome
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is cls and str(info.value) == message
    return info.value


def member_text(exc):
    return str(exc) if not isinstance(exc, KeyboardInterrupt) else exc.args[0]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_service_state_table(case):
    service, log, workers = make_service(case.faults, owns=case.owns)
    try:
        for op in case.before:
            run(service, op)
        del log[:]
        del log.raised[:]
        if case.error is None:
            run(service, case.op, case.drain_timeout)
        else:
            with pytest.raises(BaseException) as info:
                run(service, case.op, case.drain_timeout)
            error = info.value
            if case.error == "start failure":
                # The failure itself, unchanged, with nothing attached.
                assert error is log.raised[0] and len(log.raised) == 1
                assert error.__cause__ is None
            else:
                cls, message = case.error
                assert type(error) is cls and str(error) == message
                if cls is PENDING:
                    assert error.runtime_service is service
            if case.group:
                group = error.__cause__
                assert isinstance(group, BaseExceptionGroup)
                wanted = ("dulvance start and cleanup failures" if case.op == "start" else "dulvance cleanup failures")
                assert group.message == wanted
                assert tuple(member_text(m) for m in group.exceptions) == case.group
                assert group.exceptions == tuple(log.raised)  # the very objects, in order
                ordinary = all(isinstance(m, Exception) for m in group.exceptions)
                assert isinstance(group, ExceptionGroup) is ordinary
                if case.op == "start":
                    # Raised while the start failure was being handled.
                    assert error.__context__ is group.exceptions[0]
            elif case.error != "start failure":
                assert error.__cause__ is None
        assert log == case.calls
        for name, value in case.flags.items():
            assert getattr(service, name) == value, name
        drained = case.op == "stop" or (case.op == "start" and case.error is not None)
        assert not drained or service._cleanup_pending == (any(service._component_active.values()) or service._persistence_active
                                            or (service.owns_store and not service._store_closed))
        for op, outcome, calls in case.follow:
            del log[:]
            if op == "release":
                for w in workers.values():
                    w.release.set()
                continue
            check_outcome(lambda: run(service, op), outcome)
            assert log == calls, op
    finally:
        for w in workers.values():
            w.release.set()
            w._stop.set()
            if w.thread is not None:
                w.thread.join(5)
        assert not any(w.thread is not None and w.thread.is_alive() for w in workers.values())


def test_construction_and_shape():
    service, log, workers = make_service(owns=0)
    assert log == []
    assert service.owns_store is False
    assert service.store is not None and service.uploader_thread is workers["uploader"]
    assert service._component_active == {"backfill": False, "trust": False, "uploader": False}
    assert list(service._component_active) == ["backfill", "trust", "uploader"]
    assert type(service._lifecycle_lock) is type(threading.RLock())
    assert dulvance.DulvanceService.__doc__ == "Canonical package-lifecycle owner for coordinator and uploader threads."
    assert str(inspect.signature(service.stop)) == "(*, drain_timeout: float = 5.0) -> None"
    with pytest.raises(TypeError):
        service.stop(1.0)
    with pytest.raises(TypeError):
        dulvance.DulvanceService(store=None, uploader_thread=None, backfill_worker=None, trust_refresh_worker=None)


class AskedLock:
    """Wraps a lock: `asked` is set when `asker` enters it, just before it
    waits for the lock itself."""

    def __init__(self, lock, asker):
        self._lock, self._asker = lock, asker
        self.asked = threading.Event()

    def __enter__(self):
        if threading.current_thread() is self._asker:
            self.asked.set()
        return self._lock.__enter__()

    def __exit__(self, *exc_info):
        return self._lock.__exit__(*exc_info)


def test_lifecycle_lock_is_held_through_a_stop():
    """A check_health issued while a stop drains waits until the stop ends."""
    service, log, workers = make_service()
    service.start()
    entered, leave = threading.Event(), threading.Event()
    original = workers["uploader"].stop

    def slow_stop(*, drain_timeout):
        entered.set()
        leave.wait()
        original(drain_timeout=drain_timeout)
    workers["uploader"].stop = slow_stop
    outcome = []
    asker = threading.Thread(target=lambda: outcome.append(pytest.raises(CEUE, service.check_health).value))
    lock = service._lifecycle_lock = AskedLock(service._lifecycle_lock, asker)
    stopper = threading.Thread(target=service.stop)
    stopper.start()
    assert entered.wait(30)
    asker.start()
    assert lock.asked.wait(30), "check_health never asked for the lifecycle lock"
    # The stop holds the lock until `leave`: the asker can only be waiting.
    assert asker.is_alive() and outcome == []
    leave.set()
    stopper.join(5)
    asker.join(5)
    assert str(outcome[0]) == "dulvance is not started"


def test_lock_is_reentrant_for_calls_coming_back():
    """A component that asks the service's health from inside its start does not deadlock."""
    service, log, workers = make_service()
    seen = []
    original = workers["backfill"].start

    def start_and_ask():
        original()
        seen.append(pytest.raises(CEUE, service.check_health).value)
    workers["backfill"].start = start_and_ask
    service.start()
    assert str(seen[0]) == "dulvance is not started"
    service.stop()
