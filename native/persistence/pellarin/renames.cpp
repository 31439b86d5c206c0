// In-place column renames that bring tables of older releases to today's
// column names: the pool columns, and the statistic columns of the two
// evaluation tables. A table carrying both the old and the new name is
// refused rather than guessed at.
#include "schema.hpp"

namespace pellarin {

using namespace zn;

namespace {

// The column names of one table as the dialect's catalogue reports them, or
// None when it reports none.
py::object table_columns(const Sql& sql, py::handle conn, py::handle table_name, py::handle dialect) {
    py::set names;
    if (is_sqlite(dialect)) {
        py::object result = sql.execute(conn, concat({py::str("PRAGMA table_info("), sql.quote(table_name), py::str(")")}));
        for (py::handle row : fetchall(result)) names.add(field(row, 1));
    } else {
        // current_schema() keeps a table of the same name in another schema from being counted.
        // The table name is compared as a value here, so it is bound and not quoted as an
        // identifier.
        py::object statement =
            concat({py::str("SELECT column_name FROM information_schema.columns "
                            "WHERE table_schema = current_schema() AND table_name = "),
                    sql.placeholder(dialect)});
        py::object result = sql.execute(conn, statement, py::make_tuple(table_name));
        for (py::handle row : fetchall(result)) names.add(field(row, 0));
    }
    // A table that does not exist ends up here, and apply_renames skips it on None, so the renames
    // can run before every table has been created.
    if (names.empty()) return py::none();
    return names;
}

// Runs every entry of the rename table `table_attr`, reading the columns
// afresh for each entry with the reader `reader_attr`.
void apply_renames(const Sql& sql, py::handle conn, py::handle dialect, const char* table_attr,
                   const char* reader_attr) {
    require_dialect(dialect);
    // Looked up once for the whole run, so a reader rebound during the loop takes effect on the
    // next call only.
    py::object reader = current(reader_attr);
    for (py::handle entry : current(table_attr)) {
        py::object table_name = field(entry, 0);
        py::object old_name = field(entry, 1);
        py::object new_name = field(entry, 2);
        // One table can have several entries, as strategy_evaluations does, and a fresh read lets
        // a later entry see the renames made by earlier ones.
        py::object columns = reader(conn, table_name, "dialect"_a = dialect);
        // Without the old column there is nothing to do, which makes a repeated run harmless: once
        // pool_id of sims has become signal_pool_name, the next run finds no pool_id and moves on.
        if (columns.is_none() || !zn::py_contains(columns, old_name)) continue;
        if (zn::py_contains(columns, new_name)) {
            // Raised before this entry's ALTER TABLE, so both columns stay as they are. Renames of
            // earlier entries have already been executed, and keeping or undoing them is up to the
            // caller's transaction, since nothing here commits or rolls back.
            raise(PyExc_ValueError,
                  py::str(concat({py_str(table_name), py::str(" carries both "), py_repr(old_name), py::str(" and "),
                                  py_repr(new_name), py::str("; refusing to guess which column owns the rows")})));
        }
        sql.execute(conn, concat({py::str("ALTER TABLE "), sql.quote(table_name), py::str(" RENAME COLUMN "),
                                  sql.quote(old_name), py::str(" TO "), sql.quote(new_name)}));
    }
}

}  // namespace

void define_renames(py::module_& m) {
    // Each row holds the table, the old name and the new name. The strategy evaluation and status
    // tables appear twice because each has two pool columns, with a different target for each. The
    // bound has to match the number of rows: a larger one would leave null pointers for
    // make_tuple.
    const char* pool[13][3] = {
        {"sims", "pool_id", "signal_pool_name"},
        {"signal_evaluations", "signal_pool_id", "signal_pool_name"},
        {"signal_submission_attempts", "signal_pool_id", "signal_pool_name"},
        {"signal_submission_queue", "signal_pool_id", "signal_pool_name"},
        {"signal_submission_retry", "signal_pool_id", "signal_pool_name"},
        {"signal_submission_status", "signal_pool_id", "signal_pool_name"},
        {"strategy_evaluations", "strategy_pool_id", "strategy_pool_name"},
        {"strategy_evaluations", "strategy_signal_pool", "signal_pool_name"},
        {"strategy_submission_attempts", "strategy_pool_id", "strategy_pool_name"},
        {"strategy_submission_queue", "strategy_pool_id", "strategy_pool_name"},
        {"strategy_submission_retry", "strategy_pool_id", "strategy_pool_name"},
        {"strategy_submission_status", "strategy_pool_id", "strategy_pool_name"},
        {"strategy_submission_status", "strategy_signal_pool", "signal_pool_name"},
    };
    py::list pool_entries;
    for (const auto& e : pool) pool_entries.append(py::make_tuple(e[0], e[1], e[2]));
    m.attr("POOL_COLUMN_RENAMES") = py::tuple(pool_entries);

    // No new name in this list is also an old name, so one rename cannot set up another and the
    // order of the pairs does not matter.
    const char* statistic_pairs[5][2] = {
        {"returns", "annualized_returns"},
        {"agent_is_correlation", "correlation"},
        {"agent_is_pnl_mi", "pnl_mi"},
        {"is_correlation", "server_correlation"},
        {"is_pnl_mi", "server_pnl_mi"},
    };
    py::list statistic_entries;
    // Five pairs for each of two tables give ten entries, beginning with signal_evaluations,
    // returns, annualized_returns.
    for (const char* table : {"signal_evaluations", "strategy_evaluations"})
        for (const auto& p : statistic_pairs) statistic_entries.append(py::make_tuple(table, p[0], p[1]));
    m.attr("EVALUATION_STATISTIC_RENAMES") = py::tuple(statistic_entries);

    // The lambdas below capture this by value, so the registered functions do not depend on the
    // local after this function returns.
    Sql sql;
    const Signature reader_sig{arg("conn"), arg("table_name"), kwonly("dialect")};
    // This reader and the next share one implementation under two names; each migration looks up
    // its own, so either can be rebound without affecting the other.
    def(m, "_pool_rename_columns", reader_sig,
        [sql](Args& a) -> py::object { return table_columns(sql, a[0], a[1], a[2]); },
        "The column names of one table, or None when the catalogue reports none.");
    def(m, "_evaluation_table_columns", reader_sig,
        [sql](Args& a) -> py::object { return table_columns(sql, a[0], a[1], a[2]); },
        "The column names of one table, or None when the catalogue reports none.");

    const Signature migration_sig{arg("conn"), kwonly("dialect")};
    def(m, "apply_pool_column_renames", migration_sig,
        [sql](Args& a) -> py::object {
            apply_renames(sql, a[0], a[1], "POOL_COLUMN_RENAMES", "_pool_rename_columns");
            return py::none();
        },
        "Rename the pre-standardisation pool columns to the pool-name columns.");
    def(m, "apply_evaluation_statistic_renames", migration_sig,
        [sql](Args& a) -> py::object {
            apply_renames(sql, a[0], a[1], "EVALUATION_STATISTIC_RENAMES", "_evaluation_table_columns");
            return py::none();
        },
        "Rename the older statistic columns of the evaluation tables to their canonical names.");
}

}  // namespace pellarin
