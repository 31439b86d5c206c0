"""Fixtures of the persistence tests: the tracking schema's pellarin_* catalogue
helpers, the outcome-accounting databases (db, sqlite_db, postgres_db,
migrated), and the fact-capture recorders (recorder, passthrough)."""

from __future__ import annotations

import sqlite3

import pytest

from zentrovel.persistence import mordaxe

from .mordaxe_support import Recorder
from .pellarin_accounting_support import DIALECTS, Db


class PellarinDb:
    """One real database connection with the catalogue questions the tests ask."""

    def __init__(self, conn, dialect: str):
        self.conn = conn
        self.dialect = dialect
        self.marker = "?" if dialect == "sqlite" else "%s"

    def run(self, sql, params=()):
        return self.conn.execute(sql, params) if params else self.conn.execute(sql)

    def rows(self, sql, params=()):
        return [tuple(r) for r in self.run(sql, params).fetchall()]

    def tables(self) -> set[str]:
        if self.dialect == "sqlite":
            return {r[0] for r in self.rows("SELECT name FROM sqlite_schema WHERE type='table'")}
        return {r[0] for r in self.rows(
            "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()")}

    def columns(self, table: str) -> list[str]:
        if self.dialect == "sqlite":
            return [r[1] for r in self.rows(f'PRAGMA table_info("{table}")')]
        return [r[0] for r in self.rows(
            "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() "
            "AND table_name = %s ORDER BY ordinal_position", (table,))]

    def nullable(self, table: str, column: str) -> bool:
        if self.dialect == "sqlite":
            for r in self.rows(f'PRAGMA table_info("{table}")'):
                if r[1] == column:
                    return r[3] == 0
            raise KeyError(column)
        (value,) = self.rows(
            "SELECT is_nullable FROM information_schema.columns WHERE table_schema = current_schema() "
            "AND table_name = %s AND column_name = %s", (table, column))[0]
        return value == "YES"

    def indexes(self) -> dict[str, str]:
        """Index name -> table, for the indexes created by statement."""
        if self.dialect == "sqlite":
            return {r[0]: r[1] for r in self.rows(
                "SELECT name, tbl_name FROM sqlite_schema WHERE type='index' AND sql IS NOT NULL")}
        return {r[0]: r[1] for r in self.rows(
            "SELECT indexname, tablename FROM pg_indexes WHERE schemaname = current_schema() "
            "AND indexname LIKE 'idx%%'")}

    def schema_snapshot(self):
        if self.dialect == "sqlite":
            return self.rows("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name")
        return self.rows(
            "SELECT table_name, column_name, data_type, is_nullable, column_default "
            "FROM information_schema.columns WHERE table_schema = current_schema() "
            "ORDER BY table_name, ordinal_position") + self.rows(
            "SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = current_schema() ORDER BY indexname")


@pytest.fixture
def pellarin_sqlite(tmp_path):
    conn = sqlite3.connect(tmp_path / "tracking.db")
    try:
        yield PellarinDb(conn, "sqlite")
    finally:
        conn.close()


@pytest.fixture
def pellarin_postgres(postgres_connection):
    return PellarinDb(postgres_connection, "postgres")


@pytest.fixture(params=["sqlite", "postgres"])
def pellarin_db(request):
    """The same test on a file-backed SQLite database and on PostgreSQL."""
    name = "pellarin_sqlite" if request.param == "sqlite" else "pellarin_postgres"
    return request.getfixturevalue(name)


class PellarinRecorder:
    """A real connection that records every execute call, and can make one
    statement fail or substitute one result, to reach failure paths."""

    def __init__(self, conn):
        self._conn = conn
        self.calls: list[tuple] = []
        self.fail_on = None  # predicate(sql) -> exception or None
        self.results = {}  # sql -> result object to return instead
        self.commits = 0
        self.rollbacks = 0

    def execute(self, *args):
        self.calls.append(args)
        sql = args[0]
        if self.fail_on is not None:
            exc = self.fail_on(sql)
            if exc is not None:
                raise exc
        if sql in self.results:
            self._conn.execute(*args)
            return self.results[sql]
        return self._conn.execute(*args)

    @property
    def statements(self) -> list[str]:
        return [c[0] for c in self.calls]

    @property
    def in_transaction(self):
        return self._conn.in_transaction

    def commit(self):
        self.commits += 1
        self._conn.commit()

    def rollback(self):
        self.rollbacks += 1
        self._conn.rollback()


class PellarinFixedResult:
    def __init__(self, rows):
        self._rows = rows
        self.rowcount = -1

    def fetchone(self):
        return self._rows[0] if self._rows else None

    def fetchall(self):
        return list(self._rows)


@pytest.fixture
def pellarin_recorder():
    return PellarinRecorder


@pytest.fixture
def pellarin_fixed_result():
    return PellarinFixedResult


# --- outcome accounting ----------------------------------------------------

