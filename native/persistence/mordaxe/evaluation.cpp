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
    py::handle kind = function ? zn::interned<"function">() : zn::interned<"feature">();
    py::object family_default =
        current(function ? zn::interned<"_UNATTRIBUTED_FUNCTION_FAMILY_ID">() : zn::interned<"_UNATTRIBUTED_FEATURE_FAMILY_ID">());
    py::object sub_default = current(function ? zn::interned<"_UNATTRIBUTED_FUNCTION_SUB_FAMILY_ID">()
                                             : zn::interned<"_UNATTRIBUTED_FEATURE_SUB_FAMILY_ID">());
    for (py::handle name : names) {
        py::object taxonomy = family(families, name, family_default, sub_default);
        PyObject* parts[3] = {a[EvaluationSourceId].ptr(), kind.ptr(), name.ptr()};
        py::object source_id = stable_id(parts, 3);
        PyObject** t = &PyTuple_GET_ITEM(taxonomy.ptr(), 0);
        py::dict payload;
        if (function) {
            put(payload, zn::interned<"function_id">(), name);
            put(payload, zn::interned<"display_label">(), name);
            put(payload, zn::interned<"rotation_family">(), t[0]);
            put(payload, zn::interned<"function_family">(), t[0]);
            put(payload, zn::interned<"function_sub_family">(), t[1]);
            put(payload, zn::interned<"function_family_id">(), t[2]);
            put(payload, zn::interned<"function_sub_family_id">(), t[3]);
        } else {
            put(payload, zn::interned<"feature_id">(), name);
            put(payload, zn::interned<"display_label">(), name);
            put(payload, zn::interned<"feature_family">(), t[0]);
            put(payload, zn::interned<"feature_sub_family">(), t[1]);
            put(payload, zn::interned<"feature_family_id">(), t[2]);
            put(payload, zn::interned<"feature_sub_family_id">(), t[3]);
        }
        put(payload, zn::interned<"product_type">(), a[ProductType]);
        put(payload, zn::interned<"graph_id">(), graph_id);
        events.append(prepare_event(EventSpec{a[Context], function ? zn::interned<"function_usage">() : zn::interned<"feature_usage">(),
                                              source_id, occurred, payload, zn::interned<"relation">(), lineage, {}}));
    }
}

py::object text_list(py::handle items) {
    py::list out;
    if (!zn::truthy(items)) return out;
    for (py::handle item : items) out.append(zn::py_str(item));
    return out;
}

}  // namespace

