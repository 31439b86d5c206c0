// The file identity key of a status record and the field checks of
// manifest values.
#include "load_and_classes.hpp"
#include "kestrane.hpp"

namespace kestrane {
namespace {

// A status record becomes a key of five integers, and manifest values are checked for type and
// range. Times enter the key in nanoseconds, from the field with the "_ns" suffix when the record
// has one and otherwise from the seconds. Each check returns the value it was given, unconverted,
// or raises ValueError; those for size and digest name the manifest entry in the message.
py::object stat_nanoseconds(py::handle file_stat, py::handle field) {
    py::object ns_name = py::reinterpret_borrow<py::object>(field) + py::str("_ns");
    py::object ns = zn::getattr_or(file_stat, ns_name, py::none());
    if (!ns.is_none()) return zn::py_int(ns);
    py::object seconds = py::getattr(file_stat, field);
    // Seconds of 1.5 give 1500000000. A present-day time held as a float cannot carry single
    // nanoseconds, so this result may differ from that of an "_ns" field.
    return zn::py_int(zn::steal(PyNumber_Multiply(seconds.ptr(), py::int_(1000000000).ptr())));
}

bool is_lowercase_sha256(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    PyObject* s = value.ptr();
    // The length must be checked first, since the loop reads exactly 64 characters without a
    // further bound.
    if (PyUnicode_GET_LENGTH(s) != 64) return false;
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < 64; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // Uppercase "A" to "F" and digits outside ASCII are refused.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// For "a/b.bin" the message begins: manifest files["a/b.bin"].
py::str entry_message(py::handle relative_path, const char* tail) {
    return zn::concat_str({text("manifest files[\""), relative_path, text("\"]."), text(tail)});
}

}  // namespace

void define_identity_key(py::module_& m) {
    const DeclaredTypes t(m);
    def_entry_point(m, "_stat_nanoseconds",
                    Signature{arg("file_stat").annotated(t.stat_record), arg("field").annotated(t.str)}
                        .returns(t.integer),
                    [](Args& a) { return stat_nanoseconds(a[0], a[1]); });
    def_entry_point(
        m, "_regular_file_stat_key",
        Signature{arg("file_stat").annotated(t.stat_record)}.returns(t("tuple[int, int, int, int, int]")),
        [](Args& a) -> py::object {
            py::handle st = a[0];
            py::object size = zn::py_int(st.attr("st_size"));
            py::object stat_ns = current("_stat_nanoseconds");
            py::object mtime = stat_ns(st, "st_mtime");
            py::object ctime = stat_ns(st, "st_ctime");
            // A record without a device or inode number gets 0 in that place, while a missing size
            // raises.
            py::object device = zn::py_int(zn::getattr_or(st, "st_dev", py::int_(0)));
            py::object inode = zn::py_int(zn::getattr_or(st, "st_ino", py::int_(0)));
            return py::make_tuple(size, mtime, ctime, device, inode);
        });
}

void define_field_checks(py::module_& m) {
    const DeclaredTypes t(m);
    def_entry_point(
        m, "_require_positive_identity", Signature{arg("value"), kwonly("label").annotated(t.str)}.returns(t.integer),
        [](Args& a) -> py::object {
            py::handle value = a[0];
            // The type test runs first, so a value that is not an integer is never compared. True
            // is refused although it equals 1, and so is 0.
            if (!zn::is_int_not_bool(value) || !zn::py_compare(value, py::int_(0), Py_GT))
                zn::raise(PyExc_ValueError,
                          zn::concat_str({a[1], text(" is required and must be a positive integer")}));
            return py::reinterpret_borrow<py::object>(value);
        });
    def_entry_point(
        m, "_require_nonnegative_size", Signature{arg("value"), kwonly("relative_path").annotated(t.str)}.returns(t.integer),
        [](Args& a) -> py::object {
            py::handle value = a[0];
            if (!zn::is_int_not_bool(value))
                zn::raise(PyExc_ValueError, entry_message(a[1], "size_bytes must be an integer"));
            // Zero passes, so an empty file is accepted; -1 is refused with a message of its own.
            if (!zn::py_compare(value, py::int_(0), Py_GE))
                zn::raise(PyExc_ValueError, entry_message(a[1], "size_bytes must be non-negative"));
            return py::reinterpret_borrow<py::object>(value);
        });
    def_entry_point(
        m, "_require_sha256", Signature{arg("value"), kwonly("relative_path").annotated(t.str)}.returns(t.str),
        [](Args& a) -> py::object {
            // The whole text must match _SHA256_RE: exactly 64 of [0-9a-f].
            if (!is_lowercase_sha256(a[0]))
                zn::raise(PyExc_ValueError, entry_message(a[1], "sha256 must be 64 lowercase hex characters"));
            return py::reinterpret_borrow<py::object>(a[0]);
        });
}

}  // namespace kestrane
