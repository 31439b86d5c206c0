// The module's immutable records: real frozen dataclasses.
#include "dulvance.hpp"

namespace dulvance {
using namespace zn;

namespace {

py::object optional(py::object type) { return type | py::none(); }

}  // namespace

void define_tick_record(py::module_& m) {
    py::module_ typing = py::module_::import("typing");
    py::object str_t = builtin("str");
    py::dict factory;
    factory["default_factory"] = builtin("list");
    py::object sample_ids_default = py::module_::import("dataclasses").attr("field")(**factory);

    RecordOptions options;
    options.doc = "A simple upload outcome offered to callers.";
    make_record(m, "UploadTickResult",
                {Field{"uploaded", builtin("int")},
                 Field{"skipped", builtin("int")},
                 Field{"opted_out", builtin("bool"), py::bool_(false)},
                 Field{"upload_response",
                       optional(typing.attr("Mapping")[py::make_tuple(str_t, typing.attr("Any"))]), py::none()},
                 Field{"sample_ids", builtin("list")[str_t], sample_ids_default},
                 Field{"warehouse_readback_id", optional(str_t), py::none()}},
                options);
}

void define_artifact_record(py::module_& m) {
    RecordOptions options;
    options.doc = "One signed receipt-trust manifest read from local files.";
    make_record(m, "ReceiptTrustManifestArtifact",
                {Field{"manifest_version", builtin("int")},
                 Field{"canonical_manifest_bytes", builtin("bytes")},
                 Field{"root_signature", builtin("bytes")}},
                options);
}

void define_tick_result(py::module_& m) {
    py::object int_t = builtin("int");
    py::object bool_t = builtin("bool");
    py::object zero = py::int_(0);
    RecordOptions options;
    options.doc = "The outcome of one uploader tick.";
    make_record(m, "ContributorEventUploadTickResult",
                {Field{"lease_held", bool_t},
                 Field{"uploaded_events", int_t, zero},
                 Field{"status_ranges_completed", int_t, zero},
                 Field{"retryable_failures", int_t, zero},
                 Field{"credential_blocked_wallets", builtin("tuple")[py::make_tuple(builtin("str"), py::ellipsis())],
                       py::tuple()},
                 Field{"opted_out", bool_t, py::bool_(false)}},
                options);
}

}  // namespace dulvance
