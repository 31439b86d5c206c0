// The Windows support classes. They exist on every platform; off Windows
// their constructors refuse before anything is bound or opened.
#include "kestrane.hpp"

namespace kestrane {
namespace {

constexpr const char* kWindowsOnly = "the native Windows pinned-root boundary is available only on Windows";

void define_rename_layout_record(py::module_& m) {
    py::object int_t = py::module_::import("builtins").attr("int");
    std::vector<zn::Field> fields;
    for (const char* name : {"root_directory_offset", "file_name_length_offset", "file_name_offset",
                             "structure_alignment", "structure_size", "buffer_size"})
        fields.push_back(zn::Field{name, int_t});
    zn::RecordOptions options;
    options.doc = "Byte layout of one native rename-information record.";
    zn::make_record(m, "_WindowsFileRenameInformationLayout", fields, options);
}
const LoadPart rename_layout_record(Step::WindowsLayout, 0, define_rename_layout_record);

void define_handle_file_system(py::module_& m) {
    zn::ClassBuilder cb(m, "_WindowsHandleFileSystem", py::tuple(),
                        "Handle-relative file operations on the Windows native file interface.");
    cb.def("__init__", Signature{arg("self")}, [](Args&) -> py::object {
        if (!zn::py_equal(zn::import_attr("os", "name"), py::str("nt")))
            zn::raise(PyExc_NotImplementedError, kWindowsOnly);
        // The native bindings are made by the Windows build of this class.
        zn::raise(PyExc_NotImplementedError, kWindowsOnly);
    });
    cb.finish();
}
const LoadPart handle_file_system(Step::WindowsFileSystem, 0, define_handle_file_system);

void define_windows_root(py::module_& m) {
    zn::ClassBuilder cb(m, "_WindowsPinnedRoot", py::make_tuple(m.attr("_PosixPinnedRoot")),
                        "Pin one real directory by handle for handle-relative local I/O on Windows.");
    add_windows_root_methods(cb, m);
    cb.finish();
}
const LoadPart windows_root(Step::WindowsRoot, 0, define_windows_root);

// Construction: the handle file system is made (or taken from `_boundary`)
// before anything else, so off Windows the root refuses there.
void windows_constructor(zn::ClassBuilder& cb, py::module_& m) {
    py::module_ mod = m;
    cb.def("__init__",
           Signature{arg("self"), arg("root"), kwonly("create", py::bool_(false)), kwonly("_boundary", py::none())},
           [mod](Args& a) -> py::object {
               py::object boundary = py::reinterpret_borrow<py::object>(a[3]);
               if (!zn::truthy(boundary)) boundary = mod.attr("_WindowsHandleFileSystem")();
               zn::raise(PyExc_NotImplementedError, kWindowsOnly);
           });
}
const WindowsRootMethods windows_init(1, windows_constructor);

}  // namespace
}  // namespace kestrane
