"""halmory of an older release, whose statement refused a second revision of
one source record, migrated at start-up on real SQLite and real PostgreSQL:
rows, sequences and outbox state kept, and a second start-up a no-op."""

from __future__ import annotations

import hashlib
import sqlite3

import pytest

from zentrovel.local_server import store as store_module
from zentrovel.persistence import kordwain, pellarin

# The statement of halmory that older releases created.
OLDER_HALMORY = """CREATE TABLE IF NOT EXISTS halmory (
        event_id TEXT PRIMARY KEY,
        event_type TEXT NOT NULL,
        event_schema_version TEXT NOT NULL,
        wallet_address TEXT NOT NULL,
        instance_id TEXT NOT NULL,
        occurred_at_utc TEXT NOT NULL,
        observed_at_utc TEXT NOT NULL,
        source_record_type TEXT NOT NULL,
        source_record_id TEXT NOT NULL,
        instance_sequence BIGINT NOT NULL CHECK(instance_sequence > 0),
        payload_sha256 TEXT NOT NULL,
        semantic_fingerprint TEXT NOT NULL,
        final_envelope_sha256 TEXT NOT NULL,
        final_envelope_bytes BLOB NOT NULL,
        UNIQUE(wallet_address, instance_id, instance_sequence),
        UNIQUE(
            wallet_address,
            instance_id,
            source_record_type,
            source_record_id,
            event_type,
            event_schema_version
        )
    )"""

T0 = "2026-01-01T00:00:00.000000Z"
SOURCE_COLUMNS = ["wallet_address", "instance_id", "source_record_type", "source_record_id", "event_type",
                  "event_schema_version"]


def _older_schema(conn, dialect, halmory=OLDER_HALMORY):
    if dialect == "sqlite":
        statements = [halmory if " halmory (" in s else s for s in pellarin._SCHEMA_DDLS]
    else:
        older = pellarin._postgresize_tracker_ddl(halmory)
        statements = [older if " halmory (" in s else s for s in pellarin._POSTGRES_SCHEMA_DDLS]
    for statement in statements + list(pellarin._SCHEMA_INDEXES):
        conn.execute(statement)
    conn.commit()


def _event(n, *, record="sim-1", wallet="0xw", instance="inst-a"):
    data = b'{"revision":%d}' % n
    digest = hashlib.sha256(data).hexdigest()
    return dict(event_id=f"e{n}", event_type="simulation_lifecycle_changed", event_schema_version="2",
                wallet_address=wallet, instance_id=instance, occurred_at_utc=T0, observed_at_utc=T0,
                source_record_type="simulation", source_record_id=record, payload_sha256=digest,
                final_envelope_bytes=data, final_envelope_sha256=digest)


def _admit(store, n, **kwargs):
    return kordwain.admit_contributor_event(store, now_utc=T0, **_event(n, **kwargs))


def _sqlite_source_constraints(conn):
    found = []
    for _, name, unique, origin, _ in conn.execute('PRAGMA index_list("halmory")').fetchall():
        if unique and origin == "u":
            found.append([row[2] for row in conn.execute(f'PRAGMA index_info("{name}")').fetchall()])
    return found


def _sqlite_state(conn):
    return {
        "events": conn.execute("SELECT rowid, * FROM halmory ORDER BY rowid").fetchall(),
        "sequences": conn.execute("SELECT * FROM contributor_event_sequences ORDER BY 1, 2").fetchall(),
        "outbox": conn.execute("SELECT * FROM contributor_event_outbox ORDER BY event_id").fetchall(),
        "quarantined": conn.execute("SELECT * FROM contributor_quarantined_rejections").fetchall(),
        # The outbox accounting's own trigger on halmory is the start-up's
        # later step (its migration is tested on its own).
        "dependents": [row for row in conn.execute(
            "SELECT type, name, sql FROM sqlite_schema WHERE tbl_name = 'halmory' "
            "AND sql IS NOT NULL AND type != 'table' ORDER BY type, name").fetchall()
            if not row[1].endswith("_outbox_accounting")],
    }


