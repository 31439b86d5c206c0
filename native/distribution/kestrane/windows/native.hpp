// The native seam of the Windows handle file system.
//
// `_WindowsHandleFileSystem` reaches the platform only through `NativeCalls`:
// the ten kernel entry points it binds, at their declared widths and result
// types, the calling thread's last error, and the C runtime's load and
// open_osfhandle. The records below are the ones those entry points read
// and fill, laid out as on a 64-bit host (natural alignment). The boundary's
// operations build exactly these records and arguments and decode what
// comes back, so nothing in them depends on what implements the seam.
//
// On this build the only implementation is the emulation over the POSIX
// primitives, the test aid zentrovel._windows_emulation
// (native/_windows_emulation/), which reaches kestrane only through this
// header: it hands each boundary its implementation as a binding capsule.
//
// Calling rules:
// - The ten entry points and `last_error` are called WITHOUT the GIL (the
//   boundary releases it around each call). An implementation that needs
//   the interpreter (the POSIX primitives run signal handlers) takes the GIL
//   itself, and never while it holds a lock of its own.
// - `last_error` is read right after a failing kernel32-style call, on the
//   same thread: it gives the code that call left for this thread.
// - `load_c_runtime` and `open_osfhandle` are called WITH the GIL held.
#pragma once

#include "zentrovel/native.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrane::windows {

// A handle: the unsigned value of a pointer-width handle.
using Handle = std::uint64_t;
// CreateFileW's failure value, and the current-process pseudo handle.
inline constexpr Handle kAllOnesHandle = ~Handle{0};

// ---------------------------------------------------------------- records
// Counted UTF-16 name: byte length without terminator, buffer size, text.
struct NameRecord {
    std::uint16_t length;
    std::uint16_t maximum_length;
    const char16_t* buffer;
};
static_assert(sizeof(NameRecord) == 16);
static_assert(offsetof(NameRecord, buffer) == 8);

// The object attributes of a relative open: one name below RootDirectory.
struct ObjectAttributes {
    std::uint32_t length;
    Handle root_directory;
    NameRecord* object_name;
    std::uint32_t attributes;
    void* security_descriptor;
    void* security_quality_of_service;
};
static_assert(sizeof(ObjectAttributes) == 48);
static_assert(offsetof(ObjectAttributes, root_directory) == 8);
static_assert(offsetof(ObjectAttributes, object_name) == 16);
static_assert(offsetof(ObjectAttributes, attributes) == 24);

// I/O status block: signed status and unsigned information, pointer width.
struct IoStatusBlock {
    std::int64_t status;
    std::uint64_t information;
};
static_assert(sizeof(IoStatusBlock) == 16);

// File-id information: volume serial number and 128-bit file id.
struct FileIdRecord {
    std::uint64_t volume_serial_number;
    std::uint8_t file_id[16];
};
static_assert(sizeof(FileIdRecord) == 24);
static_assert(offsetof(FileIdRecord, file_id) == 8);

// A file time: two 32-bit halves.
struct FileTime {
    std::uint32_t low;
    std::uint32_t high;
};

// By-handle file information; the boundary reads only `attributes`.
struct ByHandleRecord {
    std::uint32_t attributes;
    FileTime creation_time;
    FileTime last_access_time;
    FileTime last_write_time;
    std::uint32_t volume_serial_number;
    std::uint32_t size_high;
    std::uint32_t size_low;
    std::uint32_t number_of_links;
    std::uint32_t index_high;
    std::uint32_t index_low;
};
static_assert(sizeof(ByHandleRecord) == 52);
static_assert(offsetof(ByHandleRecord, volume_serial_number) == 28);

// ---------------------------------------------------------------- the seam
// Results as declared: BOOL and statuses are 32-bit signed, codes 32-bit
// unsigned, handles pointer width. Pointers are the caller's records and
// buffers; "out" pointers are written only on success.
class NativeCalls {
public:
    virtual ~NativeCalls() = default;

    // kernel32-style: failure is the all-ones handle or a zero BOOL, and the
    // code is read with last_error() right after.
    virtual Handle create_file(const char16_t* path, std::uint32_t desired_access, std::uint32_t share_mode,
                               void* security_attributes, std::uint32_t creation_disposition,
                               std::uint32_t flags_and_attributes, Handle template_file) = 0;
    virtual std::int32_t close_handle(Handle handle) = 0;
    virtual std::int32_t duplicate_handle(Handle source_process, Handle source, Handle target_process,
                                          Handle* target, std::uint32_t desired_access, std::int32_t inherit,
                                          std::uint32_t options) = 0;
    virtual Handle current_process() = 0;
    virtual std::int32_t get_file_information(Handle handle, ByHandleRecord* record) = 0;
    virtual std::int32_t get_file_information_ex(Handle handle, std::int32_t information_class, void* buffer,
                                                 std::uint32_t buffer_size) = 0;
    virtual std::uint32_t last_error() = 0;

