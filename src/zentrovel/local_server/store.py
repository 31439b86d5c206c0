"""Local server store: creation and start-up migration of the tracking database.

The store owns one database connection (``sqlite3`` or a PostgreSQL driver
such as psycopg) and brings it to today's schema at start-up with the
statements and migrations of :mod:`zentrovel.persistence.pellarin`. The order
matters on a database created by an older release:

1. every table statement runs (``CREATE TABLE IF NOT EXISTS``: a new database
   gets all tables, an older one keeps its tables as they are);
2. the pool-column and statistic-column renames run, so that stored values
   move to today's column names before anything adds a column of that name;
3. the missing columns are added (after the renames, or an empty column would
   be added beside the populated old one);
4. the nullable agent-correlation migration runs; the additions before it
   give a table of a very old release its ``correlation`` column, so the
   migration always finds the column;
   then ``halmory`` of an older release loses the constraint that refused a
   second revision of one source record;
5. the index statements run, last, since several of them name columns that an
   older table only gets from a rename or an addition;
6. the outcome accounting, and then the contributor outbox's accounting
   (lane counts and claimable events, filled from the rows once and then kept
   by triggers), are brought up to date;
7. the start-up transaction commits.
"""

from __future__ import annotations

import contextlib
import importlib.metadata
import os
import platform
import sqlite3
import threading
import time

from zentrovel.persistence import pellarin

_DIALECT_MESSAGE = "dialect must be 'sqlite' or 'postgres'"


def _require_dialect(dialect) -> None:
    if dialect not in ("sqlite", "postgres"):
        raise ValueError(_DIALECT_MESSAGE)


def _quote(identifier: str) -> str:
    return '"' + identifier.replace('"', '""') + '"'


def _sqlite_columns(conn, table: str) -> set[str]:
    return {row[1] for row in conn.execute(f"PRAGMA table_info({_quote(table)})").fetchall()}


def create_tracking_tables(conn, *, dialect: str) -> None:
    """Run every table statement of the dialect, in creation order."""
    _require_dialect(dialect)
    statements = pellarin._SCHEMA_DDLS if dialect == "sqlite" else pellarin._POSTGRES_SCHEMA_DDLS
    for statement in statements:
        conn.execute(statement)


def add_missing_tracking_columns(conn, *, dialect: str) -> list[tuple[str, str]]:
    """Add every column that a table of an older release lacks; returns the
    (table, column) pairs added on SQLite (PostgreSQL skips existing columns
    itself, so nothing is reported there)."""
    _require_dialect(dialect)
    if dialect == "postgres":
        for statement in pellarin.POSTGRES_COLUMN_MIGRATIONS:
            conn.execute(statement)
        return []
    added = []
    for table, pairs in pellarin.SQLITE_COLUMN_MIGRATIONS.items():
        present = _sqlite_columns(conn, table)
        if not present:
            continue
        for column, definition in pairs:
            if column in present:
                continue
            conn.execute(f"ALTER TABLE {_quote(table)} ADD COLUMN {_quote(column)} {definition}")
            present.add(column)
            added.append((table, column))
    return added


def create_tracking_indexes(conn, *, dialect: str) -> None:
    """Run every index statement (the same texts serve both dialects)."""
    _require_dialect(dialect)
    for statement in pellarin._SCHEMA_INDEXES:
        conn.execute(statement)


def migrate_tracking_database(conn, *, dialect: str) -> None:
    """Create and migrate the tracking database on ``conn`` and commit.

    On PostgreSQL the start-up is one transaction: a connection in
    autocommit mode (psycopg's ``autocommit=True``) gets a transaction block
    of its own for it (``conn.transaction()``), committed at its end and
    rolled back on failure; one that cannot open such a block is refused
    before any statement runs."""
    _require_dialect(dialect)
    if dialect == "postgres" and getattr(conn, "autocommit", False) is True:
        begin = getattr(conn, "transaction", None)
        if not callable(begin):
            raise ValueError(
                "tracking database start-up needs a transaction: the PostgreSQL connection has autocommit=True "
                "and no transaction() to open one")
        with begin():
            _run_tracking_migrations(conn, dialect)
        return
    _run_tracking_migrations(conn, dialect)
    conn.commit()


