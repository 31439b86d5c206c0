// The module's constants: settings keys, artifact file names and upload bounds.
#include "dulvance.hpp"

namespace dulvance {
using namespace zn;

// Sets plain Python values on the module it is given: define_constants the setting keys and
// artifact names, define_bounds the numeric limits. Neither function reads what the other sets.
void define_constants(py::module_& m) {
    m.attr("_B2_APPROVAL_ARTIFACT_SETTING") = "contributor_stats_b2_approval_artifact";
    m.attr("_CONTRIBUTOR_STATS_API_URL_SETTING") = "contributor_stats_api_url";
    m.attr("_RECEIPT_MANIFEST_ARTIFACT_SETTING") = "vesperil_manifest_artifact";
    m.attr("_RECEIPT_MANIFEST_SIGNATURE_ARTIFACT_SETTING") = "vesperil_manifest_signature_artifact";
    // Release configuration (see kProductionStatsHost).
    m.attr("_PRODUCTION_CONTRIBUTOR_STATS_HOST") = kProductionStatsHost;
    m.attr("_B2_APPROVAL_FILENAMES") = py::make_tuple("b2-consent-approval.json",
                                                      "contributor-stats-b2-consent-approval.json",
                                                      "contributor_stats_b2_consent_terms.json");
    // The keys repeat the two manifest setting values assigned above, so a renamed setting must
    // change in both places or its default is no longer found under it.
    py::dict defaults;
    defaults["vesperil_manifest_artifact"] = "contributor-receipt-trust-manifest.json";
    defaults["vesperil_manifest_signature_artifact"] = "contributor-receipt-trust-manifest.sig.b64url";
    // The proxy is a read-only view, and the dict behind it has no other name once this function
    // returns.
    m.attr("_RECEIPT_TRUST_DEFAULT_ARTIFACTS") = py::module_::import("types").attr("MappingProxyType")(defaults);
}

void define_bounds(py::module_& m) {
    m.attr("MAX_UPLOAD_EVENTS") = 128;
    // 256 * 1024 = 262144 bytes; with 128 events that averages 2048 bytes each.
    m.attr("MAX_UPLOAD_BYTES") = 256 * 1024;
    m.attr("UPLOADER_LEASE_SECONDS") = 30;
    m.attr("UPLOADER_INTERVAL_SECONDS") = 0.05;
}

}  // namespace dulvance
