"""Start-up of a tracking database over a stored history of simulation
attempts: the whole start-up migration (`migrate_tracking_database`), its
time and how long it holds the database's write lock, at two history sizes.

Three start-ups are timed at each size, on SQLite:
- "complete": the attempt evidence is migrated and no write since re-opened
  its completion record (the common start-up);
- "pass, nothing to write": a write re-opened the record but left nothing to
  rewrite (the pass reads every attempt and writes only the record);
- "pass, one row to rewrite": one attempt was written with the legacy key.

Baselines, in the same run: the complete start-up at the smaller size (the
ratio large/small is about 1 when the start-up's cost does not depend on the
history), and the pass at the same size (what every start-up cost before the
completion record). On PostgreSQL (a private server, as the tests start it)
the complete start-up and the pass are timed at the smaller size.

    .venv/bin/python bench/pellarin_startup.py [SMALL [LARGE]]    (default 10000 1000000)
"""

from __future__ import annotations

import importlib.util
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

from zentrovel.local_server import store as store_module
from zentrovel.persistence import pellarin


class LockClock:
    """Wraps a connection: the time spent with a write transaction open,
    explicit ("BEGIN IMMEDIATE") or implicit (sqlite3 begins one before a
    write), summed, and the longest single hold."""

    def __init__(self, conn):
        self._conn = conn
        self._since = None
        self.total = 0.0
        self.longest = 0.0

    def _note(self):
        open_now = self._conn.in_transaction
        now = time.perf_counter()
        if open_now and self._since is None:
            self._since = now
        elif not open_now and self._since is not None:
            held = now - self._since
            self.total += held
            self.longest = max(self.longest, held)
            self._since = None

    def execute(self, sql, *args):
        if sql == "BEGIN IMMEDIATE" and self._since is None:
            self._since = time.perf_counter()
        try:
            return self._conn.execute(sql, *args)
        finally:
            self._note()

    def commit(self):
        self._conn.commit()
        self._note()

    def rollback(self):
        self._conn.rollback()
        self._note()

    def __getattr__(self, name):
        return getattr(self._conn, name)


def required_columns(conn, table, ph="?"):
    """The columns of `table` that need a value (SQLite, or PostgreSQL when `ph` is "%s")."""
    if ph == "?":
        return [r[1] for r in conn.execute(f"PRAGMA table_info({table})") if r[3] and r[4] is None and not r[5]]
    return [r[0] for r in conn.execute(
        "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() AND "
        "table_name = %s AND is_nullable = 'NO' AND column_default IS NULL", (table,)).fetchall()]


def filler(column, i):
    if column == "ordinal":
        return i
    if column.endswith("_at"):
        return 0.0
    if column.endswith("_json"):
        return "{}"
    return f"{column}-{i}"


def fill_attempts(conn, count, ph="?"):
    """`count` attempts with canonical evidence (what a migrated history holds)."""
    cols = [c for c in required_columns(conn, "simulation_attempts", ph) if c not in ("attempt_id", "product_run_id")]
    names = ["attempt_id", "product_run_id", "generated_stats_json", "candidate_stats_json"] + cols
    sql = f"INSERT INTO simulation_attempts ({', '.join(names)}) VALUES ({', '.join([ph] * len(names))})"
    rows = (
        (f"att-{i:08d}", "run-1", '{"annualized_returns": 0.1, "backtest_stats": {"annualized_returns": 0.2}, '
         '"sharpe": 1.2}', '{"x": 1}') + tuple(filler(c, i) for c in cols)
        for i in range(count)
    )
    batch = []
    for row in rows:
        batch.append(row)
        if len(batch) == 10_000:
            conn.cursor().executemany(sql, batch)
            batch.clear()
    if batch:
        conn.cursor().executemany(sql, batch)
    conn.commit()


def reopen(conn, legacy: bool, ph="?"):
    """A write that re-opens the completion record: a legacy key, or only a
    value that reads like one (nothing to rewrite)."""
    evidence = '{"returns": 0.3}' if legacy else '{"metric": "returns"}'
    conn.execute(f"UPDATE simulation_attempts SET candidate_stats_json = {ph} WHERE attempt_id = 'att-00000000'",
                 (evidence,))
    conn.commit()


