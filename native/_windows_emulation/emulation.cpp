// The emulation's tables, its kernel32-style calls, the status table and
// the C runtime. NtCreateFile, the listing and the set-information calls
// are in emulation_nt.cpp.
#include "emulation.hpp"
#include "emulation_host.hpp"

#include "zentrovel/posix.hpp"

#include <cerrno>
#include <cstring>

namespace kestrane::windows::emulation {
namespace {

// The last error of the calling thread, as a kernel32-style call left it.
thread_local std::uint32_t t_last_error = 0;

// Copies a NUL-terminated UTF-16 string without its terminator. A null pointer and an empty string
// both give an empty result, so a caller that must tell them apart tests the pointer itself, as
// create_file does.
std::u16string terminated(const char16_t* text) {
    std::u16string out;
    if (text)
        for (const char16_t* p = text; *p; ++p) out.push_back(*p);
    return out;
}

// FILETIME from a host time: 100-nanosecond units since 1601.
FileTime file_time(const struct timespec& t) {
    // Seconds from 1601-01-01 to 1970-01-01. A host time of 0 s and 250 ns becomes 11644473600 *
    // 10000000 + 2 = 116444736000000002 ticks; the division drops the remaining 50 ns.
    constexpr std::int64_t kEpochDelta = 11644473600LL;
    const std::int64_t ticks = (static_cast<std::int64_t>(t.tv_sec) + kEpochDelta) * 10000000LL + t.tv_nsec / 100;
    // A time before 1601 would give negative ticks and wrap to a huge date once unsigned, so it is
    // clamped to 0.
    const auto u = static_cast<std::uint64_t>(ticks < 0 ? 0 : ticks);
    return FileTime{static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(u >> 32)};
}

// The last error an injected fault leaves: its own, else its status's
// code, else ACCESS_DENIED's.
std::uint32_t fault_code(const Fault& fault) {
    // The order matters: a fault that carries both a last error and a status reports the last
    // error, and the status is then not consulted.
    if (fault.last_error) return *fault.last_error;
    if (fault.status) return code_of_status(*fault.status);
    return code::kAccessDenied;
}

}  // namespace

// ---------------------------------------------------------------- statuses and codes
std::uint32_t code_of_status(std::uint32_t s) {
    // Several statuses share one code, so the mapping cannot be reversed: kDeletePending,
    // kFileIsADirectory and kCannotDelete all come out as ACCESS_DENIED (5). A caller that has to
    // distinguish them needs the status itself. A status outside the table gives kUnmapped rather
    // than 0, so an unknown failure is not taken for success.
    switch (s) {
        case status::kSuccess: return 0;
        case status::kBufferOverflow: return 234;
        case status::kNoMoreFiles: return 18;
        case status::kUnsuccessful: return 31;
        case status::kInvalidInfoClass:
        case status::kInvalidParameter: return code::kInvalidParameter;
        case status::kInfoLengthMismatch: return code::kBadLength;
        case status::kInvalidHandle: return code::kInvalidHandle;
        case status::kNoMemory: return 8;
        case status::kAccessDenied:
        case status::kDeletePending:
        case status::kFileIsADirectory:
        case status::kCannotDelete: return code::kAccessDenied;
        case status::kObjectNameInvalid: return code::kInvalidName;
        case status::kObjectNameNotFound: return code::kFileNotFound;
        case status::kObjectNameCollision: return 183;
        case status::kObjectPathNotFound: return code::kPathNotFound;
        case status::kSharingViolation: return 32;
        case status::kDiskFull: return 112;
        case status::kMediaWriteProtected: return 19;
        case status::kNotSupported: return 50;
        case status::kNotSameDevice: return 17;
        case status::kDirectoryNotEmpty: return 145;
        case status::kNotADirectory: return 267;
        case status::kTooManyOpenedFiles: return code::kTooManyOpenFiles;
        case status::kIoDeviceError: return 1117;
        default: return code::kUnmapped;
    }
}

std::uint32_t status_of_errno(int err) {
    // Host failures reach kernel32-style callers in two steps, errno to status here and status to
    // code in code_of_status: ENOENT becomes kObjectNameNotFound and then 2. An errno without its
    // own case becomes kUnsuccessful, which code_of_status turns into 31.
    switch (err) {
        case 0: return status::kSuccess;
        case ENOENT: return status::kObjectNameNotFound;
        case EEXIST: return status::kObjectNameCollision;
        case EACCES:
        case EPERM: return status::kAccessDenied;
        case ENOTEMPTY: return status::kDirectoryNotEmpty;
        case EXDEV: return status::kNotSameDevice;
        case EISDIR: return status::kFileIsADirectory;
        case ENOTDIR: return status::kNotADirectory;
        case EMFILE:
        case ENFILE: return status::kTooManyOpenedFiles;
        case ENOSPC: return status::kDiskFull;
        case EROFS: return status::kMediaWriteProtected;
        case ENAMETOOLONG: return status::kObjectNameInvalid;
        case EBADF: return status::kInvalidHandle;
        case EIO: return status::kIoDeviceError;
        default: return status::kUnsuccessful;
    }
}

// ---------------------------------------------------------------- text
std::u16string host_to_utf16(const std::string& bytes) {
    std::u16string out;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    // Each round consumes either one whole valid sequence or exactly one byte, so decoding resumes
    // right after a bad byte. A name ending in the cut-off sequence E2 82 yields U+DCE2 and then
    // U+DC82, and no byte is lost.
    while (i < n) {
        const unsigned c = b[i];
        if (c < 0x80) {
            out.push_back(static_cast<char16_t>(c));
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF. These,
        // like a stray continuation byte, match no range and leave len at 0, which marks them
        // invalid below.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        }
        // The length test comes before the loop reads b[i + k], so a sequence cut off by the end
        // of the name is not read past its last byte.
        bool valid = len != 0 && i + len <= n;
        for (std::size_t k = 1; valid && k < len; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) valid = false;
            else cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        // The lead byte alone does not rule out every bad three-byte form: E0 80 80 would decode
        // to 0, and ED A0 80 to the surrogate D800. Accepting them would let different host names
        // become the same UTF-16 text.
        if (valid && len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
        if (valid && len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) valid = false;
        if (!valid) {
            // Adding the byte to 0xDC00 gives a low surrogate from DC80 to DCFF with no high
            // surrogate before it, which valid UTF-8 cannot produce. Bad bytes therefore stay
            // distinct from real characters.
            out.push_back(static_cast<char16_t>(0xDC00 + c));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // Characters above U+FFFF need a surrogate pair. For U+1F600 the remainder is F600:
            // its top ten bits give D83D and its low ten bits give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

bool utf16_to_utf8(const std::u16string& text, std::string& out) {
    // The result is built up in place, so after a false return it holds the part converted before
    // the lone surrogate and must not be used as a name.
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed at once by a low one. The bounds test comes first,
            // so a high surrogate at the very end of the text fails without looking at the next
            // unit.
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            // Reverses the split in host_to_utf16: D83D DE00 gives 10000 + F400 + 200 = 1F600 in
            // hexadecimal. The extra increment below then skips the low half, which would
            // otherwise be rejected as a lone surrogate.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // The units host_to_utf16 produces for undecodable bytes end up here, so a host name
            // with invalid UTF-8 can be shown as UTF-16 but not converted back by this function.
            return false;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

// ---------------------------------------------------------------- the tables
Emulation::Emulation(Options options) : options_(std::move(options)), next_handle_(options_.first_handle) {}

// Every descriptor goes with its handle entry or object record.
Emulation::~Emulation() {
    handles_.clear();
    objects_.clear();
}

// Returns a shared reference, so the entry and its descriptor outlive the lock and even a
// concurrent close of the handle. take_out detects such a call in flight by the extra reference.
Emulation::EntryPtr Emulation::find(Handle handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : it->second;
}

// The name is converted while the lock is held because enter may replace it when the object is
// opened again. An unknown handle gives an empty name rather than an error, which lets callers
// look for a fault before they validate the handle.
std::u16string Emulation::name_of(Handle handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(handle);
    if (it == handles_.end() || !it->second->object) return {};
    return host_to_utf16(it->second->object->name);
}

// Faults are tried in the order they were injected, and the first match wins. A fault without a
// name matches every call of its entry; one with a name needs a call that carries exactly that
// name, so it cannot match where null is passed.
std::optional<Fault> Emulation::take_fault(const char* entry, const std::u16string* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->entry != entry) continue;
        if (it->name && (!name || *name != *it->name)) continue;
        // Copied before the count drops, because the erase destroys the stored fault. With times
        // at 3 it serves three calls and goes with the third; a count of 0 or less still serves
        // one call.
        Fault out = *it;
        if (--it->times <= 0) faults_.erase(it);
        return out;
    }
    return std::nullopt;
}

void Emulation::record(const char* entry, std::vector<Value> arguments, Value result,
                       std::optional<std::uint32_t> last_error) {
    // With recording off, the arguments are dropped here. Callers build and move them either way,
    // so they must not use their argument list after this call.
    if (!options_.record_calls) return;
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(CallRecord{entry, std::move(arguments), std::move(result), last_error});
}

// The caller's entry arrives with a provisional object record. If the object already has handles,
// that record is exchanged for the shared one; otherwise it is completed with the device and inode
// numbers and becomes the shared one. Both failures return before anything in the tables changes,
// and the caller's entry then closes its own descriptor.
std::uint32_t Emulation::enter(EntryPtr entry, const struct stat& st, Handle& out) {
    std::shared_ptr<zn::UniqueFd> replaced;  // closes after the lock is let go
    std::lock_guard<std::mutex> lock(mutex_);
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    auto it = objects_.find(key);
    if (it != objects_.end()) {
        // Checked before a number is allocated, so a refused open of a delete-pending object uses
        // up no handle number.
        if (it->second->delete_pending) return status::kDeletePending;
        if (!allocate(out)) return status::kTooManyOpenedFiles;
        // The newest open's location is the freshest: take it.
        if (entry->object->parent) {
            // The old parent moves into the variable declared before the lock. Locals are
            // destroyed in reverse order, so its descriptor can close only after the mutex has
            // been released.
            replaced = std::move(it->second->parent);
            it->second->parent = std::move(entry->object->parent);
            it->second->name = entry->object->name;
        }
        entry->object = it->second;
    } else {
        if (!allocate(out)) return status::kTooManyOpenedFiles;
        entry->object->dev = st.st_dev;
        entry->object->ino = st.st_ino;
        objects_.emplace(key, entry->object);
    }
    // Counted only once a number has been obtained, so the count equals the handles entered.
    // take_out relies on this to recognise the last handle.
    ++entry->object->open_count;
    handles_.emplace(out, std::move(entry));
    return status::kSuccess;
}

bool Emulation::allocate(Handle& out) {
    if (exhausted_) return false;
    out = next_handle_;
    // Steps of 4 from a multiple of 4 never reach all-ones; the last number
    // is 2**64 - 4.
    if (next_handle_ > ~Handle{0} - 7) exhausted_ = true;
    else next_handle_ += 4;
    return true;
}

// The return value and the entry answer different questions. Null is returned for an unknown
// handle, for an object that still has other handles and for one not marked for deletion, so
// callers test the entry to learn whether the handle existed. A non-null result means the caller
// must now carry out the deletion.
std::shared_ptr<ObjectRecord> Emulation::take_out(Handle handle, EntryPtr& entry, bool* in_use) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return nullptr;
    // The table itself holds one reference, so a count above one means that another call obtained
    // the entry through find. It has to be read before the entry is moved out of the table.
    if (in_use) *in_use = it->second.use_count() > 1;
    // Ownership passes to the caller, so the descriptor is not closed here under the mutex.
    entry = std::move(it->second);
    handles_.erase(it);
    std::shared_ptr<ObjectRecord> object = entry->object;
    if (--object->open_count > 0) return nullptr;
    auto o = objects_.find(std::make_pair(object->dev, object->ino));
    // The identity test ensures that only this object's own record is removed, not another record
    // that stands under the same device and inode key.
    if (o != objects_.end() && o->second == object) objects_.erase(o);
    return object->delete_pending ? object : nullptr;
}

// ---------------------------------------------------------------- the Python class's view
void Emulation::inject(Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(std::move(fault));
}

void Emulation::clear_faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

std::vector<CallRecord> Emulation::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the caller can walk it while other calls append to
    // the log.
    return log_;
}

std::vector<std::pair<Handle, std::string>> Emulation::open_handles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<Handle, std::string>> out;
    for (const auto& [handle, entry] : handles_) {
        // Drive numbers count from A, so volume 2 with an ordinary directory named sub reads "C:
        // directory sub".
        std::string text(1, static_cast<char>('A' + entry->volume));
        text += ": ";
        const std::uint32_t a = entry->attributes;
        // The order of the tests decides the label. A junction has both the reparse and the
        // directory bit, so the reparse bit must be looked at before the plain directory case.
        if (entry->object->volume_root) text += "volume root";
        else if (a & value::kAttributeReparsePoint) text += (a & value::kAttributeDirectory) ? "junction" : "link";
        else if (a & value::kAttributeDirectory) text += "directory";
        else if (entry->hold == Hold::Data) text += "file";
        else text += "other";
        if (!entry->object->volume_root) text += " " + entry->object->name;
        if (entry->object->delete_pending) text += " (delete pending)";
        out.emplace_back(handle, std::move(text));
    }
    return out;
}

// ---------------------------------------------------------------- kernel32-style calls
Handle Emulation::create_file(const char16_t* path, std::uint32_t access, std::uint32_t share, void* security,
                              std::uint32_t disposition, std::uint32_t flags, Handle template_file) {
    pybind11::gil_scoped_acquire gil;
    // A null path becomes empty text here, so the fault lookup can take its address in either
    // case; the null itself is rejected with the argument checks.
    const std::u16string text = terminated(path);
    std::vector<Value> args{path ? Value::str(text) : Value::none(), Value::uint(access), Value::uint(share),
                            Value::pointer(security), Value::uint(disposition), Value::uint(flags),
                            Value::uint(template_file)};
    // Moves the arguments into the log, so it can run only once per call and its result is
    // returned immediately.
    auto fail = [&](std::uint32_t code) {
        t_last_error = code;
        record("CreateFileW", std::move(args), Value::uint(kAllOnesHandle), code);
        return kAllOnesHandle;
    };
    if (auto fault = take_fault("CreateFileW", &text)) {
        // Imitates a call that returns 0 instead of the all-ones failure value. No last error is
        // set or logged in this case.
        if (fault->null_handle) {
            record("CreateFileW", std::move(args), Value::uint(0));
            return 0;
        }
        return fail(fault_code(*fault));
    }
    // All bits of kVolumeAccess must be present, though further bits are tolerated. The
    // disposition and flags must match exactly, and the optional pointers and the template must be
    // absent.
    if (!path || (access & value::kVolumeAccess) != value::kVolumeAccess || disposition != value::kOpenExisting ||
        flags != value::kVolumeFlags || security != nullptr || template_file != 0)
        return fail(code::kInvalidParameter);
    // Only "\\?\" + a drive letter + ":\".
    const bool form = text.size() == 7 && text[0] == u'\\' && text[1] == u'\\' && text[2] == u'?' &&
                      text[3] == u'\\' && text[5] == u':' && text[6] == u'\\';
    // A path of the wrong form leaves the letter at 0, which is in neither range, so the drive
    // stays -1 and the call fails with kInvalidName. A well-formed path to a drive without a host
    // directory fails with kPathNotFound instead.
    const char16_t letter = form ? text[4] : 0;
    int drive = -1;
    if (letter >= u'A' && letter <= u'Z') drive = letter - u'A';
    if (letter >= u'a' && letter <= u'z') drive = letter - u'a';
    if (drive < 0) return fail(code::kInvalidName);
    if (options_.volumes[drive].empty()) return fail(code::kPathNotFound);

    auto entry = std::make_shared<HandleEntry>();
    entry->access = access;
    entry->share = share;
    entry->volume = drive;
    entry->cursor = std::make_shared<ListingCursor>();
    // Provisional: enter replaces this record when the same directory is already open.
    entry->object = std::make_shared<ObjectRecord>();
    entry->object->volume_root = true;
    entry->object->volume = drive;
    struct stat st{};
    std::uint32_t s = host::open_volume(options_.volumes[drive], *entry, st);
    Handle out = 0;
    // If no handle can be entered, the local entry is the last owner and closes the descriptor on
    // return.
    if (s == status::kSuccess) s = enter(entry, st, out);
    if (s != status::kSuccess) return fail(code_of_status(s));
    record("CreateFileW", std::move(args), Value::uint(out));
    return out;
}

std::int32_t Emulation::close_handle(Handle handle) {
    pybind11::gil_scoped_acquire gil;
    std::vector<Value> args{Value::uint(handle)};
    // Read while the handle is still in the table; once take_out has run, the name could no longer
    // be found through it.
    const std::u16string name = name_of(handle);
    // An injected failure returns before take_out, so the handle stays open and can be closed
    // again.
    if (auto fault = take_fault("CloseHandle", &name)) {
        const std::uint32_t code = fault_code(*fault);
        t_last_error = code;
        record("CloseHandle", std::move(args), Value::sint(0), code);
        return 0;
    }
    // The pseudo-handle that current_process returns has no table entry; closing it succeeds and
    // changes nothing.
    if (handle == kAllOnesHandle) {
        record("CloseHandle", std::move(args), Value::sint(1));
        return 1;
    }
    EntryPtr entry;
    std::shared_ptr<ObjectRecord> pending = take_out(handle, entry);
    if (!entry) {
        t_last_error = code::kInvalidHandle;
        record("CloseHandle", std::move(args), Value::sint(0), code::kInvalidHandle);
        return 0;
    }
    // The handle is gone either way; a deletion that could not be carried
    // out is the close's failure, never passed over.
    const int err = pending ? remove_pending(pending, *entry) : 0;
    // Comes after the removal, which works with the entry. The descriptor closes here unless a
    // call in flight still shares the entry, in which case it closes with that call.
    entry.reset();
    if (err) {
        t_last_error = code_of_status(status_of_errno(err));
        record("CloseHandle", std::move(args), Value::sint(0), t_last_error);
        return 0;
    }
    record("CloseHandle", std::move(args), Value::sint(1));
    return 1;
}

std::int32_t Emulation::duplicate_handle(Handle source_process, Handle source, Handle target_process,
                                         Handle* target, std::uint32_t access, std::int32_t inherit,
                                         std::uint32_t dup_options) {
    pybind11::gil_scoped_acquire gil;
    // The target pointer is logged as None whether or not it is null.
    std::vector<Value> args{Value::uint(source_process), Value::uint(source), Value::uint(target_process),
                            Value::none(), Value::uint(access), Value::sint(inherit), Value::uint(dup_options)};
    auto fail = [&](std::uint32_t code) {
        t_last_error = code;
        record("DuplicateHandle", std::move(args), Value::sint(0), code);
        return 0;
    };
    const std::u16string name = name_of(source);
    if (auto fault = take_fault("DuplicateHandle", &name)) {
        // Reports success but stores a zero handle, so a caller's check of the handle itself can
        // be exercised.
        if (fault->null_handle) {
            if (target) *target = 0;
            record("DuplicateHandle", std::move(args), Value::sint(1));
            return 1;
        }
        return fail(fault_code(*fault));
    }
    // Only a duplicate within this process with the same access is supported, so both process
    // handles must be the pseudo-handle and no separate access may be requested.
    if (source_process != kAllOnesHandle || target_process != kAllOnesHandle || access != 0 || inherit != 0 ||
        dup_options != value::kDuplicateSameAccess || target == nullptr)
        return fail(code::kInvalidParameter);
    EntryPtr from = find(source);
    if (!from) return fail(code::kInvalidHandle);
    auto copy = std::make_shared<HandleEntry>();
    // The copy gets a descriptor of its own, so either handle can be closed without invalidating
    // the other.
    copy->fd = zn::UniqueFd(zn::posix::dup(from->fd.get()));
    if (!copy->fd) return fail(code_of_status(status_of_errno(errno)));
    copy->hold = from->hold;
    copy->access = from->access;
    copy->share = from->share;
    copy->volume = from->volume;
    copy->attributes = from->attributes;
    {
        // Cursor and object are shared, not cloned: a listing continued through one handle
        // advances the other, and a deletion mark applies to both.
        std::lock_guard<std::mutex> lock(mutex_);
        copy->cursor = from->cursor;
        copy->object = from->object;
    }
    // The copy joins the source's object record (a delete-pending object
    // can still be duplicated).
    Handle out = 0;
    bool entered = false;
    {
        // Number, count and table entry change in one locked section, so no other thread sees a
        // handle that is not counted. When the numbers are used up, nothing has changed and the
        // copy closes its descriptor.
        std::lock_guard<std::mutex> lock(mutex_);
        if (allocate(out)) {
            ++copy->object->open_count;
            handles_.emplace(out, copy);
            entered = true;
        }
    }
    if (!entered) return fail(code_of_status(status::kTooManyOpenedFiles));
    *target = out;
    record("DuplicateHandle", std::move(args), Value::sint(1));
    return 1;
}

Handle Emulation::current_process() {
    pybind11::gil_scoped_acquire gil;
    // Only a null-handle fault has an effect here; another kind is consumed and the call succeeds
    // as usual.
    if (auto fault = take_fault("GetCurrentProcess", nullptr)) {
        if (fault->null_handle) {
            record("GetCurrentProcess", {}, Value::uint(0));
            return 0;
        }
    }
    record("GetCurrentProcess", {}, Value::uint(kAllOnesHandle));
    return kAllOnesHandle;
}

std::int32_t Emulation::get_file_information(Handle handle, ByHandleRecord* out) {
    pybind11::gil_scoped_acquire gil;
    std::vector<Value> args{Value::uint(handle), Value::none()};
    auto fail = [&](std::uint32_t code) {
        t_last_error = code;
        record("GetFileInformationByHandle", std::move(args), Value::sint(0), code);
        return 0;
    };
    const std::u16string name = name_of(handle);
    if (auto fault = take_fault("GetFileInformationByHandle", &name))
        return fail(fault_code(*fault));
    EntryPtr entry = find(handle);
    if (!entry) return fail(code::kInvalidHandle);
    // Checked against the access granted at open, and before the output pointer, so a handle
    // lacking this right reports ACCESS_DENIED even when the pointer is null.
    if (!(entry->access & value::kReadAttributes)) return fail(code::kAccessDenied);
    if (!out) return fail(code::kInvalidParameter);
    struct stat st{};
    if (zn::posix::fstat(entry->fd.get(), st) != 0) return fail(code_of_status(status_of_errno(errno)));
    ByHandleRecord r{};
    // The attributes are those stored with the handle entry; the times, size, link count and
    // identity are read afresh from the descriptor.
    r.attributes = entry->attributes;
    // The POSIX stat structure has no creation time, so the status-change time fills this field.
    // It can move when the object's metadata changes.
    r.creation_time = file_time(st.st_ctim);
    r.last_access_time = file_time(st.st_atim);
    r.last_write_time = file_time(st.st_mtim);
    r.volume_serial_number = static_cast<std::uint32_t>(st.st_dev);
    // The size is split into two 32-bit halves: 5 GiB is 0x140000000, giving a high part of 1 and
    // a low part of 0x40000000. The inode number below is split in the same way.
    r.size_high = static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_size) >> 32);
    r.size_low = static_cast<std::uint32_t>(st.st_size);
    r.number_of_links = static_cast<std::uint32_t>(st.st_nlink);
    r.index_high = static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_ino) >> 32);
    r.index_low = static_cast<std::uint32_t>(st.st_ino);
    *out = r;
    record("GetFileInformationByHandle", std::move(args), Value::sint(1));
    return 1;
}