@pytest.fixture
def older_sqlite(tmp_path):
    """A store whose database an older release made, with events in two
    lanes, a gap in halmory's rowids, outbox state past pending, quarantined
    evidence, and a trigger on halmory and one on another table naming it."""
    store = store_module.Store(tmp_path / "tracking.sqlite3")
    conn = sqlite3.connect(store.path)
    _older_schema(conn, "sqlite")
    conn.execute("CREATE TABLE admissions (n INTEGER NOT NULL)")
    conn.execute("INSERT INTO admissions VALUES (0)")
    conn.execute("CREATE TRIGGER halmory_admitted AFTER INSERT ON halmory BEGIN UPDATE admissions SET n = n + 1; END")
    conn.execute("CREATE TRIGGER outbox_names_halmory AFTER UPDATE ON contributor_event_outbox BEGIN "
                 "UPDATE admissions SET n = n + (SELECT COUNT(*) FROM halmory WHERE event_id = NEW.event_id); END")
    conn.commit()
    for n in (1, 2, 3):
        _admit(store, n, record=f"sim-{n}")
    _admit(store, 4, record="sim-1", instance="inst-b")
    with store.transaction() as cur:
        cur.execute("DELETE FROM contributor_event_outbox WHERE event_id = 'e2'")
        cur.execute("DELETE FROM halmory WHERE event_id = 'e2'")
        cur.execute("UPDATE contributor_event_outbox SET state = 'queued_waiting_resolution', attempt_count = 2 "
                    "WHERE event_id = 'e3'")
        cur.execute("INSERT INTO contributor_quarantined_rejections VALUES ('e3', '0xw', 'inst-a', 3, 1, 3, 3, 3, "
                    "X'7B7D', 's', 'q', ?)", (T0,))
    yield store, conn
    conn.close()
    store.close()


@pytest.mark.parametrize("enforcing", [False, True])
def test_older_sqlite_database_is_rebuilt_without_the_constraint(older_sqlite, enforcing):
    store, conn = older_sqlite
    with pytest.raises(kordwain.ContributorEventIntegrityConflict):
        _admit(store, 5, record="sim-1")  # the fault: a second revision of sim-1
    conn.execute(f"PRAGMA foreign_keys={'ON' if enforcing else 'OFF'}")
    before = _sqlite_state(conn)
    assert sorted(_sqlite_source_constraints(conn)) == [["wallet_address", "instance_id", "instance_sequence"],
                                                        SOURCE_COLUMNS]
    (admitted,) = conn.execute("SELECT n FROM admissions").fetchone()

    store_module.migrate_tracking_database(conn, dialect="sqlite")

    assert _sqlite_source_constraints(conn) == [["wallet_address", "instance_id", "instance_sequence"]]
    assert _sqlite_state(conn) == before
    assert conn.execute("PRAGMA foreign_keys").fetchone() == (int(enforcing),)
    assert conn.execute("PRAGMA foreign_key_check").fetchall() == []
    assert not conn.in_transaction

    # Revisions of one record are admitted, each once; lanes keep numbering on.
    assert _admit(store, 5, record="sim-1") == 4
    assert _admit(store, 6, record="sim-1") == 5
    assert _admit(store, 5, record="sim-1") == 4
    assert conn.execute("SELECT n FROM admissions").fetchone() == (admitted + 2,)
    conn.execute("UPDATE contributor_event_outbox SET attempt_count = 1 WHERE event_id = 'e5'")
    assert conn.execute("SELECT n FROM admissions").fetchone() == (admitted + 3,)
    conn.rollback()
    with pytest.raises(sqlite3.IntegrityError, match="halmory.instance_sequence"):
        conn.execute("INSERT INTO halmory SELECT 'e9', event_type, event_schema_version, wallet_address, instance_id, "
                     "occurred_at_utc, observed_at_utc, source_record_type, 'sim-9', instance_sequence, "
                     "payload_sha256, semantic_fingerprint, final_envelope_sha256, final_envelope_bytes "
                     "FROM halmory WHERE event_id = 'e1'")
    conn.rollback()


def test_second_start_up_only_reads_the_catalogue(older_sqlite, pellarin_recorder):
    store, conn = older_sqlite
    store_module.migrate_tracking_database(conn, dialect="sqlite")
    catalogue = "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name"
    snapshot = conn.execute(catalogue).fetchall()
    recorder = pellarin_recorder(conn)
    pellarin.migrate_contributor_event_revisions(recorder, dialect="sqlite")
    assert recorder.statements and all(s.startswith("PRAGMA index_") for s in recorder.statements)
    store_module.migrate_tracking_database(conn, dialect="sqlite")
    assert conn.execute(catalogue).fetchall() == snapshot


def test_new_database_has_nothing_to_migrate(pellarin_sqlite, pellarin_recorder):
    store_module.migrate_tracking_database(pellarin_sqlite.conn, dialect="sqlite")
    recorder = pellarin_recorder(pellarin_sqlite.conn)
    pellarin.migrate_contributor_event_revisions(recorder, dialect="sqlite")
    assert "BEGIN IMMEDIATE" not in recorder.statements


