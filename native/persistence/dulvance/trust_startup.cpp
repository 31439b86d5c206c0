// Start-up installation of the pending local receipt-trust manifests, before
// delivery is enabled.
#include "dulvance.hpp"

namespace dulvance {
using namespace zn;

namespace {

// Also the measure of a full pass: one that installs fewer than this is taken as the last.
constexpr long kUpdatesPerPass = 32;
// With passes of at most 32 updates, the largest backlog one start accepts is 63 * 32 + 31 = 2047,
// since a 64th full pass that still moves the version is refused.
constexpr long kMaxPasses = 64;

py::object initialize_rejection_trust(py::handle data_dir, py::handle repository) {
    // Imported on every call and never kept: the module loads without it.
    py::module_ kordwain = py::module_::import("zentrovel.persistence.kordwain");
    py::object manifest_path =
        current("_receipt_trust_artifact_path")(data_dir, current("_RECEIPT_MANIFEST_ARTIFACT_SETTING"));
    py::object signature_path =
        current("_receipt_trust_artifact_path")(data_dir, current("_RECEIPT_MANIFEST_SIGNATURE_ARTIFACT_SETTING"));
    py::object source = current("LocalReceiptTrustManifestSource")("manifest_path"_a = manifest_path,
                                                                    "signature_path"_a = signature_path);
    py::object trust_store = kordwain.attr("ReceiptTrustStore")("repository"_a = repository);

    py::object installed;
    try {
        installed = trust_store.attr("latest_manifest_version")();
    } catch (py::error_already_set& e) {
        // A stored chain that no longer verifies is installed again from the start.
        if (!e.matches(kordwain.attr("RejectionProofVerificationError"))) throw;
        installed = py::int_(0);
    }
    // With 40 updates pending, the first pass installs 32 and the second installs 8, which is
    // below the limit and ends the loop.
    for (long pass = 1; pass <= kMaxPasses; ++pass) {
        py::object updates =
            source.attr("load_updates")("installed_version"_a = installed, "limit"_a = kUpdatesPerPass);
        if (!truthy(updates)) break;
        py::object starting = installed;
        Py_ssize_t count = 0;
        for (py::handle artifact : updates) {
            install_manifest(trust_store, artifact);
            // Read back from the store after each install, so the next load continues from the
            // version the store reports.
            installed = trust_store.attr("latest_manifest_version")();
            ++count;
        }
        // An unchanged version would make the next pass ask for the same updates again.
        if (py_equal(installed, starting) || count < kUpdatesPerPass) break;
        if (pass == kMaxPasses) refuse("local receipt trust archive exceeds the startup refresh bound");
    }
    // Called for its failure alone: outside the try above, a chain that still does not verify now
    // stops the start-up.
    trust_store.attr("latest_manifest_version")();
    trust_store.attr("check_health")();
    return py::make_tuple(trust_store, source);
}

}  // namespace

void define_trust_startup(py::module_& m) {
    const Annotations t(m, {"typing"});
    // The lambda reads its arguments by position, so a[0] and a[1] must keep the signature's
    // order.
    def(m, "_initialize_rejection_trust",
        Signature{arg("data_dir").annotated(t("str | Path")), arg("repository").annotated(t("typing.Any"))}.returns(
            t("tuple[typing.Any, LocalReceiptTrustManifestSource]")),
        [](Args& a) { return initialize_rejection_trust(a[0], a[1]); },
        "Installs the pending local receipt-trust manifests before delivery is enabled;\n"
        "returns the trust store and the local manifest source.");
}

}  // namespace dulvance
