"""Cost of the outcome-accounting recovery and of the attempt-evidence
migration on SQLite, per row, at N and 2N rows.

Baseline: the same migration over N rows in the same run. Each database is
built once (not timed) and copied for every measurement, so every
measurement migrates the same rows; the N-row and 2N-row migrations are
measured in turn, round after round, and judged on their medians. The cost is
linear when the 2N run takes at most about twice as long (ratio of medians
<= 2.2, allowing a little noise).

    .venv/bin/python bench/pellarin_migrations.py [N] [ROUNDS]
"""

from __future__ import annotations

import os
import shutil
import sqlite3
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, os.path.dirname(__file__))
from _timing import Goal, alternating_medians, timed  # noqa: E402

from zentrovel.persistence import pellarin  # noqa: E402


def not_null_columns(conn, table):
    return [r[1] for r in conn.execute(f"PRAGMA table_info({table})") if r[3] and r[4] is None and not r[5]]


def database(path: Path, evaluations: int, attempts: int) -> sqlite3.Connection:
    conn = sqlite3.connect(path)
    for ddl in pellarin._SCHEMA_DDLS:
        conn.execute(ddl)
    for table in ("instances", "authors"):
        cols = not_null_columns(conn, table)
        if cols:
            conn.execute(f"INSERT INTO {table} ({', '.join(cols)}) VALUES ({', '.join('?' * len(cols))})",
                         tuple(f"{c}-1" for c in cols))
        else:
            conn.execute(f"INSERT INTO {table} DEFAULT VALUES")
    cols = not_null_columns(conn, "signal_evaluations")
    fill = {c: 0 for c in cols}
    fill.update(instance_id=1, author_id=1, graph_json="{}", metaparameters="{}", coltheby="u", signal_pool_name="p")
    names = list(fill) + ["rejection_reason", "failure_reason"]
    sql = f"INSERT INTO signal_evaluations ({', '.join(names)}) VALUES ({', '.join('?' * len(names))})"

    def rows():
        for i in range(evaluations):
            values = dict(fill, contributor_source_id=f"src-{i}", passed_thresholds=i % 3 == 0)
            values["rejection_reason"] = f"reason {i % 17}" if i % 3 == 1 else None
            values["failure_reason"] = "timeout" if i % 3 == 2 else None
            yield tuple(values[n] for n in names)

    conn.executemany(sql, rows())
    attempt_cols = [c for c in not_null_columns(conn, "simulation_attempts") if c != "attempt_id"]
    names = ["attempt_id", "generated_stats_json", "candidate_stats_json"] + attempt_cols
    sql = f"INSERT INTO simulation_attempts ({', '.join(names)}) VALUES ({', '.join('?' * len(names))})"
    conn.executemany(
        sql,
        (
            (f"att-{i:08d}", '{"returns": 0.1, "sharpe": 1.2, "backtest_stats": {"returns": 0.2}}', '{"x": 1}')
            + tuple(i if c == "ordinal" else f"{c}-{i}" for c in attempt_cols)
            for i in range(attempts)
        ),
    )
    conn.commit()
    return conn


def built(workdir: Path, name: str, evaluations: int, attempts: int) -> Path:
    """A database file of the given rows, made once for all the rounds."""
    path = workdir / name
    conn = database(path, evaluations, attempts)
    if attempts:
        # Outcome accounting alone, so the timed migration finds all the evidence.
        pellarin._recover_evaluation_outcome_accounting(conn, "sqlite")
        conn.commit()
    conn.close()
    return path


def migration(pristine: Path, migrate) -> Callable[[], float]:
    """A side: `migrate` timed over a fresh copy of the database `pristine`."""
    work = pristine.with_name(pristine.name + ".work")

    def side() -> float:
        shutil.copyfile(pristine, work)
        conn = sqlite3.connect(work)
        try:
            return timed(lambda: migrate(conn, dialect="sqlite"))
        finally:
            conn.close()
            work.unlink()
    return side


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    goal = Goal(at_least=False, bound=2.2)
    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        for label, migrate, rows in (
            ("outcome-accounting migration", pellarin.migrate_evaluation_outcome_accounting, lambda k: (k, 0)),
            ("attempt-evidence migration", pellarin.migrate_attempt_evidence_vocabulary, lambda k: (0, k)),
        ):
            base, double = (migration(built(workdir, f"{label}-{k}.db", *rows(k)), migrate) for k in (n, 2 * n))
            t1, t2 = alternating_medians([base, double], rounds, warm_up=False)
            ratio = t2 / t1
            print(
                f"{label}, medians of {rounds} alternating rounds: {n} rows {t1:.2f} s ({t1 / n * 1e6:.1f} us/row); "
                f"{2 * n} rows {t2:.2f} s ({t2 / (2 * n) * 1e6:.1f} us/row); ratio of medians against the "
                f"{n}-row baseline {ratio:.2f} ({goal}: {'linear' if goal.met(ratio) else 'WORSE THAN LINEAR'})",
                flush=True,
            )


if __name__ == "__main__":
    main()
