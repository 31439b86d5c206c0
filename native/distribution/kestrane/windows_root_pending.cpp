// Placeholders for the operations of the Windows pinned root that change or
// list the tree. Inherited unchanged, the POSIX versions would take the
// root's handle values for descriptors and run descriptor calls on whatever
// the process has open under those numbers; until the Windows versions
// exist, each refuses before it reads or opens anything.
#include "parts.hpp"
#include "windows_root.hpp"

namespace kestrane {
namespace {

[[noreturn]] void not_built(const char* operation) {
    zn::raise(PyExc_NotImplementedError,
              zn::concat_str({text(operation), text(" is not available on the Windows pinned root yet")}));
}

}  // namespace

namespace windows_root {

py::object pending_write_atomic(const py::module_&, Args&) { not_built("write_atomic"); }
py::object pending_remove_regular_file(const py::module_&, Args&) { not_built("remove_regular_file"); }
py::object pending_replace_regular_file(const py::module_&, Args&) { not_built("replace_regular_file"); }
py::object pending_move_regular_file_to(const py::module_&, Args&) { not_built("move_regular_file_to"); }
py::object pending_remove_regular_files_with_suffix(const py::module_&, Args&) {
    not_built("remove_regular_files_with_suffix");
}
py::object pending_remove_regular_files_in_prefixes(const py::module_&, Args&) {
    not_built("remove_regular_files_in_prefixes");
}
py::object pending_list_directory_names(const py::module_&, Args&) { not_built("list_directory_names"); }
py::object pending_ensure_directory(const py::module_&, Args&) { not_built("ensure_directory"); }
py::object pending_remove_directory_tree(const py::module_&, Args&) { not_built("remove_directory_tree"); }

}  // namespace windows_root
}  // namespace kestrane
