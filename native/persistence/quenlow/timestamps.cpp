// The canonical UTC timestamp rule every consent time comparison rests on.
#include "quenlow.hpp"

#include <cstdio>

namespace quenlow {
namespace {

// The cast throws if the attribute is not an integer that fits a long.
long field(py::handle value, const char* name) { return value.attr(name).cast<long>(); }

// YYYY-MM-DDTHH:MM:SS[.ffffff]Z, the fraction only when it is not zero.
std::string canonical_rendering(py::handle instant) {
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%04ld-%02ld-%02ldT%02ld:%02ld:%02ld", field(instant, "year"),
                          field(instant, "month"), field(instant, "day"), field(instant, "hour"),
                          field(instant, "minute"), field(instant, "second"));
    std::string out(buffer, static_cast<size_t>(n));
    long micro = field(instant, "microsecond");
    if (micro != 0) {
        n = std::snprintf(buffer, sizeof buffer, ".%06ld", micro);
        out.append(buffer, static_cast<size_t>(n));
    }
    out.push_back('Z');
    return out;
}

// Parses leniently, then renders the instant again and demands the same text, so the strictness
// comes from the round trip. "2024-05-01T10:00:00.500Z" parses but renders with ".500000" and is
// refused; a ".000000" fraction is refused too, because a zero fraction is left out of the
// rendering.
py::object parse_utc(py::handle value) {
    PyObject* text = value.ptr();
    if (!PyUnicode_Check(text) || PyUnicode_GET_LENGTH(text) == 0 ||
        PyUnicode_READ_CHAR(text, PyUnicode_GET_LENGTH(text) - 1) != 'Z')
        refuse("consent timestamps must be canonical UTC RFC3339");
    // The final Z is swapped for an explicit offset because fromisoformat in older Pythons does
    // not read Z.
    py::object body = zn::steal(PyUnicode_Substring(text, 0, PyUnicode_GET_LENGTH(text) - 1));
    py::object with_offset = body + py::str("+00:00");
    py::object instant;
    try {
        instant = zn::import_attr("datetime", "datetime").attr("fromisoformat")(with_offset);
    } catch (py::error_already_set& e) {
        // A ValueError means bad text and becomes a refusal that carries its cause; any other
        // exception passes through unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        refuse_from("consent timestamp is invalid", e.value());
    }
    py::object offset = instant.attr("utcoffset")();
    // A naive instant has no offset, and a zero timedelta is falsy, so just an offset of exactly
    // zero gets past this line.
    if (offset.is_none() || zn::truthy(offset)) refuse("consent timestamp must be UTC");
    std::string rendering = canonical_rendering(instant);
    // The length is compared as well, so that equality does not rest on a C string that ends at
    // its first NUL.
    if (PyUnicode_CompareWithASCIIString(text, rendering.c_str()) != 0 ||
        PyUnicode_GET_LENGTH(text) != static_cast<Py_ssize_t>(rendering.size()))
        refuse("consent timestamp is not canonical");
    return instant;
}

}  // namespace

void define_timestamps(py::module_& m) {
    zn::def(m, "_utc", zn::Signature{zn::arg("value")}, [](zn::Args& a) { return parse_utc(a[0]); });
}

// Defines the record with three text fields and attaches permits as a method through the options'
// namespace, which is why permits takes self as its first argument.
void define_record(py::module_& m) {
    py::object text = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object permits = zn::make_function(
        zn::FunctionInfo{"permits", "Quenlow.permits", py::str(m.attr("__name__")).cast<std::string>(),
                         "Whether a fact that occurred at `occurred_at_utc` lies at or after the consent boundary."},
        zn::Signature{zn::arg("self"), zn::arg("occurred_at_utc")}, [](zn::Args& a) -> py::object {
            // The fact time first, so a bad fact time is reported before a bad boundary.
            py::object occurred = current("_utc")(a[1]);
            // The boundary is parsed again on each call, so a record with a malformed
            // effective_at_utc makes permits raise rather than return False.
            py::object boundary = current("_utc")(a[0].attr("effective_at_utc"));
            // Both sides are aware UTC datetimes by now, so instants are compared, not text. A
            // fact at exactly the boundary is permitted.
            return py::bool_(zn::py_compare(occurred, boundary, Py_GE));
        });
    py::dict ns;
    ns["permits"] = permits;
    zn::RecordOptions options;
    options.namespace_ = ns;
    zn::make_record(m, "Quenlow",
                    {zn::Field{"consent_version", text}, zn::Field{"effective_at_utc", text},
                     zn::Field{"signed_consent_reference", text}},
                    options);
}

}  // namespace quenlow
