// The evaluation bundle: the evaluation event of a signal or strategy, then
// one usage event per distinct function and per distinct feature, sharing
// one lineage and one occurrence time.
#include "mordaxe.hpp"

#include <vector>

namespace mordaxe {
namespace {

constexpr const char* kRequired[] = {
    "context", "evaluation_source_id", "product_type", "graph", "metaparameters", "per_column_statistics",
    "stats", "source", "tree_depth", "rotation_families", "is_correlation", "is_pnl_mi", "agent_is_pnl_mi",
    "era_number", "pool_name", "coltheby", "passed", "submitted", "elapsed_seconds", "rejection_code",
    "failure_reason", "referenced_signal_ids", "signal_pool_name", "functions", "features", "function_families",
    "feature_families",
};
constexpr const char* kOptional[] = {"verdicts", "detailed_verdicts", "occurred_at_utc", "market_id",
                                     "era_config_version"};

enum Arg {
    Context, EvaluationSourceId, ProductType, Graph, Metaparameters, PerColumnStatistics, Stats, Source,
    TreeDepth, RotationFamilies, IsCorrelation, IsPnlMi, AgentIsPnlMi, EraNumber, PoolName, Coltheby, Passed,
    Submitted, ElapsedSeconds, RejectionCode, FailureReason, ReferencedSignalIds, SignalPoolName, Functions,
    Features, FunctionFamilies, FeatureFamilies, Verdicts, DetailedVerdicts, OccurredAtUtc, MarketId,
    EraConfigVersion,
};

zn::Signature bundle_signature() {
    std::vector<zn::Param> params;
    for (const char* n : kRequired) params.push_back(zn::kwonly(n));
    for (const char* n : kOptional) params.push_back(zn::kwonly(n, py::none()));
    return zn::Signature(std::move(params));
}

// The usage events of one kind, in ascending name order.
void usage_events(py::list& events, const zn::Args& a, py::handle names_source, py::handle families,
                  bool function, py::handle graph_id, py::handle occurred, py::handle lineage) {
    py::object names = sorted_distinct_texts(names_source);
    py::handle kind = function ? ZN_TEXT("function") : ZN_TEXT("feature");
    py::object family_default =
        global(function ? ZN_TEXT("_UNATTRIBUTED_FUNCTION_FAMILY_ID") : ZN_TEXT("_UNATTRIBUTED_FEATURE_FAMILY_ID"));
    py::object sub_default = global(function ? ZN_TEXT("_UNATTRIBUTED_FUNCTION_SUB_FAMILY_ID")
                                             : ZN_TEXT("_UNATTRIBUTED_FEATURE_SUB_FAMILY_ID"));
    for (py::handle name : names) {
        py::object taxonomy = family(families, name, family_default, sub_default);
        PyObject* parts[3] = {a[EvaluationSourceId].ptr(), kind.ptr(), name.ptr()};
        py::object source_id = stable_id(parts, 3);
        PyObject** t = &PyTuple_GET_ITEM(taxonomy.ptr(), 0);
        py::dict payload;
        if (function) {
            put(payload, ZN_TEXT("function_id"), name);
            put(payload, ZN_TEXT("display_label"), name);
            put(payload, ZN_TEXT("rotation_family"), t[0]);
            put(payload, ZN_TEXT("function_family"), t[0]);
            put(payload, ZN_TEXT("function_sub_family"), t[1]);
            put(payload, ZN_TEXT("function_family_id"), t[2]);
            put(payload, ZN_TEXT("function_sub_family_id"), t[3]);
        } else {
            put(payload, ZN_TEXT("feature_id"), name);
            put(payload, ZN_TEXT("display_label"), name);
            put(payload, ZN_TEXT("feature_family"), t[0]);
            put(payload, ZN_TEXT("feature_sub_family"), t[1]);
            put(payload, ZN_TEXT("feature_family_id"), t[2]);
            put(payload, ZN_TEXT("feature_sub_family_id"), t[3]);
        }
        put(payload, ZN_TEXT("product_type"), a[ProductType]);
        put(payload, ZN_TEXT("graph_id"), graph_id);
        events.append(prepare_event(EventSpec{a[Context], function ? ZN_TEXT("function_usage") : ZN_TEXT("feature_usage"),
                                              source_id, occurred, payload, ZN_TEXT("relation"), lineage, {}}));
    }
}

py::object text_list(py::handle items) {
    py::list out;
    if (!zn::truthy(items)) return out;
    for (py::handle item : items) out.append(text_form(item));
    return out;
}

}  // namespace

void define_evaluation(py::module_& m) {
    zn::def(m, "prepare_evaluation_bundle", bundle_signature(),
            [](zn::Args& a) -> py::object {
                py::handle product_type = a[ProductType], stats = a[Stats];
                // 1. The product type, before anything else.
                bool strategy = !zn::py_equal(product_type, ZN_TEXT("signal"));
                if (strategy && !zn::py_equal(product_type, ZN_TEXT("strategy")))
                    zn::raise(PyExc_ValueError, "product_type must be signal or strategy");
                // 2. What the agent measured.
                py::object correlation = stat_value(stats, ZN_TEXT("correlation"));
                py::object agent_pnl_mi = a[AgentIsPnlMi].is_none() ? stat_value(stats, ZN_TEXT("pnl_mi"))
                                                                     : py::reinterpret_borrow<py::object>(a[AgentIsPnlMi]);
                // 3. and 4. The digest, once, and the schema version, once.
                py::object graph_id = graph_digest(a[Graph]);
                py::handle event_type =
                    strategy ? ZN_TEXT("strategy_evaluation_completed") : ZN_TEXT("signal_evaluation_completed");
                py::object version = call_schema_version(a[MarketId], a[EraNumber], a[EraConfigVersion]);

                // 5. to 8. The payload, in table order.
                py::dict payload;
                put(payload, ZN_TEXT("product_type"), product_type);
                put(payload, ZN_TEXT("graph_id"), graph_id);
                put(payload, ZN_TEXT("graph"), dict_copy(a[Graph]));
                put(payload, ZN_TEXT("source"), text_form(a[Source]));
                put(payload, ZN_TEXT("tree_depth"), int_form(a[TreeDepth]));
                put(payload, ZN_TEXT("rotation_families"), sorted_distinct_texts(a[RotationFamilies]));
                put(payload, ZN_TEXT("metaparameters"), dict_copy(a[Metaparameters]));
                put(payload, ZN_TEXT("per_column_statistics"),
                    a[PerColumnStatistics].is_none() ? py::none() : dict_copy(a[PerColumnStatistics]));
                put(payload, ZN_TEXT("detailed_verdicts"),
                    zn::truthy(a[DetailedVerdicts]) ? dict_copy(a[DetailedVerdicts]) : py::dict());
                put(payload, strategy ? ZN_TEXT("strategy_pool_name") : ZN_TEXT("signal_pool_name"),
                    text_form(a[PoolName]));
                put(payload, ZN_TEXT("coltheby"), text_form(a[Coltheby]));
                py::bool_ passed(zn::truthy(a[Passed]));
                put(payload, ZN_TEXT("passed"), passed);
                put(payload, ZN_TEXT("submitted"), py::bool_(zn::truthy(a[Submitted])));
                py::object seconds =
                    float_form(zn::truthy(a[ElapsedSeconds]) ? a[ElapsedSeconds] : py::handle(py::float_(0.0)));
                put(payload, ZN_TEXT("elapsed_seconds"),
                    PyFloat_AS_DOUBLE(seconds.ptr()) > 0.0 ? seconds : py::float_(0.0));
                put(payload, ZN_TEXT("failure_classification"), failure_classification(a[FailureReason]));
                put(payload, ZN_TEXT("rejection_code"), optional_text(a[RejectionCode]));
                put(payload, ZN_TEXT("liquidity_metrics"),
                    numeric_mapping(stat_value(stats, ZN_TEXT("liquidity_metrics")), ZN_TEXT("liquidity_metrics")));
                put(payload, ZN_TEXT("verdicts"), verdicts(a[Verdicts], passed, a[RejectionCode]));
                py::int_ three(3);
                int modern = PyObject_RichCompareBool(version.ptr(), three.ptr(), Py_GE);
                if (modern < 0) throw py::error_already_set();
                if (modern) {
                    py::dict claim;
                    put(claim, ZN_TEXT("epoch"), strategy ? ZN_TEXT("strategy_is") : ZN_TEXT("signal_is"));
                    put(claim, ZN_TEXT("measured_by"), ZN_TEXT("agent"));
                    put(claim, ZN_TEXT("values"), canonical_statistics_values(stats, a[AgentIsPnlMi]));
                    put(payload, ZN_TEXT("statistics"), claim);
                } else {
                    put(payload, ZN_TEXT("summary_statistics"), stats_object(stats, a[IsCorrelation], a[IsPnlMi]));
                    put(payload, ZN_TEXT("is_correlation"), number(a[IsCorrelation]));
                    put(payload, ZN_TEXT("agent_is_correlation"), number(correlation));
                    put(payload, ZN_TEXT("is_pnl_mi"), number(a[IsPnlMi]));
                    put(payload, ZN_TEXT("agent_is_pnl_mi"), number(agent_pnl_mi));
                }
                if (strategy) {
                    put(payload, ZN_TEXT("signal_pool_name"), text_form(a[SignalPoolName]));
                    put(payload, ZN_TEXT("referenced_signal_ids"), text_list(a[ReferencedSignalIds]));
                }

                // 9. One occurrence time for every event.
                py::object occurred = zn::truthy(a[OccurredAtUtc]) ? py::reinterpret_borrow<py::object>(a[OccurredAtUtc])
                                                                    : utc_now_text();
                // 10. One lineage for every event, and the evaluation event.
                py::dict lineage;
                put(lineage, ZN_TEXT("evaluation_id"), a[EvaluationSourceId]);
                put(lineage, ZN_TEXT("era_number"), int_form(a[EraNumber]));
                if (!a[MarketId].is_none()) put(lineage, ZN_TEXT("market_id"), text_form(a[MarketId]));
                if (!a[EraConfigVersion].is_none())
                    put(lineage, ZN_TEXT("era_config_version"), text_form(a[EraConfigVersion]));
                py::list events;
                events.append(prepare_event(EventSpec{a[Context], event_type, a[EvaluationSourceId], occurred, payload,
                                                      ZN_TEXT("terminal"), lineage, version}));
                // 11. and 12. The usage events.
                usage_events(events, a, a[Functions], a[FunctionFamilies], true, graph_id, occurred, lineage);
                usage_events(events, a, a[Features], a[FeatureFamilies], false, graph_id, occurred, lineage);
                return zn::new_ref(PyList_AsTuple(events.ptr()));
            },
            "The evaluation event of a signal or strategy and its function and feature usage events, as a tuple.");
}

}  // namespace mordaxe
