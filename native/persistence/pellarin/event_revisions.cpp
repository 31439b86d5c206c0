// Lets `halmory` hold every revision of one source record. Its statement of
// older releases also made a lane, source record, event type and schema
// version unique, which refuses the second revision of a record (the event
// id, which carries the revision, is the key already). PostgreSQL drops that
// constraint in place; SQLite rebuilds the table without it (rows with their
// rowids, indexes and triggers kept; the sequence and outbox tables are not
// touched). A database without the constraint is left as it is.
#include "schema.hpp"
#include "table_rebuild.hpp"

namespace pellarin {

using namespace zn;

namespace {

constexpr const char* kTable = "halmory";
constexpr const char* kTemporary = "__zentrovel_contributor_event_revisions_halmory";
constexpr const char* kLabel = "contributor event revision migration";
constexpr const char* kColumns[] = {"wallet_address", "instance_id", "source_record_type",
                                    "source_record_id", "event_type", "event_schema_version"};

py::str column_names_text() {
    py::list names;
    for (const char* column : kColumns) names.append(py::str(column));
    return join(",", names);
}

// The constraint in a stored statement, with the "," that separates it from
// what comes before: UNIQUE over the six columns in their order, each name
// bare or in any of SQLite's identifier quotes, optionally named, with its
// conflict clause when it has one (left behind, the clause would attach to
// the constraint before it).
py::str constraint_pattern() {
    py::list columns;
    for (const char* column : kColumns) {
        std::string name(column);
        columns.append(py::str("(?:\\b" + name + "\\b|\"" + name + "\"|`" + name + "`|\\[" + name + "\\])"));
    }
    return concat({py::str(R"(\s*,\s*(?:CONSTRAINT\s+(?:\w+|"(?:[^"]|"")*"|`[^`]*`|\[[^\]]*\])\s+)?UNIQUE\s*\(\s*)"),
                   join(R"(\s*,\s*)", columns),
                   py::str(R"(\s*\)(?:\s*ON\s+CONFLICT\s+(?:ROLLBACK|ABORT|FAIL|IGNORE|REPLACE)\b)?)")});
}

// The statement without the constraint. The cut is clean only when the
// constraint ends where the next table constraint or the column list does,
// and no second copy of it is left; anything else is refused before the
// rebuild changes anything.
py::str statement_without_constraint(const py::str& stored) {
    py::str pattern = constraint_pattern();
    py::object constraint = regex_search(pattern, stored);
    if (constraint.is_none())
        raise(PyExc_ValueError, "cannot locate the source-record UNIQUE constraint in the statement of halmory");
    py::object rest = stored[py::slice(constraint.attr("end")(), py::none(), py::none())];
    py::str revised = splice(stored, constraint, py::str(""));
    if (current("re").attr("match")(py::str(R"(\s*[,)])"), rest).is_none() ||
        !regex_search(pattern, revised).is_none())
        raise(PyExc_ValueError,
              "cannot cut the source-record UNIQUE constraint cleanly out of the statement of halmory");
    return revised;
}

// Whether the table has a UNIQUE constraint over exactly the six columns,
// in their order (the catalogue's account, whatever the statement's spelling).
bool has_source_record_constraint(const Sql& sql, py::handle conn) {
    py::str wanted = column_names_text();
    py::list indexes = fetchall(sql.execute(
        conn, concat({py::str("PRAGMA index_list("), sql.quote(py::str(kTable)), py::str(")")})));
    for (py::handle index : indexes) {
        if (!py_equal(field(index, 3), py::str("u")) || !truthy(field(index, 2))) continue;
        py::list names;
        for (py::handle column : fetchall(sql.execute(
                 conn, concat({py::str("PRAGMA index_info("), sql.quote(py_str(field(index, 1))), py::str(")")}))))
            names.append(py_str(field(column, 2)).attr("lower")());
        if (py_equal(join(",", names), wanted)) return true;
    }
    return false;
}

// Inside the rebuild's transaction: the table is read again there, so a
// start-up that rebuilt it meanwhile leaves nothing to do.
void rebuild_under_lock(const Sql& sql, py::handle conn, bool& legacy_rename) {
    if (!has_source_record_constraint(sql, conn)) return;
    py::str table(kTable);
    py::str stored = stored_table_statement(sql, conn, table);
    py::str revised = statement_without_constraint(stored);

    py::list info =
        fetchall(sql.execute(conn, concat({py::str("PRAGMA table_info("), sql.quote(table), py::str(")")})));
    RebuildPlan plan;
    plan.table = table;
    plan.temporary = py::str(kTemporary);
    plan.temporary_statement = replacement_statement(sql, revised, table, plan.temporary);
    // The rowid is kept: the outbox reads lanes in order of first admission by it.
    plan.column_list = copied_columns(sql, info, true);
    plan.sequence = autoincrement_counter(sql, conn, table);
    plan.dependents = dependent_statements(sql, conn, table);
    replace_table(sql, conn, kLabel, plan, legacy_rename);
}

void migrate_sqlite(const Sql& sql, py::handle conn) {
    if (!has_source_record_constraint(sql, conn)) return;
    const bool switched =
        commit_callers_work(conn, py::str("contributor event revision migration cannot rebuild halmory"));
    zn::try_finally(
        [&] {
            py::object foreign_keys = py_int(field(fetchone(sql.execute(conn, py::str("PRAGMA foreign_keys"))), 0));
            in_rebuild_transaction(sql, conn, kLabel, truthy(foreign_keys),
                                   [&](bool& legacy_rename) { rebuild_under_lock(sql, conn, legacy_rename); });
        },
        [&] { restore_callers_mode(conn, switched); });
}

// Inside the caller's transaction; a start-up that dropped it meanwhile
// makes the drop a no-op.
void migrate_postgres(const Sql& sql, py::handle conn) {
    py::list names = fetchall(sql.execute(
        conn,
        py::str("SELECT c.conname FROM pg_constraint AS c WHERE c.conrelid = to_regclass(%s::text) "
                "AND c.contype = 'u' AND array_to_string(ARRAY("
                "SELECT a.attname::text FROM unnest(c.conkey) WITH ORDINALITY AS k(attnum, position) "
                "JOIN pg_attribute AS a ON a.attrelid = c.conrelid AND a.attnum = k.attnum "
                "ORDER BY k.position), ',') = %s ORDER BY c.conname"),
        py::make_tuple(py::str(kTable), column_names_text())));
    for (py::handle row : names)
        sql.execute(conn, concat({py::str("ALTER TABLE "), sql.quote(py::str(kTable)),
                                  py::str(" DROP CONSTRAINT IF EXISTS "), sql.quote(py_str(field(row, 0)))}));
}

}  // namespace

void define_event_revisions(py::module_& m) {
    Sql sql;
    def(m, "migrate_contributor_event_revisions", Signature{arg("conn"), kwonly("dialect")},
        [sql](Args& a) -> py::object {
            py::handle conn = a[0];
            py::handle dialect = a[1];
            require_dialect(dialect);
            if (is_postgres(dialect))
                migrate_postgres(sql, conn);
            else
                migrate_sqlite(sql, conn);
            return py::none();
        },
        "Let halmory hold every revision of a source record: drop its UNIQUE constraint over the lane, source "
        "record, event type and schema version, keeping every row.");
}

}  // namespace pellarin
