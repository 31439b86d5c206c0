// The emulation's ntdll-style calls: the relative open, the listing, the
// disposition and the rename, with the host steps they share (name checks,
// the case-folded lookup, the attribute word, the location rule).
#include "emulation.hpp"
#include "emulation_host.hpp"

#include "zentrovel/posix.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <climits>
#include <fcntl.h>

namespace kestrane::windows::emulation {
namespace {

using zn::UniqueFd;

// NTSTATUS is a signed type on the caller's side, so a word with its top bit set, such as
// 0x80000005, comes out negative with the same 32 bits.
std::int32_t signed_status(std::uint32_t s) { return static_cast<std::int32_t>(s); }

// How often a replacing rename looks again when its destination name keeps
// appearing under it (another writer of the same name).
constexpr int kRenameRetries = 64;

// Descriptor 7 gives "/proc/self/fd/7". Opening that path reaches the object the descriptor holds,
// even if its name has since been moved or taken by something else.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Reopens the object of `fd` through /proc/self/fd with `flags`.
int reopen(int fd, int flags) { return zn::posix::openat(AT_FDCWD, proc_path(fd).c_str(), flags); }

// An O_PATH descriptor of the directory open on `fd`.
std::shared_ptr<UniqueFd> path_of_directory(int fd) {
    // O_PATH is enough for the *at calls made against a parent and needs no read permission on the
    // directory. The result is shared, so a caller that copied the pointer under the mutex can go
    // on using the descriptor after a rename has put another one in the record. Null means
    // failure, with the reason in errno.
    auto out = std::make_shared<UniqueFd>(zn::posix::openat(fd, ".", O_PATH | O_DIRECTORY));
    return *out ? out : nullptr;
}

// Only the 26 ASCII letters fold. The bytes of a multi-byte UTF-8 character are 0x80 or more and
// fall outside both ranges, so "A.TXT" equals "a.txt" while "Ä" and "ä" stay different.
bool folded_equal(const std::string& a, const std::string& b) {
    // Folding ASCII never changes the length, so unequal sizes settle it.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
        if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
        if (x != y) return false;
    }
    return true;
}

// A child name as the relative open and the rename take it: one valid
// name, as UTF-8 for the host.
std::uint32_t check_name(const std::u16string& name, std::string& utf8) {
    if (name.empty()) return status::kObjectNameInvalid;
    for (char16_t c : name) {
        // This also refuses an embedded NUL, which would otherwise cut the name short in the
        // c_str() calls made with it later.
        if (c < 0x20) return status::kObjectNameInvalid;
        switch (c) {
            case u'\\': case u'/': case u':': case u'<': case u'>': case u'"': case u'|': case u'?': case u'*':
                return status::kObjectNameInvalid;
            default: break;
        }
    }
    // Either of these would name the directory itself or its parent, and so step outside "a child
    // of this directory".
    if (name == u"." || name == u"..") return status::kObjectNameInvalid;
    if (!utf16_to_utf8(name, utf8)) return status::kObjectNameInvalid;
    // The limit counts UTF-8 bytes, not UTF-16 units: 100 euro signs are 100 units but 300 bytes,
    // and are refused.
    if (utf8.size() > 255) return status::kObjectNameInvalid;
    return status::kSuccess;
}

// Finds `name` in the directory `dirfd`: the exact name, else (with `fold`)
// the one entry equal to it with ASCII letters folded. `found` false when
// absent; ACCESS_DENIED when two or more entries fold to it.
std::uint32_t lookup(int dirfd, const std::string& name, bool fold, std::string& stored, struct stat& st,
                     bool& found) {
    found = false;
    // The exact spelling wins before any folding. With "README" and "Readme" both present, asking
    // for "README" finds it, while asking for "readme" matches two entries and ends in
    // ACCESS_DENIED. A link is reported as itself.
    if (zn::posix::fstatat(dirfd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) {
        stored = name;
        found = true;
        return status::kSuccess;
    }
    if (errno != ENOENT) return status_of_errno(errno);
    // Absence is a success with `found` false, so callers must test `found` and not just the
    // status.
    if (!fold) return status::kSuccess;
    zn::posix::Directory listing;
    if (int err = listing.open_own(dirfd)) return status_of_errno(err);
    // The listing is read to its end even after a match, because a second match changes the
    // answer.
    std::vector<std::string> matches;
    for (;;) {
        zn::posix::DirectoryEntry e;
        bool at_end = false;
        if (int err = listing.next(e, at_end)) return status_of_errno(err);
        if (at_end) break;
        if (folded_equal(e.name, name)) matches.push_back(std::move(e.name));
    }
    listing.close();
    if (matches.empty()) return status::kSuccess;
    if (matches.size() > 1) return status::kAccessDenied;
    // The listing gives names only, so the status is fetched now. An entry that vanished since it
    // was listed counts as absent.
    if (zn::posix::fstatat(dirfd, matches[0].c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? status::kSuccess : status_of_errno(errno);
    stored = std::move(matches[0]);
    found = true;
    return status::kSuccess;
}

// The attribute word of the entry `name` of `dirfd`, whose own status is
// `st`: a link is a reparse point (a directory one when its target is a
// directory: a junction), a directory on another device than its parent a
// mount point.
std::uint32_t attribute_word(int dirfd, const std::string& name, const struct stat& st, dev_t parent_dev) {
    if (S_ISLNK(st.st_mode)) {
        struct stat target{};
        // Flag 0 follows the link, unlike the lookup that filled `st`. A link whose target is
        // missing fails here and becomes a reparse point without the directory bit.
        const bool dir = zn::posix::fstatat(dirfd, name.c_str(), target, 0) == 0 && S_ISDIR(target.st_mode);
        return value::kAttributeReparsePoint | (dir ? value::kAttributeDirectory : 0);
    }
    if (S_ISDIR(st.st_mode))
        return st.st_dev != parent_dev ? (value::kAttributeReparsePoint | value::kAttributeDirectory)
                                       : value::kAttributeDirectory;
    // Whatever is neither a link nor a directory lands here, so a FIFO or a device gets the same
    // word as a regular file.
    return value::kAttributeNormal;
}

// Reads a counted UTF-16 text.
std::u16string units(const void* data, std::size_t count) {
    // `count` is in code units, and the caller must have checked that twice as many bytes are
    // readable. A count of zero skips the copy, so a null pointer is then allowed.
    std::u16string out(count, u'\0');
    if (count) std::memcpy(out.data(), data, count * 2);
    return out;
}

// Copied byte by byte because the caller's buffer need not be aligned for the type; the value is
// taken in the host's byte order. The same holds for the 64-bit reader below.
std::uint32_t u32_at(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint64_t u64_at(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

}  // namespace

// ---------------------------------------------------------------- volumes
namespace host {

// The host directory is opened without following a link (a linked volume
// directory is a reparse point and keeps that descriptor), then as a
// directory through /proc/self/fd. A volume root is never a mount point.
std::uint32_t open_volume(const std::string& path, HandleEntry& entry, struct stat& st) {
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so the check on `st` sees
    // what the path really names. `entry` is written only once nothing can fail any more; `st` may
    // be filled even when an error is returned.
    UniqueFd node(zn::posix::openat(AT_FDCWD, path.c_str(), O_PATH | O_NOFOLLOW));
    if (!node) return status_of_errno(errno);
    if (zn::posix::fstat(node.get(), st) != 0) return status_of_errno(errno);
    if (S_ISLNK(st.st_mode)) {
        struct stat target{};
        const bool dir = zn::posix::fstatat(AT_FDCWD, path.c_str(), target, 0) == 0 && S_ISDIR(target.st_mode);
        // `st` stays the link's own status; the target's is used just for the directory bit.
        entry.attributes = value::kAttributeReparsePoint | (dir ? value::kAttributeDirectory : 0);
        entry.hold = Hold::Path;
        entry.fd = std::move(node);
        return status::kSuccess;
    }
    // O_PATH opens objects of any type, so a plain file gets this far and has to be turned away
    // here.
    if (!S_ISDIR(st.st_mode)) return status::kNotADirectory;
    // An O_PATH descriptor cannot be listed. Reopening through the descriptor rather than through
    // `path` makes sure that the directory just checked is the one opened.
    UniqueFd dir(reopen(node.get(), O_RDONLY | O_DIRECTORY));
    if (!dir) return status_of_errno(errno);
    entry.attributes = value::kAttributeDirectory;
    entry.hold = Hold::Directory;
    entry.fd = std::move(dir);
    return status::kSuccess;
}

}  // namespace host

// ---------------------------------------------------------------- the location rule
// Before a rename or a deletion the recorded location must still name the
// object (its entry, not followed, has the object's st_dev and st_ino) in a
// directory of its volume; otherwise the object is found again from the
// handle's descriptor, inside its volume, and checked the same way. ENOENT
// when the object has no links left or cannot be verified anywhere: nothing
// is then done by name. Every check works from descriptors (a walk of ".."
// and identities), so no host path length bounds it.
struct Locate {
    // An inode number is unique only within its device, so both are compared. The handle's open
    // descriptor keeps the inode from being given to a new object while the comparison matters.
    static bool same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

    // Whether the directory open on `dirfd` is the volume's resolved host
    // directory or lies below it: its ".." chain is followed up to the
    // host's root and compared with the volume's by identity.
    static bool in_volume(const Emulation& emu, int volume, int dirfd) {
        if (volume < 0) return false;
        const std::string& root = emu.options_.resolved[volume];
        if (root.empty()) return false;
        struct stat top{}, st{};
        if (zn::posix::fstatat(AT_FDCWD, root.c_str(), top, 0) != 0) return false;
        if (zn::posix::fstat(dirfd, st) != 0) return false;
        if (same(st, top)) return true;
        UniqueFd current(zn::posix::openat(dirfd, "..", O_PATH | O_DIRECTORY));
        for (;;) {
            struct stat up{};
            if (!current || zn::posix::fstat(current.get(), up) != 0) return false;
            if (same(up, top)) return true;
            if (same(up, st)) return false;  // the host's root, its own parent
            st = up;
            // The argument is evaluated first, so ".." is opened from the old descriptor before
            // reset() closes it. One descriptor is held at a time, whatever the depth.
            current.reset(zn::posix::openat(current.get(), "..", O_PATH | O_DIRECTORY));
        }
    }

    // The host path /proc/self/fd gives for `fd` now; false when none fits
    // (the host refuses paths past PATH_MAX).
    static bool host_path(int fd, std::string& path) {
        // On the heap: the walks that reach here may run on small thread stacks.
        path.assign(PATH_MAX, '\0');
        const ssize_t n = zn::posix::readlinkat(AT_FDCWD, proc_path(fd).c_str(), path.data(), path.size());
        // readlink cuts a long target without an error and adds no terminator. A result that fills
        // the whole buffer may therefore be cut and is refused; a shorter one is trimmed to its
        // real length.
        if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return false;
        path.resize(static_cast<std::size_t>(n));
        return true;
    }

    // Where the object open on `fd` (status `own`) is now: a directory
    // through its own "..", searched for the entry with its identity; any
    // other object through the host path of its descriptor.
    static bool current_place(int fd, const struct stat& own, std::shared_ptr<UniqueFd>& dir, std::string& leaf) {
        if (S_ISDIR(own.st_mode)) {
            dir = std::make_shared<UniqueFd>(zn::posix::openat(fd, "..", O_PATH | O_DIRECTORY));
            if (!*dir) return false;
            zn::posix::Directory listing;
            // The directory is listed instead of asking for its host path, so a path longer than
            // PATH_MAX does not stop the search.
            if (listing.open_own(dir->get())) return false;
            for (;;) {
                zn::posix::DirectoryEntry e;
                bool at_end = false;
                // A read error and the end of the listing both mean that the entry was not found.
                if (listing.next(e, at_end) || at_end) return false;
                struct stat st{};
                // The host's root is its own parent, so there "." and ".." would both match its
                // identity and be returned as a name. An entry that vanishes before its status is
                // read is just skipped.
                if (e.name != "." && e.name != ".." &&
                    zn::posix::fstatat(dir->get(), e.name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 && same(st, own)) {
                    leaf = std::move(e.name);
                    return true;
                }
            }
        }
        std::string path;
        if (!host_path(fd, path)) return false;
        const std::size_t slash = path.rfind('/');
        // A descriptor's target need not be a path at all; without a slash, or with nothing after
        // it, there is no entry name to take.
        if (slash == std::string::npos || slash + 1 == path.size()) return false;
        leaf = path.substr(slash + 1);
        // "/srv/v/a.txt" has its last slash at 6 and gives "/srv/v" and "a.txt". For "/a.txt" the
        // slash is at 0, and one character is kept so that the directory is "/" and not an empty
        // string.
        dir = std::make_shared<UniqueFd>(
            zn::posix::openat(AT_FDCWD, path.substr(0, slash == 0 ? 1 : slash).c_str(), O_PATH | O_DIRECTORY));
        return static_cast<bool>(*dir);
    }

    // Returns 0 or an errno value. On success `parent` and `name` name the entry to act on, and
    // `directory` tells whether it is a real directory, not a link to one. On failure they may
    // still hold the unverified recorded location, so callers must look at the result first. The
    // mutex must be free on entry: it is taken twice, briefly, with the host calls in between.
    static int run(Emulation& emu, const std::shared_ptr<ObjectRecord>& object, const HandleEntry& entry,
                   std::shared_ptr<UniqueFd>& parent, std::string& name, bool& directory) {
        {
            std::lock_guard<std::mutex> lock(emu.mutex_);
            parent = object->parent;
            name = object->name;
        }
        // Example: the file was opened as a.txt, another process moved it to b.txt and created a
        // new a.txt. The recorded name still exists but its inode differs, so the search from the
        // descriptor below runs and finds b.txt.
        struct stat st{};
        if (parent && zn::posix::fstatat(parent->get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == object->dev && st.st_ino == object->ino && in_volume(emu, object->volume, parent->get())) {
            directory = S_ISDIR(st.st_mode);
            return 0;
        }
        struct stat own{};
        if (zn::posix::fstat(entry.fd.get(), own) != 0) return errno;
        if (own.st_nlink == 0) return ENOENT;
        std::shared_ptr<UniqueFd> dir;
        std::string leaf;
        if (!current_place(entry.fd.get(), own, dir, leaf) || !in_volume(emu, object->volume, dir->get()))
            return ENOENT;
        // The place found is held to the same test as the recorded one, because its name came from
        // a listing or a path text that may be out of date by now.
        if (zn::posix::fstatat(dir->get(), leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != object->dev ||
            st.st_ino != object->ino)
            return ENOENT;
        directory = S_ISDIR(st.st_mode);
        parent = dir;
        name = leaf;
        // `old` starts as the new parent and leaves the swap holding the replaced one. It is
        // declared before the lock, so it is destroyed after the mutex is released; changing the
        // order of the two lines would close the descriptor under the lock.
        std::shared_ptr<UniqueFd> old = parent;  // the replaced one closes outside the lock
        std::lock_guard<std::mutex> lock(emu.mutex_);
        std::swap(old, object->parent);
        object->name = name;
        return 0;
    }
};

// Carries out a deletion that `set_disposition` only marked. Returns 0 when the object is gone or
// is a volume root, which is never removed, and otherwise an errno value.
int Emulation::remove_pending(const std::shared_ptr<ObjectRecord>& object, const HandleEntry& entry) {
    if (object->volume_root) return 0;
    std::shared_ptr<UniqueFd> parent;
    std::string name;
    bool directory = false;
    if (int err = Locate::run(*this, object, entry, parent, name, directory)) {
        // An object with no links left is deleted already (replaced by
        // another process's rename, or removed by it).
        struct stat own{};
        // The link count separates "already deleted", a success, from "still exists but could not
        // be verified", which keeps its error and leaves the host untouched.
        if (zn::posix::fstat(entry.fd.get(), own) == 0 && own.st_nlink == 0) return 0;
        return err;
    }
    // The removal flag must fit the type: AT_REMOVEDIR for a directory, 0 for everything else,
    // links to directories included. A directory that gained entries since it was marked fails
    // here, as rmdir does.
    if (zn::posix::unlinkat(parent->get(), name.c_str(), directory ? AT_REMOVEDIR : 0) != 0) return errno;
    return 0;
}

// ---------------------------------------------------------------- NtCreateFile
std::int32_t Emulation::nt_create_file(Handle* handle, std::uint32_t access, ObjectAttributes* attributes,
                                       IoStatusBlock* io_status, void* allocation_size,
                                       std::uint32_t file_attributes, std::uint32_t share,
                                       std::uint32_t disposition, std::uint32_t create_options, void* ea_buffer,
                                       std::uint32_t ea_length) {
    // Taken before anything else, since both the recording and the host calls below count on it.
    pybind11::gil_scoped_acquire gil;
    // The name as the record describes it (whole code units, never past
    // the buffer's stated size).
    std::u16string name;
    Value attributes_value = Value::none();
    if (attributes) {
        Value name_value = Value::none();
        if (NameRecord* r = attributes->object_name) {
            // The name is copied before the lengths are validated, so that malformed calls are
            // recorded too. A length of 7 with a maximum of 6 copies 3 units; the call is refused
            // further down.
            if (r->buffer) name = units(r->buffer, std::min(r->length, r->maximum_length) / 2);
            name_value = Value::tuple({Value::uint(r->length), Value::uint(r->maximum_length),
                                       r->buffer ? Value::str(name) : Value::none()});
        }
        attributes_value = Value::tuple({Value::uint(attributes->length), Value::uint(attributes->root_directory),
                                         std::move(name_value), Value::uint(attributes->attributes)});
    }
    // The None entries at the first and fourth positions stand for the output pointers, `handle`
    // and `io_status`.
    std::vector<Value> args{Value::none(),          Value::uint(access),       std::move(attributes_value),
                            Value::none(),          Value::pointer(allocation_size), Value::uint(file_attributes),
                            Value::uint(share),     Value::uint(disposition),  Value::uint(create_options),
                            Value::pointer(ea_buffer), Value::uint(ea_length)};
    // Moves `args` into the record, so it may run only once per call. Each return goes through it,
    // which gives one record per call, refused calls included.
    auto done = [&](std::uint32_t s) {
        record("NtCreateFile", std::move(args), Value::sint(signed_status(s)));
        return signed_status(s);
    };
    // A planned fault comes before validation, so it also answers calls that would be refused
    // below. It can report success with a null handle; a fault without a status becomes
    // ACCESS_DENIED.
    if (auto fault = take_fault("NtCreateFile", &name)) {
        if (fault->null_handle) {
            if (handle) *handle = 0;
            if (io_status) *io_status = IoStatusBlock{0, value::kFileOpened};
            return done(status::kSuccess);
        }
        return done(fault->status.value_or(status::kAccessDenied));
    }
    using namespace value;
    // What the boundary never passes is refused.
    if (!handle || !attributes || !io_status || attributes->length != kObjectAttributesSize)
        return done(status::kInvalidParameter);
    // The name is resolved against this directory handle only. A link held by path, or a file, is
    // a known handle but cannot serve as the root.
    EntryPtr parent = find(attributes->root_directory);
    if (!parent) return done(status::kInvalidHandle);
    if (parent->hold != Hold::Directory) return done(status::kInvalidParameter);
    const NameRecord* r = attributes->object_name;
    if (!r || !r->buffer || r->length == 0 || r->length % 2 != 0 || r->length > r->maximum_length)
        return done(status::kInvalidParameter);
    if ((create_options & kDirectoryFile) && (create_options & kNonDirectoryFile))
        return done(status::kInvalidParameter);
    // Synchronous I/O waits on the file object, so NT wants SYNCHRONIZE in the access mask
    // whenever either option is set.
    if ((create_options & (kSynchronousIoAlert | kSynchronousIoNonAlert)) && !(access & kSynchronize))
        return done(status::kInvalidParameter);
    // The alertable option passes the check above when SYNCHRONIZE is present but is not in this
    // set, so it ends as NOT_SUPPORTED.
    constexpr std::uint32_t kKnownOptions =
        kDirectoryFile | kNonDirectoryFile | kSynchronousIoNonAlert | kOpenReparsePoint;
    // kOpenReparsePoint is required because `open_relative` never follows a link in the final
    // name. The disposition range leaves out the values that would supersede or overwrite an
    // existing file.
    if (!(create_options & kOpenReparsePoint) || (create_options & ~kKnownOptions) || disposition < kFileOpen ||
        disposition > kFileOpenIf || allocation_size || ea_buffer || ea_length != 0 ||
        attributes->security_descriptor || attributes->security_quality_of_service)
        return done(status::kNotSupported);
    Handle out = 0;
    std::uint64_t information = 0;
    const std::uint32_t s = open_relative(parent, name, (attributes->attributes & kCaseInsensitive) != 0, access,
                                          share, disposition, create_options, out, information);
    // The outputs are written on success alone; after a failure the caller's handle and status
    // block are as they were.
    if (s == status::kSuccess) {
        *handle = out;
        *io_status = IoStatusBlock{0, information};
    }
    return done(s);
}

std::uint32_t Emulation::open_relative(const EntryPtr& parent, const std::u16string& name, bool fold,
                                       std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
                                       std::uint32_t create_options, Handle& out, std::uint64_t& information) {
    using namespace value;
    std::string utf8;
    // The checked name has no separator and is not a dot name, so the *at calls below act on a
    // direct child of `dirfd`.
    if (std::uint32_t s = check_name(name, utf8)) return s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (parent->object->delete_pending) return status::kDeletePending;
    }
    const int dirfd = parent->fd.get();
    // Its device number is what tells a mount point from an ordinary subdirectory in
    // `attribute_word`.
    struct stat parent_st{};
    if (zn::posix::fstat(dirfd, parent_st) != 0) return status_of_errno(errno);
    const bool want_directory = create_options & kDirectoryFile;
    const bool writable = access & kWriteData;

    // Builds an entry still without its descriptor, hold and attributes. `object->parent` is null
    // when the directory could not be opened, and both users test it before going on.
    auto new_entry = [&](const std::string& stored) {
        auto entry = std::make_shared<HandleEntry>();
        entry->access = access;
        entry->share = share;
        entry->volume = parent->volume;
        entry->cursor = std::make_shared<ListingCursor>();
        entry->object = std::make_shared<ObjectRecord>();
        entry->object->volume = parent->volume;
        entry->object->parent = path_of_directory(dirfd);
        entry->object->name = stored;
        return entry;
    };
    // The table is keyed by device and inode, so an object marked for deletion is recognised under
    // another hard link as well. Takes the mutex, so it must not be called with it held.
    auto is_pending = [&](const struct stat& st) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(std::make_pair(st.st_dev, st.st_ino));
        return it != objects_.end() && it->second->delete_pending;
    };

    // A failed open creates nothing: an object this call made (still under
    // the name it made it with) is taken back before the failure returns.
    auto undo_create = [&](const std::string& made, const struct stat& own, bool directory, std::uint32_t s) {
        struct stat now{};
        if (s != status::kSuccess && zn::posix::fstatat(dirfd, made.c_str(), now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_dev == own.st_dev && now.st_ino == own.st_ino)
            (void)zn::posix::unlinkat(dirfd, made.c_str(), directory ? AT_REMOVEDIR : 0);
        return s;
    };

    // A lost creation race is looked at again, a bounded number of times.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string stored;
        struct stat st{};
        bool found = false;
        if (std::uint32_t s = lookup(dirfd, utf8, fold, stored, st, found)) return s;
        bool created = false;
        if (!found) {
            if (disposition == kFileOpen) return status::kObjectNameNotFound;
            if (want_directory) {
                // The new object gets the spelling asked for. A directory goes on to the common
                // path below, as mkdirat returns no descriptor.
                if (zn::posix::mkdirat(dirfd, utf8.c_str(), 0755) != 0) {
                    if (errno == EEXIST) {
                        if (disposition == kFileCreate) return status::kObjectNameCollision;
                        continue;
                    }
                    return status_of_errno(errno);
                }
                stored = utf8;
                created = true;
            } else {
                // O_EXCL makes sure that a descriptor here means this call created the file, which
                // is what lets `undo_create` remove it. It is already open for data, so the entry
                // is completed here without a reopen.
                UniqueFd fd(zn::posix::openat(dirfd, utf8.c_str(),
                                              O_CREAT | O_EXCL | O_NOFOLLOW | (writable ? O_RDWR : O_RDONLY), 0600));
                if (!fd) {
                    if (errno == EEXIST) {
                        if (disposition == kFileCreate) return status::kObjectNameCollision;
                        continue;
                    }
                    return status_of_errno(errno);
                }
                if (zn::posix::fstat(fd.get(), st) != 0) return status_of_errno(errno);
                auto entry = new_entry(utf8);
                entry->fd = std::move(fd);
                entry->hold = Hold::Data;
                entry->attributes = kAttributeNormal;
                if (!entry->object->parent) return undo_create(utf8, st, false, status_of_errno(errno));
                information = kFileCreated;
                return undo_create(utf8, st, false, enter(entry, st, out));
            }
        } else {
            // Checked before the collision: creating over a name that is going away reports the
            // pending deletion.
            if (is_pending(st)) return status::kDeletePending;
            if (disposition == kFileCreate) return status::kObjectNameCollision;
        }
        // Present (or the directory just made): opened as itself, never
        // followed, then reopened for data where that cannot block.
        UniqueFd node(zn::posix::openat(dirfd, stored.c_str(), O_PATH | O_NOFOLLOW));
        if (!node) {
            // The entry vanished after the lookup. On the next pass a plain open reports it as not
            // found, while open-or-create makes it.
            if (errno == ENOENT) continue;
            return status_of_errno(errno);
        }
        // Replaces the status from the lookup, since the name may have changed hands in between.
        // From here on the type, identity and attributes belong to the object actually held.
        if (zn::posix::fstat(node.get(), st) != 0) return status_of_errno(errno);
        const std::uint32_t attributes = attribute_word(dirfd, stored, st, parent_st.st_dev);
        const bool directory = attributes & kAttributeDirectory;
        // The test uses the attribute word, not the file type, so a link to a directory passes as
        // a directory here and is refused by the non-directory option below.
        if (want_directory && !directory) return status::kNotADirectory;
        if ((create_options & kNonDirectoryFile) && directory) return status::kFileIsADirectory;
        // Only a directory this call made is taken back on a failure below.
        auto fail = [&](std::uint32_t s) { return created ? undo_create(stored, st, true, s) : s; };
        auto entry = new_entry(stored);
        if (!entry->object->parent) return fail(status_of_errno(errno));
        entry->attributes = attributes;
        // Only regular files and directories are reopened. Links, FIFOs, sockets and devices keep
        // the O_PATH descriptor, because opening them for data could block or follow the link.
        if (S_ISREG(st.st_mode)) {
            entry->fd = UniqueFd(reopen(node.get(), writable ? O_RDWR : O_RDONLY));
            entry->hold = Hold::Data;
        } else if (S_ISDIR(st.st_mode)) {
            entry->fd = UniqueFd(reopen(node.get(), O_RDONLY | O_DIRECTORY));
            entry->hold = Hold::Directory;
        } else {
            entry->fd = std::move(node);
            entry->hold = Hold::Path;
        }
        if (!entry->fd) return fail(status_of_errno(errno));
        information = created ? kFileCreated : kFileOpened;
        return fail(enter(entry, st, out));
    }
    // Reached after 16 passes that each lost a race.
    return status::kObjectNameCollision;
}

// ---------------------------------------------------------------- NtQueryDirectoryFile
std::int32_t Emulation::nt_query_directory_file(Handle handle, Handle event, void* apc_routine, void* apc_context,
                                                IoStatusBlock* io_status, void* buffer, std::uint32_t length,
                                                std::uint32_t information_class,
                                                std::int32_t return_single_entry, void* file_name,
                                                std::int32_t restart_scan) {
    pybind11::gil_scoped_acquire gil;
    // The two None entries stand for `io_status` and `buffer`.
    std::vector<Value> args{Value::uint(handle),        Value::uint(event),          Value::pointer(apc_routine),
                            Value::pointer(apc_context), Value::none(),              Value::none(),
                            Value::uint(length),        Value::uint(information_class), Value::sint(return_single_entry),
                            Value::pointer(file_name),  Value::sint(restart_scan)};
    auto done = [&](std::uint32_t s) {
        record("NtQueryDirectoryFile", std::move(args), Value::sint(signed_status(s)));
        return signed_status(s);
    };
    const std::u16string name = name_of(handle);
    if (auto fault = take_fault("NtQueryDirectoryFile", &name)) {
        if (fault->records) {
            // A fault can supply raw record bytes, cut to the caller's buffer. Unless the fault
            // says otherwise, the reported size is the full one: 100 bytes of records into a
            // 64-byte buffer copy 64 and report 100.
            const std::size_t n = std::min<std::size_t>(fault->records->size(), buffer ? length : 0);
            if (n) std::memcpy(buffer, fault->records->data(), n);
            if (io_status)
                *io_status = IoStatusBlock{signed_status(fault->status.value_or(0)),
                                           fault->information.value_or(fault->records->size())};
            return done(fault->status.value_or(status::kSuccess));
        }
        // A fault without records may set just the information field; the status field of the
        // block then stays as the caller left it.
        if (fault->information && io_status) io_status->information = *fault->information;
        return done(fault->status.value_or(status::kAccessDenied));
    }
    EntryPtr entry = find(handle);
    if (!entry) return done(status::kInvalidHandle);
    if (information_class != value::kFileNamesClass) return done(status::kInvalidInfoClass);
    if (event != 0 || apc_routine || apc_context || file_name) return done(status::kNotSupported);
    if (entry->hold != Hold::Directory || !io_status || !buffer) return done(status::kInvalidParameter);
    if (!(entry->access & value::kListDirectory)) return done(status::kAccessDenied);
    // Once the checks have passed, the status block is filled whatever the result, and a failure
    // reports zero bytes unless the listing set something else.
    std::uint64_t information = 0;
    const std::uint32_t s = query_directory(entry, static_cast<unsigned char*>(buffer), length,
                                            return_single_entry != 0, restart_scan != 0, information);
    *io_status = IoStatusBlock{signed_status(s), information};
    return done(s);
}

std::uint32_t Emulation::query_directory(const EntryPtr& entry, unsigned char* buffer, std::uint32_t length,
                                         bool single, bool restart, std::uint64_t& information) {
    // The first call, or a restart, takes a snapshot of the names; later calls page through it, so
    // changes on the host stay unseen until a restart. The host is read with the mutex free, and
    // the cursor is filled and consumed under it.
    std::shared_ptr<ListingCursor> cursor;
    bool snapshot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cursor = entry->cursor;
        snapshot = restart || !cursor->started;
    }
    if (snapshot) {
        std::vector<std::u16string> names;
        zn::posix::Directory listing;
        if (int err = listing.open_own(entry->fd.get())) return status_of_errno(err);
        for (;;) {
            zn::posix::DirectoryEntry e;
            bool at_end = false;
            if (int err = listing.next(e, at_end)) return status_of_errno(err);
            if (at_end) break;
            names.push_back(host_to_utf16(e.name));
        }
        listing.close();
        // Sorting is by UTF-16 code unit, upper case before lower case in ASCII. Any other setting
        // keeps the order in which the host listed the names.
        if (options_.listing_order == ListingOrder::Sorted) std::sort(names.begin(), names.end());
        if (options_.listing_order == ListingOrder::Reverse) std::sort(names.rbegin(), names.rend());
        // Inserted after the sort, so the two dot entries lead in each order, and an empty
        // directory still returns records on its first call.
        names.insert(names.begin(), {u".", u".."});
        std::lock_guard<std::mutex> lock(mutex_);
        cursor->names = std::move(names);
        cursor->next = 0;
        cursor->started = true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The end is reported by a call of its own: the call that returns the last name still
    // succeeds.
    if (cursor->next >= cursor->names.size()) {
        information = 0;
        return status::kNoMoreFiles;
    }
    // Zero means no limit on the count; then only the buffer size ends a batch.
    std::uint64_t limit = single ? 1 : options_.listing_batch;
    std::size_t offset = 0, count = 0, previous = 0;
    std::uint64_t end = 0;
    while (cursor->next < cursor->names.size() && (limit == 0 || count < limit)) {
        const std::u16string& n = cursor->names[cursor->next];
        const std::size_t bytes = n.size() * 2;
        // Each record is a 12-byte header (distance to the next record, index, name length in
        // bytes) and the name without a terminator. A name that does not fit stays in the cursor
        // for the next call.
        if (offset + 12 + bytes > length) break;
        // The previous record is linked only now that a following one is known to fit, so the last
        // record keeps the zero that ends the chain.
        if (count) {
            const auto distance = static_cast<std::uint32_t>(offset - previous);
            std::memcpy(buffer + previous, &distance, 4);
        }
        const std::uint32_t zero = 0, name_length = static_cast<std::uint32_t>(bytes);
        std::memcpy(buffer + offset, &zero, 4);
        std::memcpy(buffer + offset + 4, &zero, 4);
        std::memcpy(buffer + offset + 8, &name_length, 4);
        if (bytes) std::memcpy(buffer + offset + 12, n.data(), bytes);
        // Records start on 8-byte boundaries. "." ends at 14, so ".." starts at 16 and the first
        // record gets distance 16; ".." ends at 16 + 12 + 4 = 32. The reported size is the last
        // end, without padding after it.
        end = offset + 12 + bytes;
        previous = offset;
        offset = (end + 7) & ~std::size_t{7};
        ++count;
        ++cursor->next;
    }
    // Not even one name fitted. The cursor has not moved, so a call with a larger buffer gets the
    // same name.
    if (count == 0) {
        information = 0;
        return status::kBufferOverflow;
    }
    information = end;
    return status::kSuccess;
}

// ---------------------------------------------------------------- NtSetInformationFile
std::int32_t Emulation::nt_set_information_file(Handle handle, IoStatusBlock* io_status, void* buffer,
                                                std::uint32_t length, std::uint32_t information_class) {
    pybind11::gil_scoped_acquire gil;
    std::vector<Value> args{Value::uint(handle), Value::none(), buffer ? Value::uint(length) : Value::none(),
                            Value::uint(length), Value::uint(information_class)};
    auto done = [&](std::uint32_t s) {
        record("NtSetInformationFile", std::move(args), Value::sint(signed_status(s)));
        return signed_status(s);
    };
    // A rename carries its destination name, a disposition its object's.
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    // This name only serves to pick a fault. A rename whose length field is odd or runs past the
    // buffer leaves it empty, and `rename` refuses that call later.
    std::u16string name;
    if (information_class == value::kRenameClass && bytes && length >= 24) {
        const std::uint32_t n = u32_at(bytes + 16);
        // Added in 64 bits: a length of 0xFFFFFFFE plus 20 would wrap to 18 in 32 bits and pass
        // the check.
        if (n % 2 == 0 && 20 + static_cast<std::uint64_t>(n) <= length) name = units(bytes + 20, n / 2);
    } else {
        name = name_of(handle);
    }
    if (auto fault = take_fault("NtSetInformationFile", &name)) return done(fault->status.value_or(status::kAccessDenied));
    EntryPtr entry = find(handle);
    if (!entry) return done(status::kInvalidHandle);
    if (!io_status) return done(status::kInvalidParameter);
    std::uint32_t s;
    if (information_class == value::kDispositionClass) s = set_disposition(entry, bytes, length);
    else if (information_class == value::kRenameClass) s = rename(entry, bytes, length);
    else s = status::kInvalidInfoClass;
    if (s == status::kSuccess) *io_status = IoStatusBlock{0, 0};
    return done(s);
}

// Nothing is removed here; the mark is set or cleared, and `remove_pending` does the deletion.
// While it is set, relative opens and renames of the object answer DELETE_PENDING.
std::uint32_t Emulation::set_disposition(const EntryPtr& entry, const unsigned char* buffer, std::uint32_t length) {
    if (length < 1 || !buffer) return status::kInfoLengthMismatch;
    if (!(entry->access & value::kDelete)) return status::kAccessDenied;
    if (entry->object->volume_root) return status::kCannotDelete;
    const bool mark = buffer[0] != 0;
    // Only setting the mark needs an empty directory; clearing it does not. A link to a directory
    // is held by path and skips the test, since the link itself is what would go.
    if (mark && entry->hold == Hold::Directory) {
        zn::posix::Directory listing;
        if (int err = listing.open_own(entry->fd.get())) return status_of_errno(err);
        zn::posix::DirectoryEntry e;
        bool at_end = false;
        if (int err = listing.next(e, at_end)) return status_of_errno(err);
        if (!at_end) return status::kDirectoryNotEmpty;
    }
    // Taken after the listing, because host calls run with the mutex free.
    std::lock_guard<std::mutex> lock(mutex_);
    entry->object->delete_pending = mark;
    return status::kSuccess;
}

// The buffer holds the replace flag at byte 0, the destination directory's handle at 8, the name's
// byte length at 16 and the name at 20. The destination must be a directory handle of the same
// volume; the source is found through `Locate`, not through the name it was opened by.
std::uint32_t Emulation::rename(const EntryPtr& entry, const unsigned char* buffer, std::uint32_t length) {
    using namespace value;
    // 24 bytes is the minimum even for a one-letter name, whose text would end at 22. A
    // three-letter name needs 26.
    if (!buffer || length < 24) return status::kInfoLengthMismatch;
    const std::uint32_t name_length = u32_at(buffer + 16);
    if (name_length % 2 != 0 || 20 + static_cast<std::uint64_t>(name_length) > length)
        return status::kInfoLengthMismatch;
    const bool replace = buffer[0] != 0;
    EntryPtr destination = find(u64_at(buffer + 8));
    if (!destination || destination->hold != Hold::Directory) return status::kInvalidHandle;
    std::string utf8;
    if (std::uint32_t s = check_name(units(buffer + 20, name_length / 2), utf8)) return s;
    if (!(entry->access & kDelete)) return status::kAccessDenied;
    {
        // A pending source, or (as for a relative open) a pending destination directory.
        std::lock_guard<std::mutex> lock(mutex_);
        if (entry->object->delete_pending || destination->object->delete_pending) return status::kDeletePending;
    }
    if (entry->object->volume_root) return status::kAccessDenied;
    if (entry->volume != destination->volume) return status::kNotSameDevice;

    std::shared_ptr<UniqueFd> source_parent;
    std::string source_name;
    bool source_directory = false;
    // Whatever the reason, a source that cannot be verified is reported as not found and nothing
    // is renamed.
    if (Locate::run(*this, entry->object, *entry, source_parent, source_name, source_directory) != 0)
        return status::kObjectNameNotFound;
    // `Locate` sees a link to a directory as a link; the attribute word still marks it as a
    // directory, and the replace rule below must treat it as one.
    source_directory = source_directory || (entry->attributes & kAttributeDirectory);

    const int dirfd = destination->fd.get();
    std::string final_name = utf8;
    // A replacing rename whose destination name appears between the lookup
    // and the rename looks again and replaces it; only a rename that may
    // not replace reports the collision.
    for (int tries = 0;; ++tries) {
        std::string stored;
        struct stat st{};
        bool found = false;
        if (std::uint32_t s = lookup(dirfd, utf8, true, stored, st, found)) return s;
        final_name = utf8;
        int result = 0;
        // Changing a.txt to A.txt finds the source under the folded name. That is no collision, so
        // the replace flag does not matter. If the spelling is already the wanted one, `result`
        // stays 0 and the call succeeds without touching the host.
        if (found && st.st_dev == entry->object->dev && st.st_ino == entry->object->ino) {
            // The source itself: renamed to the new spelling.
            if (stored != utf8)
                result = zn::posix::rename_noreplace(source_parent->get(), source_name.c_str(), dirfd, utf8.c_str());
        } else if (found) {
            if (!replace) return status::kObjectNameCollision;
            struct stat parent_st{};
            if (zn::posix::fstat(dirfd, parent_st) != 0) return status_of_errno(errno);
            // A directory is neither replaced nor allowed to replace something, even with the flag
            // set.
            if (source_directory || (attribute_word(dirfd, stored, st, parent_st.st_dev) & kAttributeDirectory))
                return status::kAccessDenied;
            // The entry is replaced under the spelling it already has: renaming to new.txt over
            // New.TXT leaves New.TXT, and that is the name recorded.
            result = zn::posix::renameat(source_parent->get(), source_name.c_str(), dirfd, stored.c_str());
            final_name = stored;
        } else {
            // The variant that refuses to replace turns an entry that appeared after the lookup
            // into EEXIST, instead of silently overwriting it without the checks above.
            result = zn::posix::rename_noreplace(source_parent->get(), source_name.c_str(), dirfd, utf8.c_str());
        }
        if (result == 0) break;
        const int err = errno;
        // Only EEXIST in a replacing rename loops. Tries 0 to 63 may go round again, so the 65th
        // failure is returned.
        if (!(err == EEXIST && replace && tries < kRenameRetries)) return status_of_errno(err);
    }
    // The new location (the one replaced closes outside the lock).
    auto parent = path_of_directory(dirfd);
    std::lock_guard<std::mutex> lock(mutex_);
    // The host rename has already happened, so a failure to open the directory does not fail the
    // call. The old location stays recorded, and the next `Locate::run` finds that it no longer
    // fits and searches from the descriptor.
    if (parent) {
        std::swap(parent, entry->object->parent);
        entry->object->name = final_name;
    }
    return status::kSuccess;
}

}  // namespace kestrane::windows::emulation
