// The value rules of cohort records (integers, digests, strict decoding) and
// the canonical JSON form that records are stored and digested in.
#include "brimsett.hpp"

namespace brimsett {
namespace {

bool is_lower_hex64(py::handle text) {
    // The length is tested first because PyUnicode_READ does no bounds check. The argument must
    // already be a str, since these macros do not check its type either.
    if (PyUnicode_GET_LENGTH(text.ptr()) != 64) return false;
    int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < 64; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

// The result is the converted number, not the value given, so callers should go on with what is
// returned. The sign is tested after conversion: -0.5 truncates to 0 and passes, while -1 is
// refused.
py::object nonnegative_int(py::handle value, py::handle label) {
    py::object number;
    try {
        number = zn::py_int(value);
    } catch (py::error_already_set& e) {
        // int()'s OverflowError (an infinite float) is neither of these and passes.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        // The comparison below relies on this call throwing, because number is still null here.
        fail_from(labelled(label, " must be an integer"), e.value());
    }
    if (zn::py_compare(number, py::int_(0), Py_LT)) fail(labelled(label, " must be nonnegative"));
    return number;
}

py::object optional_positive_int(py::handle value, py::handle label) {
    if (value.is_none()) return py::none();
    py::object number = nonnegative_int(value, label);
    // Negative numbers have already been refused, so only zero is falsy here. 0.5 is refused as
    // well, since it was converted to 0 first.
    if (!zn::truthy(number)) fail(labelled(label, " must be positive"));
    return number;
}

py::str require_sha256(py::handle value, py::handle label) {
    // A falsy value such as None or 0 becomes empty text, which then fails the length test with
    // the labelled message. Other values are judged by their str() form, and that text is what the
    // caller gets back.
    py::str text = zn::truthy(value) ? zn::py_str(value) : py::str("");
    if (!is_lower_hex64(text)) fail(labelled(label, " sha256 must be 64 lowercase hex characters"));
    return text;
}

py::object decode_manifest(py::handle payload) {
    py::object manifest = current("parse_distribution_manifest_bytes")(payload, py::arg("label") = "manifest.json");
    // The converted numbers of these three checks are dropped and the manifest is returned as
    // parsed. Code that needs an integer must convert the member again.
    nonnegative_int(zn::py_get(manifest, "version"), py::str("manifest version"));
    nonnegative_int(zn::py_get(manifest, "era_number"), py::str("manifest era_number"));
    optional_positive_int(zn::py_get(manifest, "market_id"), py::str("market_id"));
    return manifest;
}

py::object decode_object(py::handle payload, py::handle label) {
    try {
        return current("parse_strict_json_object_bytes")(payload, py::arg("label") = label);
    } catch (py::error_already_set& e) {
        // Only these two types are reworded, with the original kept as the cause. Other errors,
        // such as MemoryError, leave unchanged.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        fail_from(labelled(label, " is not valid JSON"), e.value());
    }
}

py::bytes canonical_json_bytes(py::handle payload) {
    if (!PyDict_Check(payload.ptr()))
        zn::raise(py::reinterpret_borrow<py::object>(PyExc_TypeError), "canonical cohort payload must be a dict");
    // Digests are taken over these exact bytes, so changing any option changes the digest of an
    // existing record. {"b": 1, "a": [2, 3]} becomes {"a":[2,3],"b":1}. With allow_nan a
    // non-finite number is written as NaN or Infinity and not refused here, so a writer has to
    // read the bytes back strictly, as stored_completion does.
    py::object text = facilities().json_dumps(payload, py::arg("sort_keys") = true,
                                              py::arg("separators") = py::make_tuple(",", ":"),
                                              py::arg("ensure_ascii") = false, py::arg("allow_nan") = true);
    // Since ensure_ascii is off, a lone surrogate reaches this encoder unescaped, and UTF-8 cannot
    // encode it.
    return zn::steal<py::bytes>(PyUnicode_AsUTF8String(text.ptr()));
}

py::str sha256_of_bytes(py::handle data) {
    char* buffer = nullptr;
    Py_ssize_t size = 0;
    // The buffer points into the bytes object and is not a copy. Asking for the size lets data
    // with embedded zero bytes through, and anything but bytes raises TypeError.
    if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) < 0) throw py::error_already_set();
    std::string hex;
    {
        // `data` is held by the caller while the lock is released.
        zn::nogil released;
        // No Python object may be touched in this scope. That is why the digest goes into a
        // std::string and becomes a py::str only after the lock is held again.
        hex = zn::sha256_hex(buffer, static_cast<size_t>(size));
    }
    return py::str(hex);
}

void define_values(py::module_& m) {
    // The lambdas read arguments by their position in the Signature, so the two must be reordered
    // together.
    zn::def(m, "canonical_json_bytes", Signature{arg("payload")},
            [](Args& a) -> py::object { return canonical_json_bytes(a[0]); },
            "The canonical JSON bytes of a record: keys sorted, no white space, UTF-8.");
    zn::def(m, "_decode_manifest", Signature{arg("payload")},
            [](Args& a) -> py::object { return decode_manifest(a[0]); },
            "The strictly parsed manifest whose version, era and market pass the integer rules.");
    zn::def(m, "_decode_object", Signature{arg("payload"), arg("label")},
            [](Args& a) -> py::object { return decode_object(a[0], a[1]); },
            "One strictly parsed JSON object; any refusal names the record.");
    zn::def(m, "_require_sha256", Signature{arg("value"), arg("label")},
            [](Args& a) -> py::object { return require_sha256(a[0], a[1]); },
            "The value's text when it is 64 lowercase hexadecimal characters.");
    zn::def(m, "_nonnegative_int", Signature{arg("value"), arg("label")},
            [](Args& a) -> py::object { return nonnegative_int(a[0], a[1]); },
            "The value converted by int(), refused when it cannot be or is negative.");
    zn::def(m, "_optional_positive_int", Signature{arg("value"), arg("label")},
            [](Args& a) -> py::object { return optional_positive_int(a[0], a[1]); },
            "None, or the value converted by int() and refused unless positive.");
}

}  // namespace brimsett
