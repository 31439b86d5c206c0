// Shared pieces of the Windows handle file system's operations
// (windows_handles*.cpp): handle arguments, the class constants read through
// the instance, the Windows error codes as Python exceptions, and the
// C runtime's loader error.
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

// Runs one kernel32-style call (a BOOL result) without the GIL; on a zero
// result reads the thread's last error right after it, still without the
// GIL, and raises its Windows error.
template <typename Call>
void kernel_call(NativeCalls& calls, Call&& call) {
    std::int32_t done;
    std::uint32_t error = 0;
    {
        zn::nogil released;
        done = call();
        if (done == 0) error = calls.last_error();
    }
    if (done == 0) raise_last_error(error);
}

// ModuleNotFoundError for the C runtime ("msvcrt"), as a failed import
// raises it.
[[noreturn]] void raise_c_runtime_missing();

}  // namespace kestrane::windows
