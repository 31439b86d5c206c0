// The default-on approval: gate B2, approved, a signed consent reference, the
// seven default-on topics and legal content wiring; returned normalised.
#include "quenlow.hpp"

namespace quenlow {
namespace {

// Looks only at the members it names and ignores others, which lets validate_event_approval hand
// over its whole payload. The first failed check ends the call.
py::object validate_b2(py::handle payload) {
    py::str gate = member_text(member(payload, "gate"));
    if (PyUnicode_CompareWithASCIIString(gate.ptr(), "B2") != 0)
        refuse("B2 approval artifact must declare gate B2");
    // Tests identity with True, not truth or equality, so 1 or "true" is refused even though 1
    // equals True in Python.
    if (member(payload, "approved").ptr() != Py_True) refuse("B2 approval artifact is not approved");
    py::str reference = member_text(member(payload, "signed_consent_reference"));
    if (is_empty_text(reference)) refuse("B2 approval must include signed_consent_reference");
    py::object scope = current("_terms_scope_items")(member(payload, "terms_scope"));
    // Collects the absent topics before refusing, so one message can name them together.
    std::vector<py::object> missing = missing_topics(scope, current("REQUIRED_B2_TERMS_SCOPE_TOPICS"));
    if (!missing.empty())
        refuse(py::str("B2 approval terms_scope missing required topic(s): ") + zn::join(", ", missing));
    py::object wiring = current("_legal_content_wiring")(payload);

    // A fresh dict, so the payload is left alone; scope and wiring are the helpers' results, not
    // the raw members.
    py::dict result;
    result["gate"] = py::str("B2");
    result["approved"] = py::bool_(true);
    result["signed_consent_reference"] = reference;
    result["terms_scope"] = scope;
    result["legal_content_wiring"] = wiring;
    return result;
}

}  // namespace

void define_b2(py::module_& m) {
    zn::def(m, "validate_b2_approval_payload", zn::Signature{zn::arg("payload")},
            [](zn::Args& a) { return validate_b2(a[0]); },
            "Validate and normalize the B2 default-on consent approval artifact.");
}

}  // namespace quenlow
