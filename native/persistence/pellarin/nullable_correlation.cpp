// Makes `correlation` of the two evaluation tables accept NULL. PostgreSQL
// drops the constraint in place; SQLite rebuilds each affected table under a
// rewritten statement, proves the copy complete and unchanged, and restores
// the AUTOINCREMENT counter, indexes and triggers, one transaction per table.
#include "schema.hpp"
#include "table_rebuild.hpp"

namespace pellarin {

using namespace zn;

namespace {

constexpr const char* kTargetTables[] = {"signal_evaluations", "strategy_evaluations"};
constexpr const char* kTemporaryPrefix = "__zentrovel_nullable_agent_correlation_";
constexpr const char* kLabel = "nullable correlation migration";

// `correlation REAL NOT NULL`, with the column name bare or quoted in any of
// SQLite's three identifier quotes (a column renamed with a quoted name is
// stored quoted); group 1 is everything before the NOT NULL.
constexpr const char* kNotNullPattern =
    R"(((?:\bcorrelation\b|"correlation"|`correlation`|\[correlation\])\s+REAL)\s+NOT\s+NULL\b)";

void migrate_postgres(const Sql& sql, py::handle conn) {
    for (const char* table : kTargetTables) {
        sql.execute(conn, concat({py::str("ALTER TABLE "), sql.quote(py::str(table)),
                                  py::str(" ALTER COLUMN correlation DROP NOT NULL")}));
    }
}

// Steps from the commit of the caller's work on: the rebuild of one table
// whose correlation column is NOT NULL; `info` holds its table_info rows.
void rebuild_sqlite_table(const Sql& sql, py::handle conn, const py::str& table, const py::list& info) {
    py::object foreign_keys = py_int(field(fetchone(sql.execute(conn, py::str("PRAGMA foreign_keys"))), 0));

    py::str stored = stored_table_statement(sql, conn, table);
    py::list dependents = dependent_statements(sql, conn, table);

    py::object not_null = regex_search(py::str(kNotNullPattern), stored);
    if (not_null.is_none())
        raise(PyExc_ValueError,
              concat({py::str("cannot locate "), table, py::str(".correlation NOT NULL definition")}));
    py::str nullable = splice(stored, not_null, not_null.attr("group")(1));

    RebuildPlan plan;
    plan.table = table;
    plan.temporary = concat({py::str(kTemporaryPrefix), table});
    plan.temporary_statement = replacement_statement(sql, nullable, table, plan.temporary);
    plan.column_list = copied_columns(sql, info, false);
    plan.sequence = autoincrement_counter(sql, conn, table);
    plan.dependents = dependents;

    in_rebuild_transaction(sql, conn, kLabel, truthy(foreign_keys),
                           [&](bool& legacy_rename) { replace_table(sql, conn, kLabel, plan, legacy_rename); });
}

void migrate_sqlite_table(const Sql& sql, py::handle conn, const py::str& table) {
    py::list info =
        fetchall(sql.execute(conn, concat({py::str("PRAGMA table_info("), sql.quote(table), py::str(")")})));
    py::object column_row;
    for (py::handle row : info) {
        if (py_equal(field(row, 1), py::str("correlation"))) {
            column_row = py::reinterpret_borrow<py::object>(row);
            break;
        }
    }
    if (!column_row) raise(PyExc_ValueError, concat({table, py::str(".correlation is missing")}));
    if (py_equal(py_int(field(column_row, 3)), py::int_(0))) return;

    const bool switched =
        commit_callers_work(conn, concat({py::str("nullable correlation migration cannot rebuild "), table}));
    zn::try_finally([&] { rebuild_sqlite_table(sql, conn, table, info); },
                    [&] { restore_callers_mode(conn, switched); });
}

}  // namespace

void define_nullable_correlation(py::module_& m) {
    Sql sql;
    def(m, "migrate_nullable_agent_correlation", Signature{arg("conn"), kwonly("dialect")},
        [sql](Args& a) -> py::object {
            py::handle conn = a[0];
            py::handle dialect = a[1];
            if (is_postgres(dialect)) {
                migrate_postgres(sql, conn);
                return py::none();
            }
            require_dialect(dialect);
            for (const char* table : kTargetTables) migrate_sqlite_table(sql, conn, py::str(table));
            return py::none();
        },
        "Let the correlation column of both evaluation tables accept NULL, keeping every row.");
}

}  // namespace pellarin
