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

// The C runtime descriptor for `handle`, which it then owns; the C
// runtime's own error (an errno) when it refuses.
int c_runtime_descriptor(NativeCalls& calls, Handle handle, int flags) {
    int error = 0;
    const int fd = calls.open_osfhandle(handle, flags, &error);
    if (fd < 0) zn::raise_errno(error);
    return fd;
}

}  // namespace

py::object duplicate(const py::module_&, Args& a) {
    py::handle self = a[0];
    const Handle source = handle_argument(a[1]);
    std::shared_ptr<NativeCalls> calls = binding_of(self);
    Handle copy = 0;
    kernel_call(*calls, [&] {
        const Handle process = calls->current_process();
        return calls->duplicate_handle(process, source, process, &copy, 0, 0, 2);
    });
    return self.attr("_handle_value")(handle_result(copy));
}

py::object close(const py::module_&, Args& a) {
    const Handle handle = handle_argument(a[1]);
    std::shared_ptr<NativeCalls> calls = binding_of(a[0]);
    kernel_call(*calls, [&] { return calls->close_handle(handle); });
    return py::none();
}

py::object identity(const py::module_&, Args& a) {
    py::handle self = a[0];
    const Handle handle = handle_argument(a[1]);
    const auto information_class = static_cast<std::int32_t>(dword_argument(constant(self, "_FILE_ID_INFO_CLASS")));
    std::shared_ptr<NativeCalls> calls = binding_of(self);
    FileIdRecord record{};
    kernel_call(*calls, [&] { return calls->get_file_information_ex(handle, information_class, &record, sizeof record); });
    return py::make_tuple(zn::steal(PyLong_FromUnsignedLongLong(record.volume_serial_number)),
                          py::bytes(reinterpret_cast<const char*>(record.file_id), sizeof record.file_id));
}

py::object attributes(const py::module_&, Args& a) {
    const Handle handle = handle_argument(a[1]);
    std::shared_ptr<NativeCalls> calls = binding_of(a[0]);
    ByHandleRecord record{};
    kernel_call(*calls, [&] { return calls->get_file_information(handle, &record); });
    return py::int_(record.attributes);
}

py::object kind(const py::module_&, Args& a) {
    return py::str(has_bit(a[0], a[1], "_FILE_ATTRIBUTE_DIRECTORY") ? "directory" : "regular");
}

py::object is_reparse(const py::module_&, Args& a) {
    return py::bool_(has_bit(a[0], a[1], "_FILE_ATTRIBUTE_REPARSE_POINT"));
}

// A status result of a private duplicate; the given handle stays the
// caller's and open.
py::object stat(const py::module_&, Args& a) {
    py::handle self = a[0];
    py::object copy = self.attr("duplicate")(a[1]);
    std::shared_ptr<NativeCalls> calls = binding_of(self);
    const int fd = zn::on_error(
        [&] {
            if (!calls->load_c_runtime()) raise_c_runtime_missing();
            return c_runtime_descriptor(*calls, handle_argument(copy), kCRuntimeReadOnly | kCRuntimeBinary);
        },
        [&] { self.attr("close")(copy); });
    return zn::try_finally([&] { return zn::import_attr("os", "fstat")(fd); },
                           [&] { zn::import_attr("os", "close")(fd); });
}

// The handle becomes the file object's as soon as the C runtime is loaded.
py::object file_object(const py::module_&, Args& a) {
    py::handle self = a[0];
    py::handle handle = a[1];
    py::handle mode = a[2];
    const Handle value = handle_argument(handle);
    std::shared_ptr<NativeCalls> calls = binding_of(self);
    if (!calls->load_c_runtime()) raise_c_runtime_missing();
    const int fd = zn::on_error(
        [&] {
            const bool update = zn::check(PySequence_Contains(mode.ptr(), py::str("+").ptr())) == 1;
            return c_runtime_descriptor(*calls, value, (update ? kCRuntimeReadWrite : kCRuntimeReadOnly) |
                                                            kCRuntimeBinary);
        },
        [&] { self.attr("close")(handle); });
    return zn::on_error([&] { return zn::import_attr("os", "fdopen")(fd, mode); },
                        [&] { zn::import_attr("os", "close")(fd); });
}

}  // namespace kestrane::windows_handle_file_system
