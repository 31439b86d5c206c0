// Contributor fact capture: adapters that turn one local fact into
// deterministic event material (a payload and thirteen metadata fields with a
// stable event identifier), handed to the package's event preparation. Reads
// no files and keeps no state; the delivery module is imported only when the
// live-capture question is asked.
#include "mordaxe.hpp"
#include "zentrovel/imports.hpp"

namespace mordaxe {
zn::ModuleNamespace current;
}  // namespace mordaxe

ZN_MODULE(mordaxe, m, mordaxe::current) {
    m.doc() = "Contributor fact capture: deterministic event material from local source records.";

    // The event preparation and the statistic name lists; without them the
    // module does not load.
    for (const char* name : {"_CANONICAL_STATISTIC_FIELDS", "_RETIRED_STATISTIC_REPLACEMENTS",
                             "derive_submission_transition_id", "evaluation_event_schema_version",
                             "prepare_contributor_event"})
        m.attr(name) = zn::from_import("zentrovel.persistence.halmory", name);

    mordaxe::define_vocabulary(m);
    mordaxe::define_context(m);
    mordaxe::define_identity(m);
    mordaxe::define_time(m);
    mordaxe::define_capture(m);
    mordaxe::define_lifecycle(m);
    mordaxe::define_search_run(m);
    mordaxe::define_status(m);
    mordaxe::define_statistics(m);
    mordaxe::define_simulation(m);
    mordaxe::define_taxonomy(m);
    mordaxe::define_evaluation(m);
    mordaxe::define_submission(m);
}
