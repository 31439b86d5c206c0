// The module's immutable records: real frozen dataclasses.
#include "dulvance.hpp"

namespace dulvance {
using namespace zn;

void define_tick_record(py::module_& m) {
    const Annotations t(m, {"typing"});
    // A factory gives each record its own list; dataclasses refuse a plain list as a default.
    // Freezing a record stops its fields from being rebound, but the list's contents can still
    // change.
    py::object sample_ids_default =
        py::module_::import("dataclasses").attr("field")("default_factory"_a = builtin("list"));

    RecordOptions options;
    options.doc = "A simple upload outcome offered to callers.";
    // Field order is also the order of positional arguments, and fields without a default must
    // come first, so a new field belongs at the end with a default.
    make_record(m, "UploadTickResult",
                {Field{"uploaded", t("int")},
                 Field{"skipped", t("int")},
                 Field{"opted_out", t("bool"), py::bool_(false)},
                 Field{"upload_response", t("typing.Mapping[str, typing.Any] | None"), py::none()},
                 Field{"sample_ids", t("list[str]"), sample_ids_default},
                 Field{"warehouse_readback_id", t("str | None"), py::none()}},
                options);
}

void define_artifact_record(py::module_& m) {
    const Annotations t(m);
    RecordOptions options;
    options.doc = "One signed receipt-trust manifest read from local files.";
    // No field has a default, so a record can't be built without its signature.
    make_record(m, "ReceiptTrustManifestArtifact",
                {Field{"manifest_version", t("int")},
                 Field{"canonical_manifest_bytes", t("bytes")},
                 Field{"root_signature", t("bytes")}},
                options);
}

void define_tick_result(py::module_& m) {
    const Annotations t(m);
    py::object int_t = t("int");
    py::object bool_t = t("bool");
    py::object zero = py::int_(0);
    RecordOptions options;
    options.doc = "The outcome of one uploader tick.";
    // Only `lease_held` is required: a record made with False alone reports zero counts, no
    // blocked wallets and no opt-out. These defaults are immutable, so records can share them
    // without a factory.
    make_record(m, "ContributorEventUploadTickResult",
                {Field{"lease_held", bool_t},
                 Field{"uploaded_events", int_t, zero},
                 Field{"status_ranges_completed", int_t, zero},
                 Field{"retryable_failures", int_t, zero},
                 Field{"credential_blocked_wallets", t("tuple[str, ...]"),
                       py::tuple()},
                 Field{"opted_out", bool_t, py::bool_(false)}},
                options);
}

}  // namespace dulvance