def open_db(request, dialect, tmp_path) -> Db:
    if dialect == "sqlite":
        conn = sqlite3.connect(tmp_path / "tracking.db")
        request.addfinalizer(conn.close)
    else:
        conn = request.getfixturevalue("postgres_connection")
    db = Db(conn, dialect)
    db.create_schema()
    return db


@pytest.fixture(params=DIALECTS)
def db(request, tmp_path):
    """A tracking database of each dialect with the schema created."""
    return open_db(request, request.param, tmp_path)


@pytest.fixture
def sqlite_db(request, tmp_path):
    return open_db(request, "sqlite", tmp_path)


@pytest.fixture
def postgres_db(request, tmp_path):
    return open_db(request, "postgres", tmp_path)


@pytest.fixture
def migrated(db):
    """A database of each dialect after its first outcome-accounting migration."""
    db.migrate()
    db.conn.commit()
    return db


# --- fact capture ----------------------------------------------------------


@pytest.fixture
def recorder(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(mordaxe, "prepare_contributor_event", rec)
    return rec


@pytest.fixture
def passthrough(monkeypatch):
    """Records each call and hands it on to the real event preparation."""
    rec = Recorder(passthrough=True)
    monkeypatch.setattr(mordaxe, "prepare_contributor_event", rec)
    return rec


# --- the HTTP/2 peer of the delivery tests (all named stats_*) --------------

def _load_support(name: str):
    import importlib.util
    import pathlib
    import sys

    if name in sys.modules:
        return sys.modules[name]
    spec = importlib.util.spec_from_file_location(name, pathlib.Path(__file__).with_name(f"{name}.py"))
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


dulvance_peer = _load_support("dulvance_peer")


@pytest.fixture(scope="session")
def stats_certificates(tmp_path_factory):
    return dulvance_peer.PeerCertificates(tmp_path_factory.mktemp("stats-tls"))


@pytest.fixture
def stats_peer_factory(stats_certificates):
    """Starts peers (TLS with HTTP/2 required by default, or plain http) and
    stops them at teardown, failing the test if any saw a request it refuses."""
    peers = []

    def start(*, tls: bool = True, require_http2: bool | None = None):
        files = (stats_certificates.server_file, stats_certificates.server_file) if tls else None
        peer = dulvance_peer.StatsPeer(tls_files=files, require_http2=tls if require_http2 is None else require_http2)
        peers.append(peer)
        return peer.start()

    yield start
    for peer in peers:
        peer.stop()
    for peer in peers:
        assert peer.failures == []


@pytest.fixture
def stats_peer(stats_peer_factory):
    return stats_peer_factory()


@pytest.fixture
def stats_client(stats_certificates):
    """An HTTP/2 client trusting the test CA (closed at teardown)."""
    import httpx

    clients = []

    def make(**kwargs):
        client = httpx.Client(http2=True, verify=stats_certificates.client_context(), **kwargs)
        clients.append(client)
        return client

    yield make
    for client in clients:
        client.close()


@pytest.fixture
def stats_answer():
    return dulvance_peer.Answer


# --- signing keys, stores and settings of the delivery tests -----------------

dulvance_trust = _load_support("dulvance_trust")


@pytest.fixture
def trust_support():
    return dulvance_trust


@pytest.fixture(scope="session")
def _receipt_root_key():
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

    return Ed25519PrivateKey.generate()


@pytest.fixture
def receipt_root(monkeypatch, _receipt_root_key):
    """A generated receipt-trust root key, pinned for the test."""
    from zentrovel.persistence import vesperil

    monkeypatch.setattr(vesperil, "RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL",
                        dulvance_trust.b64url(dulvance_trust.raw_public(_receipt_root_key)))
    return _receipt_root_key


@pytest.fixture
def trust_chain(receipt_root):
    return dulvance_trust.TrustChain(receipt_root)


@pytest.fixture
def approval_root(monkeypatch, _receipt_root_key):
    """The approval root key pinned in quenlow for the test; `sign(claims=None)`
    gives a signed approval document."""
    from zentrovel.persistence import quenlow

    monkeypatch.setattr(quenlow, "RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL",
                        dulvance_trust.b64url(dulvance_trust.raw_public(_receipt_root_key)))

    class Approvals:
        key = _receipt_root_key

        @staticmethod
        def claims():
            return dulvance_trust.approval_claims(quenlow)

        @staticmethod
        def sign(claims=None, key=None):
            return dulvance_trust.signed_approval(claims or dulvance_trust.approval_claims(quenlow),
                                                  key or _receipt_root_key)

    return Approvals


@pytest.fixture
def settings_json(tmp_path, monkeypatch):
    """Points the package settings reader at a file of the test; call it with
    the settings to store."""
    import json as _json

    from zentrovel.config import settings

    path = tmp_path / "zentrovel-settings.json"
    monkeypatch.setattr(settings, "SETTINGS_PATH", str(path))

    def write(**values):
        path.write_text(_json.dumps(values))

    write()
    return write


@pytest.fixture
def migrated_store(tmp_path):
    from zentrovel.local_server.store import make_store

    store = make_store(tmp_path / "store")
    store.migrate()
    yield store
    store.close()
