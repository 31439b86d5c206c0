"""Cost of the outcome-accounting recovery and of the attempt-evidence
migration on SQLite, per row, at N and 2N rows.

Baseline: the same migration over N rows in the same run. The cost is linear
when the 2N run takes at most about twice as long (ratio <= 2, allowing a
little noise).

    .venv/bin/python bench/pellarin_migrations.py [N]
"""

from __future__ import annotations

import sqlite3
import sys
import tempfile
import time
from pathlib import Path

from zentrovel.persistence import pellarin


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


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def run(n: int, workdir: Path) -> tuple[float, float]:
    conn = database(workdir / f"outcome-{n}.db", n, 0)
    outcome = timed(lambda: pellarin.migrate_evaluation_outcome_accounting(conn, dialect="sqlite"))
    conn.close()
    conn = database(workdir / f"attempts-{n}.db", 0, n)
    # Outcome accounting alone, so the timed call below finds all the evidence.
    pellarin._recover_evaluation_outcome_accounting(conn, "sqlite")
    evidence = timed(lambda: pellarin.migrate_attempt_evidence_vocabulary(conn, dialect="sqlite"))
    conn.close()
    return outcome, evidence


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    with tempfile.TemporaryDirectory() as tmp:
        base = run(n, Path(tmp))
        double = run(2 * n, Path(tmp))
    for label, t1, t2 in (
        ("outcome-accounting migration", base[0], double[0]),
        ("attempt-evidence migration", base[1], double[1]),
    ):
        ratio = t2 / t1
        print(
            f"{label}: {n} rows {t1:.2f} s ({t1 / n * 1e6:.1f} us/row); {2 * n} rows {t2:.2f} s "
            f"({t2 / (2 * n) * 1e6:.1f} us/row); ratio against the {n}-row baseline {ratio:.2f} "
            f"({'linear' if ratio <= 2.2 else 'WORSE THAN LINEAR'})"
        )


if __name__ == "__main__":
    main()
