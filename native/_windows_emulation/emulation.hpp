// The native emulation: the Windows handle file system's native interface
// carried out over the POSIX primitives, so the boundary runs and is tested
// on this host. Only kestrane's seam (windows/native.hpp) and the class
// `_WindowsNativeEmulation` (module.cpp) reach it.
//
// The model:
// - Handles are numbers of this emulation, from the first handle in steps of
//   4, never 0, never all-ones, never reused. Each holds a close-on-exec
//   descriptor, its granted access, its volume, its attribute word and the
//   listing cursor of its open (duplicates share it).
// - Handles on one object (st_dev, st_ino) share one object record: the open
//   count, the delete-pending flag and the object's location (an O_PATH
//   descriptor of its parent and its exact host name; none for a volume
//   root). The record goes with the object's last handle.
// - One mutex guards the tables. It is never held while the GIL is taken,
//   and never across a call into the POSIX primitives (which may release
//   the GIL and run signal handlers): every entry point takes the GIL
//   first, then the mutex only for short sections that call nothing.
// - Access is checked here (tests run as root, so the host would grant
//   anything); share modes are recorded, not enforced.
#pragma once

#include "windows/native.hpp"

#include "zentrovel/fd.hpp"
#include "zentrovel/module_namespace.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kestrane::windows::emulation {

// The test aid's own module namespace, bound first thing in its load (the
// module object of zentrovel._windows_emulation, not kestrane's):
// current(name) is the module's <name> as it is bound when the call runs.
extern zn::ModuleNamespace current;

// ---------------------------------------------------------------- statuses and codes
// The statuses the emulation reports, in their unsigned 32-bit form.
namespace status {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kBufferOverflow = 0x80000005;
inline constexpr std::uint32_t kNoMoreFiles = 0x80000006;
inline constexpr std::uint32_t kUnsuccessful = 0xC0000001;
inline constexpr std::uint32_t kInvalidInfoClass = 0xC0000003;
inline constexpr std::uint32_t kInfoLengthMismatch = 0xC0000004;
inline constexpr std::uint32_t kInvalidHandle = 0xC0000008;
inline constexpr std::uint32_t kInvalidParameter = 0xC000000D;
inline constexpr std::uint32_t kNoMemory = 0xC0000017;
inline constexpr std::uint32_t kAccessDenied = 0xC0000022;
inline constexpr std::uint32_t kObjectNameInvalid = 0xC0000033;
inline constexpr std::uint32_t kObjectNameNotFound = 0xC0000034;
inline constexpr std::uint32_t kObjectNameCollision = 0xC0000035;
inline constexpr std::uint32_t kObjectPathNotFound = 0xC000003A;
inline constexpr std::uint32_t kSharingViolation = 0xC0000043;
inline constexpr std::uint32_t kDeletePending = 0xC0000056;
inline constexpr std::uint32_t kDiskFull = 0xC000007F;
inline constexpr std::uint32_t kMediaWriteProtected = 0xC00000A2;
inline constexpr std::uint32_t kFileIsADirectory = 0xC00000BA;
inline constexpr std::uint32_t kNotSupported = 0xC00000BB;
inline constexpr std::uint32_t kNotSameDevice = 0xC00000D4;
inline constexpr std::uint32_t kDirectoryNotEmpty = 0xC0000101;
inline constexpr std::uint32_t kNotADirectory = 0xC0000103;
inline constexpr std::uint32_t kTooManyOpenedFiles = 0xC000011F;
inline constexpr std::uint32_t kCannotDelete = 0xC0000121;
inline constexpr std::uint32_t kIoDeviceError = 0xC0000185;
}  // namespace status

// The error codes that kernel32-style calls leave as the last error.
namespace code {
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kPathNotFound = 3;
inline constexpr std::uint32_t kTooManyOpenFiles = 4;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kBadLength = 24;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kInvalidName = 123;
inline constexpr std::uint32_t kUnmapped = 317;
}  // namespace code

// The status-to-code table of RtlNtStatusToDosError.
std::uint32_t code_of_status(std::uint32_t status);
// The status of a host errno.
std::uint32_t status_of_errno(int err);

