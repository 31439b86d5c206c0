// The tracking database schema: table statements in SQLite form and their
// derived PostgreSQL form, indexes, column additions and renames, and the
// start-up migrations, run on a connection the caller hands in.
#include "zentrovel/module.hpp"
#include "outcome_accounting.hpp"
#include "schema.hpp"
#include "statements.hpp"

namespace py = pybind11;
using namespace zn;

namespace pellarin {
// Has external linkage, unlike the helper below, and is the namespace object handed to ZN_MODULE
// at the end.
zn::ModuleNamespace current;
}  // namespace pellarin

namespace {

// Publishes the SQLite table statements as module attributes and gathers them into one list. It
// reads two identity-table statements back from `m`, so the module body must set those first; a
// missing one raises AttributeError and the import fails.
void define_statements(py::module_& m) {
    using namespace pellarin;
    m.attr("_SIMS_DDL") = text(ddl::sims);
    py::list contributor;
    for (std::string_view s : ddl::contributor_stats) contributor.append(text(s));
    // Frozen as a tuple, while `_SCHEMA_DDLS` below stays a mutable list.
    m.attr("CONTRIBUTOR_STATS_SQLITE_DDLS") = py::tuple(contributor);

    py::list schema;
    schema.append(m.attr("INSTANCES_DDL_SQLITE"));
    schema.append(m.attr("AUTHORS_DDL_SQLITE"));
    schema.append(m.attr("_SIMS_DDL"));
    // The order written here is the order in the published list, after the three statements above
    // and before the contributor ones.
    for (std::string_view s : {
             ddl::product_runs,
             ddl::simulation_attempts,
             ddl::attempt_transmissions,
             ddl::signal_evaluations,
             ddl::strategy_evaluations,
             ddl::evaluation_outcome_summary,
             ddl::evaluation_rejection_summary,
             ddl::evaluation_outcome_accounting_meta,
             ddl::signal_function_usage,
             ddl::signal_feature_usage,
             ddl::strategy_function_usage,
             ddl::strategy_feature_usage,
             ddl::signal_submission_queue,
             ddl::strategy_submission_queue,
             ddl::signal_submission_attempts,
             ddl::strategy_submission_attempts,
             ddl::signal_submission_status,
             ddl::strategy_submission_status,
             ddl::signal_submission_retry,
             ddl::strategy_submission_retry,
             ddl::search_run_metrics,
             ddl::contributor_earnings_cache,
         })
        schema.append(text(s));
    // Reads the published tuple back, so both attributes hold the same string objects and cannot
    // drift apart.
    for (py::handle s : m.attr("CONTRIBUTOR_STATS_SQLITE_DDLS")) schema.append(s);
    m.attr("_SCHEMA_DDLS") = schema;
}

}  // namespace

ZN_MODULE(pellarin, m, pellarin::current) {
    m.doc() = "Schema of the local tracking database: table statements for SQLite and PostgreSQL, indexes, "
              "column additions and renames, and the start-up migrations run on a caller's connection.";
    // Standard modules the module works with.
    m.attr("json") = py::module_::import("json");
    m.attr("re") = py::module_::import("re");
    m.attr("time") = py::module_::import("time");
    m.attr("Mapping") = py::module_::import("collections.abc").attr("Mapping");

    // The outcome classifier and the identity-table statements.
    py::module_ quarlin = py::module_::import("zentrovel.simulation.quarlin");
    m.attr("EVALUATION_CLASSIFICATION_VERSION") = quarlin.attr("EVALUATION_CLASSIFICATION_VERSION");
    m.attr("classify_persisted_evaluation_outcome") = quarlin.attr("classify_persisted_evaluation_outcome");
    py::module_ fallowen = py::module_::import("zentrovel.persistence.fallowen");
    // Has to be set before define_statements runs, which looks both identity statements up on `m`.
    m.attr("AUTHORS_DDL_SQLITE") = fallowen.attr("AUTHORS_DDL_SQLITE");
    m.attr("INSTANCES_DDL_SQLITE") = fallowen.attr("INSTANCES_DDL_SQLITE");

    // Migration versions; the classifier's version is read once, here.
    m.attr("_EVALUATION_OUTCOME_ACCOUNTING_SCHEMA_VERSION") = py::str("v2");
    // Joins both versions, so a change to either gives a new string: classifier version X yields
    // "zentrovel-evaluation-outcome-accounting/v2;classifier=X".
    m.attr("EVALUATION_OUTCOME_ACCOUNTING_MIGRATION_VERSION") = pellarin::concat(
        {py::str("zentrovel-evaluation-outcome-accounting/"),
         zn::py_format(m.attr("_EVALUATION_OUTCOME_ACCOUNTING_SCHEMA_VERSION")), py::str(";classifier="),
         zn::py_format(m.attr("EVALUATION_CLASSIFICATION_VERSION"))});
    m.attr("_ATTEMPT_EVIDENCE_SCHEMA_VERSION") = py::str("v1");
    // Yields "zentrovel-attempt-evidence/v1"; with no classifier part, a new classifier version
    // leaves it unchanged.
    m.attr("ATTEMPT_EVIDENCE_MIGRATION_VERSION") = pellarin::concat(
        {py::str("zentrovel-attempt-evidence/"), zn::py_format(m.attr("_ATTEMPT_EVIDENCE_SCHEMA_VERSION"))});

    define_statements(m);
    pellarin::define_sql(m);
    pellarin::define_postgres(m);
    pellarin::define_indexes_and_columns(m);
    pellarin::define_renames(m);

    // The correlation migration keeps its own list of these two table names, so a table added here
    // is not picked up there.
    m.attr("_EVALUATION_TABLES") =
        py::make_tuple(py::make_tuple("signal", "signal_evaluations"), py::make_tuple("strategy", "strategy_evaluations"));
    m.attr("_OUTCOME_TRIGGER_COLUMNS") = py::make_tuple("terminal_disposition", "failure_category",
                                                        "classification_source", "classification_version",
                                                        "timed_out", "outcome_bucket");

    // Registers the migration without touching a database. When called on SQLite, it commits the
    // caller's open work only if a table still has the NOT NULL; otherwise that table is left
    // alone.
    pellarin::define_nullable_correlation(m);
    pellarin::define_event_revisions(m);
    pellarin::define_outcome_accounting(m);
    // Builds the trigger texts during import. The migration compares them with sqlite_schema
    // character for character, so even a whitespace edit makes the next start-up drop, refill and
    // reinstall everything. It needs the event, outbox and upload-attempt tables to exist already.
    pellarin::define_outbox_accounting(m);
}
