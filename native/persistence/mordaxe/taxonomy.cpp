// Taxonomy families with bounded identifiers, failure classes of free-text
// reasons, and uniform verdict records.
#include "mordaxe.hpp"

namespace mordaxe {
namespace {

// Taxonomy identifiers are at most this many bytes in UTF-8.
constexpr size_t kMaxIdentityBytes = 256;

bool blank_or_none(py::handle value) { return value.is_none() || zn::py_equal(value, zn::interned<"">()); }

py::object stripped(py::handle value) {
    return zn::steal(PyObject_CallMethodNoArgs(text_form(value).ptr(), zn::interned<"strip">().ptr()));
}

bool valid_identity(py::handle id) {
    std::string bytes = zn::utf8(id);
    return !bytes.empty() && bytes.size() <= kMaxIdentityBytes;
}

bool holds(py::handle text, py::handle needle) {
    return zn::check(PyUnicode_Contains(text.ptr(), needle.ptr())) == 1;
}

py::object entry_item(py::handle entry, Py_ssize_t i) {
    py::int_ index(i);
    return zn::steal(PyObject_GetItem(entry.ptr(), index.ptr()));
}

}  // namespace

py::object family(py::handle families, py::handle name, py::handle family_default, py::handle sub_family_default) {
    py::object entry = zn::truthy(families) ? get_item(families, name) : py::none();
    if (!zn::truthy(entry))
        return py::make_tuple(zn::interned<"unclassified">(), py::none(), family_default, py::none());
    py::object first = entry_item(entry, 0);
    py::object family_text = text_form(zn::truthy(first) ? py::handle(first) : zn::interned<"unclassified">());
    Py_ssize_t size = PyObject_Length(entry.ptr());
    if (size < 0) throw py::error_already_set();
    py::object sub_family = py::none();
    if (size >= 2) {
        py::object second = entry_item(entry, 1);
        if (!blank_or_none(second)) sub_family = text_form(second);
    }
    py::object family_id = py::reinterpret_borrow<py::object>(family_default);
    if (size > 2) {
        py::object third = entry_item(entry, 2);
        if (!blank_or_none(third)) family_id = stripped(third);
    }
    py::object sub_family_id = sub_family.is_none() ? py::none() : py::reinterpret_borrow<py::object>(sub_family_default);
    if (size > 3) {
        py::object fourth = entry_item(entry, 3);
        if (!blank_or_none(fourth)) sub_family_id = stripped(fourth);
    }
    if (!valid_identity(family_id) || (!sub_family_id.is_none() && !valid_identity(sub_family_id)))
        zn::raise(PyExc_ValueError, "contributor taxonomy identity is invalid");
    return py::make_tuple(family_text, sub_family, family_id, sub_family_id);
}

py::object failure_classification(py::handle reason) {
    if (blank_or_none(reason)) return py::none();
    py::object text = lower_text(text_form(reason));
    if (holds(text, zn::interned<"timeout">())) return py::reinterpret_borrow<py::object>(zn::interned<"timeout">());
    if (holds(text, zn::interned<"resource">()) || holds(text, zn::interned<"memory">()) || holds(text, zn::interned<"disk">()))
        return py::reinterpret_borrow<py::object>(zn::interned<"resource_exhausted">());
    if (holds(text, zn::interned<"data">())) return py::reinterpret_borrow<py::object>(zn::interned<"data_unavailable">());
    if (holds(text, zn::interned<"config">()) || holds(text, zn::interned<"validat">()))
        return py::reinterpret_borrow<py::object>(zn::interned<"configuration">());
    return py::reinterpret_borrow<py::object>(zn::interned<"evaluation_failed">());
}

py::object verdicts(py::handle items, py::handle passed, py::handle rejection_code) {
    py::list records;
    if (zn::truthy(items)) {
        for (py::handle item : items) {
            py::object verdict = get_item(item, zn::interned<"verdict">());
            py::dict record;
            put(record, zn::interned<"verdict">(), text_form(zn::truthy(verdict) ? py::handle(verdict) : zn::interned<"evaluated">()));
            put(record, zn::interned<"reason_code">(), optional_text(get_item(item, zn::interned<"reason_code">())));
            put(record, zn::interned<"threshold_version">(), optional_text(get_item(item, zn::interned<"threshold_version">())));
            put(record, zn::interned<"passed">(), py::bool_(zn::truthy(get_item(item, zn::interned<"passed">()))));
            records.append(record);
        }
        return records;
    }
    py::dict record;
    put(record, zn::interned<"verdict">(), zn::truthy(passed) ? zn::interned<"passed">() : zn::interned<"rejected">());
    put(record, zn::interned<"reason_code">(), optional_text(rejection_code));
    put(record, zn::interned<"threshold_version">(), py::none());
    put(record, zn::interned<"passed">(), passed);
    records.append(record);
    return records;
}

void define_taxonomy(py::module_& m) {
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
