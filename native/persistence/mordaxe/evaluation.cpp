// The evaluation bundle: the evaluation event of a signal or strategy, then
// one usage event per distinct function and per distinct feature, sharing
// one lineage and one occurrence time.
#include "mordaxe.hpp"

#include <vector>

namespace mordaxe {
namespace {

// The bundle's parameters, all keyword-only, in its signature's order: the
// first kRequiredCount are required, the rest default to None.
using BundleArgs = zn::Named<"context", "evaluation_source_id", "product_type", "graph", "metaparameters",
                             "per_column_statistics", "stats", "source", "tree_depth", "rotation_families",
                             "is_correlation", "is_pnl_mi", "agent_is_pnl_mi", "era_number", "pool_name", "coltheby",
                             "passed", "submitted", "elapsed_seconds", "rejection_code", "failure_reason",
                             "referenced_signal_ids", "signal_pool_name", "functions", "features", "function_families",
                             "feature_families", "verdicts", "detailed_verdicts", "occurred_at_utc", "market_id",
                             "era_config_version">;
// Indexes 0 to 26 of the name list, context through feature_families, are required; the five from
// verdicts on may be omitted. A required name added before verdicts needs this count raised with
// it, or feature_families would silently become optional.
constexpr size_t kRequiredCount = 27;

// Builds the signature from the same name list that a.get reads, so a parameter's name and
// position are stated once.
zn::Signature bundle_signature() {
    std::vector<zn::Param> params;
    for (size_t i = 0; i < BundleArgs::kNames.count; ++i) {
        const char* name = BundleArgs::kNames.names[i];
        params.push_back(i < kRequiredCount ? zn::kwonly(name) : zn::kwonly(name, py::none()));
    }
    return zn::Signature(std::move(params));
}

// The usage events of one kind, in ascending name order.
void usage_events(py::list& events, const BundleArgs& a, py::handle names_source, py::handle families,
                  bool function, py::handle graph_id, py::handle occurred, py::handle lineage) {
    // Repeated names collapse here: "b", "a", "b" gives two events, "a" then "b", so the order of
    // the input does not affect the output.
    py::object names = sorted_distinct_texts(names_source);
    py::handle kind = function ? zn::interned<"function">() : zn::interned<"feature">();
    // The fallbacks for a name are looked up once, before the loop, so every name in this call
    // gets the same defaults.
    py::object family_default =
        current(function ? zn::interned<"_UNATTRIBUTED_FUNCTION_FAMILY_ID">() : zn::interned<"_UNATTRIBUTED_FEATURE_FAMILY_ID">());
    py::object sub_default = current(function ? zn::interned<"_UNATTRIBUTED_FUNCTION_SUB_FAMILY_ID">()
                                             : zn::interned<"_UNATTRIBUTED_FEATURE_SUB_FAMILY_ID">());
    for (py::handle name : names) {
        py::object taxonomy = family(families, name, family_default, sub_default);
        // The id is derived from the evaluation id, the kind and the name, so preparing the same
        // evaluation again yields the same usage ids. For "e1" and "rank", stable_id hashes "e1",
        // "function" and "rank" joined by U+001F; the kind keeps a feature also called "rank"
        // apart.
        PyObject* parts[3] = {a.get<"evaluation_source_id">().ptr(), kind.ptr(), name.ptr()};
        py::object source_id = stable_id(parts, 3);
        // Borrowed pointers into the taxonomy tuple, valid only while taxonomy is alive. The reads
        // are unchecked, so family must return at least four items in this order: family,
        // sub-family, family id, sub-family id.
        PyObject** t = &PyTuple_GET_ITEM(taxonomy.ptr(), 0);
        py::dict payload;
        if (function) {
            put(payload, zn::interned<"function_id">(), name);
            put(payload, zn::interned<"display_label">(), name);
            // The rotation family and the function family carry the same value, t[0]; features
            // have no rotation member.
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
        put(payload, zn::interned<"product_type">(), a.get<"product_type">());
        put(payload, zn::interned<"graph_id">(), graph_id);
        py::handle event_type = function ? zn::interned<"function_usage">() : zn::interned<"feature_usage">();
        // The empty last member means that no schema version is passed with a usage event; only
        // the evaluation event is given one.
        events.append(prepare_event(EventSpec{a.get<"context">(), event_type, source_id, occurred, payload,
                                              zn::interned<"relation">(), lineage, {}}));
    }
}

// Unlike sorted_distinct_texts, this keeps the input's order and its duplicates. None and an empty
// collection both give an empty list.
py::object text_list(py::handle items) {
    py::list out;
    if (!zn::truthy(items)) return out;
    for (py::handle item : items) out.append(zn::py_str(item));
    return out;
}

}  // namespace

void define_evaluation(py::module_& m) {
    zn::def(m, "prepare_evaluation_bundle", bundle_signature(),
            [](const BundleArgs& a) -> py::object {
                // These handles are borrowed from the arguments, which outlive the call, so no
                // reference is taken.
                py::handle product_type = a.get<"product_type">(), stats = a.get<"stats">();
                // The product type, before anything else.
                bool strategy = !zn::py_equal(product_type, zn::interned<"signal">());
                if (strategy && !zn::py_equal(product_type, zn::interned<"strategy">()))
                    zn::raise(PyExc_ValueError, "product_type must be signal or strategy");
                // What the agent measured.
                py::object correlation = stat_value(stats, zn::interned<"correlation">());
                py::handle agent_is_pnl_mi = a.get<"agent_is_pnl_mi">();
                // An explicit argument wins over the measured statistic. The test is for None, not
                // for truth, so an agent value of 0.0 is kept and does not fall back to stats.
                py::object agent_pnl_mi = agent_is_pnl_mi.is_none() ? stat_value(stats, zn::interned<"pnl_mi">())
                                                                    : py::reinterpret_borrow<py::object>(agent_is_pnl_mi);
                // The digest, once, and the schema version, once.
                py::object graph_id = graph_digest(a.get<"graph">());
                py::handle event_type =
                    strategy ? zn::interned<"strategy_evaluation_completed">() : zn::interned<"signal_evaluation_completed">();
                // Needed before the payload is built, because it selects the form of the
                // statistics further down; it is also handed to the evaluation event.
                py::object version = call_schema_version(a.get<"market_id">(), a.get<"era_number">(),
                                                         a.get<"era_config_version">());

                // The payload, its members in their fixed order.
                py::dict payload;
                put(payload, zn::interned<"product_type">(), product_type);
                put(payload, zn::interned<"graph_id">(), graph_id);
                // The digest above was taken from the argument itself, so graph_id does not depend
                // on this copy.
                put(payload, zn::interned<"graph">(), dict_copy(a.get<"graph">()));
                put(payload, zn::interned<"source">(), zn::py_str(a.get<"source">()));
                put(payload, zn::interned<"tree_depth">(), int_form(a.get<"tree_depth">()));
                put(payload, zn::interned<"rotation_families">(), sorted_distinct_texts(a.get<"rotation_families">()));
                put(payload, zn::interned<"metaparameters">(), dict_copy(a.get<"metaparameters">()));
                // None is kept as None here, whereas absent detailed verdicts become an empty
                // dict.
                put(payload, zn::interned<"per_column_statistics">(),
                    a.get<"per_column_statistics">().is_none() ? py::none()
                                                               : dict_copy(a.get<"per_column_statistics">()));
                put(payload, zn::interned<"detailed_verdicts">(),
                    zn::truthy(a.get<"detailed_verdicts">()) ? dict_copy(a.get<"detailed_verdicts">()) : py::dict());
                // The pool's key follows the product type. For a strategy, signal_pool_name is
                // therefore still free and is filled later from its own argument.
                put(payload, strategy ? zn::interned<"strategy_pool_name">() : zn::interned<"signal_pool_name">(),
                    zn::py_str(a.get<"pool_name">()));
                put(payload, zn::interned<"coltheby">(), zn::py_str(a.get<"coltheby">()));
                // Reduced to a bool once, so the payload member and the verdicts built below rest
                // on the same value.
                py::bool_ passed(zn::truthy(a.get<"passed">()));
                put(payload, zn::interned<"passed">(), passed);
                put(payload, zn::interned<"submitted">(), py::bool_(zn::truthy(a.get<"submitted">())));
                // None and zero both become 0.0. The temporary float lives only to the end of this
                // statement, so its handle must be consumed by float_form here and not stored in a
                // variable.
                py::object seconds =
                    float_form(zn::truthy(a.get<"elapsed_seconds">()) ? a.get<"elapsed_seconds">()
                                                                      : py::handle(py::float_(0.0)));
                // Clamps to zero: 2.5 stays 2.5, while -0.5 becomes 0.0. NaN also becomes 0.0,
                // since it compares false with everything. The macro does no type check, so
                // float_form has to return a real float.
                put(payload, zn::interned<"elapsed_seconds">(),
                    PyFloat_AS_DOUBLE(seconds.ptr()) > 0.0 ? seconds : py::float_(0.0));
                // Only the classification enters the payload; the failure reason itself is not
                // written.
                put(payload, zn::interned<"failure_classification">(),
                    failure_classification(a.get<"failure_reason">()));
                put(payload, zn::interned<"rejection_code">(), optional_text(a.get<"rejection_code">()));
                put(payload, zn::interned<"liquidity_metrics">(),
                    numeric_mapping(stat_value(stats, zn::interned<"liquidity_metrics">()), zn::interned<"liquidity_metrics">()));
                // The rejection code is passed as the caller gave it, not in the optional_text
                // form stored above.
                put(payload, zn::interned<"verdicts">(), verdicts(a.get<"verdicts">(), passed, a.get<"rejection_code">()));
                py::int_ three(3);
                // The two forms exclude each other: version 3 or later writes one nested
                // statistics claim, while version 2 writes flat members. A reader must therefore
                // look at the version before choosing the keys.
                if (zn::py_compare(version, three, Py_GE)) {
                    py::dict claim;
                    put(claim, zn::interned<"epoch">(), strategy ? zn::interned<"strategy_is">() : zn::interned<"signal_is">());
                    put(claim, zn::interned<"measured_by">(), zn::interned<"agent">());
                    // Receives the raw argument, possibly None, rather than agent_pnl_mi with its
                    // fallback already applied.
                    put(claim, zn::interned<"values">(), canonical_statistics_values(stats, agent_is_pnl_mi));
                    put(payload, zn::interned<"statistics">(), claim);
                } else {
                    // The older form sets the caller's figures beside the agent's. The correlation
                    // and agent_pnl_mi values read at the start are used only in this branch.
                    put(payload, zn::interned<"summary_statistics">(),
                        stats_object(stats, a.get<"is_correlation">(), a.get<"is_pnl_mi">()));
                    put(payload, zn::interned<"is_correlation">(), number(a.get<"is_correlation">()));
                    put(payload, zn::interned<"agent_is_correlation">(), number(correlation));
                    put(payload, zn::interned<"is_pnl_mi">(), number(a.get<"is_pnl_mi">()));
                    put(payload, zn::interned<"agent_is_pnl_mi">(), number(agent_pnl_mi));
                }
                // For a signal, signal_pool_name was already written from pool_name, so this step
                // must stay limited to strategies or it would overwrite that value.
                if (strategy) {
                    put(payload, zn::interned<"signal_pool_name">(), zn::py_str(a.get<"signal_pool_name">()));
                    put(payload, zn::interned<"referenced_signal_ids">(), text_list(a.get<"referenced_signal_ids">()));
                }

                // One occurrence time for every event.
                py::handle occurred_at = a.get<"occurred_at_utc">();
                // An empty text counts as absent, like None. The clock is read at most once, so
                // the events cannot differ by the time spent preparing them.
                py::object occurred =
                    zn::truthy(occurred_at) ? py::reinterpret_borrow<py::object>(occurred_at) : utc_now_text();
                // One lineage for every event, and the evaluation event.
                py::dict lineage;
                put(lineage, zn::interned<"evaluation_id">(), a.get<"evaluation_source_id">());
                put(lineage, zn::interned<"era_number">(), int_form(a.get<"era_number">()));
                // Optional members are left out when None instead of being written as null. An
                // empty text is not None, so it is still recorded.
                if (!a.get<"market_id">().is_none())
                    put(lineage, zn::interned<"market_id">(), zn::py_str(a.get<"market_id">()));
                if (!a.get<"era_config_version">().is_none())
                    put(lineage, zn::interned<"era_config_version">(), zn::py_str(a.get<"era_config_version">()));
                py::list events;
                // The evaluation event comes first and uses the caller's id unchanged, while usage
                // events get derived ids. It is marked terminal, and they are marked relation.
                events.append(prepare_event(EventSpec{a.get<"context">(), event_type, a.get<"evaluation_source_id">(),
                                                      occurred, payload, zn::interned<"terminal">(), lineage,
                                                      version}));
                // The usage events.
                usage_events(events, a, a.get<"functions">(), a.get<"function_families">(), true, graph_id, occurred,
                             lineage);
                // Functions precede features in the result. Two distinct functions and three
                // distinct features give a tuple of 1 + 2 + 3 = 6 events.
                usage_events(events, a, a.get<"features">(), a.get<"feature_families">(), false, graph_id, occurred,
                             lineage);
                // The list is local until this point, so an exception in any earlier step leaves
                // the caller with no partial bundle.
                return zn::steal(PyList_AsTuple(events.ptr()));
            },
            "The evaluation event of a signal or strategy and its function and feature usage events, as a tuple.");
}

}  // namespace mordaxe
