// The root-signed contributor event approval: the document is exactly what
// was signed, the signature is the root's, and the claims describe a complete
// default-on approval for event protocol 2 bound to this release's legal
// source revision.
#include "quenlow.hpp"

#include <openssl/crypto.h>

namespace quenlow {
namespace {

using namespace pybind11::literals;

// The ten claims the signature covers. verify_signature copies just these out of the payload to
// rebuild the signed message, so a field added here becomes both required and signed.
const char* const kClaimFields[] = {
    "approval_protocol_version", "gate", "approved", "signed_consent_reference", "terms_scope",
    "legal_content_wiring", "event_protocol_version", "consent_version", "effective_at_utc",
    "legal_source_revision",
};
// These two carry the proof itself, so they must be present in the payload but stay out of the
// claims that are signed.
const char* const kEvidenceFields[] = {"canonical_signed_bytes_b64url", "signature_b64url"};
// An array, not a pointer, because define_approval takes its sizeof to include the terminating
// NUL; with a pointer, sizeof would give the pointer's size.
constexpr char kDomain[] = "zentrovel:contributor-event-v2-approval:v1";

constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

// Equal contents, in time that depends on the lengths only.
bool same_bytes(py::handle a, py::handle b) {
    zn::BufferView x(a), y(b);
    // The comparison below reads x.size() bytes from both buffers, so unequal lengths have to
    // leave here first.
    if (x.size() != y.size()) return false;
    return CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0;
}

bool has_exactly_members(py::handle payload, py::handle fields) {
    // Building a frozenset from a mapping takes its keys, but a plain list of the same names would
    // give an equal set, so the mapping test comes first.
    if (!zn::is_mapping(payload)) return false;
    py::object names = zn::steal(PyFrozenSet_New(payload.ptr()));
    return zn::py_equal(names, fields);
}

void verify_signature(py::handle payload, py::handle trusted_public_key) {
    // An extra member is refused as firmly as a missing one, since it would travel with the
    // approval without being covered by the signature.
    if (!has_exactly_members(payload, current("_EVENT_APPROVAL_FIELDS")))
        refuse("contributor event approval has missing or unknown members");
    py::dict claims;
    for (py::handle name : py::iter(current("_EVENT_APPROVAL_CLAIM_FIELDS"))) claims[name] = payload[name];

    py::object expected, exposed, signature, public_key;
    try {
        py::object domain = current("_EVENT_APPROVAL_DOMAIN");
        // The message is rebuilt from the claims: the domain bytes with their NUL, then the
        // canonical JSON. The NUL marks where the domain ends and the JSON begins.
        expected = domain + current("canonical_json_bytes")(claims);
        exposed = current("decode_b64url")(payload[py::str("canonical_signed_bytes_b64url")],
                                           py::str("contributor event approval canonical signed bytes"));
        signature = current("decode_b64url")(payload[py::str("signature_b64url")],
                                             py::str("contributor event approval signature"));
        // None selects the pinned root, which is stored as base64url text and decoded here. A key
        // given by the caller is used as it stands, so it must already be raw bytes.
        if (trusted_public_key.is_none()) {
            py::object root = current("RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL");
            public_key = current("decode_b64url")(root, py::str("release-pinned contributor approval root"));
        } else {
            public_key = py::reinterpret_borrow<py::object>(trusted_public_key);
        }
    } catch (py::error_already_set& e) {
        // Only a failed decoding or a missing key counts as bad evidence; other Python errors pass
        // through unchanged.
        if (!e.matches(current("ReceiptTrustValidationError")) && !e.matches(PyExc_KeyError)) throw;
        refuse_from("contributor event approval signature evidence is invalid", e.value());
    }

    // Ties the bytes the payload shows to the claims it makes. The signature is then checked over
    // the rebuilt bytes, so a valid signature over different claims cannot pass.
    if (!same_bytes(exposed, expected)) refuse("contributor event approval signed bytes disagree with its claims");

    // The type test must stay first, because PyBytes_GET_SIZE does no checking of its own. It also
    // turns away a caller's key given as text.
    if (!PyBytes_Check(public_key.ptr()) || static_cast<size_t>(PyBytes_GET_SIZE(public_key.ptr())) != kPublicKeyBytes ||
        static_cast<size_t>(py::len(signature)) != kSignatureBytes)
        refuse("contributor event approval Ed25519 evidence has invalid length");

    try {
        py::object verifier = current("_Ed25519PublicKey").attr("from_public_bytes")(public_key);
        // The result is ignored because verify reports a mismatch by raising, which the handler
        // below turns into a refusal.
        verifier.attr("verify")(signature, expected);
    } catch (py::error_already_set& e) {
        if (!e.matches(current("_InvalidSignature")) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError))
            throw;
        refuse_from("contributor event approval signature is not trusted", e.value());
    }
}

// value == number, under Python's numeric equality (1.0 and True equal 1).
bool declares(py::handle value, long number) { return zn::py_equal(value, py::int_(number)); }

py::object validate_event_approval(py::handle payload, py::handle trusted_public_key) {
    // Runs before any claim is read, so the checks below work on signed values and find their
    // members present. None for the key is passed on and resolved there.
    current("_verify_event_approval_signature")(payload, "trusted_public_key"_a = trusted_public_key);

    if (!declares(payload[py::str("approval_protocol_version")], 1))
        refuse("contributor event approval must declare approval_protocol_version 1");
    // Supplies the normalised consent reference and legal wiring used further down in place of the
    // raw payload members.
    py::object approval = current("validate_b2_approval_payload")(payload);
    if (!declares(payload[py::str("event_protocol_version")], 2))
        refuse("contributor event approval must declare event_protocol_version 2");

    py::str consent_version = member_text(payload[py::str("consent_version")]);
    // The limit counts UTF-8 bytes, not characters: 128 ASCII letters pass, while 65 two-byte
    // letters make 130 and are refused.
    if (is_empty_text(consent_version) || zn::utf8(consent_version).size() > 128)
        refuse("contributor event approval requires bounded consent_version");

    py::str effective_at_utc = member_text(payload[py::str("effective_at_utc")]);
    // Called for its check alone; the result is dropped and the original text goes into the
    // returned object.
    current("_utc")(effective_at_utc);

    current("_validate_event_terms_scope")(payload[py::str("terms_scope")]);
    current("_validate_legal_source_revision")(payload[py::str("legal_source_revision")],
                                               "legal_content_wiring"_a = approval[py::str("legal_content_wiring")]);

    return current("Quenlow")("consent_version"_a = consent_version, "effective_at_utc"_a = effective_at_utc,
                              "signed_consent_reference"_a = approval[py::str("signed_consent_reference")]);
}

}  // namespace

