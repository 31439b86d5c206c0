// The SQLite table rebuild that the start-up migrations share: a table is
// copied into a replacement created under a temporary name, the copy is
// proven complete and unchanged, the original is dropped, the replacement
// takes its name, and the AUTOINCREMENT counter, indexes and triggers are
// restored. It runs in a transaction of its own with foreign-key enforcement
// off, so rows of other tables that reference the table are neither refused
// nor cascaded while the original is dropped.
#pragma once

#include "sql.hpp"

#include <functional>

namespace pellarin {

// subject[:match.start()] + replacement + subject[match.end():]
py::str splice(py::handle subject, py::handle match, py::handle replacement);
// re.search(pattern, subject, re.IGNORECASE)
py::object regex_search(py::handle pattern, py::handle subject);

// What one rebuild needs of the catalogue, read on the connection.
struct RebuildPlan {
    py::str table;
    py::str temporary;            // name the replacement is created under
    py::str temporary_statement;  // the replacement's CREATE TABLE under that name
    py::str column_list;          // the columns copied, quoted and joined by ", "
    py::object sequence;          // the table's AUTOINCREMENT counter, or None
    py::list dependents;          // its index and trigger statements, run again after the copy
};

// The stored CREATE TABLE statement of `table`; ValueError when it has none.
py::str stored_table_statement(const Sql& sql, py::handle conn, const py::str& table);
// The index and trigger statements of `table`, by type and name.
py::list dependent_statements(const Sql& sql, py::handle conn, const py::str& table);
// The table's row in sqlite_sequence, or None.
py::object autoincrement_counter(const Sql& sql, py::handle conn, const py::str& table);
// `statement` (creating `table`) rewritten to create `temporary` instead;
// ValueError when its header cannot be found.
py::str replacement_statement(const Sql& sql, const py::str& statement, const py::str& table,
                              const py::str& temporary);
// The quoted names of table_info rows, joined by ", ", with "rowid" first
// when `keep_rowid` (a table whose rowid is not one of its columns keeps its
// row order and row identities only when the rowid is copied too).
py::str copied_columns(const Sql& sql, const py::list& info, bool keep_rowid);

// Commits the caller's open transaction before a rebuild, in the way the
// connection's `autocommit` mode allows; refusal messages begin with `head`.
// Returns whether the connection's mode was switched (and must be switched
// back with restore_callers_mode afterwards).
bool commit_callers_work(py::handle conn, const py::str& head);
void restore_callers_mode(py::handle conn, bool switched);

// Inside the rebuild's transaction: the copy, its proof, the drop, the
// rename and the restoration of counter, indexes and triggers. Failures of
// the proof are RuntimeErrors beginning with `label`.
void replace_table(const Sql& sql, py::handle conn, const char* label, const RebuildPlan& plan, bool& legacy_rename);

// With foreign-key enforcement off (its setting `enforcing` is restored on
// every path), runs `work` inside BEGIN IMMEDIATE ... COMMIT, rolling back on
// failure; afterwards, when enforcing, refuses foreign-key violations with a
// RuntimeError beginning with `label`. `work` is handed the flag saying
// whether legacy_alter_table is switched on and still to be switched off.
void in_rebuild_transaction(const Sql& sql, py::handle conn, const char* label, bool enforcing,
                            const std::function<void(bool& legacy_rename)>& work);

}  // namespace pellarin
