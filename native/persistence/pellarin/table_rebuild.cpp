// The shared SQLite table rebuild of the start-up migrations.
#include "table_rebuild.hpp"

namespace pellarin {

using namespace zn;

namespace {

// The start of a CREATE TABLE statement for `table_name`, written bare or in
// double quotes, backticks or brackets.
py::str header_pattern(py::handle table_name) {
    py::object escaped = current("re").attr("escape")(table_name);
    return concat({py::str(R"(^\s*CREATE\s+TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?(?:)"), escaped, py::str(R"(|\")"), escaped,
                   py::str(R"(\"|`)"), escaped, py::str(R"(`|\[)"), escaped, py::str(R"(\]))")});
}

// Whether the connection reports an open transaction; one that does not say
// counts as holding the transaction this rebuild began.
bool own_transaction_open(py::handle conn) {
    py::object value = getattr_or(conn, "in_transaction", py::bool_(true));
    return truthy(value);
}

}  // namespace

py::object regex_search(py::handle pattern, py::handle subject) {
    py::object re = current("re");
    return re.attr("search")(pattern, subject, re.attr("IGNORECASE"));
}

py::str splice(py::handle subject, py::handle match, py::handle replacement) {
    py::object start = match.attr("start")();
    py::object end = match.attr("end")();
    py::object head = subject[py::slice(py::none(), start, py::none())];
    py::object tail = subject[py::slice(end, py::none(), py::none())];
    return concat({head, replacement, tail});
}

py::str stored_table_statement(const Sql& sql, py::handle conn, const py::str& table) {
    py::object stored_row = fetchone(sql.execute(
        conn, py::str("SELECT sql FROM sqlite_schema WHERE type='table' AND name=?"), py::make_tuple(table)));
    if (stored_row.is_none() || !truthy(field(stored_row, 0)))
        raise(PyExc_ValueError, concat({py::str("cannot migrate missing SQLite table "), py_repr(table)}));
    return py_str(field(stored_row, 0));
}

py::list dependent_statements(const Sql& sql, py::handle conn, const py::str& table) {
    py::list dependents;
    for (py::handle row : fetchall(sql.execute(conn,
                                               py::str("SELECT sql FROM sqlite_schema WHERE tbl_name=? AND type IN "
                                                       "('index', 'trigger') AND sql IS NOT NULL ORDER BY type, name"),
                                               py::make_tuple(table))))
        dependents.append(field(row, 0));
    return dependents;
}

py::object autoincrement_counter(const Sql& sql, py::handle conn, const py::str& table) {
    py::object sequence_row = fetchone(
        sql.execute(conn, py::str("SELECT seq FROM sqlite_sequence WHERE name=?"), py::make_tuple(table)));
    return sequence_row.is_none() ? py::object(py::none()) : py_int(field(sequence_row, 0));
}

py::str replacement_statement(const Sql& sql, const py::str& statement, const py::str& table,
                              const py::str& temporary) {
    py::object header = regex_search(header_pattern(table), statement);
    if (header.is_none())
        raise(PyExc_ValueError, concat({py::str("cannot rewrite SQLite CREATE TABLE for "), py_repr(table)}));
    return splice(statement, header, concat({py::str("CREATE TABLE "), sql.quote(temporary)}));
}

py::str copied_columns(const Sql& sql, const py::list& info, bool keep_rowid) {
    py::list quoted_columns;
    if (keep_rowid) quoted_columns.append(py::str("rowid"));
    for (py::handle row : info) quoted_columns.append(sql.quote(py_str(field(row, 1))));
    return join(", ", quoted_columns);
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
bool commit_callers_work(py::handle conn, const py::str& head) {
    py::object mode = getattr_or(conn, "autocommit", py::none());
    if (mode.ptr() == Py_True) {
        if (in_transaction(conn))
            raise(PyExc_ValueError,
                  concat({head, py::str(" on a connection with autocommit=True while a transaction is open: its "
                                        "commit() does not end that transaction, so commit or roll it back first")}));
        return false;
    }
    if (mode.ptr() == Py_False) {
        py::setattr(conn, "autocommit", py::bool_(true));
        if (in_transaction(conn)) {
            py::setattr(conn, "autocommit", py::bool_(false));
            raise(PyExc_ValueError,
                  concat({head, py::str(" on a connection with autocommit=False that still holds a transaction once "
                                        "its autocommit is switched to True")}));
        }
        return true;
    }
    if (in_transaction(conn)) conn.attr("commit")();
    return false;
}

void restore_callers_mode(py::handle conn, bool switched) {
    if (switched) py::setattr(conn, "autocommit", py::bool_(false));
}

void replace_table(const Sql& sql, py::handle conn, const char* label, const RebuildPlan& plan, bool& legacy_rename) {
    py::str quoted_table = sql.quote(plan.table);
    py::str quoted_temporary = sql.quote(plan.temporary);
    const py::str& column_list = plan.column_list;
    sql.execute(conn, concat({py::str("DROP TABLE IF EXISTS "), quoted_temporary}));
    sql.execute(conn, plan.temporary_statement);
    sql.execute(conn, concat({py::str("INSERT INTO "), quoted_temporary, py::str(" ("), column_list,
                              py::str(") SELECT "), column_list, py::str(" FROM "), quoted_table}));
    py::object source_count =
        py_int(field(fetchone(sql.execute(conn, concat({py::str("SELECT COUNT(*) FROM "), quoted_table}))), 0));
    py::object copied_count =
        py_int(field(fetchone(sql.execute(conn, concat({py::str("SELECT COUNT(*) FROM "), quoted_temporary}))), 0));
    if (!py_equal(source_count, copied_count))
        raise(PyExc_RuntimeError, concat({py::str(label), py::str(" row-count mismatch for "), plan.table}));
    py::object differs = field(
        fetchone(sql.execute(
            conn, concat({py::str("SELECT EXISTS(SELECT "), column_list, py::str(" FROM "), quoted_table,
                          py::str(" EXCEPT SELECT "), column_list, py::str(" FROM "), quoted_temporary,
                          py::str(") OR EXISTS(SELECT "), column_list, py::str(" FROM "), quoted_temporary,
                          py::str(" EXCEPT SELECT "), column_list, py::str(" FROM "), quoted_table, py::str(")")}))),
        0);
    if (truthy(differs)) raise(PyExc_RuntimeError, concat({py::str(label), py::str(" changed rows for "), plan.table}));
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
    sql.execute(conn, py::str("DELETE FROM sqlite_sequence WHERE name IN (?, ?)"),
                py::make_tuple(plan.table, plan.temporary));
    if (!plan.sequence.is_none())
        sql.execute(conn, py::str("INSERT INTO sqlite_sequence(name, seq) VALUES (?, ?)"),
                    py::make_tuple(plan.table, plan.sequence));
    for (py::handle statement : plan.dependents) sql.execute(conn, statement);
}

void in_rebuild_transaction(const Sql& sql, py::handle conn, const char* label, bool enforcing,
                            const std::function<void(bool& legacy_rename)>& work) {
    sql.execute(conn, py::str("PRAGMA foreign_keys=OFF"));

    bool legacy_rename = false;
    bool began = false;
    auto rebuild = [&]() {
        sql.execute(conn, py::str("BEGIN IMMEDIATE"));
        began = true;
        work(legacy_rename);
        sql.execute(conn, py::str("COMMIT"));
    };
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
                  concat({py::str(label), py::str(" left foreign-key violations: "), py_str(violations)}));
    }
}

}  // namespace pellarin