def sqlite_start_up(path: Path):
    conn = sqlite3.connect(path, timeout=10.0)
    conn.execute("PRAGMA journal_mode = WAL")
    clock = LockClock(conn)
    start = time.perf_counter()
    store_module.migrate_tracking_database(clock, dialect="sqlite")
    elapsed = time.perf_counter() - start
    conn.close()
    return elapsed, clock.longest


def sqlite_figures(workdir: Path, n: int):
    path = workdir / f"tracking-{n}.sqlite3"
    conn = sqlite3.connect(path)
    conn.execute("PRAGMA journal_mode = WAL")
    store_module.migrate_tracking_database(conn, dialect="sqlite")
    conn.execute("INSERT INTO product_runs (product_run_id, "
                 + ", ".join(c for c in required_columns(conn, "product_runs") if c != "product_run_id")
                 + ") SELECT 'run-1', " + ", ".join("'x'" for c in required_columns(conn, "product_runs")
                                                    if c != "product_run_id"))
    fill_attempts(conn, n)
    figures = {}
    sqlite_start_up(path)  # the first pass over the filled history
    figures["complete"] = min((sqlite_start_up(path) for _ in range(5)), key=lambda f: f[0])
    reopen(conn, legacy=False)
    figures["pass, nothing to write"] = sqlite_start_up(path)
    reopen(conn, legacy=True)
    figures["pass, one row to rewrite"] = sqlite_start_up(path)
    (value,) = conn.execute("SELECT candidate_stats_json FROM simulation_attempts WHERE attempt_id = "
                            "'att-00000000'").fetchone()
    assert value == '{"annualized_returns":0.3}', value
    conn.close()
    path.unlink()
    return figures


def postgres_figures(n: int):
    spec = importlib.util.spec_from_file_location("bench_conftest", Path(__file__).parent.parent / "tests" /
                                                  "conftest.py")
    conftest = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(conftest)
    server = conftest.PostgresServer()
    server.start()
    try:
        conn = server.connect()
        store_module.migrate_tracking_database(conn, dialect="postgres")
        cols = [c for c in required_columns(conn, "product_runs", "%s") if c != "product_run_id"]
        conn.execute(f"INSERT INTO product_runs (product_run_id{''.join(', ' + c for c in cols)}) VALUES "
                     f"('run-1'{', %s' * len(cols)})", tuple(0 if "at" in c else "x" for c in cols))
        fill_attempts(conn, n, "%s")

        def start_up():
            start = time.perf_counter()
            store_module.migrate_tracking_database(conn, dialect="postgres")
            return time.perf_counter() - start

        start_up()
        complete = min(start_up() for _ in range(5))
        reopen(conn, legacy=True, ph="%s")
        rewrite = start_up()
        conn.close()
        return complete, rewrite
    finally:
        server.stop()


def main() -> None:
    small = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    large = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    with tempfile.TemporaryDirectory() as tmp:
        by_size = {n: sqlite_figures(Path(tmp), n) for n in (small, large)}
    for n, figures in by_size.items():
        for label, (elapsed, lock) in figures.items():
            print(f"SQLite, {n} attempts, start-up {label}: {elapsed * 1e3:.1f} ms, longest write-lock hold "
                  f"{lock * 1e3:.2f} ms")
        complete, passed = figures["complete"][0], figures["pass, one row to rewrite"][0]
        print(f"SQLite, {n} attempts: ratio (pass / complete start-up) {passed / complete:.1f}x")
    ratio = by_size[large]["complete"][0] / by_size[small]["complete"][0]
    print(f"SQLite complete start-up: ratio ({large} attempts / the {small}-attempt baseline) {ratio:.2f}")
    complete, rewrite = postgres_figures(small)
    print(f"PostgreSQL, {small} attempts: complete start-up {complete * 1e3:.1f} ms, pass with one row to rewrite "
          f"{rewrite * 1e3:.1f} ms; ratio (pass / complete start-up) {rewrite / complete:.1f}x")


if __name__ == "__main__":
    main()
