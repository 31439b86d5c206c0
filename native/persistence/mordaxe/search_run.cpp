// The search-run completion adapter: the run's counters and timings, and
// the digest of its determinism metadata.
#include "mordaxe.hpp"

namespace mordaxe {

void define_search_run(py::module_& m) {
    zn::def(m, "prepare_search_run_completed",
            zn::Signature{zn::kwonly("context"), zn::kwonly("search_run_id"), zn::kwonly("occurred_at_utc"),
                          zn::kwonly("values")},
            [](zn::Args& a) -> py::object {
                py::handle values = a[3];
                py::object determinism = text_form(item(values, ZN_TEXT("determinism_metadata")));
                py::object digest = text_sha256(determinism);
                py::object seed = get_item(values, ZN_TEXT("seed"));
                if (seed.is_none())
                    zn::raise(PyExc_ValueError, "contributor search-run capture requires a deterministic seed");
                py::dict payload;
                for (const auto key : {ZN_TEXT("batch_size"), ZN_TEXT("process_count"), ZN_TEXT("candidate_count"),
                                       ZN_TEXT("generated_graph_count"), ZN_TEXT("unique_graph_count"),
                                       ZN_TEXT("duplicate_graph_count")})
                    put(payload, key, int_form(item(values, key)));
                put(payload, ZN_TEXT("unique_ratio"), float_form(item(values, ZN_TEXT("unique_ratio"))));
                put(payload, ZN_TEXT("seed"), int_form(seed));
                put(payload, ZN_TEXT("improvement_rounds"), int_form(item(values, ZN_TEXT("improvement_round_count"))));
                put(payload, ZN_TEXT("terminal_reason"), text_form(item(values, ZN_TEXT("terminal_reason"))));
                put(payload, ZN_TEXT("failure_count"), int_form(item(values, ZN_TEXT("failure_count"))));
                put(payload, ZN_TEXT("elapsed_simulation_seconds"),
                    float_form(item(values, ZN_TEXT("elapsed_simulation_seconds"))));
                put(payload, ZN_TEXT("determinism_version"), ZN_TEXT("search-run-determinism.v1"));
                put(payload, ZN_TEXT("determinism_digest"), digest);
                py::dict lineage;
                put(lineage, ZN_TEXT("search_run_id"), a[1]);
                return prepare_event(EventSpec{a[0], ZN_TEXT("search_run_completed"), a[1], a[2], payload,
                                               ZN_TEXT("terminal"), lineage, {}});
            },
            "The event of a finished search run.");
}

}  // namespace mordaxe