    // ntdll-style: the status is the result (negative: failure or warning).
    virtual std::int32_t nt_create_file(Handle* handle, std::uint32_t desired_access, ObjectAttributes* attributes,
                                        IoStatusBlock* io_status, void* allocation_size,
                                        std::uint32_t file_attributes, std::uint32_t share_access,
                                        std::uint32_t create_disposition, std::uint32_t create_options,
                                        void* ea_buffer, std::uint32_t ea_length) = 0;
    virtual std::int32_t nt_query_directory_file(Handle handle, Handle event, void* apc_routine, void* apc_context,
                                                 IoStatusBlock* io_status, void* buffer, std::uint32_t length,
                                                 std::uint32_t information_class, std::int32_t return_single_entry,
                                                 void* file_name, std::int32_t restart_scan) = 0;
    virtual std::int32_t nt_set_information_file(Handle handle, IoStatusBlock* io_status, void* buffer,
                                                 std::uint32_t length, std::uint32_t information_class) = 0;
    virtual std::uint32_t rtl_nt_status_to_dos_error(std::int32_t status) = 0;

    // The C runtime (GIL held). `load_c_runtime` is false when the runtime
    // cannot be loaded (the boundary then raises ModuleNotFoundError for
    // "msvcrt"). `open_osfhandle` moves the handle into a new descriptor and
    // returns it, or returns -1 with `*error` set to an errno value.
    virtual bool load_c_runtime() = 0;
    virtual int open_osfhandle(Handle handle, int flags, int* error) = 0;
};

// The C runtime's open flags that the boundary passes.
inline constexpr int kCRuntimeReadOnly = 0;
inline constexpr int kCRuntimeReadWrite = 2;
inline constexpr int kCRuntimeBinary = 0x8000;

// ---------------------------------------------------------------- bindings
// A boundary holds its implementation as one attribute, `_native`: a
// capsule that keeps the implementation alive for as long as any boundary
// (or call in flight) uses it. The implementation lives in another
// extension module (the emulation, zentrovel._windows_emulation), and two
// extension modules share no C++ state: what crosses is the capsule, named
// `kBindingCapsule`, holding one `NativeBinding`. Its first two fields are
// plain 32-bit words, read before anything else is touched, so a capsule
// made by a build with another seam is refused instead of being called
// through the wrong table. Both sides compile these functions from this
// header; the capsule's destructor is its maker's.
inline constexpr const char* kBindingAttribute = "_native";
inline constexpr const char* kBindingCapsule = "zentrovel.windows_native_binding";
// Raise it with every change to NativeCalls, the records or NativeBinding.
inline constexpr std::uint32_t kBindingVersion = 1;

struct NativeBinding {
    std::uint32_t version = kBindingVersion;
    std::uint32_t size = sizeof(NativeBinding);
    std::shared_ptr<NativeCalls> calls;
};

// Wraps an implementation as the binding capsule.
inline pybind11::object make_binding(std::shared_ptr<NativeCalls> calls) {
    auto* binding = new NativeBinding;
    binding->calls = std::move(calls);
    PyObject* capsule = PyCapsule_New(binding, kBindingCapsule, [](PyObject* made) {
        delete static_cast<NativeBinding*>(PyCapsule_GetPointer(made, kBindingCapsule));
    });
    if (capsule == nullptr) {
        delete binding;
        throw pybind11::error_already_set();
    }
    return pybind11::reinterpret_steal<pybind11::object>(capsule);
}

// The implementation a boundary is bound to; raises TypeError when
// `boundary` carries no binding of this seam (an instance made without one).
inline std::shared_ptr<NativeCalls> binding_of(pybind11::handle boundary) {
    pybind11::object binding = zn::getattr_or(boundary, kBindingAttribute, pybind11::none());
    const auto* held = PyCapsule_IsValid(binding.ptr(), kBindingCapsule)
                           ? static_cast<const NativeBinding*>(PyCapsule_GetPointer(binding.ptr(), kBindingCapsule))
                           : nullptr;
    if (held == nullptr || held->version != kBindingVersion || held->size != sizeof(NativeBinding) || !held->calls)
        zn::raise(PyExc_TypeError, "Windows handle file system is not bound to a native interface");
    return held->calls;
}

}  // namespace kestrane::windows
