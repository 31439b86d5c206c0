// The record of the native rename-information layout,
// `_WindowsFileRenameInformationLayout`: six integer fields, defined at load
// on every platform. Its builders are in rename_information.cpp.
#include "load_and_classes.hpp"
#include "kestrane.hpp"

namespace kestrane {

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

}  // namespace kestrane
