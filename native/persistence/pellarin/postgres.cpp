// PostgreSQL forms of the table statements, derived from their SQLite text:
// three type replacements over the whole statement, then per-column rewrites
// of the JSON columns to JSONB and of the flag columns to BOOLEAN.
#include "schema.hpp"

#include <utility>
#include <vector>

namespace pellarin {

using namespace zn;

namespace {

// Rewrites SQLite table statements into PostgreSQL ones and publishes the results on the module.
// define_postgres binds the column mappings and the two patterns first, because translating the
// schema lists at its end reads them back through the module. postgresize_tracker_ddl replaces
// types over the whole text, then walks the lines, remembering the table of the latest CREATE
// TABLE line and passing each line with that name to the column translator, which changes only
// columns listed for that table.
struct ColumnSet {
    const char* table;
    std::vector<const char*> columns;
};

const std::vector<ColumnSet>& jsonb_columns() {
    static const std::vector<ColumnSet> sets = {
        {"sims",
         {"graph_json", "is_dates_json", "metaparameters_json", "search_state_json", "resolved_context_json",
          "stats_json", "pnl_json"}},
        {"simulation_attempts",
         {"graph_json", "data_shape_json", "generated_stats_json", "candidate_stats_json",
          "stats_construction_blocker_json", "expected_columns_json", "per_column_inventory_json",
          "threshold_gate_json", "failure_detail_json", "prepared_submission_payload_json"}},
        {"signal_evaluations",
         {"graph_json", "rotation_families_json", "per_column_stats_json", "metaparameters", "liquidity_metrics_json",
          "stats_verdict_json", "correlation_verdict_json", "mi_verdict_json"}},
        {"strategy_evaluations",
         {"graph_json", "rotation_families_json", "per_column_stats_json", "metaparameters", "liquidity_metrics_json",
          "referenced_signal_ids_json", "stats_verdict_json", "correlation_verdict_json", "mi_verdict_json"}},
        {"signal_submission_queue", {"payload_json"}},
        {"strategy_submission_queue", {"payload_json"}},
        {"signal_submission_attempts", {"payload_json"}},
        {"strategy_submission_attempts", {"payload_json"}},
        {"signal_submission_status", {"is_stats_json", "payment_json"}},
        {"strategy_submission_status", {"is_stats_json", "payment_json"}},
        {"signal_submission_retry", {"payload_json"}},
        {"strategy_submission_retry", {"payload_json"}},
    };
    return sets;
}

const std::vector<ColumnSet>& boolean_columns() {
    static const std::vector<ColumnSet> sets = {
        {"signal_evaluations", {"passed_thresholds", "submitted", "timed_out"}},
        {"strategy_evaluations", {"passed_thresholds", "submitted", "timed_out"}},
        {"simulation_attempts", {"backtest_completed"}},
    };
    return sets;
}

// Flag columns whose published default is False. passed_thresholds is a boolean column of both
// evaluation tables but has no entry here, so no default is published for it.
const std::vector<std::pair<const char*, const char*>>& boolean_defaults() {
    static const std::vector<std::pair<const char*, const char*>> entries = {
        {"signal_evaluations", "submitted"},    {"strategy_evaluations", "submitted"},
        {"signal_evaluations", "timed_out"},    {"strategy_evaluations", "timed_out"},
        {"simulation_attempts", "backtest_completed"},
    };
    return entries;
}

// Turns the sets into a dict from table name to a frozenset of column names. A table listed twice
// would keep only its last set, since the assignment overwrites.
py::dict column_mapping(const std::vector<ColumnSet>& sets) {
    py::dict mapping;
    for (const ColumnSet& s : sets) {
        py::list names;
        for (const char* c : s.columns) names.append(py::str(c));
        mapping[py::str(s.table)] = py::frozenset(names);
    }
    return mapping;
}

// The set of `table_name` in a column mapping; an absent table is empty.
py::object listed_columns(const char* mapping_name, py::handle table_name) {
    return current(mapping_name).attr("get")(table_name, py::frozenset(py::list()));
}

}  // namespace

py::object postgresize_column_line(py::handle line, py::handle table_name) {
    py::object line_obj = py::reinterpret_borrow<py::object>(line);
    // Lines ahead of the first CREATE TABLE line arrive with None as the table and pass through
    // untouched.
    if (table_name.is_none() || !truthy(table_name)) return line_obj;
    py::object match = current("_COLUMN_RE").attr("match")(line);
    if (match.is_none()) return line_obj;
    py::object indent = match.attr("group")(1);
    py::object name = match.attr("group")(2);
    py::object spacing = match.attr("group")(3);
    py::object definition = match.attr("group")(4);

    // The comma is set aside and put back at the end, so the rewrites see only the definition. In
    // signal_evaluations, "submitted INTEGER NOT NULL DEFAULT 0," has the body "INTEGER NOT NULL
    // DEFAULT 0", which becomes "BOOLEAN NOT NULL DEFAULT FALSE" before the comma returns.
    py::object stripped = definition.attr("rstrip")();
    bool trailing_comma = ends_with(stripped, py::str(","));
    py::object body = stripped.attr("rstrip")(",");

    py::object re_sub = current("re").attr("sub");
    if (zn::py_contains(listed_columns("POSTGRES_JSONB_COLUMNS", table_name), name)) {
        // The anchor limits the change to the declared type: a later TEXT in the definition stays,
        // and a listed column declared with another type keeps it.
        body = re_sub(R"(^TEXT\b)", "JSONB", body);
    } else if (zn::py_contains(listed_columns("POSTGRES_BOOLEAN_COLUMNS", table_name), name)) {
        body = re_sub(R"(^INTEGER\b)", "BOOLEAN", body);
        // PostgreSQL rejects an integer default on a BOOLEAN column, so the literal has to change
        // with the type. The closing word boundary keeps DEFAULT 10 from matching the DEFAULT 1
        // rule below.
        body = re_sub(R"(\bDEFAULT\s+0\b)", "DEFAULT FALSE", body);
        body = re_sub(R"(\bDEFAULT\s+1\b)", "DEFAULT TRUE", body);
    } else {
        // An unlisted column gets its original line back rather than a rebuilt one, so its
        // trailing whitespace survives too.
        return line_obj;
    }
    return concat({indent, name, spacing, body, py::str(trailing_comma ? "," : "")});
}

py::object postgresize_tracker_ddl(py::handle ddl) {
    // The phrase is matched exactly, in upper case with single spaces; a statement spelled
    // otherwise would keep AUTOINCREMENT, which PostgreSQL does not accept.
    py::object replaced = ddl.attr("replace")("INTEGER PRIMARY KEY AUTOINCREMENT", "SERIAL PRIMARY KEY");
    // This and the next replacement match the letters anywhere in the text, so statements must
    // keep upper-case REAL and BLOB for types alone.
    replaced = replaced.attr("replace")("REAL", "DOUBLE PRECISION");
    replaced = replaced.attr("replace")("BLOB", "BYTEA");
    py::object create_re = current("_CREATE_TABLE_RE");
    py::object translate_line = current("_postgresize_column_line");
    py::object table_name = py::none();
    py::list out;
    for (py::handle line : replaced.attr("splitlines")()) {
        py::object found = create_re.attr("search")(line);
        // The name is updated before the line is translated and holds until the next CREATE TABLE
        // line. The CREATE line itself also fits the column pattern, with CREATE as its column
        // name, but no mapping lists that name, so it comes back unchanged.
        if (!found.is_none()) table_name = found.attr("group")(1);
        out.append(translate_line(line, table_name));
    }
    // splitlines drops the line ends, so the result uses plain newlines between lines and has none
    // after the last.
    return join("\n", out);
}

void define_postgres(py::module_& m) {
    m.attr("POSTGRES_JSONB_COLUMNS") = column_mapping(jsonb_columns());
    m.attr("POSTGRES_BOOLEAN_COLUMNS") = column_mapping(boolean_columns());
    py::dict defaults;
    for (const auto& [table, column] : boolean_defaults()) defaults[py::make_tuple(table, column)] = py::bool_(false);
    m.attr("POSTGRES_BOOLEAN_DEFAULTS") = defaults;

    py::object compile = m.attr("re").attr("compile");
    m.attr("_CREATE_TABLE_RE") = compile(R"(CREATE TABLE IF NOT EXISTS\s+([A-Za-z_][A-Za-z0-9_]*))");
    // Splits a line into indent, name, spacing and definition. "    graph_json TEXT," gives four
    // spaces, graph_json, one space and "TEXT,"; a closing bracket on its own does not match.
    m.attr("_COLUMN_RE") = compile(R"(^(\s*)([A-Za-z_][A-Za-z0-9_]*)(\s+)(.+)$)");

    def(m, "_postgresize_column_line", Signature{arg("line"), arg("table_name")},
        [](Args& a) -> py::object { return postgresize_column_line(a[0], a[1]); },
        "One column line of a SQLite table statement in PostgreSQL form.");
    def(m, "_postgresize_tracker_ddl", Signature{arg("ddl")},
        [](Args& a) -> py::object { return postgresize_tracker_ddl(a[0]); },
        "The PostgreSQL form of one SQLite table statement.");

    py::object translate = m.attr("_postgresize_tracker_ddl");
    // Both lists are translated once, at load, so later changes to the source statements or the
    // column mappings do not reach them.
    py::list schema;
    for (py::handle ddl : m.attr("_SCHEMA_DDLS")) schema.append(translate(ddl));
    m.attr("_POSTGRES_SCHEMA_DDLS") = schema;
    py::list contributor;
    for (py::handle ddl : m.attr("CONTRIBUTOR_STATS_SQLITE_DDLS")) contributor.append(translate(ddl));
    m.attr("CONTRIBUTOR_STATS_POSTGRES_DDLS") = py::tuple(contributor);
}

}  // namespace pellarin