void define_approval(py::module_& m) {
    m.attr("_EVENT_APPROVAL_DOMAIN") = py::bytes(kDomain, sizeof kDomain);  // the text and its NUL byte

    // The tuple keeps the claim order for iteration, while the list gathers all twelve names, ten
    // claims and two evidence fields, for the frozenset used in the membership test.
    py::tuple claims(std::size(kClaimFields));
    py::list fields;
    for (size_t i = 0; i < std::size(kClaimFields); ++i) {
        claims[i] = py::str(kClaimFields[i]);
        fields.append(claims[i]);
    }
    for (const char* name : kEvidenceFields) fields.append(py::str(name));
    m.attr("_EVENT_APPROVAL_CLAIM_FIELDS") = claims;
    m.attr("_EVENT_APPROVAL_FIELDS") = zn::steal(PyFrozenSet_New(fields.ptr()));

    // The key has no default here, so a caller must pass None explicitly to choose the pinned
    // root; the public validator below does so by default.
    zn::def(m, "_verify_event_approval_signature", zn::Signature{zn::arg("payload"), zn::kwonly("trusted_public_key")},
            [](zn::Args& a) -> py::object {
                verify_signature(a[0], a[1]);
                return py::none();
            });
    zn::def(m, "validate_contributor_event_approval_payload",
            zn::Signature{zn::arg("payload"), zn::kwonly("trusted_public_key", py::none())},
            [](zn::Args& a) { return validate_event_approval(a[0], a[1]); },
            "Verify one root-signed contributor event approval and its exact legal revision.");
}

}  // namespace quenlow