// ---------------------------------------------------------------- the values the boundary passes
namespace value {
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kAttributeNormal = 0x80;
inline constexpr std::uint32_t kListDirectory = 0x1;
inline constexpr std::uint32_t kReadData = 0x1;
inline constexpr std::uint32_t kWriteData = 0x2;
inline constexpr std::uint32_t kAppendData = 0x4;
inline constexpr std::uint32_t kTraverse = 0x20;
inline constexpr std::uint32_t kReadAttributes = 0x80;
inline constexpr std::uint32_t kDelete = 0x10000;
inline constexpr std::uint32_t kSynchronize = 0x100000;
inline constexpr std::uint32_t kVolumeAccess = kListDirectory | kTraverse | kReadAttributes | kSynchronize;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kVolumeFlags = 0x02200000;
inline constexpr std::uint32_t kFileOpen = 1;
inline constexpr std::uint32_t kFileCreate = 2;
inline constexpr std::uint32_t kFileOpenIf = 3;
inline constexpr std::uint32_t kDirectoryFile = 0x1;
inline constexpr std::uint32_t kSynchronousIoAlert = 0x10;
inline constexpr std::uint32_t kSynchronousIoNonAlert = 0x20;
inline constexpr std::uint32_t kNonDirectoryFile = 0x40;
inline constexpr std::uint32_t kOpenReparsePoint = 0x200000;
inline constexpr std::uint32_t kCaseInsensitive = 0x40;
inline constexpr std::uint32_t kObjectAttributesSize = 48;
inline constexpr std::int32_t kFileIdClass = 18;
inline constexpr std::uint32_t kFileNamesClass = 12;
inline constexpr std::uint32_t kRenameClass = 10;
inline constexpr std::uint32_t kDispositionClass = 13;
inline constexpr std::uint32_t kDuplicateSameAccess = 2;
inline constexpr std::uint64_t kFileCreated = 2;
inline constexpr std::uint64_t kFileOpened = 1;
}  // namespace value

// ---------------------------------------------------------------- call log values
// An argument or result as the call log keeps it, turned into Python only
// when the log is read: None, a signed or unsigned int, text (UTF-16 code
// units, kept exactly), a bool, or a tuple.
struct Value {
    enum Kind { None, Signed, Unsigned, Text, Bool, Tuple } kind = None;
    std::int64_t s = 0;
    std::uint64_t u = 0;
    std::u16string text;
    std::vector<Value> items;

    static Value none() { return {}; }
    static Value sint(std::int64_t v) {
        Value out;
        out.kind = Signed;
        out.s = v;
        return out;
    }
    static Value uint(std::uint64_t v) {
        Value out;
        out.kind = Unsigned;
        out.u = v;
        return out;
    }
    static Value str(std::u16string v) {
        Value out;
        out.kind = Text;
        out.text = std::move(v);
        return out;
    }
    static Value boolean(bool v) {
        Value out;
        out.kind = Bool;
        out.u = v;
        return out;
    }
    static Value tuple(std::vector<Value> v) {
        Value out;
        out.kind = Tuple;
        out.items = std::move(v);
        return out;
    }
    // A pointer argument: None when null, else its address.
    static Value pointer(const void* p) { return p ? uint(reinterpret_cast<std::uintptr_t>(p)) : none(); }
};

struct CallRecord {
    std::string entry;
    std::vector<Value> arguments;
    Value result;
    std::optional<std::uint32_t> last_error;
};

// ---------------------------------------------------------------- faults
struct Fault {
    std::string entry;
    std::optional<std::uint32_t> status;      // unsigned form
    std::optional<std::uint32_t> last_error;  // a code (an errno for open_osfhandle)
    bool null_handle = false;
    std::optional<std::string> records;  // listing bytes
    std::optional<std::uint64_t> information;
    std::optional<std::u16string> name;
    long long times = 1;
};

// ---------------------------------------------------------------- options
enum class ListingOrder { Reverse, Sorted, Host };

struct Options {
    // Host directory of each drive letter A to Z (empty: not configured), as
    // given and as resolved (for the bounds of a relocation).
    std::array<std::string, 26> volumes;
    std::array<std::string, 26> resolved;
    Handle first_handle = (Handle{1} << 32) + 4;
    std::uint64_t listing_batch = 0;  // 0: as many as fit
    ListingOrder listing_order = ListingOrder::Reverse;
    bool record_calls = true;
};

// ---------------------------------------------------------------- the tables
struct ObjectRecord {
    dev_t dev = 0;
    ino_t ino = 0;
    long open_count = 0;
    bool delete_pending = false;
    bool volume_root = false;
    int volume = -1;
    // The location: an O_PATH descriptor of the parent and the exact name.
    std::shared_ptr<zn::UniqueFd> parent;
    std::string name;
};

struct ListingCursor {
    bool started = false;
    std::vector<std::u16string> names;
    std::size_t next = 0;
};

// Which descriptor a handle holds.
enum class Hold { Directory, Data, Path };

struct HandleEntry {
    zn::UniqueFd fd;
    Hold hold = Hold::Path;
    std::uint32_t access = 0;
    std::uint32_t share = 0;
    int volume = -1;
    std::uint32_t attributes = 0;
    std::shared_ptr<ListingCursor> cursor;
    std::shared_ptr<ObjectRecord> object;
};

class Emulation final : public NativeCalls {
public:
    explicit Emulation(Options options);
    ~Emulation() override;

