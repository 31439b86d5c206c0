// Descriptor, text and error helpers shared by the pinned root's operations.
#include "posix/ops.hpp"

#include "zentrovel/descriptor_lock.hpp"

#include <cerrno>
#include <cstdio>
#include <sys/random.h>
#include <unistd.h>

namespace kestrane {

// The callers pass the result on through c_str(), which stops at the first NUL: "a\0b" would
// silently act on the entry "a". Such a name is therefore refused here with ValueError.
std::string entry_name(py::handle name) {
    std::string bytes = zn::fs_bytes(name);
    if (bytes.find('\0') != std::string::npos) zn::raise(PyExc_ValueError, "embedded null byte");
    return bytes;
}

// The UTF-16-LE form has a zero byte in every ASCII character ("a" gives 61 00), so the result
// must be read by its size, never as a C string.
std::optional<std::string> opened_name(py::handle name, NameForm form) {
    PyObject* bytes = form == NameForm::Bytes ? PyUnicode_EncodeFSDefault(name.ptr())
                                              : PyUnicode_AsEncodedString(name.ptr(), "utf-16-le", "strict");
    if (!bytes) {
        // Only a name that cannot be encoded becomes nullopt; other failures, such as running out
        // of memory, still propagate.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    py::bytes owned = zn::steal<py::bytes>(bytes);
    return std::string(PyBytes_AS_STRING(owned.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(owned.ptr())));
}

int descriptor_of(py::handle obj) {
    int fd = zn::check(PyObject_AsFileDescriptor(obj.ptr()));
    return fd;
}

// Ownership moves to the Python integer: after release() the UniqueFd no longer closes the number.
py::object descriptor_to_python(zn::UniqueFd& fd) { return py::int_(fd.release()); }

zn::UniqueFd adopt_descriptor(py::handle obj) { return zn::UniqueFd(descriptor_of(obj)); }

struct stat fstat_or_raise(int fd) {
    struct stat st;
    if (zn::posix::fstat(fd, st) != 0) zn::raise_errno(errno);
    return st;
}

// Returns 0 or the errno value instead of raising, so that each caller picks its own error.
int fstatat_nofollow(int dirfd, const std::string& name, struct stat& st) {
    return zn::posix::failure(zn::posix::fstatat(dirfd, name.c_str(), st, AT_SYMLINK_NOFOLLOW));
}

int open_directory_at(int dirfd, const std::string& name) {
    return zn::posix::openat(dirfd, name.c_str(), kWalkFlags);
}

// False means that the name already exists, as whatever kind of entry; the caller must still open
// it to learn whether it is a directory.
bool make_directory_at(int dirfd, const std::string& name, py::handle name_for_errors) {
    if (int err = zn::posix::failure(zn::posix::mkdirat(dirfd, name.c_str(), kDirectoryMode))) {
        if (err == EEXIST) return false;
        zn::raise_errno(err, name_for_errors);
    }
    // Flushes the parent, which holds the new entry; an existing entry returns before this.
    if (zn::posix::fsync(dirfd) != 0) zn::raise_errno(errno);
    return true;
}

// Closing explicitly lets a close error reach the caller; an already empty descriptor is a no-op.
void close_or_raise(zn::UniqueFd& fd) {
    if (!fd) return;
    if (fd.close() != 0) zn::raise_errno(errno);
}

UniqueFd held_descriptor(py::handle self) {
    // The overridable accessor runs first, outside the lock.
    py::object op = zn::attr<"_require_descriptor">(self);
    py::object lent = is_own_method(op, self, Own::RequireDescriptor) ? required_descriptor(self) : op();
    // The check is passed along so that a number given up by a concurrent close() is not used; an
    // empty copy is reported as a closed root.
    UniqueFd copy = zn::duplicate_lent(descriptor_of(lent), [&] { return still_holds<"_descriptor">(self, lent); });
    if (!copy) zn::raise(PyExc_RuntimeError, kClosedMessage);
    return copy;
}

UniqueFd held_anchor(py::handle self) {
    py::object anchor = zn::attr_or<"_anchor_descriptor">(self, py::none());
    if (anchor.is_none()) return UniqueFd();
    // Empty also when a close() took the anchor in between: the root then
    // counts as closed, as it does when it has no anchor left.
    return zn::duplicate_lent(descriptor_of(anchor),
                              [&] { return still_holds<"_anchor_descriptor">(self, anchor); });
}

std::string random_hex16() {
    unsigned char bytes[8];
    size_t filled = 0;
    // getrandom may deliver fewer bytes than asked, so the loop continues from where it stopped.
    while (filled < sizeof bytes) {
        ssize_t got = zn::posix::getrandom(bytes + filled, sizeof bytes - filled);
        if (got < 0) zn::raise_errno(errno);
        filled += static_cast<size_t>(got);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof bytes);
    for (unsigned char b : bytes) {
        // High half first: 0xa7 gives "a7", so 8 bytes give 16 digits.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xf]);
    }
    return out;
}

py::str staging_name(py::handle leaf) {
    // At most 63 characters plus the NUL with 64-bit numbers: two of up to 20, 16 hex digits,
    // three dots and ".tmp".
    char tail[96];
    std::snprintf(tail, sizeof tail, ".%ld.%lu.%s.tmp", static_cast<long>(::getpid()),
                  static_cast<unsigned long>(PyThread_get_thread_ident()), random_hex16().c_str());
    return zn::concat_str({text("."), leaf, py::str(tail)});
}

}  // namespace kestrane
