// The exact relative POSIX path rule every contained path passes through.
#include "load_and_classes.hpp"
#include "kestrane.hpp"

namespace kestrane {
namespace {

// Python's str.strip() white space: general category Zs or bidirectional
// class WS, B or S.
bool is_white_space(Py_UCS4 c) {
    // The range 0x1C to 0x20 takes in the four separator controls and the space. U+200B lies just
    // past 0x200A, so a zero-width space does not count.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

constexpr const char* kNotString = "manifest relative path must be a string";
constexpr const char* kNotExact = "manifest relative path must be an exact relative POSIX path";
constexpr const char* kBadSegment = "manifest relative path must not contain empty, dot, or parent segments";

// Checks type, ends, forbidden characters and segments in that order, so "a//b\\" is refused for
// its backslash and not for its empty segment.
py::object validate(py::handle path) {
    if (!PyUnicode_Check(path.ptr())) zn::raise(PyExc_TypeError, kNotString);
    PyObject* s = path.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    // Reads one code point whatever the string's storage width.
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };

    // Must come before the first and last characters are read, as an empty string has neither.
    if (n == 0) zn::raise(PyExc_ValueError, kNotExact);
    const Py_UCS4 first = at(0);
    const Py_UCS4 last = at(n - 1);
    // A letter followed by a colon is refused as a drive prefix: "C:x" fails and "1:x" passes this
    // test. The length check guards at(1).
    if (is_white_space(first) || is_white_space(last) || first == '/' || last == '/' ||
        (n >= 2 && Py_UNICODE_ISALPHA(first) && at(1) == ':'))
        zn::raise(PyExc_ValueError, kNotExact);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (at(i) == '\\') zn::raise(PyExc_ValueError, kNotExact);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (at(i) == 0) zn::raise(PyExc_ValueError, kNotExact);

    Py_ssize_t start = 0;
    // Runs one step past the end, so the last segment is checked like the others. In "a/../b" the
    // slash at 4 closes the segment that starts at 2, with length 2 and two dots, and the path is
    // refused; a name such as "..." passes.
    for (Py_ssize_t i = 0; i <= n; ++i) {
        if (i < n && at(i) != '/') continue;
        const Py_ssize_t len = i - start;
        const bool dots = (len == 1 && at(start) == '.') || (len == 2 && at(start) == '.' && at(start + 1) == '.');
        if (len == 0 || dots) zn::raise(PyExc_ValueError, kBadSegment);
        start = i + 1;
    }
    // Gives back the same string object; nothing is normalised.
    return py::reinterpret_borrow<py::object>(path);
}

}  // namespace

// The entry for native callers; it skips the module attribute and thus any rebinding of it.
py::object validate_relative_path(py::handle path) { return validate(path); }

void define_validator(py::module_& m) {
    const DeclaredTypes t(m);
    def_entry_point(m, "validate_manifest_relative_path",
                    Signature{arg("relative_path").annotated(t.relative_path)}.returns(t.relative_path),
                    [](Args& a) { return validate(a[0]); });
}

}  // namespace kestrane
