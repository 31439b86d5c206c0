// The fixed vocabulary: event types and their source record types, version
// tags, the identifier namespace, unattributed taxonomy identifiers and the
// statistic name sets.
#include "mordaxe.hpp"

namespace mordaxe {
namespace {

// Each row pairs an event type with its source record type. Event types must be unique, since they
// become dictionary keys and a repeated one would replace the earlier row; record types may
// repeat, as "submission" does for queued, status-changed and finalized events.
constexpr const char* kEventTypes[][2] = {
    {"instance_registered", "instance"},
    {"instance_heartbeat", "instance"},
    {"worker_lifecycle_changed", "worker"},
    {"simulation_lifecycle_changed", "simulation"},
    {"simulation_completed", "simulation"},
    {"signal_evaluation_completed", "signal_evaluation"},
    {"strategy_evaluation_completed", "strategy_evaluation"},
    {"function_usage", "evaluation"},
    {"feature_usage", "evaluation"},
    {"submission_queued", "submission"},
    {"submission_attempted", "submission_attempt"},
    {"submission_status_changed", "submission"},
    {"submission_finalized", "submission"},
    {"retry_scheduled", "submission_retry"},
    {"retry_exhausted", "submission_retry"},
    {"search_run_completed", "search_run"},
    {"uploader_health", "uploader"},
    {"data_ready", "data_readiness"},
    {"data_unavailable", "data_readiness"},
};

py::object frozenset_of(std::initializer_list<const char*> names) {
    py::list items;
    for (const char* n : names) items.append(py::str(n));
    return zn::steal(PyFrozenSet_New(items.ptr()));
}

// The proxy is a live view, not a copy: it blocks writes made through it but would show later
// changes to d. It keeps d alive after the caller's own reference is gone.
py::object read_only(const py::dict& d) { return zn::steal(PyDictProxy_New(d.ptr())); }

}  // namespace

void define_vocabulary(py::module_& m) {
    m.attr("_EVENT_ID_NAMESPACE") =
        py::module_::import("uuid").attr("UUID")(py::str("708c0223-4a7d-4ffc-bb32-ad35b860b9f3"));
    m.attr("_EVENT_SCHEMA_VERSION") = py::int_(2);
    m.attr("_TAXONOMY_VERSION") = py::str("zentrovel-contributor-taxonomy.v1");
    m.attr("_STATUS_VOCABULARY_VERSION") = py::str("zentrovel-contributor-status.v1");
    m.attr("_PRODUCER_VERSION") = py::str("zentrovel-library-contributor-capture.v2");
    // If these ids are passed to _family as defaults, valid_identity() applies to them whenever an
    // entry is found, so a replacement must be non-empty and at most 256 bytes.
    m.attr("_UNATTRIBUTED_FUNCTION_FAMILY_ID") = py::str("zentrovel:taxonomy:v1:function-family:unattributed");
    m.attr("_UNATTRIBUTED_FUNCTION_SUB_FAMILY_ID") =
        py::str("zentrovel:taxonomy:v1:function-sub-family:unattributed");
    m.attr("_UNATTRIBUTED_FEATURE_FAMILY_ID") = py::str("zentrovel:taxonomy:v1:feature-family:unattributed");
    m.attr("_UNATTRIBUTED_FEATURE_SUB_FAMILY_ID") =
        py::str("zentrovel:taxonomy:v1:feature-sub-family:unattributed");

    py::dict table;
    // The table must be filled before the frozenset below is built, because that takes a snapshot.
    for (const auto& row : kEventTypes) table[py::str(row[0])] = py::str(row[1]);
    m.attr("_SOURCE_RECORD_TYPE_BY_EVENT") = read_only(table);
    // Iterating a dictionary yields its keys, so this set holds the 19 event types and none of the
    // record types. A new row in kEventTypes reaches both attributes.
    m.attr("CONTRIBUTOR_SOURCE_EVENT_TYPES") = zn::steal(PyFrozenSet_New(table.ptr()));

    m.attr("_LOCAL_SUMMARY_STATISTIC_IGNORES") =
        frozenset_of({"passed", "rejection_reason", "failure_reason", "failure_detail", "stats_verdict",
                      "correlation_verdict", "mi_verdict", "_threshold_checks", "_logs"});
    // The leading underscore matters: "_custom_stats" here and "custom_stats" in the evaluation
    // set below are different names.
    m.attr("_LOCAL_SUMMARY_STATISTIC_CAPTURE_FIELDS") =
        frozenset_of({"_expression_elapsed_seconds", "_custom_stats"});
    m.attr("_EVALUATION_SUMMARY_STATISTIC_IGNORES") = frozenset_of({"liquidity_metrics", "custom_stats"});
    py::dict retired;
    // Keys are the retired names and values their replacements. The "returns" pair matches the key
    // rename that pellarin/attempt_evidence.cpp applies to stored evidence.
    retired["is_sharpe"] = py::str("sharpe");
    retired["returns"] = py::str("annualized_returns");
    m.attr("_RETIRED_SUBMISSION_STATISTIC_REPLACEMENTS") = read_only(retired);
}

}  // namespace mordaxe