    // ---- the seam
    Handle create_file(const char16_t* path, std::uint32_t desired_access, std::uint32_t share_mode,
                       void* security_attributes, std::uint32_t creation_disposition,
                       std::uint32_t flags_and_attributes, Handle template_file) override;
    std::int32_t close_handle(Handle handle) override;
    std::int32_t duplicate_handle(Handle source_process, Handle source, Handle target_process, Handle* target,
                                  std::uint32_t desired_access, std::int32_t inherit,
                                  std::uint32_t options) override;
    Handle current_process() override;
    std::int32_t get_file_information(Handle handle, ByHandleRecord* record) override;
    std::int32_t get_file_information_ex(Handle handle, std::int32_t information_class, void* buffer,
                                         std::uint32_t buffer_size) override;
    std::uint32_t last_error() override;
    std::int32_t nt_create_file(Handle* handle, std::uint32_t desired_access, ObjectAttributes* attributes,
                                IoStatusBlock* io_status, void* allocation_size, std::uint32_t file_attributes,
                                std::uint32_t share_access, std::uint32_t create_disposition,
                                std::uint32_t create_options, void* ea_buffer, std::uint32_t ea_length) override;
    std::int32_t nt_query_directory_file(Handle handle, Handle event, void* apc_routine, void* apc_context,
                                         IoStatusBlock* io_status, void* buffer, std::uint32_t length,
                                         std::uint32_t information_class, std::int32_t return_single_entry,
                                         void* file_name, std::int32_t restart_scan) override;
    std::int32_t nt_set_information_file(Handle handle, IoStatusBlock* io_status, void* buffer,
                                         std::uint32_t length, std::uint32_t information_class) override;
    std::uint32_t rtl_nt_status_to_dos_error(std::int32_t status) override;
    bool load_c_runtime() override;
    int open_osfhandle(Handle handle, int flags, int* error) override;

    // ---- the Python class's view (GIL held)
    void inject(Fault fault);
    void clear_faults();
    std::vector<CallRecord> calls() const;
    // handle -> short description
    std::vector<std::pair<Handle, std::string>> open_handles() const;
    const Options& options() const { return options_; }

private:
    using EntryPtr = std::shared_ptr<HandleEntry>;

    // The entry of an open handle, or null.
    EntryPtr find(Handle handle) const;
    // The pending fault of `entry` for a call carrying `name`, consumed.
    std::optional<Fault> take_fault(const char* entry, const std::u16string* name);
    // The name of the object a handle names (empty when none).
    std::u16string name_of(Handle handle) const;
    void record(const char* entry, std::vector<Value> arguments, Value result,
                std::optional<std::uint32_t> last_error = std::nullopt);
    // Enters a new handle on the object (st_dev, st_ino), joining its
    // record or making one; DELETE_PENDING when that object is marked,
    // TOO_MANY_OPENED_FILES when the handle numbers are used up.
    std::uint32_t enter(EntryPtr entry, const struct stat& st, Handle& out);
    // The next handle number (mutex held); false when they are used up.
    bool allocate(Handle& out);
    // Takes a handle out of the table; the object record when the last
    // handle of a delete-pending object went with it.
    // `in_use` (when given) tells whether a call in flight still holds the entry.
    std::shared_ptr<ObjectRecord> take_out(Handle handle, EntryPtr& entry, bool* in_use = nullptr);
    // Removes a delete-pending object at its verified location (GIL held);
    // 0, or the errno of why it could not (the object then stays).
    int remove_pending(const std::shared_ptr<ObjectRecord>& object, const HandleEntry& entry);

    // NtCreateFile's work past the argument checks.
    std::uint32_t open_relative(const EntryPtr& parent, const std::u16string& name, bool case_insensitive,
                                std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
                                std::uint32_t options, Handle& out, std::uint64_t& information);
    std::uint32_t query_directory(const EntryPtr& entry, unsigned char* buffer, std::uint32_t length,
                                  bool single, bool restart, std::uint64_t& information);
    std::uint32_t set_disposition(const EntryPtr& entry, const unsigned char* buffer, std::uint32_t length);
    std::uint32_t rename(const EntryPtr& entry, const unsigned char* buffer, std::uint32_t length);

    friend struct Locate;

    Options options_;
    mutable std::mutex mutex_;
    std::map<Handle, EntryPtr> handles_;
    std::map<std::pair<dev_t, ino_t>, std::shared_ptr<ObjectRecord>> objects_;
    Handle next_handle_;
    bool exhausted_ = false;
    std::vector<Fault> faults_;
    std::vector<CallRecord> log_;
};

// ---------------------------------------------------------------- text
// Host name bytes as UTF-16: UTF-8, with each byte of an invalid sequence
// as the lone surrogate U+DC00 + byte.
std::u16string host_to_utf16(const std::string& bytes);
// UTF-16 without lone surrogates as UTF-8; false for a lone surrogate.
bool utf16_to_utf8(const std::u16string& text, std::string& out);

}  // namespace kestrane::windows::emulation
