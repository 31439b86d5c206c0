// The module's own native operations, recorded once the POSIX pinned root
// exists, for the call sites that run them directly when lookup finds them.
#include "load_and_classes.hpp"
#include "native_ops.hpp"

#include <array>

namespace kestrane {
namespace {

// Strong references that are never released: an object recorded here can
// never be freed and its address reused by another. A second load of the
// module records its own objects; calls from the first one's class then find
// no match and simply take the ordinary Python calls.
std::array<PyObject*, static_cast<size_t>(Own::Count)>& own_objects() {
    static std::array<PyObject*, static_cast<size_t>(Own::Count)> objects{};
    return objects;
}

void keep(Own which, py::handle obj) {
    PyObject*& slot = own_objects()[static_cast<size_t>(which)];
    slot = Py_NewRef(obj.ptr());  // the previous load's object stays referenced
}

PyObject* own(Own which) { return own_objects()[static_cast<size_t>(which)]; }

}  // namespace

bool is_own_method(py::handle looked_up, py::handle self, Own which) {
    PyObject* obj = looked_up.ptr();
    PyObject* expected = own(which);
    if (!expected) return false;
    switch (which) {
        case Own::OpenAbsoluteDirectory:  // class-level: bound to the instance's class
            return PyMethod_Check(obj) && PyMethod_GET_FUNCTION(obj) == expected &&
                   PyMethod_GET_SELF(obj) == reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
        default:
            return PyMethod_Check(obj) && PyMethod_GET_FUNCTION(obj) == expected && PyMethod_GET_SELF(obj) == self.ptr();
    }
}

bool is_own_function(py::handle obj, Own which) {
    PyObject* expected = own(which);
    return expected && obj.ptr() == expected;
}

bool is_own_module_function(py::handle name, Own which) {
    PyObject* expected = own(which);
    if (!expected) return false;
    return current(name).ptr() == expected;
}

bool native_stat_keys() {
    return is_own_module_function(zn::interned<"_regular_file_stat_key">(), Own::StatKey) &&
           is_own_module_function(zn::interned<"_stat_nanoseconds">(), Own::StatNanoseconds);
}

void define_own_operations(py::module_& m) {
    py::dict body = py::reinterpret_borrow<py::dict>(m.attr("_PosixPinnedRoot").attr("__dict__"));
    auto method = [&](const char* name) -> py::object { return body[name]; };
    auto wrapped = [&](const char* name) -> py::object { return method(name).attr("__func__"); };
    keep(Own::OpenForRead, method("open_regular_file_for_read"));
    keep(Own::HashOpenFile, method("hash_open_regular_file"));
    keep(Own::AssertOpenIdentity, method("assert_open_regular_file_identity"));
    keep(Own::AssertPathMatches, method("_assert_path_matches_regular_file"));
    keep(Own::AssertRootUnchanged, method("assert_root_unchanged"));
    keep(Own::OpenParent, method("_open_parent"));
    keep(Own::RequireDescriptor, method("_require_descriptor"));
    keep(Own::OpenAbsoluteDirectory, wrapped("_open_absolute_directory"));
    keep(Own::HashRegularFile, method("hash_regular_file"));
    keep(Own::ValidatePath, m.attr("validate_manifest_relative_path"));
    keep(Own::StatKey, m.attr("_regular_file_stat_key"));
    keep(Own::StatNanoseconds, m.attr("_stat_nanoseconds"));
}

}  // namespace kestrane
