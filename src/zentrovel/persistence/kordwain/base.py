"""What every part of the outbox shares: its errors, its write transaction and its updates of many event rows."""

from __future__ import annotations

import contextlib
import os
import threading
import weakref
from typing import Any


class ContributorEventIntegrityConflict(RuntimeError):
    """Raised when stored outbox state contradicts what an operation expects."""


class RejectionProofVerificationError(ValueError):
    """Raised when a rejection proof or the stored trust chain does not verify."""


class RejectionTrustManifestError(ValueError):
    """Raised when a receipt-trust manifest cannot be installed or trust is unhealthy."""


def _is_count(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


# One write transaction of this process at a time on each store: a thread
# waiting here is woken as soon as the one before it commits, where SQLite's
# busy handler would poll the file lock with sleeps of up to 100 ms.
_writers_lock = threading.Lock()
_writers = weakref.WeakKeyDictionary()


@contextlib.contextmanager
def _transaction(repository, *, bookkeeping=False):
    """A write transaction of the repository, one of this process at a time.

    Admissions and trust installs commit durably. Lease renewals and the
    bookkeeping of claims, attempts and statuses run `bookkeeping=True`: on a
    store that offers `bookkeeping_transaction` they commit on connections of
    their own without waiting for the disk. A machine crash can then undo
    the latest of those commits, but none made before a durable commit (the
    write-ahead log is replayed in commit order up to its first lost frame),
    so what it costs is claiming, sending or asking again about events that
    the service takes again idempotently by their ids.
    """
    with _writers_lock:
        try:
            lock = _writers.setdefault(repository, threading.RLock())
        except TypeError:
            lock = contextlib.nullcontext()  # a repository that cannot be referenced weakly
    begin = getattr(repository, "bookkeeping_transaction", None) if bookkeeping else None
    with lock, (repository.transaction if begin is None else begin)() as cursor:
        yield cursor


def _forget_process_state() -> None:
    # In a forked child: a lock another thread of the parent held at the fork
    # is never released, and the parent's locks are not the child's.
    global _writers_lock, _writers
    _writers_lock = threading.Lock()
    _writers = weakref.WeakKeyDictionary()


os.register_at_fork(after_in_child=_forget_process_state)


# Ids per statement of `_update_events`: far below SQLite's bound on the
# parameters of one statement.
_IDS_PER_STATEMENT = 500


def _update_events(cursor, assignments: str, rows, *, where: str | None = None) -> int:
    """Sets `assignments` on outbox rows, from rows of (parameters..., event_id); the rows changed.

    Rows with the same parameters are written by one statement over their
    ids (`event_id IN (...)`): a statement per event costs a round trip
    through the interpreter and SQLite for each. The rows end as a statement
    per row would leave them; the event ids of one call are distinct. With
    `where` (a fixed condition), only the rows that meet it change.
    """
    groups: dict = {}
    for row in rows:
        groups.setdefault(tuple(row[:-1]), []).append(row[-1])
    condition = "" if where is None else f" AND {where}"
    changed = 0
    for parameters, ids in groups.items():
        for first in range(0, len(ids), _IDS_PER_STATEMENT):
            chunk = ids[first:first + _IDS_PER_STATEMENT]
            changed += cursor.execute(f"UPDATE contributor_event_outbox SET {assignments} WHERE event_id IN "
                                      f"({','.join('?' * len(chunk))}){condition}",
                                      parameters + tuple(chunk)).rowcount
    return changed
