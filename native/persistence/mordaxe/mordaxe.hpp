// Internal pieces of the capture module, one file per concern.
#pragma once

#include "zentrovel/float_text.hpp"
#include "zentrovel/native.hpp"
#include "zentrovel/sha1.hpp"

#include <string>

namespace mordaxe {
namespace py = pybind11;
// Keyword arguments are passed as "name"_a = value.
using namespace pybind11::literals;

// The module's namespace, bound at load: operations read the event module's
// names from it when they run, as Python code reads its globals.
extern zn::ModuleNamespace current;

// value.lower() as the host computes it.
py::object lower_text(py::handle text);

// stable_source_id over the given parts: the canonical text of the
// version-5 UUID of the parts' text forms joined by U+001F.
py::object stable_id(PyObject* const* parts, size_t count);
// The SHA-256 of a graph's canonical JSON: members ordered by the code
// points of their key texts whatever the key types, as the event envelopes
// are written; two keys of one object giving one text are refused.
py::object graph_digest(py::handle graph);
// SHA-256 of the strict UTF-8 of a str, as 64 hexadecimal characters.
py::object text_sha256(py::handle text);

// The arguments of one event preparation. `lineage` and `schema_version`
// may be empty: no lineage, and the default schema version.
struct EventSpec {
    py::handle context;
    py::handle event_type;
    py::handle source_record_id;
    py::handle occurred_at_utc;
    py::handle payload;
    py::handle semantic_revision;
    py::handle lineage;
    py::handle schema_version;
};
// prepare_source_event: the identifier, the metadata and the outside call.
py::object prepare_event(const EventSpec& spec);

// The host conversions the adapters are written in.
py::object int_form(py::handle value);
py::object float_form(py::handle value);
// Bounded seconds: the float form clamped into [0.0, 31536000.0], NaN to 0.0.
py::object bounded_seconds(py::handle value);
// str(value) when it is true, else the fallback text.
py::object text_or(py::handle value, py::handle fallback);
// None when the value is None or equals the empty text, else str(value).
py::object optional_text(py::handle value);
// max(int(value), floor): the integer form unless floor is greater.
py::object int_at_least(py::handle value, long floor);
// dict(value), the host's dictionary conversion.
py::object dict_copy(py::handle value);
// sorted(set(str(item) for item in items))
py::object sorted_distinct_texts(py::handle items);
// values[key]
py::object item(py::handle values, py::handle key);
// A new dict, filled in the order given.
inline void put(py::dict& d, py::handle key, py::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Statistic projection and validation.
py::object number(py::handle value);
py::object stat_value(py::handle source, py::handle name);
void validate_statistic_keys(py::handle source, py::handle ignores, py::handle capture_fields);
py::object simulation_payload_statistics(py::handle stats);
py::object stats_object(py::handle stats, py::handle is_correlation, py::handle is_pnl_mi);
py::object canonical_statistics_values(py::handle stats, py::handle agent_is_pnl_mi);
py::object numeric_mapping(py::handle value, py::handle field);

// Taxonomy families, failure classes and verdicts.
py::object family(py::handle families, py::handle name, py::handle family_default, py::handle sub_family_default);
py::object failure_classification(py::handle reason);
py::object verdicts(py::handle items, py::handle passed, py::handle rejection_code);

// The submission status vocabulary: the mapped status, or a ValueError.
py::object canonical_status(py::handle status);
py::object terminal_status(py::handle status);

// evaluation_event_schema_version(market_id=, era_number=, era_config_version=), read now.
py::object call_schema_version(py::handle market_id, py::handle era_number, py::handle era_config_version);

// The current UTC time as canonical text.
py::object utc_now_text();

void define_vocabulary(py::module_& m);
void define_context(py::module_& m);
void define_identity(py::module_& m);
void define_time(py::module_& m);
void define_capture(py::module_& m);
void define_lifecycle(py::module_& m);
void define_search_run(py::module_& m);
void define_status(py::module_& m);
void define_statistics(py::module_& m);
void define_simulation(py::module_& m);
void define_taxonomy(py::module_& m);
void define_evaluation(py::module_& m);
void define_submission(py::module_& m);

}  // namespace mordaxe
