"""Shared fixtures: a throwaway PostgreSQL server for the tests that need one."""

from __future__ import annotations

import glob
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import uuid

import pytest


def _pg_bin(name: str) -> str:
    found = shutil.which(name)
    if found:
        return found
    candidates = sorted(glob.glob(f"/usr/lib/postgresql/*/bin/{name}"), reverse=True)
    if not candidates:
        raise RuntimeError(f"PostgreSQL program {name!r} not found (run ./setup.sh)")
    return candidates[0]


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PostgresServer:
    """One PostgreSQL cluster in a private directory, listening on a private
    socket directory only."""

    def __init__(self) -> None:
        self.base = tempfile.mkdtemp(prefix="zentrovel-pg-")
        self.data = os.path.join(self.base, "data")
        self.sockets = os.path.join(self.base, "sockets")
        self.port = _free_port()
        self.user = "postgres" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name
        self._as_root = os.geteuid() == 0

    def _run(self, argv: list[str]) -> None:
        if self._as_root:
            argv = ["runuser", "-u", "postgres", "--", *argv]
        # The server's programs are not ours: a sanitizer runtime preloaded
        # into the test run (./run-tests.sh --sanitize) stays out of them.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        proc = subprocess.run(argv, capture_output=True, text=True, timeout=120, env=env)
        if proc.returncode != 0:
            raise RuntimeError(f"{argv[0]} failed: {proc.stdout}\n{proc.stderr}")

    def start(self) -> None:
        os.makedirs(self.sockets)
        if self._as_root:
            pw = pwd.getpwnam("postgres")
            for path in (self.base, self.sockets):
                os.chown(path, pw.pw_uid, pw.pw_gid)
        self._run([_pg_bin("initdb"), "-D", self.data, "-U", self.user, "-A", "trust", "-E", "UTF8",
                   "--no-sync", "--locale=C"])
        options = f"-k {self.sockets} -c listen_addresses='' -p {self.port} -c fsync=off"
        self._run([_pg_bin("pg_ctl"), "-D", self.data, "-o", options, "-l",
                   os.path.join(self.base, "server.log"), "-w", "-t", "60", "start"])

    def stop(self) -> None:
        try:
            self._run([_pg_bin("pg_ctl"), "-D", self.data, "-m", "immediate", "-w", "stop"])
        finally:
            shutil.rmtree(self.base, ignore_errors=True)

    def conninfo(self, dbname: str = "postgres") -> str:
        return f"host={self.sockets} port={self.port} user={self.user} dbname={dbname}"

    def connect(self, dbname: str = "postgres", **kwargs):
        import psycopg

        return psycopg.connect(self.conninfo(dbname), **kwargs)


@pytest.fixture(scope="session")
def postgres_server():
    """A running PostgreSQL server for this test session. A test that needs
    it fails (never skips) when it cannot start."""
    server = PostgresServer()
    server.start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def postgres_database(postgres_server):
    """A fresh, empty database on the session's server; yields its name and
    drops it afterwards."""
    name = "t_" + uuid.uuid4().hex[:16]
    with postgres_server.connect(autocommit=True) as admin:
        admin.execute(f'CREATE DATABASE "{name}"')
    try:
        yield name
    finally:
        with postgres_server.connect(autocommit=True) as admin:
            admin.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


@pytest.fixture
def postgres_connection(postgres_server, postgres_database):
    """A psycopg connection to a fresh database (not autocommit)."""
    conn = postgres_server.connect(postgres_database)
    try:
        yield conn
    finally:
        conn.close()


def _mount_namespaces_work() -> bool:
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    return probe.returncode == 0


@pytest.fixture(scope="session")
def isolated_python():
    """Runs Python code in a child process with its own mount namespace.

    ``setup`` is shell run first inside the namespace (to hide or replace
    kernel files); the code prints one JSON document, which is returned.
    """
    if not _mount_namespaces_work():
        pytest.skip("needs root and unshare(1) for a private mount namespace")

    def run(code: str, setup: str = "") -> object:
        script = f"{setup}\nexec {sys.executable} -c \"$ZV_CODE\""
        env = dict(os.environ, ZV_CODE=textwrap.dedent(code))
        done = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-ec", script],
            capture_output=True,
            text=True,
            env=env,
            timeout=60,
        )
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    return run


async def answer_lifespan(receive, send):
    """Answers an ASGI server's lifespan messages until its shutdown, for the
    test applications that have nothing to set up or tear down."""
    while True:
        message = await receive()
        if message["type"] == "lifespan.startup":
            await send({"type": "lifespan.startup.complete"})
        elif message["type"] == "lifespan.shutdown":
            await send({"type": "lifespan.shutdown.complete"})
            return
