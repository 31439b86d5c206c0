// Shared pieces of the Windows handle file system's operations
// (windows/handles.cpp, handles_objects.cpp, handles_names.cpp): handle
// arguments, the class constants read through the instance, the Windows
// error codes as Python exceptions, and the native entry points as those
// operations call them (Native, in handles.cpp), with the C runtime's loader
// error.
#pragma once

#include "kestrane.hpp"
#include "windows/native.hpp"

#include <cstdint>
#include <memory>

namespace kestrane::windows {

// A handle argument: an int (or an object with __index__) from 0 to
// 2**64 - 1. Anything outside that range raises OverflowError, so no value
// is ever wrapped into another handle.
Handle handle_argument(py::handle value);
// A 32-bit unsigned argument (an access mask, a disposition, options, an
// information class): __index__, then the low 32 bits, as the native
// interface's width takes it.
std::uint32_t dword_argument(py::handle value);

// Whether `name` is one non-empty segment: no "\\" or "/", and with
// `refuse_nul` no NUL either. A text is judged by its own characters (a
// str subclass cannot hide a separator behind __contains__ or __len__);
// anything else by truth value and `in`, with the host's own errors.
bool one_segment(py::handle name, bool refuse_nul);
// Whether `name` holds ':', judged as `one_segment` judges. On the
// platform's usual file system a colon in a name selects a data stream:
// "x.bin:hidden" is a hidden stream of "x.bin" and "d::$INDEX_ALLOCATION"
// the directory "d" itself, never an entry of its own, so such a name is
// refused before it reaches the platform.
bool names_a_stream(py::handle name);

// A class constant, read through the instance so that an instance or a
// subclass may change it.
py::object constant(py::handle self, const char* name);
// The bitwise or of constants read through the instance.
py::object constants_or(py::handle self, std::initializer_list<const char*> names);

// What a native handle result reaches Python as: an int, or None for the
// null handle.
py::object handle_result(Handle value);

// The Windows error `code` with `text`: FileNotFoundError for 2 and 3,
// FileExistsError for 80 and 183, exactly OSError for every other code;
// args (code, text), errno = code, strerror = text, winerror = code.
py::object windows_error(std::uint32_t code, py::handle text);
// The Windows error of a failed kernel call, with a short text of its own
// for the code.
[[noreturn]] void raise_last_error(std::uint32_t code);

// The native entry points as the boundary's operations call them: one
// wrapper each, carrying the seam's calling rules. Each releases the GIL
// around its call; a kernel32-style call that fails has the thread's last
// error read right after it, still without the GIL. The C runtime's two
// calls run with the GIL held.
class Native {
public:
    // The implementation `boundary` is bound to (TypeError when none).
    explicit Native(py::handle boundary) : calls_(binding_of(boundary)) {}

    // ---- kernel32-style: a failure raises the Windows error of its last error
    void close_handle(Handle handle);
    // DuplicateHandle within the current process, with the same access.
    Handle duplicate_handle(Handle source);
    FileIdRecord file_id_information(Handle handle, std::int32_t information_class);
    ByHandleRecord file_information(Handle handle);
    // CreateFileW: the handle, or the all-ones handle with `error` set to
    // the last error (the caller decides when to raise it).
    Handle create_file(const char16_t* path, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
                       std::uint32_t flags, std::uint32_t& error);
    // CloseHandle of a handle being let go after a failure: its result is
    // not looked at.
    void close_unchecked(Handle handle);

    // ---- ntdll-style: the status is the result
    std::int32_t nt_create_file(Handle& opened, std::uint32_t access, ObjectAttributes& attributes,
                                IoStatusBlock& io_status, std::uint32_t file_attributes, std::uint32_t share,
                                std::uint32_t disposition, std::uint32_t options);
    std::int32_t nt_query_directory_file(Handle handle, IoStatusBlock& io_status, void* buffer, std::uint32_t length,
                                         std::uint32_t information_class, bool restart);
    std::int32_t nt_set_information_file(Handle handle, IoStatusBlock& io_status, void* buffer, std::uint32_t length,
                                         std::uint32_t information_class);
    std::uint32_t rtl_nt_status_to_dos_error(std::int32_t status);

    // ---- the C runtime (GIL held)
    // ModuleNotFoundError for "msvcrt" when it cannot be loaded.
    void load_c_runtime();
    // The descriptor that now owns `handle`; the C runtime's errno as
    // OSError when it refuses.
    int open_osfhandle(Handle handle, int flags);

private:
    // A kernel32-style call (a BOOL result) under the rules above.
    template <typename Call>
    void kernel32(Call&& call);

    std::shared_ptr<NativeCalls> calls_;
};

}  // namespace kestrane::windows
