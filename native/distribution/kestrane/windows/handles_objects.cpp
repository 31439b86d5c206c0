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

py::object duplicate(const HandleArgs& a) {
    py::handle self = a.get<"self">();
    const Handle source = handle_argument(a.get<"handle">());
    const Handle copy = Native(self).duplicate_handle(source);
    return self.attr("_handle_value")(handle_result(copy));
}

py::object close(const HandleArgs& a) {
    const Handle handle = handle_argument(a.get<"handle">());
    Native(a.get<"self">()).close_handle(handle);
    return py::none();
}

py::object identity(const HandleArgs& a) {
    py::handle self = a.get<"self">();
    const Handle handle = handle_argument(a.get<"handle">());
    const auto information_class = static_cast<std::int32_t>(dword_argument(constant(self, "_FILE_ID_INFO_CLASS")));
    const FileIdRecord record = Native(self).file_id_information(handle, information_class);
    return py::make_tuple(zn::steal(PyLong_FromUnsignedLongLong(record.volume_serial_number)),
                          py::bytes(reinterpret_cast<const char*>(record.file_id), sizeof record.file_id));
}

py::object attributes(const HandleArgs& a) {
    const Handle handle = handle_argument(a.get<"handle">());
    const ByHandleRecord record = Native(a.get<"self">()).file_information(handle);
    return py::int_(record.attributes);
}

py::object kind(const HandleArgs& a) {
    return py::str(has_bit(a.get<"self">(), a.get<"handle">(), "_FILE_ATTRIBUTE_DIRECTORY") ? "directory" : "regular");
}

py::object is_reparse(const HandleArgs& a) {
    return py::bool_(has_bit(a.get<"self">(), a.get<"handle">(), "_FILE_ATTRIBUTE_REPARSE_POINT"));
}

// A status result of a private duplicate; the given handle stays the
// caller's and open.
py::object stat(const HandleArgs& a) {
    py::handle self = a.get<"self">();
    py::object copy = self.attr("duplicate")(a.get<"handle">());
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

namespace {

// The host's buffered file object of `mode` over the C-runtime descriptor
// `fd`, which has exactly one owner at every moment: this call until the
// raw file object exists, that object from then on. os.fdopen with no
// buffering makes only the raw object (it either returns it or fails before
// taking the descriptor), and the buffered layer is added here, as io.open
// adds it; when adding it fails, closing the raw object closes the
// descriptor once. A second close after io.open had already closed it could
// close whatever another thread had just been given under that number.
py::object buffered_file_object(int fd, py::handle mode) {
    py::module_ io = py::module_::import("io");
    const bool text_mode = !zn::py_contains(mode, py::str("b"));
    py::object raw_mode = text_mode ? py::object(mode.attr("replace")("t", "") + py::str("b"))
                                    : py::reinterpret_borrow<py::object>(mode);
    py::object raw = zn::on_error([&] { return zn::import_attr("os", "fdopen")(fd, raw_mode, 0); },
                                  [&] { zn::import_attr("os", "close")(fd); });
    return zn::on_error(
        [&] {
            auto has = [&](const char* c) { return zn::py_contains(mode, py::str(c)); };
            py::object size = zn::getattr_or(raw, "_blksize", py::int_(0));
            if (!zn::py_compare(size, py::int_(1), Py_GT))
                size = io.attr("DEFAULT_BUFFER_SIZE");
            const char* layer = has("+") ? "BufferedRandom"
                                : (has("w") || has("a") || has("x")) ? "BufferedWriter"
                                                                     : "BufferedReader";
            py::object buffered = io.attr(layer)(raw, size);
            if (!text_mode) return buffered;
            py::object wrapper = io.attr("TextIOWrapper")(buffered, io.attr("text_encoding")(py::none()));
            wrapper.attr("mode") = mode;
            return wrapper;
        },
        [&] { raw.attr("close")(); });
}

}  // namespace

// The handle becomes the file object's as soon as the C runtime is loaded.
py::object file_object(const FileObjectArgs& a) {
    py::handle self = a.get<"self">();
    py::handle handle = a.get<"handle">();
    py::handle mode = a.get<"mode">();
    const Handle value = handle_argument(handle);
    Native native(self);
    native.load_c_runtime();
    const int fd = zn::on_error(
        [&] {
            const bool update = zn::py_contains(mode, py::str("+"));
            return native.open_osfhandle(value, (update ? kCRuntimeReadWrite : kCRuntimeReadOnly) | kCRuntimeBinary);
        },
        [&] { self.attr("close")(handle); });
    return buffered_file_object(fd, mode);
}

}  // namespace kestrane::windows_handle_file_system
