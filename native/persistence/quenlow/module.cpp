// Contributor-stats consent: the consent boundary record, the opt-out gate,
// the root-signed contributor event approval and the default-on approval.
// Pure validation: no I/O, no settings, no threads, no state but constants.
#include "zentrovel/module.hpp"
#include "quenlow.hpp"
#include "zentrovel/imports.hpp"

namespace py = pybind11;
using namespace zn;

namespace quenlow {
zn::ModuleNamespace current;
}  // namespace quenlow

ZN_MODULE(quenlow, m, quenlow::current) {
    m.doc() = "Contributor-stats consent approval validation.";

    // The receipt-trust helpers and the approval root key; without them the
    // module does not load.
    for (const char* name : {"RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL", "ReceiptTrustValidationError",
                             "canonical_json_bytes", "decode_b64url"})
        m.attr(name) = from_import("zentrovel.persistence.vesperil", name);
    // The verifier; a missing library fails the load as its import would.
    m.attr("_Ed25519PublicKey") =
        from_import("cryptography.hazmat.primitives.asymmetric.ed25519", "Ed25519PublicKey");
    m.attr("_InvalidSignature") = from_import("cryptography.exceptions", "InvalidSignature");

    make_exception(m, "ContributorStatsConsentError", py::reinterpret_borrow<py::object>(PyExc_ValueError),
                   "Raised when contributor-stats consent evidence is incomplete.");

    quenlow::define_timestamps(m);
    quenlow::define_record(m);
    quenlow::define_gate(m);
    quenlow::define_terms(m);
    quenlow::define_legal(m);
    quenlow::define_b2(m);
    quenlow::define_approval(m);
}