def _run_tracking_migrations(conn, dialect: str) -> None:
    create_tracking_tables(conn, dialect=dialect)
    pellarin.apply_pool_column_renames(conn, dialect=dialect)
    pellarin.apply_evaluation_statistic_renames(conn, dialect=dialect)
    add_missing_tracking_columns(conn, dialect=dialect)
    pellarin.migrate_nullable_agent_correlation(conn, dialect=dialect)
    pellarin.migrate_contributor_event_revisions(conn, dialect=dialect)
    create_tracking_indexes(conn, dialect=dialect)
    # Outcome accounting (and, at its end, the attempt-evidence vocabulary)
    # comes after the evaluation-column migrations, inside this start-up.
    pellarin.migrate_evaluation_outcome_accounting(conn, dialect=dialect)
    # The outbox's counts and claimable events, filled from the rows as they
    # are once every other change of the contributor tables is done.
    pellarin.migrate_contributor_outbox_accounting(conn, dialect=dialect)


# --- the store of a data directory -----------------------------------------

TRACKING_DATABASE_FILENAME = "tracking.sqlite3"

# Waits this long for another writer before a statement gives up.
_BUSY_TIMEOUT_SECONDS = 10.0
# Idle connections kept for reuse; the ones returned beyond this are closed.
_MAX_IDLE_CONNECTIONS = 4
# Bytes of the database file a connection reads through a memory map rather
# than a read call per page: the outbox's writes (and their triggers) look up
# rows all over the event table, and the connections of the pool take turns,
# so each one's own page cache is cold more often than not.
_MMAP_BYTES = 256 * 1024 * 1024


# The backlog comes from the outbox's lane counts, which the schema's
# triggers keep as rows change: one row per lane, whatever the history.
_CAPTURE_UPLOADER_HEALTH = """
INSERT INTO contributor_uploader_state (data_directory_id, last_success_at_utc, last_error_code, paused,
    pause_reason_code, admission_depth, admission_bytes, pending_rows, pending_bytes, quarantine_count,
    updated_at_utc)
SELECT ?, ?, ?, ?, ?, ?, ?,
    (SELECT COALESCE(SUM(undelivered_rows), 0) FROM contributor_outbox_lane_counts),
    (SELECT COALESCE(SUM(undelivered_bytes), 0) FROM contributor_outbox_lane_counts),
    (SELECT COALESCE(SUM(quarantined_rows), 0) FROM contributor_outbox_lane_counts),
    ?
WHERE true
ON CONFLICT(data_directory_id) DO UPDATE SET
    last_success_at_utc = COALESCE(excluded.last_success_at_utc, contributor_uploader_state.last_success_at_utc),
    last_error_code = excluded.last_error_code,
    paused = excluded.paused,
    pause_reason_code = excluded.pause_reason_code,
    admission_depth = excluded.admission_depth,
    admission_bytes = excluded.admission_bytes,
    pending_rows = excluded.pending_rows,
    pending_bytes = excluded.pending_bytes,
    quarantine_count = excluded.quarantine_count,
    updated_at_utc = excluded.updated_at_utc
"""


class StoreClosedError(RuntimeError):
    """Raised when a closed store is used."""


class ContributorPersistenceError(RuntimeError):
    """Contributor persistence is not running, or has no identity to capture for."""


class ContributorAdmissionCoordinator:
    """Counts the contributor event admissions in flight: how many (``depth``)
    and the envelope bytes they carry (``bytes_used``)."""

    def __init__(self) -> None:
        self._condition = threading.Condition()
        self.depth = 0
        self.bytes_used = 0

    @contextlib.contextmanager
    def admission(self, size: int):
        with self._condition:
            self.depth += 1
            self.bytes_used += size
        try:
            yield
        finally:
            with self._condition:
                self.depth -= 1
                self.bytes_used -= size
                self._condition.notify_all()

    def wait_idle(self, timeout) -> bool:
        """Waits up to ``timeout`` seconds for no admission in flight."""
        with self._condition:
            return self._condition.wait_for(lambda: self.depth == 0, timeout)