def test_a_start_up_that_migrated_first_leaves_nothing_to_rebuild(older_sqlite, pellarin_recorder):
    """Two start-ups at once: the other one takes the write lock first and
    rebuilds; this one decides again under the lock and copies nothing."""
    store, conn = older_sqlite
    before = _sqlite_state(conn)
    recorder = pellarin_recorder(conn)
    other = sqlite3.connect(store.path)

    def first_the_other(sql):
        if sql == "BEGIN IMMEDIATE" and recorder.fail_on is not None:
            recorder.fail_on = None
            pellarin.migrate_contributor_event_revisions(other, dialect="sqlite")
        return None

    recorder.fail_on = first_the_other
    try:
        pellarin.migrate_contributor_event_revisions(recorder, dialect="sqlite")
    finally:
        other.close()
    assert "BEGIN IMMEDIATE" in recorder.statements
    assert not [s for s in recorder.statements if s.startswith(("DROP", "INSERT", "CREATE"))]
    assert _sqlite_source_constraints(conn) == [["wallet_address", "instance_id", "instance_sequence"]]
    assert _sqlite_state(conn) == before


def test_a_constraint_the_statement_does_not_show_plainly_is_refused(tmp_path):
    conn = sqlite3.connect(tmp_path / "tracking.sqlite3")
    try:
        _older_schema(conn, "sqlite", OLDER_HALMORY.replace("event_type,\n", "event_type, -- kind\n"))
        conn.execute("INSERT INTO halmory VALUES ('e1', 't', 'v', 'w', 'i', 'o', 'o', 'r', 'r1', 1, 'p', 'f', 'e', "
                     "X'00')")
        conn.commit()
        conn.execute("PRAGMA foreign_keys=ON")
        before = _sqlite_state(conn)
        with pytest.raises(ValueError, match="^cannot locate the source-record UNIQUE constraint in the statement "
                                             "of halmory$"):
            pellarin.migrate_contributor_event_revisions(conn, dialect="sqlite")
        assert not conn.in_transaction
        assert conn.execute("PRAGMA foreign_keys").fetchone() == (1,)
        assert _sqlite_state(conn) == before
        assert len(_sqlite_source_constraints(conn)) == 2
    finally:
        conn.close()


_LANE_UNIQUE_LAST = "UNIQUE(wallet_address, instance_id, instance_sequence)\n    )"
_SOURCE_UNIQUE_END = "            event_schema_version\n        )\n"


@pytest.mark.parametrize("clause", ["ON CONFLICT IGNORE", "on conflict replace", "ON  CONFLICT\n ABORT"])
def test_the_constraint_goes_with_its_conflict_clause(tmp_path, clause):
    """Left behind, the clause would attach to the lane-sequence UNIQUE and
    drop a repeated lane sequence silently instead of refusing it."""
    conn = sqlite3.connect(tmp_path / "tracking.sqlite3")
    try:
        older = OLDER_HALMORY.replace(_SOURCE_UNIQUE_END, _SOURCE_UNIQUE_END.rstrip("\n") + f" {clause}\n")
        assert older != OLDER_HALMORY
        _older_schema(conn, "sqlite", older)
        conn.execute("INSERT INTO halmory VALUES ('e1', 't', 'v', 'w', 'i', 'o', 'o', 'r', 'r1', 1, 'p', 'f', 'e', "
                     "X'00')")
        conn.commit()
        pellarin.migrate_contributor_event_revisions(conn, dialect="sqlite")
        (statement,) = conn.execute("SELECT sql FROM sqlite_schema WHERE name = 'halmory'").fetchone()
        assert "CONFLICT" not in statement.upper() and statement.endswith(_LANE_UNIQUE_LAST)
        assert _sqlite_source_constraints(conn) == [["wallet_address", "instance_id", "instance_sequence"]]
        with pytest.raises(sqlite3.IntegrityError, match="halmory.instance_sequence"):
            conn.execute("INSERT INTO halmory VALUES ('e2', 't', 'v', 'w', 'i', 'o', 'o', 'r', 'r2', 1, 'p', 'f', "
                         "'e', X'00')")
        conn.execute("INSERT INTO halmory VALUES ('e3', 't', 'v', 'w', 'i', 'o', 'o', 'r', 'r1', 2, 'p', 'f', 'e', "
                     "X'00')")  # a second revision of r1
        assert conn.execute("SELECT count(*) FROM halmory").fetchone() == (2,)
    finally:
        conn.close()


