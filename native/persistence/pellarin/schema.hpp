// The pieces of the module's load, in the order the module runs them, and
// the PostgreSQL translation that other pieces reuse.
#pragma once

#include "sql.hpp"

namespace pellarin {

// postgres.cpp: the JSONB and BOOLEAN column tables, the two line patterns,
// `_postgresize_column_line` and `_postgresize_tracker_ddl`, then the
// PostgreSQL statement lists derived from `_SCHEMA_DDLS` and
// `CONTRIBUTOR_STATS_SQLITE_DDLS` (both must be bound already).
void define_postgres(py::module_& m);
// The translations, reading the module's tables and patterns at call time.
py::object postgresize_column_line(py::handle line, py::handle table_name);
py::object postgresize_tracker_ddl(py::handle ddl);

// columns.cpp: `_SCHEMA_INDEXES`, `EVALUATION_ROW_MODEL_COLUMNS`,
// `SQLITE_COLUMN_MIGRATIONS` and the derived `POSTGRES_COLUMN_MIGRATIONS`.
void define_indexes_and_columns(py::module_& m);

// renames.cpp: the two rename tables, their column-set readers and the two
// rename migrations.
void define_renames(py::module_& m);

// nullable_correlation.cpp: `migrate_nullable_agent_correlation`.
void define_nullable_correlation(py::module_& m);

// event_revisions.cpp: `migrate_contributor_event_revisions`.
void define_event_revisions(py::module_& m);
// outbox_accounting.cpp: `CONTRIBUTOR_OUTBOX_SQLITE_ACCOUNTING` and
// `migrate_contributor_outbox_accounting`.
void define_outbox_accounting(py::module_& m);

}  // namespace pellarin
