"""Backfill of contributor statistics from local records made before capture ran.

A runner is a callable of no arguments that captures the facts of one kind of
local record that the outbox does not hold yet. Each asks the consent gate's
``backfill_eligibility(occurred_at_utc=...)`` for each fact and captures it only
when the answer is absent (no refusal), admitting it to the outbox in the
record owner's own transaction. The package has no runner yet, so the default
set is empty and the worker only waits.

``ContributorEventBackfillWorker`` runs its runners in passes on the daemon
thread "zentrovel-contributor-backfill", pausing between passes. It has the
shape of the delivery workers: ``start`` checks health first and does nothing
while its thread runs, ``stop(drain_timeout=...)`` sets the stop event, joins
the thread and raises ``TimeoutError`` while it still lives, and a runner's
error ends the thread and is raised by ``stop`` and ``check_health`` with it
as the cause. A stopped worker does not start again.
"""

from __future__ import annotations

import threading

BACKFILL_PAUSE_SECONDS = 30.0
THREAD_NAME = "zentrovel-contributor-backfill"


class ContributorBackfillError(RuntimeError):
    """The backfill worker failed or cannot run."""


def build_default_contributor_backfill_runners(*, repository, consent_gate) -> tuple:
    """The runners the package has for ``repository`` under ``consent_gate``: none yet."""
    return ()


class ContributorEventBackfillWorker:
    def __init__(self, runners, *, pause_seconds: float = BACKFILL_PAUSE_SECONDS) -> None:
        if not pause_seconds > 0:
            raise ValueError("pause_seconds must be positive")
        self._runners = tuple(runners)
        for runner in self._runners:
            if not callable(runner):
                raise TypeError("backfill runners must be callable")
        self._pause = float(pause_seconds)
        self._stop = threading.Event()
        self._thread = None
        self._fatal_error = None
        self._shutdown_complete = False

    @property
    def shutdown_complete(self) -> bool:
        return self._shutdown_complete

    def start(self) -> None:
        self.check_health()
        if self._thread is not None and self._thread.is_alive():
            return
        if self._shutdown_complete or self._stop.is_set():
            raise ContributorBackfillError("contributor backfill cannot restart after stop")
        thread = threading.Thread(target=self._run, name=THREAD_NAME, daemon=True)
        self._thread = thread
        try:
            thread.start()
        except Exception:
            # A thread that could not be created never runs: nothing to join later.
            self._thread = None
            raise

    def _run(self) -> None:
        while not self._stop.is_set():
            for runner in self._runners:
                if self._stop.is_set():
                    return
                try:
                    runner()
                except BaseException as exc:  # kept and raised by stop and check_health
                    self._fatal_error = exc
                    self._stop.set()
                    return
            self._stop.wait(self._pause)

    def stop(self, *, drain_timeout: float = 5.0) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join(drain_timeout)
            if self._thread.is_alive():
                raise TimeoutError("contributor backfill did not stop")
        self._shutdown_complete = True
        if self._fatal_error is not None:
            raise ContributorBackfillError("contributor backfill stopped after a runner failed") from self._fatal_error

    def check_health(self) -> None:
        if self._fatal_error is not None:
            raise ContributorBackfillError("contributor backfill has a failed runner") from self._fatal_error
        if self._thread is not None and not self._thread.is_alive() and not self._stop.is_set():
            raise ContributorBackfillError("contributor backfill stopped unexpectedly")
