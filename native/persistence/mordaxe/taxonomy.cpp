// Taxonomy families with bounded identifiers, failure classes of free-text
// reasons, and uniform verdict records.
#include "mordaxe.hpp"

namespace mordaxe {
namespace {

// Taxonomy identifiers are at most this many bytes in UTF-8.
constexpr size_t kMaxIdentityBytes = 256;

bool blank_or_none(py::handle value) { return value.is_none() || zn::py_equal(value, zn::interned<"">()); }

py::object stripped(py::handle value) {
    return zn::steal(PyObject_CallMethodNoArgs(zn::py_str(value).ptr(), zn::interned<"strip">().ptr()));
}

// The limit counts encoded bytes, not characters: 128 two-byte characters make exactly 256 and
// pass, while 129 make 258 and fail.
bool valid_identity(py::handle id) {
    std::string bytes = zn::utf8(id);
    return !bytes.empty() && bytes.size() <= kMaxIdentityBytes;
}

// The general item protocol is used, so an entry may be a tuple, a list or another object that
// takes integer keys.
py::object entry_item(py::handle entry, Py_ssize_t i) {
    py::int_ index(i);
    return zn::steal(PyObject_GetItem(entry.ptr(), index.ptr()));
}

}  // namespace

// An entry is read by position as family, sub-family, family id, sub-family id, and the trailing
// ones may be left out. With defaults F and S, ("momentum", "short") gives ("momentum", "short",
// F, S), while ("momentum",) gives ("momentum", None, F, None).
py::object family(py::handle families, py::handle name, py::handle family_default, py::handle sub_family_default) {
    py::object entry = zn::truthy(families) ? zn::py_get(families, name) : py::none();
    // An empty entry is falsy too, so item 0 below is read only from an entry that has something
    // in it. This return hands back family_default without the identity check.
    if (!zn::truthy(entry))
        return py::make_tuple(zn::interned<"unclassified">(), py::none(), family_default, py::none());
    py::object first = entry_item(entry, 0);
    py::object family_text = zn::py_str(zn::truthy(first) ? py::handle(first) : zn::interned<"unclassified">());
    Py_ssize_t size = PyObject_Length(entry.ptr());
    // PyObject_Length reports failure as -1 with a Python exception already set, which has to be
    // passed on before size is compared.
    if (size < 0) throw py::error_already_set();
    py::object sub_family = py::none();
    if (size >= 2) {
        py::object second = entry_item(entry, 1);
        if (!blank_or_none(second)) sub_family = zn::py_str(second);
    }
    py::object family_id = py::reinterpret_borrow<py::object>(family_default);
    if (size > 2) {
        py::object third = entry_item(entry, 2);
        if (!blank_or_none(third)) family_id = stripped(third);
    }
    // The default sub-family id applies only where a sub-family was named. An explicit fourth item
    // still replaces None, so ("a", None, "x", "y") keeps "y" with no sub-family.
    py::object sub_family_id = sub_family.is_none() ? py::none() : py::reinterpret_borrow<py::object>(sub_family_default);
    if (size > 3) {
        py::object fourth = entry_item(entry, 3);
        if (!blank_or_none(fourth)) sub_family_id = stripped(fourth);
    }
    // The check runs after stripping and covers defaults as well as ids from the entry. Only the
    // sub-family id may be None.
    if (!valid_identity(family_id) || (!sub_family_id.is_none() && !valid_identity(sub_family_id)))
        zn::raise(PyExc_ValueError, "contributor taxonomy identity is invalid");
    return py::make_tuple(family_text, sub_family, family_id, sub_family_id);
}

// The first match wins, so the order of the tests is part of the result: "disk timeout" is
// "timeout", and "out of memory loading data" is "resource_exhausted".
py::object failure_classification(py::handle reason) {
    if (blank_or_none(reason)) return py::none();
    py::object text = lower_text(zn::py_str(reason));
    if (zn::py_contains(text, zn::interned<"timeout">())) return py::reinterpret_borrow<py::object>(zn::interned<"timeout">());
    if (zn::py_contains(text, zn::interned<"resource">()) || zn::py_contains(text, zn::interned<"memory">()) || zn::py_contains(text, zn::interned<"disk">()))
        return py::reinterpret_borrow<py::object>(zn::interned<"resource_exhausted">());
    // This is a substring test, so "database" matches as well, and "config data missing" stops
    // here before the configuration test.
    if (zn::py_contains(text, zn::interned<"data">())) return py::reinterpret_borrow<py::object>(zn::interned<"data_unavailable">());
    // The stem "validat" covers "validate" and "validation" but does not match "invalid".
    if (zn::py_contains(text, zn::interned<"config">()) || zn::py_contains(text, zn::interned<"validat">()))
        return py::reinterpret_borrow<py::object>(zn::interned<"configuration">());
    return py::reinterpret_borrow<py::object>(zn::interned<"evaluation_failed">());
}

// With items, each one yields a record in order, and passed and rejection_code are not read.
// Without them, a single record is built from those two arguments, so the list always holds at
// least one record.
py::object verdicts(py::handle items, py::handle passed, py::handle rejection_code) {
    py::list records;
    if (zn::truthy(items)) {
        for (py::handle item : items) {
            py::object verdict = zn::py_get(item, zn::interned<"verdict">());
            py::dict record;
            put(record, zn::interned<"verdict">(), zn::py_str(zn::truthy(verdict) ? py::handle(verdict) : zn::interned<"evaluated">()));
            put(record, zn::interned<"reason_code">(), optional_text(zn::py_get(item, zn::interned<"reason_code">())));
            put(record, zn::interned<"threshold_version">(), optional_text(zn::py_get(item, zn::interned<"threshold_version">())));
            put(record, zn::interned<"passed">(), py::bool_(zn::truthy(zn::py_get(item, zn::interned<"passed">()))));
            records.append(record);
        }
        return records;
    }
    py::dict record;
    put(record, zn::interned<"verdict">(), zn::truthy(passed) ? zn::interned<"passed">() : zn::interned<"rejected">());
    put(record, zn::interned<"reason_code">(), optional_text(rejection_code));
    // A bare outcome has no threshold version, but the key is still written so that both kinds of
    // record have the same four keys.
    put(record, zn::interned<"threshold_version">(), py::none());
    put(record, zn::interned<"passed">(), passed);
    records.append(record);
    return records;
}

void define_taxonomy(py::module_& m) {
    // The lambdas read arguments by their place in the Signature, keyword-only ones included, so
    // reordering a Signature means renumbering its a[] indexes.
    zn::def(m, "_family",
            zn::Signature{zn::arg("families"), zn::arg("name"), zn::kwonly("unattributed_family_id"),
                          zn::kwonly("unattributed_sub_family_id")},
            [](zn::Args& a) { return family(a[0], a[1], a[2], a[3]); },
            "The taxonomy tuple (family, sub-family, family id, sub-family id) of one function or feature.");
    zn::def(m, "_failure_classification", zn::Signature{zn::arg("reason")},
            [](zn::Args& a) { return failure_classification(a[0]); },
            "The failure class of a free-text failure reason, or None.");
    zn::def(m, "_verdicts", zn::Signature{zn::arg("verdicts"), zn::kwonly("passed"), zn::kwonly("rejection_code")},
            [](zn::Args& a) { return verdicts(a[0], a[1], a[2]); },
            "Uniform verdict records of per-check verdicts, or of the bare outcome.");
}

}  // namespace mordaxe