class Store:
    """The tracking database of one data directory (SQLite).

    Connections come from a small pool: each one is used by one thread at a
    time and handed back when its work ends, so short-lived threads do not
    leave a connection each behind.
    """

    dialect = "sqlite"

    def __init__(self, path) -> None:
        # Fixed against the working directory once: a host that changes
        # directory later must not have new connections open (and create)
        # another database there.
        path = os.fspath(path)
        # SQLite's in-memory database names no file.
        self.path = path if path in (":memory:", b":memory:", "", b"") else os.path.abspath(path)
        self._lock = threading.Lock()
        # Idle connections: durable ones, and the bookkeeping ones apart.
        self._idle: list[sqlite3.Connection] = []
        self._idle_bookkeeping: list[sqlite3.Connection] = []
        self._closed = False
        self.current_identity = None
        self._contributor_coordinator = None

    def _open(self, *, isolation_level, bookkeeping: bool = False) -> sqlite3.Connection:
        os.makedirs(os.path.dirname(self.path) or ".", exist_ok=True)
        conn = sqlite3.connect(self.path, timeout=_BUSY_TIMEOUT_SECONDS, check_same_thread=False,
                               isolation_level=isolation_level)
        try:
            conn.execute(f"PRAGMA busy_timeout = {int(_BUSY_TIMEOUT_SECONDS * 1000)}")
            (mode,) = conn.execute("PRAGMA journal_mode = WAL").fetchone()
            # A durable commit waits for the disk. A bookkeeping commit only
            # reaches the write-ahead log: a machine crash may lose it (and
            # every commit after it), never corrupt the database nor lose a
            # durable commit made before. Without the log, NORMAL could
            # corrupt the database on a power loss, so it stays FULL.
            relaxed = bookkeeping and str(mode).lower() == "wal"
            conn.execute(f"PRAGMA synchronous = {'NORMAL' if relaxed else 'FULL'}")
            conn.execute(f"PRAGMA mmap_size = {_MMAP_BYTES}")
            if bookkeeping:
                # The statement journal of a many-row update stays in memory
                # instead of a temporary file per statement.
                conn.execute("PRAGMA temp_store = MEMORY")
        except BaseException:
            conn.close()
            raise
        return conn

    def _require_open(self) -> None:
        if self._closed:
            raise StoreClosedError(f"store {self.path} is closed")

    def _acquire(self, bookkeeping: bool = False) -> sqlite3.Connection:
        with self._lock:
            self._require_open()
            idle = self._idle_bookkeeping if bookkeeping else self._idle
            if idle:
                return idle.pop()
        # Explicit transactions only: every one begins with BEGIN IMMEDIATE.
        return self._open(isolation_level=None, bookkeeping=bookkeeping)

    def _release(self, conn: sqlite3.Connection, *, bookkeeping: bool = False, rollback: bool = False) -> None:
        if rollback and conn.in_transaction:
            try:
                conn.execute("ROLLBACK")
            except sqlite3.Error:
                pass  # the connection is closed below; the caller's error is what matters
        with self._lock:
            idle = self._idle_bookkeeping if bookkeeping else self._idle
            if not conn.in_transaction and not self._closed and len(idle) < _MAX_IDLE_CONNECTIONS:
                idle.append(conn)
                return
        conn.close()

    def migrate(self) -> None:
        """Creates and migrates the tracking database (its contributor tables included)."""
        self._require_open()
        # The migrations manage their own transaction in sqlite3's default mode.
        conn = self._open(isolation_level="")
        try:
            migrate_tracking_database(conn, dialect="sqlite")
        finally:
            conn.close()

    @contextlib.contextmanager
    def _transaction(self, bookkeeping: bool):
        conn = self._acquire(bookkeeping)
        try:
            conn.execute("BEGIN IMMEDIATE")
            cursor = conn.cursor()
            try:
                yield cursor
            finally:
                cursor.close()
            conn.execute("COMMIT")
        except BaseException:
            self._release(conn, bookkeeping=bookkeeping, rollback=True)
            raise
        self._release(conn, bookkeeping=bookkeeping)

    def transaction(self):
        """An immediate transaction whose commit is durable: yields a cursor, then
        commits, or rolls back and re-raises."""
        return self._transaction(False)

    def bookkeeping_transaction(self):
        """An immediate transaction like `transaction`, on connections whose commits
        do not wait for the disk (in write-ahead-log mode): a machine crash may
        undo such a commit and the ones after it, but no commit of `transaction`
        made before it. For state that is rebuilt by doing work again (leases,
        claims, attempts, statuses, the uploader's health)."""
        return self._transaction(True)

    def capture_uploader_health_state(self, *, data_directory_id, now_utc, paused, pause_reason_code,
                                      last_success_at_utc, last_error_code, admission_depth, admission_bytes) -> None:
        """Records the uploader's health of one data directory in one statement.

        A success time of None keeps the one recorded before; the backlog
        (events neither acknowledged nor quarantined, and their envelope
        bytes) and the quarantine count are taken from the outbox as it is now.
        """
        with self.bookkeeping_transaction() as cursor:
            cursor.execute(_CAPTURE_UPLOADER_HEALTH, (
                data_directory_id, last_success_at_utc, last_error_code, 1 if paused else 0, pause_reason_code,
                int(admission_depth), int(admission_bytes), now_utc))

    # --- contributor persistence -------------------------------------------

    def set_identity(self, identity) -> None:
        """The contributor identity (wallet and instance) whose facts this store captures."""
        self.current_identity = identity

    def start_contributor_persistence(self) -> None:
        """Starts counting contributor event admissions; a second start keeps the running count."""
        self._require_open()
        if self._contributor_coordinator is None:
            self._contributor_coordinator = ContributorAdmissionCoordinator()

    def _instance_created_at(self, instance_id) -> float:
        with self.transaction() as cursor:
            row = cursor.execute("SELECT created_at FROM instances WHERE instance_key = ?", (instance_id,)).fetchone()
        return float(row[0]) if row is not None else time.time()

    def capture_instance_registration(self) -> None:
        """Admits the "instance_registered" event of the current identity.

        Its event id depends only on the wallet and the instance, and its
        payload on what the installation reports, so a second capture admits
        nothing new.
        """
        from zentrovel.persistence import kordwain, mordaxe

        identity = self.current_identity
        if identity is None:
            raise ContributorPersistenceError("instance registration requires a contributor identity")
        coordinator = self._contributor_coordinator
        if coordinator is None:
            raise ContributorPersistenceError("contributor persistence is not started")
        context = mordaxe.ContributorSourceContext(wallet_address=identity.wallet_address,
                                                   instance_id=identity.instance_id,
                                                   library_version=_library_version())
        created_at = mordaxe.utc_from_epoch(self._instance_created_at(identity.instance_id))
        event = mordaxe.prepare_instance_registered(
            context=context, created_at_utc=created_at, display_name=None, os_family=platform.system(),
            os_version=platform.release(), worker_version=_library_version(),
            cpu_architecture=platform.machine(), logical_core_count=os.cpu_count())
        metadata = event.metadata
        with coordinator.admission(len(event.final_envelope_bytes)):
            kordwain.admit_contributor_event(
                self, event_id=event.event_id, event_type=metadata["event_type"],
                event_schema_version=metadata["event_schema_version"],
                wallet_address=metadata["wallet_address"], instance_id=metadata["instance_id"],
                occurred_at_utc=metadata["occurred_at_utc"], observed_at_utc=metadata["observed_at_utc"],
                source_record_type=metadata["source_record_type"], source_record_id=metadata["source_record_id"],
                payload_sha256=event.payload_sha256, final_envelope_bytes=event.final_envelope_bytes,
                final_envelope_sha256=event.final_envelope_sha256, now_utc=mordaxe.utc_from_epoch(time.time()))

    def stop_contributor_persistence(self, *, drain_timeout) -> None:
        """Waits up to ``drain_timeout`` seconds for admissions in flight
        (``TimeoutError`` when they outlast it), then stops counting."""
        coordinator = self._contributor_coordinator
        if coordinator is None:
            return
        if not coordinator.wait_idle(drain_timeout):
            raise TimeoutError("contributor event admissions did not finish")
        self._contributor_coordinator = None

    def close(self) -> None:
        """Closes the idle connections; later use raises. A second call does nothing."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            idle = self._idle + self._idle_bookkeeping
            self._idle, self._idle_bookkeeping = [], []
        for conn in idle:
            conn.close()


def _library_version() -> str:
    try:
        return importlib.metadata.version("zentrovel")
    except importlib.metadata.PackageNotFoundError:
        return "0+unknown"


def make_store(data_dir) -> Store:
    """The store on the tracking database of ``data_dir`` ("~" expanded, and
    a relative path fixed against the working directory when it is made)."""
    directory = os.path.abspath(os.path.expanduser(os.fspath(data_dir)))
    return Store(os.path.join(directory, TRACKING_DATABASE_FILENAME))
