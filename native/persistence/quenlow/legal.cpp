// The legal content: wiring evidence that the legal pages are in place before
// default-on activation, and the exact legal source revision of this release.
#include "quenlow.hpp"

namespace quenlow {
namespace {

// Order counts here: define_legal copies these into _LEGAL_CONTENT_REFERENCE_KEYS, and the wiring
// dict is filled in that order.
const char* const kReferenceKeys[] = {"legal_content_reference", "legal_reference", "content_reference",
                                      "browser_content_proof", "content_proof"};
constexpr const char* kWired = "wired_before_default_on";

// Builds a new dict instead of handing back the payload's mapping, so the result holds the wired
// flag and the recognised references, and unknown keys are dropped.
py::object legal_content_wiring(py::handle payload) {
    py::object evidence = member(payload, "legal_content_wiring");
    // The second name is tried when the first is absent or None. An empty mapping or a wrong type
    // under the first name does not fall back.
    if (evidence.is_none()) evidence = member(payload, "legal_content_evidence");
    if (!zn::is_mapping(evidence)) refuse("B2 approval requires legal_content_wiring evidence");
    // Tests identity with True, so 1, "true" and a missing key are all refused.
    if (evidence.attr("get")(py::str(kWired)).ptr() != Py_True)
        refuse("B2 legal/content wiring must be wired before default-on activation");
    py::dict wiring;
    wiring[py::str(kWired)] = py::bool_(true);
    for (py::handle key : py::iter(current("_LEGAL_CONTENT_REFERENCE_KEYS"))) {
        py::str reference = member_text(evidence.attr("get")(key));
        if (!is_empty_text(reference)) wiring[key] = reference;
    }
    // A size of 1 means that the flag stored above is the sole entry: every reference was absent,
    // falsy or blank.
    if (PyDict_GET_SIZE(wiring.ptr()) == 1)
        refuse("B2 legal/content wiring requires a legal/content reference or browser/content proof");
    return wiring;
}

// frozenset(keys) == fields
bool has_exactly_keys(py::handle value, py::handle fields) {
    // Iterating a mapping yields its keys, so the values play no part in this set.
    py::object keys = zn::steal(PyFrozenSet_New(value.ptr()));
    return zn::py_equal(keys, fields);
}

// Entries that are not str fail here, without a call to any comparison of their own.
bool same_text(py::handle entry, py::handle pinned) {
    if (!PyUnicode_Check(entry.ptr())) return false;
    int r = PyUnicode_Compare(entry.ptr(), pinned.ptr());
    // PyUnicode_Compare returns -1 both for "less than" and for failure, so the error indicator
    // has to tell them apart.
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r == 0;
}

// The key set is checked first, so a missing or extra field gets the general refusal and the loop
// below can name the field whose value differs.
void validate_legal_source_revision(py::handle value, py::handle wiring) {
    if (!zn::is_mapping(value) || !has_exactly_keys(value, current("_LEGAL_SOURCE_REVISION_FIELDS")))
        refuse("contributor event approval requires an exact legal_source_revision");
    py::object pin = current("RELEASE_PINNED_EVENT_LEGAL_SOURCE_REVISION");
    for (py::handle item : py::iter(pin.attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object entry = value[pair[0]];
        if (!same_text(entry, pair[1]))
            refuse(py::str("contributor event approval ") + zn::py_str(pair[0]) +
                       py::str(" does not match the release pin"));
    }
    std::vector<py::object> references;
    py::str wired(kWired);
    for (py::handle item : py::iter(wiring.attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        // The flag's value is True, not a reference, so it stays out of the searched text.
        if (zn::py_equal(pair[0], wired)) continue;
        references.push_back(zn::py_str(pair[1]));
    }
    py::str text = zn::join(" ", references);
    py::object required[] = {py::str("/terms"), py::str("/privacy"), pin[py::str("terms_generated_path")],
                             pin[py::str("privacy_generated_path")]};
    // Matches substrings of the joined text, so the four references may be spread over several
    // wiring entries. "/terms /privacy" under one key and the two generated page paths under
    // another pass together.
    for (const py::object& reference : required) {
        if (!zn::py_contains(text, reference))
            refuse(py::str("contributor event approval legal wiring does not bind ") + zn::py_str(reference));
    }
}

}  // namespace

void define_legal(py::module_& m) {
    py::tuple keys(std::size(kReferenceKeys));
    for (size_t i = 0; i < std::size(kReferenceKeys); ++i) keys[i] = py::str(kReferenceKeys[i]);
    m.attr("_LEGAL_CONTENT_REFERENCE_KEYS") = keys;

    py::dict pin = release_pinned_legal_source_revision();
    m.attr("_LEGAL_SOURCE_REVISION_FIELDS") = zn::steal(PyFrozenSet_New(pin.ptr()));
    // The proxy is a read-only view that keeps the local dict alive, so Python code cannot assign
    // to the pin's entries through it.
    m.attr("RELEASE_PINNED_EVENT_LEGAL_SOURCE_REVISION") =
        zn::steal(PyDictProxy_New(pin.ptr()));

    zn::def(m, "_legal_content_wiring", zn::Signature{zn::arg("payload")},
            [](zn::Args& a) { return legal_content_wiring(a[0]); });
    zn::def(m, "_validate_legal_source_revision",
            zn::Signature{zn::arg("value"), zn::kwonly("legal_content_wiring")}, [](zn::Args& a) -> py::object {
                validate_legal_source_revision(a[0], a[1]);
                return py::none();
            });
}

}  // namespace quenlow