void define_evaluation(py::module_& m) {
    zn::def(m, "prepare_evaluation_bundle", bundle_signature(),
            [](zn::Args& a) -> py::object {
                py::handle product_type = a[ProductType], stats = a[Stats];
                // The product type, before anything else.
                bool strategy = !zn::py_equal(product_type, zn::interned<"signal">());
                if (strategy && !zn::py_equal(product_type, zn::interned<"strategy">()))
                    zn::raise(PyExc_ValueError, "product_type must be signal or strategy");
                // What the agent measured.
                py::object correlation = stat_value(stats, zn::interned<"correlation">());
                py::object agent_pnl_mi = a[AgentIsPnlMi].is_none() ? stat_value(stats, zn::interned<"pnl_mi">())
                                                                     : py::reinterpret_borrow<py::object>(a[AgentIsPnlMi]);
                // The digest, once, and the schema version, once.
                py::object graph_id = graph_digest(a[Graph]);
                py::handle event_type =
                    strategy ? zn::interned<"strategy_evaluation_completed">() : zn::interned<"signal_evaluation_completed">();
                py::object version = call_schema_version(a[MarketId], a[EraNumber], a[EraConfigVersion]);

                // The payload, its members in their fixed order.
                py::dict payload;
                put(payload, zn::interned<"product_type">(), product_type);
                put(payload, zn::interned<"graph_id">(), graph_id);
                put(payload, zn::interned<"graph">(), dict_copy(a[Graph]));
                put(payload, zn::interned<"source">(), zn::py_str(a[Source]));
                put(payload, zn::interned<"tree_depth">(), int_form(a[TreeDepth]));
                put(payload, zn::interned<"rotation_families">(), sorted_distinct_texts(a[RotationFamilies]));
                put(payload, zn::interned<"metaparameters">(), dict_copy(a[Metaparameters]));
                put(payload, zn::interned<"per_column_statistics">(),
                    a[PerColumnStatistics].is_none() ? py::none() : dict_copy(a[PerColumnStatistics]));
                put(payload, zn::interned<"detailed_verdicts">(),
                    zn::truthy(a[DetailedVerdicts]) ? dict_copy(a[DetailedVerdicts]) : py::dict());
                put(payload, strategy ? zn::interned<"strategy_pool_name">() : zn::interned<"signal_pool_name">(),
                    zn::py_str(a[PoolName]));
                put(payload, zn::interned<"coltheby">(), zn::py_str(a[Coltheby]));
                py::bool_ passed(zn::truthy(a[Passed]));
                put(payload, zn::interned<"passed">(), passed);
                put(payload, zn::interned<"submitted">(), py::bool_(zn::truthy(a[Submitted])));
                py::object seconds =
                    float_form(zn::truthy(a[ElapsedSeconds]) ? a[ElapsedSeconds] : py::handle(py::float_(0.0)));
                put(payload, zn::interned<"elapsed_seconds">(),
                    PyFloat_AS_DOUBLE(seconds.ptr()) > 0.0 ? seconds : py::float_(0.0));
                put(payload, zn::interned<"failure_classification">(), failure_classification(a[FailureReason]));
                put(payload, zn::interned<"rejection_code">(), optional_text(a[RejectionCode]));
                put(payload, zn::interned<"liquidity_metrics">(),
                    numeric_mapping(stat_value(stats, zn::interned<"liquidity_metrics">()), zn::interned<"liquidity_metrics">()));
                put(payload, zn::interned<"verdicts">(), verdicts(a[Verdicts], passed, a[RejectionCode]));
                py::int_ three(3);
                int modern = zn::check(PyObject_RichCompareBool(version.ptr(), three.ptr(), Py_GE));
                if (modern) {
                    py::dict claim;
                    put(claim, zn::interned<"epoch">(), strategy ? zn::interned<"strategy_is">() : zn::interned<"signal_is">());
                    put(claim, zn::interned<"measured_by">(), zn::interned<"agent">());
                    put(claim, zn::interned<"values">(), canonical_statistics_values(stats, a[AgentIsPnlMi]));
                    put(payload, zn::interned<"statistics">(), claim);
                } else {
                    put(payload, zn::interned<"summary_statistics">(), stats_object(stats, a[IsCorrelation], a[IsPnlMi]));
                    put(payload, zn::interned<"is_correlation">(), number(a[IsCorrelation]));
                    put(payload, zn::interned<"agent_is_correlation">(), number(correlation));
                    put(payload, zn::interned<"is_pnl_mi">(), number(a[IsPnlMi]));
                    put(payload, zn::interned<"agent_is_pnl_mi">(), number(agent_pnl_mi));
                }
                if (strategy) {
                    put(payload, zn::interned<"signal_pool_name">(), zn::py_str(a[SignalPoolName]));
                    put(payload, zn::interned<"referenced_signal_ids">(), text_list(a[ReferencedSignalIds]));
                }

                // One occurrence time for every event.
                py::object occurred = zn::truthy(a[OccurredAtUtc]) ? py::reinterpret_borrow<py::object>(a[OccurredAtUtc])
                                                                    : utc_now_text();
                // One lineage for every event, and the evaluation event.
                py::dict lineage;
                put(lineage, zn::interned<"evaluation_id">(), a[EvaluationSourceId]);
                put(lineage, zn::interned<"era_number">(), int_form(a[EraNumber]));
                if (!a[MarketId].is_none()) put(lineage, zn::interned<"market_id">(), zn::py_str(a[MarketId]));
                if (!a[EraConfigVersion].is_none())
                    put(lineage, zn::interned<"era_config_version">(), zn::py_str(a[EraConfigVersion]));
                py::list events;
                events.append(prepare_event(EventSpec{a[Context], event_type, a[EvaluationSourceId], occurred, payload,
                                                      zn::interned<"terminal">(), lineage, version}));
                // The usage events.
                usage_events(events, a, a[Functions], a[FunctionFamilies], true, graph_id, occurred, lineage);
                usage_events(events, a, a[Features], a[FeatureFamilies], false, graph_id, occurred, lineage);
                return zn::steal(PyList_AsTuple(events.ptr()));
            },
            "The evaluation event of a signal or strategy and its function and feature usage events, as a tuple.");
}

}  // namespace mordaxe
