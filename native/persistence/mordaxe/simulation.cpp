// The simulation adapters: one event per lifecycle state a simulation
// enters, and one when it ends.
#include "mordaxe.hpp"

namespace mordaxe {
namespace {

// lineage[key] = convert(value) when value is not None.
template <typename F>
void put_present(py::dict& lineage, py::handle key, py::handle value, F&& convert) {
    // A None value leaves the key out altogether and is never passed to convert, so the text
    // "None" cannot reach the lineage. Other false values, such as an era number of 0, are kept.
    if (!value.is_none()) put(lineage, key, convert(value));
}

// The lineage both adapters start with: the simulation, then its
// evaluation, market and era when they are given.
py::dict simulation_lineage(py::handle simulation_text, py::handle evaluation, py::handle market, py::handle era) {
    // The simulation's id arrives already converted, so the lineage and the event's source record
    // share one text. With no evaluation, market 7 and era 0, the result holds the simulation's
    // id, the market "7" and the era 0, with no evaluation key.
    py::dict lineage;
    put(lineage, zn::interned<"simulation_id">(), simulation_text);
    put_present(lineage, zn::interned<"evaluation_id">(), evaluation, zn::py_str);
    put_present(lineage, zn::interned<"market_id">(), market, zn::py_str);
    put_present(lineage, zn::interned<"era_number">(), era, int_form);
    return lineage;
}

// The adapters' parameters, in their signatures' order (define_simulation).
using LifecycleArgs = zn::Named<"context", "simulation_id", "graph", "resolved_config", "lifecycle_state",
                                "changed_at_utc", "pool_name", "coltheby", "frequency", "era_number", "market_id",
                                "evaluation_id", "failure_classification">;
using TerminalArgs = zn::Named<"context", "simulation_id", "completed_at_utc", "terminal_status", "graph",
                               "resolved_config", "elapsed_seconds", "summary_statistics", "era_number", "market_id",
                               "evaluation_id", "failure_classification", "era_config_version">;

}  // namespace

// Calls the function by keyword through the vectorcall protocol. None arguments are passed on as
// None, and the result becomes the schema version of the terminal event.
py::object call_schema_version(py::handle market_id, py::handle era_number, py::handle era_config_version) {
    static PyObject* kwnames = nullptr;
    // The tuple of names is built on the first call and kept for the life of the process. If
    // building it fails, the pointer stays null and the next call tries again.
    if (!kwnames) {
        kwnames = PyTuple_Pack(3, zn::interned<"market_id">().ptr(), zn::interned<"era_number">().ptr(),
                               zn::interned<"era_config_version">().ptr());
        if (!kwnames) throw py::error_already_set();
    }
    // The function is looked up on each call and not cached, and the local keeps it alive while it
    // runs.
    py::object fn = current(zn::interned<"evaluation_event_schema_version">());
    // The values have to stand in the same order as the names in the tuple. The count of
    // positional arguments below is 0, so all three are matched to names purely by their place.
    PyObject* args[3] = {market_id.ptr(), era_number.ptr(), era_config_version.ptr()};
    return zn::steal(PyObject_Vectorcall(fn.ptr(), args, 0, kwnames));
}

void define_simulation(py::module_& m) {
    // Prepares one event for a state the simulation enters. The state's text goes into both the
    // payload and the revision, which gives each state of one simulation its own revision.
    zn::def(m, "prepare_simulation_lifecycle",
            zn::Signature{zn::kwonly("context"), zn::kwonly("simulation_id"), zn::kwonly("graph"),
                          zn::kwonly("resolved_config"), zn::kwonly("lifecycle_state"), zn::kwonly("changed_at_utc"),
                          zn::kwonly("pool_name"), zn::kwonly("coltheby"), zn::kwonly("frequency"),
                          zn::kwonly("era_number"), zn::kwonly("market_id"), zn::kwonly("evaluation_id", py::none()),
                          zn::kwonly("failure_classification", py::none())},
            [](const LifecycleArgs& a) -> py::object {
                py::handle context = a.get<"context">(), simulation_id = a.get<"simulation_id">(),
                           graph = a.get<"graph">(), config = a.get<"resolved_config">(),
                           state = a.get<"lifecycle_state">(), changed = a.get<"changed_at_utc">(),
                           pool = a.get<"pool_name">(), coltheby = a.get<"coltheby">(),
                           frequency = a.get<"frequency">(), era = a.get<"era_number">(), market = a.get<"market_id">(),
                           evaluation = a.get<"evaluation_id">(), failure = a.get<"failure_classification">();
                py::object simulation_text = zn::py_str(simulation_id);
                py::dict lineage = simulation_lineage(simulation_text, evaluation, market, era);
                py::object state_text = zn::py_str(state);
                py::dict payload;
                put(payload, zn::interned<"lifecycle_state">(), state_text);
                put(payload, zn::interned<"changed_at_utc">(), changed);
                // The id depends on the graph's content and not on the order of its keys, so two
                // dicts with equal members inserted differently get one id. The digest can refuse
                // a graph, and then nothing later in the payload is built.
                put(payload, zn::interned<"graph_id">(), graph_digest(graph));
                // The copy is shallow: changes to the top level of the caller's dict do not reach
                // the payload, but nested objects are still shared. The same holds for the
                // configuration.
                put(payload, zn::interned<"graph">(), dict_copy(graph));
                put(payload, zn::interned<"resolved_config">(), dict_copy(config));
                // Only None is kept as None, so an empty pool name stays a text. The two fields
                // after this one turn an empty text into None as well.
                put(payload, zn::interned<"signal_pool_name">(), pool.is_none() ? py::object(py::none()) : zn::py_str(pool));
                put(payload, zn::interned<"coltheby">(), optional_text(coltheby));
                put(payload, zn::interned<"frequency">(), optional_text(frequency));
                put(payload, zn::interned<"failure_classification">(), failure);
                // For the state "running" the revision is "lifecycle:running". The schema version
                // is left empty here, while the terminal adapter below computes one.
                return prepare_event(EventSpec{context, zn::interned<"simulation_lifecycle_changed">(), simulation_text, changed,
                                               payload, zn::concat({zn::interned<"lifecycle:">(), state_text}), lineage, {}});
            },
            "The event of a simulation entering a lifecycle state.");

    // Prepares the closing event of a simulation. The schema version and the check of the
    // statistics' keys come before the payload, so a failure in either ends the call before any
    // payload exists.
    zn::def(m, "prepare_simulation_terminal",
            zn::Signature{zn::kwonly("context"), zn::kwonly("simulation_id"), zn::kwonly("completed_at_utc"),
                          zn::kwonly("terminal_status"), zn::kwonly("graph"), zn::kwonly("resolved_config"),
                          zn::kwonly("elapsed_seconds"), zn::kwonly("summary_statistics"), zn::kwonly("era_number"),
                          zn::kwonly("market_id"), zn::kwonly("evaluation_id"), zn::kwonly("failure_classification"),
                          zn::kwonly("era_config_version", py::none())},
            [](const TerminalArgs& a) -> py::object {
                py::handle context = a.get<"context">(), simulation_id = a.get<"simulation_id">(),
                           completed_at = a.get<"completed_at_utc">(), status = a.get<"terminal_status">(),
                           graph = a.get<"graph">(), config = a.get<"resolved_config">(),
                           elapsed = a.get<"elapsed_seconds">(), summary = a.get<"summary_statistics">(),
                           era = a.get<"era_number">(), market = a.get<"market_id">(),
                           evaluation = a.get<"evaluation_id">(), failure = a.get<"failure_classification">(),
                           era_config = a.get<"era_config_version">();
                py::object simulation_text = zn::py_str(simulation_id);
                py::dict lineage = simulation_lineage(simulation_text, evaluation, market, era);
                // Added last, and only when given, so the lineage of a run without an era
                // configuration version has the same shape as in the lifecycle event.
                put_present(lineage, zn::interned<"era_config_version">(), era_config, zn::py_str);
                // The function receives the original arguments, not the converted texts and
                // integer of the lineage.
                py::object version = call_schema_version(market, era, era_config);
                // The check returns nothing, so it can stop the adapter only by throwing, and it
                // has to run before the statistics are projected. The empty set means that no key
                // is exempted by the ignores argument.
                validate_statistic_keys(summary, zn::steal(PyFrozenSet_New(nullptr)),
                                        current(zn::interned<"_LOCAL_SUMMARY_STATISTIC_CAPTURE_FIELDS">()));
                // The result is read below as a tuple with at least two items, without a type or
                // size check. Its items are borrowed, so this local has to live until put has
                // stored them in the payload.
                py::object captured = simulation_payload_statistics(summary);
                py::dict payload;
                // True only when the status equals "completed". The status itself is stored
                // further down as it was passed.
                put(payload, zn::interned<"completed">(), py::bool_(zn::py_equal(status, zn::interned<"completed">())));
                py::object seconds = float_form(elapsed);
                // Negative times become 0.0, and so does NaN, because its comparison with 0.0 is
                // false. There is no upper limit here, so 12.5 stays 12.5 and infinity is kept.
                // The macro does not check its argument, so float_form has to return a real float
                // object.
                put(payload, zn::interned<"elapsed_seconds">(),
                    PyFloat_AS_DOUBLE(seconds.ptr()) > 0.0 ? seconds : py::float_(0.0));
                put(payload, zn::interned<"terminal_status">(), status);
                put(payload, zn::interned<"graph">(), dict_copy(graph));
                put(payload, zn::interned<"resolved_config">(), dict_copy(config));
                put(payload, zn::interned<"failure_classification">(), failure);
                put(payload, zn::interned<"expression_elapsed_seconds">(), PyTuple_GET_ITEM(captured.ptr(), 0));
                put(payload, zn::interned<"per_column_statistics">(), PyTuple_GET_ITEM(captured.ptr(), 1));
                // The event type is the same for each outcome, so a failed run is also a
                // simulation_completed event. The outcome shows in the payload and in the
                // revision, where the status "failed" gives "terminal:failed".
                return prepare_event(EventSpec{context, zn::interned<"simulation_completed">(), simulation_text, completed_at,
                                               payload, zn::concat({zn::interned<"terminal:">(), zn::py_str(status)}), lineage,
                                               version});
            },
            "The event of a simulation's end, whatever its terminal status.");
}

}  // namespace mordaxe