std::int32_t Emulation::get_file_information_ex(Handle handle, std::int32_t information_class, void* buffer,
                                                std::uint32_t buffer_size) {
    pybind11::gil_scoped_acquire gil;
    std::vector<Value> args{Value::uint(handle), Value::sint(information_class), Value::none(),
                            Value::uint(buffer_size)};
    auto fail = [&](std::uint32_t code) {
        t_last_error = code;
        record("GetFileInformationByHandleEx", std::move(args), Value::sint(0), code);
        return 0;
    };
    const std::u16string name = name_of(handle);
    if (auto fault = take_fault("GetFileInformationByHandleEx", &name))
        return fail(fault_code(*fault));
    EntryPtr entry = find(handle);
    if (!entry) return fail(code::kInvalidHandle);
    if (!(entry->access & value::kReadAttributes)) return fail(code::kAccessDenied);
    if (information_class != value::kFileIdClass || !buffer) return fail(code::kInvalidParameter);
    // A larger buffer is accepted, but only the first sizeof(FileIdRecord) bytes are written.
    if (buffer_size < sizeof(FileIdRecord)) return fail(code::kBadLength);
    struct stat st{};
    if (zn::posix::fstat(entry->fd.get(), st) != 0) return fail(code_of_status(status_of_errno(errno)));
    FileIdRecord r{};
    r.volume_serial_number = static_cast<std::uint64_t>(st.st_dev);
    const auto ino = static_cast<std::uint64_t>(st.st_ino);
    // The inode number is stored lowest byte first, whatever the host's byte order: 0x0102 gives
    // 02, then 01, then zeros.
    for (int i = 0; i < 8; ++i) r.file_id[i] = static_cast<std::uint8_t>(ino >> (8 * i));
    std::memcpy(buffer, &r, sizeof r);
    record("GetFileInformationByHandleEx", std::move(args), Value::sint(1));
    return 1;
}

