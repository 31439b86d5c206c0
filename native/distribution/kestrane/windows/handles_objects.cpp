// The Windows handle file system on open handles: duplicating and closing
// them, what a handle names (identity, attributes, kind, reparse point),
// and the host objects made from a handle (a status result, a file object)
// through the C runtime.
#include "load_and_classes.hpp"
#include "windows/handles.hpp"

namespace kestrane::windows_handle_file_system {
namespace {

using namespace kestrane::windows;

bool has_bit(py::handle self, py::handle handle, const char* bit) {
    py::object word = self.attr("_attributes")(handle);
    return zn::truthy(zn::steal(PyNumber_And(word.ptr(), constant(self, bit).ptr())));
}

}  // namespace

py::object duplicate(Args& a) {
    py::handle self = a[0];
    const Handle source = handle_argument(a[1]);
    const Handle copy = Native(self).duplicate_handle(source);
    return self.attr("_handle_value")(handle_result(copy));
}

py::object close(Args& a) {
    const Handle handle = handle_argument(a[1]);
    Native(a[0]).close_handle(handle);
    return py::none();
}

py::object identity(Args& a) {
    py::handle self = a[0];
    const Handle handle = handle_argument(a[1]);
    const auto information_class = static_cast<std::int32_t>(dword_argument(constant(self, "_FILE_ID_INFO_CLASS")));
    const FileIdRecord record = Native(self).file_id_information(handle, information_class);
    return py::make_tuple(zn::steal(PyLong_FromUnsignedLongLong(record.volume_serial_number)),
                          py::bytes(reinterpret_cast<const char*>(record.file_id), sizeof record.file_id));
}

py::object attributes(Args& a) {
    const Handle handle = handle_argument(a[1]);
    const ByHandleRecord record = Native(a[0]).file_information(handle);
    return py::int_(record.attributes);
}

py::object kind(Args& a) {
    return py::str(has_bit(a[0], a[1], "_FILE_ATTRIBUTE_DIRECTORY") ? "directory" : "regular");
}

py::object is_reparse(Args& a) {
    return py::bool_(has_bit(a[0], a[1], "_FILE_ATTRIBUTE_REPARSE_POINT"));
}

// A status result of a private duplicate; the given handle stays the
// caller's and open.
py::object stat(Args& a) {
    py::handle self = a[0];
    py::object copy = self.attr("duplicate")(a[1]);
    Native native(self);
    const int fd = zn::on_error(
        [&] {
            native.load_c_runtime();
            return native.open_osfhandle(handle_argument(copy), kCRuntimeReadOnly | kCRuntimeBinary);
        },
        [&] { self.attr("close")(copy); });
    return zn::try_finally([&] { return zn::import_attr("os", "fstat")(fd); },
                           [&] { zn::import_attr("os", "close")(fd); });
}

// The handle becomes the file object's as soon as the C runtime is loaded.
py::object file_object(Args& a) {
    py::handle self = a[0];
    py::handle handle = a[1];
    py::handle mode = a[2];
    const Handle value = handle_argument(handle);
    Native native(self);
    native.load_c_runtime();
    const int fd = zn::on_error(
        [&] {
            const bool update = zn::check(PySequence_Contains(mode.ptr(), py::str("+").ptr())) == 1;
            return native.open_osfhandle(value, (update ? kCRuntimeReadWrite : kCRuntimeReadOnly) | kCRuntimeBinary);
        },
        [&] { self.attr("close")(handle); });
    return zn::on_error([&] { return zn::import_attr("os", "fdopen")(fd, mode); },
                        [&] { zn::import_attr("os", "close")(fd); });
}

}  // namespace kestrane::windows_handle_file_system