@pytest.mark.parametrize(
    "older",
    [
        # Something after the constraint that is not the next constraint.
        OLDER_HALMORY.replace(_SOURCE_UNIQUE_END, _SOURCE_UNIQUE_END.rstrip("\n") + " ON CONFLICT IGNORE /* x */\n"),
        # A second copy would be left behind.
        OLDER_HALMORY.replace("\n    )", ",\n        UNIQUE(wallet_address, instance_id, source_record_type, "
                                        "source_record_id, event_type, event_schema_version)\n    )"),
    ],
    ids=["trailing-text", "two-copies"],
)
def test_a_constraint_that_cannot_be_cut_cleanly_is_refused(tmp_path, older):
    conn = sqlite3.connect(tmp_path / "tracking.sqlite3")
    try:
        _older_schema(conn, "sqlite", older)
        conn.execute("INSERT INTO halmory VALUES ('e1', 't', 'v', 'w', 'i', 'o', 'o', 'r', 'r1', 1, 'p', 'f', 'e', "
                     "X'00')")
        conn.commit()
        catalogue = conn.execute("SELECT type, name, sql FROM sqlite_schema ORDER BY type, name").fetchall()
        before = _sqlite_state(conn)
        with pytest.raises(ValueError, match="^cannot cut the source-record UNIQUE constraint cleanly out of the "
                                             "statement of halmory$"):
            pellarin.migrate_contributor_event_revisions(conn, dialect="sqlite")
        assert not conn.in_transaction
        assert _sqlite_state(conn) == before
        assert conn.execute("SELECT type, name, sql FROM sqlite_schema ORDER BY type, name").fetchall() == catalogue
    finally:
        conn.close()


def test_other_dialects_are_refused(pellarin_sqlite, pellarin_recorder):
    recorder = pellarin_recorder(pellarin_sqlite.conn)
    with pytest.raises(ValueError, match=r"^dialect must be 'sqlite' or 'postgres'$"):
        pellarin.migrate_contributor_event_revisions(recorder, dialect="SQLite")
    assert recorder.statements == []


# --- PostgreSQL -------------------------------------------------------------------------------------

_EVENT_ROW = ("INSERT INTO halmory VALUES (%s, 'simulation_lifecycle_changed', '2', '0xw', 'inst-a', 'o', 'o', "
              "'simulation', %s, %s, 'p', 'f', 'e', %s)")


def _postgres_unique_constraints(db):
    return sorted(tuple(row[0].split(",")) for row in db.rows(
        "SELECT array_to_string(ARRAY(SELECT a.attname::text FROM unnest(c.conkey) WITH ORDINALITY AS k(n, p) "
        "JOIN pg_attribute AS a ON a.attrelid = c.conrelid AND a.attnum = k.n ORDER BY k.p), ',') "
        "FROM pg_constraint AS c WHERE c.conrelid = 'halmory'::regclass AND c.contype = 'u'"))


def _refused(db, sql, params):
    import psycopg

    try:
        db.run(sql, params)
    except psycopg.errors.UniqueViolation:
        db.conn.rollback()
        return True
    db.conn.rollback()
    return False


def test_older_postgres_database_drops_the_constraint(pellarin_postgres, pellarin_recorder):
    db = pellarin_postgres
    _older_schema(db.conn, "postgres")
    db.run(_EVENT_ROW, ("e1", "sim-1", 1, b"\x01"))
    db.run(_EVENT_ROW, ("e2", "sim-2", 2, b"\x02"))
    db.run("INSERT INTO contributor_event_sequences VALUES ('0xw', 'inst-a', 3)")
    db.run("INSERT INTO contributor_event_outbox (event_id, state, attempt_count) VALUES ('e1', 'pending', 0), "
           "('e2', 'queued_waiting_resolution', 2)")
    db.conn.commit()
    assert _refused(db, _EVENT_ROW, ("e3", "sim-1", 3, b"\x03"))  # the fault
    before = {table: db.rows(f"SELECT * FROM {table} ORDER BY 1") for table in
              ("halmory", "contributor_event_sequences", "contributor_event_outbox")}

    store_module.migrate_tracking_database(db.conn, dialect="postgres")

    assert _postgres_unique_constraints(db) == [("wallet_address", "instance_id", "instance_sequence")]
    assert {table: db.rows(f"SELECT * FROM {table} ORDER BY 1") for table in before} == before
    db.run(_EVENT_ROW, ("e3", "sim-1", 3, b"\x03"))  # a second revision of sim-1
    db.conn.commit()
    assert _refused(db, _EVENT_ROW, ("e3", "sim-9", 4, b"\x04"))  # the same event id
    assert _refused(db, _EVENT_ROW, ("e4", "sim-9", 3, b"\x04"))  # the same lane and sequence

    snapshot = db.schema_snapshot()
    recorder = pellarin_recorder(db.conn)
    pellarin.migrate_contributor_event_revisions(recorder, dialect="postgres")
    assert len(recorder.statements) == 1 and recorder.statements[0].startswith("SELECT")
    store_module.migrate_tracking_database(db.conn, dialect="postgres")
    assert db.schema_snapshot() == snapshot
    assert db.rows("SELECT event_id, source_record_id FROM halmory ORDER BY 1") == [
        ("e1", "sim-1"), ("e2", "sim-2"), ("e3", "sim-1")]
