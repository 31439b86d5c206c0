// Makes `correlation` of the two evaluation tables accept NULL. PostgreSQL
// drops the constraint in place; SQLite rebuilds each affected table under a
// rewritten statement, proves the copy complete and unchanged, and restores
// the AUTOINCREMENT counter, indexes and triggers, one transaction per table.
#include "schema.hpp"

namespace pellarin {

using namespace zn;

namespace {

constexpr const char* kTargetTables[] = {"signal_evaluations", "strategy_evaluations"};
constexpr const char* kTemporaryPrefix = "__zentrovel_nullable_agent_correlation_";

// `correlation REAL NOT NULL`, with the column name bare or quoted in any of
// SQLite's three identifier quotes (a column renamed with a quoted name is
// stored quoted); group 1 is everything before the NOT NULL.
constexpr const char* kNotNullPattern =
    R"(((?:\bcorrelation\b|"correlation"|`correlation`|\[correlation\])\s+REAL)\s+NOT\s+NULL\b)";

py::object regex_search(const py::module_& mod, py::handle pattern, py::handle subject) {
    py::object re = mod.attr("re");
    return re.attr("search")(pattern, subject, re.attr("IGNORECASE"));
}

// subject[:match.start()] + replacement + subject[match.end():]
py::str splice(py::handle subject, py::handle match, py::handle replacement) {
    py::object start = match.attr("start")();
    py::object end = match.attr("end")();
    py::object head = subject[py::slice(py::none(), start, py::none())];
    py::object tail = subject[py::slice(end, py::none(), py::none())];
    return concat({head, replacement, tail});
}

// The start of a CREATE TABLE statement for `table_name`, written bare or in
// double quotes, backticks or brackets.
py::str header_pattern(const py::module_& mod, py::handle table_name) {
    py::object escaped = mod.attr("re").attr("escape")(table_name);
    return concat({py::str(R"(^\s*CREATE\s+TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?(?:)"), escaped, py::str(R"(|\")"), escaped,
                   py::str(R"(\"|`)"), escaped, py::str(R"(`|\[)"), escaped, py::str(R"(\]))")});
}

void migrate_postgres(const Sql& sql, py::handle conn) {
    for (const char* table : kTargetTables) {
        sql.execute(conn, concat({py::str("ALTER TABLE "), sql.quote(py::str(table)),
                                  py::str(" ALTER COLUMN correlation DROP NOT NULL")}));
    }
}

// Whether the connection reports an open transaction; one that does not say
// counts as holding the transaction this rebuild began.
bool own_transaction_open(py::handle conn) {
    py::object value = getattr_or(conn, "in_transaction", py::bool_(true));
    return truthy(value);
}

// Steps from the commit of the caller's work on: the rebuild of one table
// whose correlation column is NOT NULL; `info` holds its table_info rows.
void rebuild_sqlite_table(const Sql& sql, py::handle conn, const py::str& table, const py::list& info) {
    const py::module_& mod = sql.module();
    py::str quoted_table = sql.quote(table);

    py::object foreign_keys = py_int(field(fetchone(sql.execute(conn, py::str("PRAGMA foreign_keys"))), 0));

    py::object stored_row = fetchone(sql.execute(
        conn, py::str("SELECT sql FROM sqlite_schema WHERE type='table' AND name=?"), py::make_tuple(table)));
    if (stored_row.is_none() || !truthy(field(stored_row, 0)))
        raise(PyExc_ValueError, concat({py::str("cannot migrate missing SQLite table "), py_repr(table)}));
    py::str stored = py_str(field(stored_row, 0));

    py::list dependents;
    for (py::handle row : fetchall(sql.execute(conn,
                                               py::str("SELECT sql FROM sqlite_schema WHERE tbl_name=? AND type IN "
                                                       "('index', 'trigger') AND sql IS NOT NULL ORDER BY type, name"),
                                               py::make_tuple(table))))
        dependents.append(field(row, 0));

    py::object not_null = regex_search(mod, py::str(kNotNullPattern), stored);
    if (not_null.is_none())
        raise(PyExc_ValueError,
              concat({py::str("cannot locate "), table, py::str(".correlation NOT NULL definition")}));
    py::str nullable = splice(stored, not_null, not_null.attr("group")(1));

    py::str temporary = concat({py::str(kTemporaryPrefix), table});
    py::str quoted_temporary = sql.quote(temporary);
    py::object header = regex_search(mod, header_pattern(mod, table), nullable);
    if (header.is_none())
        raise(PyExc_ValueError, concat({py::str("cannot rewrite SQLite CREATE TABLE for "), py_repr(table)}));
    py::str temporary_statement = splice(nullable, header, concat({py::str("CREATE TABLE "), quoted_temporary}));

    py::list quoted_columns;
    for (py::handle row : info) quoted_columns.append(sql.quote(py_str(field(row, 1))));
    py::str column_list = join(", ", quoted_columns);

    py::object sequence_row = fetchone(
        sql.execute(conn, py::str("SELECT seq FROM sqlite_sequence WHERE name=?"), py::make_tuple(table)));
    py::object sequence = sequence_row.is_none() ? py::object(py::none()) : py_int(field(sequence_row, 0));

    sql.execute(conn, py::str("PRAGMA foreign_keys=OFF"));

    bool legacy_rename = false;
    bool began = false;
    auto rebuild = [&]() {
        sql.execute(conn, py::str("BEGIN IMMEDIATE"));
        began = true;
        sql.execute(conn, concat({py::str("DROP TABLE IF EXISTS "), quoted_temporary}));
        sql.execute(conn, temporary_statement);
        sql.execute(conn, concat({py::str("INSERT INTO "), quoted_temporary, py::str(" ("), column_list,
                                  py::str(") SELECT "), column_list, py::str(" FROM "), quoted_table}));
        py::object source_count =
            py_int(field(fetchone(sql.execute(conn, concat({py::str("SELECT COUNT(*) FROM "), quoted_table}))), 0));
        py::object copied_count = py_int(
            field(fetchone(sql.execute(conn, concat({py::str("SELECT COUNT(*) FROM "), quoted_temporary}))), 0));
        if (!py_equal(source_count, copied_count))
            raise(PyExc_RuntimeError,
                  concat({py::str("nullable correlation migration row-count mismatch for "), table}));
        py::object differs = field(
            fetchone(sql.execute(
                conn, concat({py::str("SELECT EXISTS(SELECT "), column_list, py::str(" FROM "), quoted_table,
                              py::str(" EXCEPT SELECT "), column_list, py::str(" FROM "), quoted_temporary,
                              py::str(") OR EXISTS(SELECT "), column_list, py::str(" FROM "), quoted_temporary,
                              py::str(" EXCEPT SELECT "), column_list, py::str(" FROM "), quoted_table, py::str(")")}))),
            0);
        if (truthy(differs))
            raise(PyExc_RuntimeError, concat({py::str("nullable correlation migration changed rows for "), table}));
        sql.execute(conn, concat({py::str("DROP TABLE "), quoted_table}));
        // A rename re-checks every view and trigger of the schema, and those
        // that name the table just dropped would fail it. The legacy rename
        // leaves them as they are; they name the rebuilt table once the copy
        // has taken its name.
        py::object legacy_row = fetchone(sql.execute(conn, py::str("PRAGMA legacy_alter_table")));
        if (!legacy_row.is_none() && !truthy(field(legacy_row, 0))) {
            sql.execute(conn, py::str("PRAGMA legacy_alter_table=ON"));
            legacy_rename = true;
        }
        sql.execute(conn, concat({py::str("ALTER TABLE "), quoted_temporary, py::str(" RENAME TO "), quoted_table}));
        if (legacy_rename) {
            legacy_rename = false;
            sql.execute(conn, py::str("PRAGMA legacy_alter_table=OFF"));
        }
        sql.execute(conn, py::str("DELETE FROM sqlite_sequence WHERE name IN (?, ?)"), py::make_tuple(table, temporary));
        if (!sequence.is_none())
            sql.execute(conn, py::str("INSERT INTO sqlite_sequence(name, seq) VALUES (?, ?)"),
                        py::make_tuple(table, sequence));
        for (py::handle statement : dependents) sql.execute(conn, statement);
        sql.execute(conn, py::str("COMMIT"));
    };
    bool enforcing = truthy(foreign_keys);
    // try: rebuild() except: ROLLBACK (when its transaction is open); raise
    // finally: restore foreign_keys, then (finally) legacy_alter_table
    zn::try_finally(
        [&] {
            zn::on_error(rebuild, [&] {
                if (began && own_transaction_open(conn)) sql.execute(conn, py::str("ROLLBACK"));
            });
        },
        [&] {
            zn::try_finally(
                [&] { sql.execute(conn, py::str(enforcing ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF")); },
                [&] {
                    if (legacy_rename) sql.execute(conn, py::str("PRAGMA legacy_alter_table=OFF"));
                });
        });

    if (enforcing) {
        py::list violations = fetchall(sql.execute(conn, py::str("PRAGMA foreign_key_check")));
        if (!violations.empty())
            raise(PyExc_RuntimeError,
                  concat({py::str("nullable correlation migration left foreign-key violations: "), py_str(violations)}));
    }
}

// The rebuild runs in a transaction it begins and ends itself with BEGIN
// IMMEDIATE and COMMIT or ROLLBACK statements, and switches foreign-key
// enforcement off outside any transaction (SQLite ignores the switch inside
// one), so the caller's open transaction is committed first. Python's sqlite3
// connections say how (`autocommit`, read only when the connection has it):
// - the legacy default, and any connection without `autocommit`: commit();
// - autocommit=False keeps a transaction open at all times: switching the
//   connection to autocommit=True commits it and leaves none open, and
//   switching back afterwards (whatever happened) opens the mode's
//   transaction again, so the caller gets the connection back as it was;
// - autocommit=True has a commit() that ends nothing, so a transaction the
//   caller began there is refused before anything is committed or changed.
// Returns whether the connection's mode was switched.
bool commit_callers_work(py::handle conn, const py::str& table) {
    const char* const head = "nullable correlation migration cannot rebuild ";
    py::object mode = getattr_or(conn, "autocommit", py::none());
    if (mode.ptr() == Py_True) {
        if (in_transaction(conn))
            raise(PyExc_ValueError,
                  concat({py::str(head), table,
                          py::str(" on a connection with autocommit=True while a transaction is open: its commit() "
                                  "does not end that transaction, so commit or roll it back first")}));
        return false;
    }
    if (mode.ptr() == Py_False) {
        py::setattr(conn, "autocommit", py::bool_(true));
        if (in_transaction(conn)) {
            py::setattr(conn, "autocommit", py::bool_(false));
            raise(PyExc_ValueError,
                  concat({py::str(head), table,
                          py::str(" on a connection with autocommit=False that still holds a transaction once its "
                                  "autocommit is switched to True")}));
        }
        return true;
    }
    if (in_transaction(conn)) conn.attr("commit")();
    return false;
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

    const bool switched = commit_callers_work(conn, table);
    zn::try_finally([&] { rebuild_sqlite_table(sql, conn, table, info); },
                    [&] {
                        if (switched) py::setattr(conn, "autocommit", py::bool_(false));
                    });
}

}  // namespace

void define_nullable_correlation(py::module_& m) {
    py::module_ mod = m;
    Sql sql(mod);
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
