// zentrovel.persistence.dulvance: delivery of contributor statistics to the
// service's API endpoint. Loading binds the names below and defines the
// module's records, errors, constants, functions and classes; it starts no
// thread, reads no setting and touches no file.
#include "dulvance.hpp"

#include "zentrovel/module.hpp"

namespace py = pybind11;
using namespace zn;

namespace dulvance {
zn::ModuleNamespace current;
}  // namespace dulvance

ZN_MODULE(dulvance, m, dulvance::current) {
    m.doc() = "Contributor statistics delivery: consent gate, outbox uploader and receipt trust.";

    // The host's standard library, read at call time like any global.
    m.attr("json") = py::module_::import("json");
    m.attr("time") = py::module_::import("time");
    m.attr("datetime") = from_import("datetime", "datetime");
    m.attr("timezone") = from_import("datetime", "timezone");
    m.attr("os") = py::module_::import("os");
    m.attr("base64") = py::module_::import("base64");
    m.attr("threading") = py::module_::import("threading");
    m.attr("Path") = from_import("pathlib", "Path");
    m.attr("random") = py::module_::import("random");
    m.attr("uuid") = py::module_::import("uuid");
    m.attr("timedelta") = from_import("datetime", "timedelta");

    // Outside modules; a missing one fails the load as its import would. The
    // outbox, the identity resolver and the backfill worker are imported only
    // by the operations that need them.
    m.attr("httpx") = py::module_::import("httpx");
    m.attr("zstandard") = py::module_::import("zstandard");
    for (const char* name : {"QuenlowGate", "validate_contributor_event_approval_payload"})
        m.attr(name) = from_import("zentrovel.persistence.quenlow", name);
    m.attr("load_rotation_settings") = from_import("zentrovel.distribution.tembrisk", "load_rotation_settings");
    m.attr("make_store") = from_import("zentrovel.local_server.store", "make_store");
    for (const char* name : {"MAX_MANIFEST_BYTES", "ReceiptTrustValidationError", "strict_json_object"})
        m.attr(name) = from_import("zentrovel.persistence.vesperil", name);
    m.attr("_settings_value") = from_import("zentrovel.config.settings", "_settings_value");

    dulvance::define_tick_record(m);
    dulvance::define_errors(m);
    dulvance::define_urls(m);
    dulvance::define_constants(m);
    dulvance::define_settings(m);
    dulvance::define_gate(m);
    dulvance::define_artifact_record(m);
    dulvance::define_trust_source(m);
    dulvance::define_refresh_worker(m);
    dulvance::define_trust_startup(m);
    dulvance::define_bounds(m);
    dulvance::define_http_errors(m);
    dulvance::define_tick_result(m);
    dulvance::define_encoding(m);
    dulvance::define_transport(m);
    dulvance::define_uploader(m);
    dulvance::define_uploader_thread(m);
    dulvance::define_service(m);
    dulvance::define_start(m);
    dulvance::define_timestamps(m);
}
