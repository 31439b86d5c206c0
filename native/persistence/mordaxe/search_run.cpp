// The search-run completion adapter: the run's counters and timings, and
// the digest of its determinism metadata.
#include "mordaxe.hpp"

namespace mordaxe {

void define_search_run(py::module_& m) {
    // The arguments are read by position, so a[1] is the run's id and a[3] the mapping with its
    // results. The run's id serves both as the source record and as the lineage.
    zn::def(m, "prepare_search_run_completed",
            zn::Signature{zn::kwonly("context"), zn::kwonly("search_run_id"), zn::kwonly("occurred_at_utc"),
                          zn::kwonly("values")},
            [](zn::Args& a) -> py::object {
                py::handle values = a[3];
                // The digest covers str() of the metadata, so for a dict the insertion order of
                // its keys changes the digest. This step comes before the seed check, so a missing
                // metadata key is reported first.
                py::object determinism = zn::py_str(item(values, zn::interned<"determinism_metadata">()));
                py::object digest = text_sha256(determinism);
                py::object seed = zn::py_get(values, zn::interned<"seed">());
                // Only None is refused. A seed of 0 is valid and passes.
                if (seed.is_none())
                    zn::raise(PyExc_ValueError, "contributor search-run capture requires a deterministic seed");
                py::dict payload;
                // These counters keep their names from values to payload, and each is required and
                // converted to an integer.
                for (const auto key : {zn::interned<"batch_size">(), zn::interned<"process_count">(), zn::interned<"candidate_count">(),
                                       zn::interned<"generated_graph_count">(), zn::interned<"unique_graph_count">(),
                                       zn::interned<"duplicate_graph_count">()})
                    put(payload, key, int_form(item(values, key)));
                put(payload, zn::interned<"unique_ratio">(), float_form(item(values, zn::interned<"unique_ratio">())));
                put(payload, zn::interned<"seed">(), int_form(seed));
                // The name changes here: the payload drops the word count from the key it is read
                // under.
                put(payload, zn::interned<"improvement_rounds">(), int_form(item(values, zn::interned<"improvement_round_count">())));
                put(payload, zn::interned<"terminal_reason">(), zn::py_str(item(values, zn::interned<"terminal_reason">())));
                put(payload, zn::interned<"failure_count">(), int_form(item(values, zn::interned<"failure_count">())));
                put(payload, zn::interned<"elapsed_simulation_seconds">(),
                    float_form(item(values, zn::interned<"elapsed_simulation_seconds">())));
                put(payload, zn::interned<"determinism_version">(), zn::interned<"search-run-determinism.v1">());
                // Only the digest of the metadata is put in the payload, not its text.
                put(payload, zn::interned<"determinism_digest">(), digest);
                py::dict lineage;
                put(lineage, zn::interned<"search_run_id">(), a[1]);
                return prepare_event(EventSpec{a[0], zn::interned<"search_run_completed">(), a[1], a[2], payload,
                                               zn::interned<"terminal">(), lineage, {}});
            },
            "The event of a finished search run.");
}

}  // namespace mordaxe