// Successful calls do not reset this value, so it is meaningful only directly after a failed call
// on the same thread.
std::uint32_t Emulation::last_error() { return t_last_error; }

std::uint32_t Emulation::rtl_nt_status_to_dos_error(std::int32_t s) {
    pybind11::gil_scoped_acquire gil;
    // The signed argument has the same bits as the unsigned constants: -1073741790 is 0xC0000022,
    // which gives 5. The result is only returned; the thread's last error is left alone.
    std::uint32_t out = code_of_status(static_cast<std::uint32_t>(s));
    if (auto fault = take_fault("RtlNtStatusToDosError", nullptr))
        if (fault->last_error) out = *fault->last_error;
    record("RtlNtStatusToDosError", {Value::sint(s)}, Value::uint(out));
    return out;
}

// ---------------------------------------------------------------- the C runtime
bool Emulation::load_c_runtime() {
    // Any fault injected for this entry makes the load fail, whatever its other fields say.
    if (take_fault("msvcrt", nullptr)) {
        record("msvcrt", {}, Value::boolean(false));
        return false;
    }
    record("msvcrt", {}, Value::boolean(true));
    return true;
}

int Emulation::open_osfhandle(Handle handle, int flags, int* error) {
    std::vector<Value> args{Value::uint(handle), Value::sint(flags)};
    // Failures are reported as an errno through the optional pointer, not through the thread's
    // last error. The log keeps that errno in its last-error field.
    auto fail = [&](int err) {
        if (error) *error = err;
        record("open_osfhandle", std::move(args), Value::sint(-1), static_cast<std::uint32_t>(err));
        return -1;
    };
    const std::u16string name = name_of(handle);
    if (auto fault = take_fault("open_osfhandle", &name))
        return fail(static_cast<int>(fault->last_error.value_or(EBADF)));
    // Tested before take_out, so a call with unsupported flags leaves the handle open and still
    // owned by the caller.
    if (flags != (kCRuntimeBinary | kCRuntimeReadOnly) && flags != (kCRuntimeBinary | kCRuntimeReadWrite))
        return fail(EINVAL);
    EntryPtr entry;
    bool shared = false;
    std::shared_ptr<ObjectRecord> pending = take_out(handle, entry, &shared);
    if (!entry) return fail(EBADF);
    // The deletion it no longer holds back happens first, while the entry
    // still has its descriptor (an object moved meanwhile is found through it).
    // One that cannot be carried out fails the call (the handle is gone).
    if (pending) {
        // On failure the entry goes out of scope with its descriptor, so no descriptor is handed
        // out.
        if (const int err = remove_pending(pending, *entry)) return fail(err);
    }
    // A call in flight on this handle still uses the descriptor: hand out a
    // copy and let the original close with the last user.
    int fd = shared ? zn::posix::dup(entry->fd.get()) : entry->fd.release();
    // Saved at once, because releasing the entry may close a descriptor and overwrite errno.
    const int err = errno;
    entry.reset();
    if (fd < 0) return fail(err);
    // From here the caller owns the descriptor. The handle number has left the table and must not
    // be closed as well.
    record("open_osfhandle", std::move(args), Value::sint(fd));
    return fd;
}

}  // namespace kestrane::windows::emulation
