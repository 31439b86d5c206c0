/*
 * Tests whether text has the form of a SHA-256 digest or of a dotted module name by reading its
 * code points directly, with no regular expression. Both tests return a plain yes or no and leave
 * the error message to the caller, and both need a str, since the length and data macros do not
 * check the type.
 */
#include "text.hpp"

#include "zentrovel/native.hpp"

namespace gorrimet {

namespace {
bool is_ascii_letter(Py_UCS4 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }
}  // namespace

bool is_sha256_text(py::handle text) {
    PyObject* s = text.ptr();
    if (PyUnicode_GET_LENGTH(s) != 64) return false;
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < 64; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!is_ascii_digit(c) && !(c >= 'a' && c <= 'f')) return false;
    }
    return true;
}

bool is_module_name_text(py::handle text) {
    PyObject* s = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    // Must come before the read of the first character, which an empty text does not have.
    if (n == 0) return false;
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_UCS4 first = PyUnicode_READ(kind, data, 0);
    if (!is_ascii_letter(first) && first != '_') return false;
    for (Py_ssize_t i = 1; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_' && c != '.') return false;
    }
    return true;
}

}  // namespace gorrimet
