// The byte layout of the native rename-information record and its builder:
// pure arithmetic, the same on every platform for either pointer size.
#include "load_and_classes.hpp"
#include "kestrane.hpp"

#include <cstdint>
#include <cstring>

namespace kestrane {
namespace {

// 0 <= handle < 2 ** (8 * pointer_size), decided by the handle's bit length
// so that no power of a caller's pointer size is ever computed.
bool handle_fits(py::handle handle, py::handle pointer_size) {
    // Negative values go first because bit_length ignores the sign: -1 has bit length 1 and would
    // pass the test below.
    if (!zn::py_compare(handle, py::int_(0), Py_GE)) return false;
    if (!zn::py_compare(handle, py::int_(0), Py_GT)) return true;
    py::object bits = py::reinterpret_borrow<py::object>(pointer_size) * py::int_(8);
    // With a pointer size of 4 the limit is 32 bits: 4294967295 has bit length 32 and fits,
    // 4294967296 has 33 and does not.
    return zn::py_compare(zn::py_int(handle).attr("bit_length")(), bits, Py_LE);
}

// Rounds up to the next multiple of alignment, which must be a power of two for the mask to work:
// align(22, 8) is 29 with its low three bits cleared, so 24.
long align(long value, long alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// Pointer size 8 gives offsets 8, 16 and 20 and a structure size of 24; pointer size 4 gives 4, 8,
// 12 and 16. A 10-byte name then needs buffers of 34 and 26 bytes. The name is added to the whole
// structure size, not to its own offset, so a few bytes stay spare behind it.
py::object layout(py::handle pointer_size, py::handle file_name_length) {
    if (!zn::py_equal(pointer_size, py::int_(4)) && !zn::py_equal(pointer_size, py::int_(8)))
        zn::raise(PyExc_ValueError, "Windows pointer size must be 4 or 8 bytes");
    // The upper bound is the largest value the four-byte length field can hold, which the
    // narrowing cast in rename_bytes relies on.
    if (!zn::py_compare(file_name_length, py::int_(0), Py_GE) ||
        !zn::py_compare(file_name_length, py::int_(4294967295L), Py_LE))
        zn::raise(PyExc_ValueError, "Windows rename file-name length does not fit ULONG");
    py::object odd = zn::steal(PyNumber_Remainder(file_name_length.ptr(), py::int_(2).ptr()));
    if (zn::truthy(odd))
        zn::raise(PyExc_ValueError, "Windows rename file-name bytes must contain complete WCHARs");
    const long p = py::cast<long>(zn::py_int(pointer_size));
    const long root_directory_offset = align(4, p);
    const long file_name_length_offset = root_directory_offset + p;
    const long file_name_offset = file_name_length_offset + 4;
    const long structure_size = align(file_name_offset + 2, p);
    // The sum runs before the layout class is read from the module.
    py::object buffer_size = py::int_(structure_size) + py::reinterpret_borrow<py::object>(file_name_length);
    return current("_WindowsFileRenameInformationLayout")(
        "root_directory_offset"_a = root_directory_offset, "file_name_length_offset"_a = file_name_length_offset,
        "file_name_offset"_a = file_name_offset, "structure_alignment"_a = p, "structure_size"_a = structure_size,
        "buffer_size"_a = buffer_size);
}

py::object rename_bytes(py::handle parent, py::handle name, py::handle replace,
                        py::handle pointer_size) {
    if (!PyBytes_Check(name.ptr())) zn::raise(PyExc_TypeError, "Windows rename file-name bytes must be bytes");
    if (!handle_fits(parent, pointer_size))
        zn::raise(PyExc_ValueError, "Windows destination directory handle does not fit a pointer");
    const Py_ssize_t n = PyBytes_GET_SIZE(name.ptr());
    // The pointer size is first checked here, after the handle, so a size of 2 with handle 65536
    // is reported as a handle that does not fit.
    py::object shape = current("_windows_file_rename_information_layout")(pointer_size, py::int_(n));
    const Py_ssize_t size = py::cast<Py_ssize_t>(shape.attr("buffer_size"));
    const Py_ssize_t handle_at = py::cast<Py_ssize_t>(shape.attr("root_directory_offset"));
    const Py_ssize_t length_at = py::cast<Py_ssize_t>(shape.attr("file_name_length_offset"));
    const Py_ssize_t name_at = py::cast<Py_ssize_t>(shape.attr("file_name_offset"));
    const Py_ssize_t p = py::cast<Py_ssize_t>(zn::py_int(pointer_size));

    // The zero fill supplies the padding after the flag byte and the spare bytes behind the name;
    // nothing below writes them.
    std::string buffer(static_cast<size_t>(size), '\0');
    buffer[0] = zn::truthy(replace) ? 1 : 0;
    // Cannot overflow, since handle_fits has already bounded the value to p bytes.
    py::bytes handle = zn::py_int(parent).attr("to_bytes")(p, "little");
    std::memcpy(&buffer[handle_at], std::string(handle).data(), static_cast<size_t>(p));
    const auto length = static_cast<std::uint32_t>(n);
    // Written low byte first whatever the host's byte order: a length of 300 becomes 2C 01 00 00
    // in hex.
    for (int i = 0; i < 4; ++i) buffer[length_at + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    std::memcpy(&buffer[name_at], PyBytes_AS_STRING(name.ptr()), static_cast<size_t>(n));
    return py::bytes(buffer);
}

}  // namespace

// The bytes builder looks up the layout function by its registered name at call time, so renaming
// that one here means changing rename_bytes too.
void define_rename_information(py::module_& m) {
    zn::def(
        m, "_windows_file_rename_information_layout", Signature{arg("pointer_size"), arg("file_name_length")},
        [](Args& a) { return layout(a[0], a[1]); },
        "Return the rename-information layout for a pointer size and a file-name length in bytes.");
    zn::def(
        m, "_windows_file_rename_information_bytes",
        Signature{arg("destination_parent"), arg("encoded_name"), kwonly("replace"), kwonly("pointer_size")},
        [](Args& a) { return rename_bytes(a[0], a[1], a[2], a[3]); },
        "Build one native rename-information buffer for a destination directory handle and name.");
}

}  // namespace kestrane
