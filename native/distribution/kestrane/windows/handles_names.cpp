// The Windows handle file system on names: listing a directory handle,
// renaming the object of a handle into another directory handle, and
// marking the object of a handle for deletion.
#include "load_and_classes.hpp"
#include "windows/handles.hpp"

#include <cstring>
#include <vector>

namespace kestrane::windows_handle_file_system {
namespace {

using namespace kestrane::windows;

// One listing buffer per native call.
constexpr std::uint32_t kListingBuffer = 65536;
// A names record: distance to the next record, file index, name length,
// then the name.
constexpr std::uint64_t kRecordHeader = 12;
constexpr const char* kMalformedRecord = "Windows directory enumeration returned a malformed record";
constexpr const char* kOneChildSegment = "Windows rename destination must be one child segment";
constexpr const char* kNoStreamDestination = "Windows rename destination must not contain ':'";

std::uint32_t little_endian_32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// Appends the names of the first `filled` bytes of `buffer`, leaving out
// "." and "..". A record that would reach past the filled bytes is refused
// before any byte of it is read.
void gather_names(const std::vector<std::uint8_t>& buffer, std::uint64_t filled, py::list& names) {
    if (filled > buffer.size()) zn::raise(PyExc_OSError, kMalformedRecord);
    std::uint64_t offset = 0;
    while (offset < filled) {
        if (filled - offset < kRecordHeader) zn::raise(PyExc_OSError, kMalformedRecord);
        const std::uint8_t* record = buffer.data() + offset;
        const std::uint32_t next = little_endian_32(record);
        const std::uint32_t length = little_endian_32(record + 8);
        if (filled - offset - kRecordHeader < length) zn::raise(PyExc_OSError, kMalformedRecord);
        py::object name = zn::steal(PyUnicode_Decode(reinterpret_cast<const char*>(record + kRecordHeader),
                                                     static_cast<Py_ssize_t>(length), "utf-16-le", "strict"));
        if (!zn::py_equal(name, py::str(".")) && !zn::py_equal(name, py::str(".."))) names.append(name);
        if (next == 0) break;
        offset += next;
    }
}

}  // namespace

py::object list_names(const HandleArgs& a) {
    py::handle self = a.get<"self">();
    const Handle handle = handle_argument(a.get<"handle">());
    const std::uint32_t information_class = dword_argument(constant(self, "_FILE_NAMES_INFORMATION_CLASS"));
    py::object no_more_files = constant(self, "_STATUS_NO_MORE_FILES");
    Native native(self);
    py::list names;
    bool restart = true;
    for (;;) {
        std::vector<std::uint8_t> buffer(kListingBuffer, 0);
        IoStatusBlock io_status{};
        const std::int32_t status =
            native.nt_query_directory_file(handle, io_status, buffer.data(), kListingBuffer, information_class, restart);
        if (zn::py_equal(py::int_(static_cast<std::uint32_t>(status)), no_more_files)) break;
        self.attr("_raise_status")(status, "directory enumeration");
        gather_names(buffer, io_status.information, names);
        restart = false;
    }
    return py::tuple(names);
}

py::object rename(const RenameArgs& a) {
    py::handle self = a.get<"self">();
    py::handle destination_name = a.get<"destination_name">();
    if (!one_segment(destination_name, false)) zn::raise(PyExc_ValueError, kOneChildSegment);
    if (names_a_stream(destination_name)) zn::raise(PyExc_ValueError, kNoStreamDestination);
    // A text is encoded from itself (strict), so what reaches the platform is
    // the one segment just checked, whatever a str subclass's own encode()
    // would answer.
    py::object encoded = PyUnicode_Check(destination_name.ptr())
                             ? zn::steal(PyUnicode_AsEncodedString(destination_name.ptr(), "utf-16-le", "strict"))
                             : destination_name.attr("encode")("utf-16-le");
    py::object record = current("_windows_file_rename_information_bytes")(a.get<"destination_parent">(), encoded,
                                                                          "replace"_a = a.get<"replace">(),
                                                                          "pointer_size"_a = sizeof(void*));
    Py_buffer view;
    zn::check(PyObject_GetBuffer(record.ptr(), &view, PyBUF_SIMPLE));
    std::vector<std::uint8_t> buffer(static_cast<const std::uint8_t*>(view.buf),
                                     static_cast<const std::uint8_t*>(view.buf) + view.len);
    PyBuffer_Release(&view);
    if (buffer.size() > 0xFFFFFFFFu) zn::raise(PyExc_OverflowError, "Windows rename record is too long");
    const Handle source = handle_argument(a.get<"source">());
    const std::uint32_t information_class = dword_argument(constant(self, "_FILE_RENAME_INFORMATION_CLASS"));
    IoStatusBlock io_status{};
    const std::int32_t status = Native(self).nt_set_information_file(
        source, io_status, buffer.data(), static_cast<std::uint32_t>(buffer.size()), information_class);
    self.attr("_raise_status")(status, destination_name);
    return py::none();
}

py::object delete_(const HandleArgs& a) {
    py::handle self = a.get<"self">();
    const Handle handle = handle_argument(a.get<"handle">());
    const std::uint32_t information_class = dword_argument(constant(self, "_FILE_DISPOSITION_INFORMATION_CLASS"));
    std::uint8_t disposition = 1;
    IoStatusBlock io_status{};
    const std::int32_t status =
        Native(self).nt_set_information_file(handle, io_status, &disposition, 1, information_class);
    self.attr("_raise_status")(status, "delete by handle");
    return py::none();
}

}  // namespace kestrane::windows_handle_file_system
