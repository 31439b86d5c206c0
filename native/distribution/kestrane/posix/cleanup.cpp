// The cleanup walks of the POSIX pinned root: removal of the regular files
// that end with a suffix anywhere in the tree, or that lie below one of a
// set of prefix directories.
//
// Both walks share one skeleton: an explicit stack of open directories
// (never native recursion, so a deep tree cannot exhaust the stack),
// depth first in listing order, every directory opened relative to its
// parent without following links, and files removed through their
// directory's descriptor as the listing meets them. Each open directory
// holds one descriptor, its listing's.
#include "load_and_classes.hpp"
#include "cleanup_rules.hpp"
#include "posix/removal.hpp"

#include <cerrno>
#include <vector>

namespace kestrane {
namespace {

constexpr const char* kNonRegularTarget = "contained cleanup target is a symlink or non-regular file: ";
constexpr const char* kUnsafeTarget = "contained cleanup target is a symlink or unsafe file: ";
using cleanup::ends_with;

struct Visit {
    zn::posix::Directory listing;
    py::str prefix;  // "" for the root
    bool removed_here = false;
};

// The walk. `Policy` decides which entries are skipped, entered and removed:
//   bool skip(name)                        - before anything else
//   bool enter(relative_path)              - for a directory
//   bool candidate(name, relative_path)    - for anything else
//   void remove(dirfd, bytes, name, relative_path) - removes or raises
//   bool flush(visit, removed)             - after the directory's listing
template <class Policy>
py::tuple walk(py::handle self, Policy& policy) {
    py::list removed;
    std::vector<Visit> stack;
    stack.emplace_back();
    stack.back().prefix = py::str("");
    // The root's listing has an offset of its own: other listings through
    // the same root, in other threads, never move it. It is reopened from a
    // duplicate taken while the root is known open, so a close() of the root
    // meanwhile leaves the walk on the root's directory.
    if (int err = stack.back().listing.reopen(held_descriptor(self).release())) zn::raise_errno(err);
    zn::posix::DirectoryEntry entry;
    while (!stack.empty()) {
        Visit& visit = stack.back();
        bool at_end = false;
        if (int err = visit.listing.next(entry, at_end)) zn::raise_errno(err);
        if (at_end) {
            if (policy.flush(visit, removed))
                if (int err = zn::posix::failure(zn::posix::fsync(visit.listing.fd()))) zn::raise_errno(err);
            const int closing = visit.listing.close();
            stack.pop_back();
            if (closing) zn::raise_errno(closing);
            continue;
        }
        py::str name = decode_name(entry.name);
        if (policy.skip(name)) continue;
        py::str relative_path =
            PyUnicode_GET_LENGTH(visit.prefix.ptr()) == 0 ? name : zn::concat_str({visit.prefix, text("/"), name});
        bool directory = false;
        if (int err = visit.listing.is_directory(entry, directory)) zn::raise_errno(err, name);
        if (directory) {
            if (!policy.enter(relative_path)) continue;
            int fd = zn::posix::openat(visit.listing.fd(), entry.name.c_str(), kWalkFlags);
            if (fd < 0) zn::raise_errno(errno, name);
            Visit child;
            child.prefix = relative_path;
            if (int err = child.listing.adopt(fd)) zn::raise_errno(err);
            stack.push_back(std::move(child));  // `visit` is not used past here
            continue;
        }
        if (!policy.candidate(name, relative_path)) continue;
        policy.remove(visit.listing.fd(), entry.name, name, relative_path);
        removed.append(relative_path);
        visit.removed_here = true;
    }
    if (PyList_Sort(removed.ptr()) != 0) throw py::error_already_set();
    return py::tuple(removed);
}

struct SuffixPolicy {
    py::handle suffix;
    cleanup::Preserved preserved;

    bool skip(py::handle) const { return false; }
    bool enter(py::handle) const { return true; }
    bool candidate(py::handle name, py::handle relative_path) const {
        return ends_with(name, suffix) && !preserved.contains(relative_path);
    }
    void remove(int dirfd, const std::string& bytes, py::handle name, py::handle relative_path) const {
        struct stat st;
        if (int err = fstatat_nofollow(dirfd, bytes, st)) zn::raise_errno(err, name);
        if (!S_ISREG(st.st_mode)) zn::raise(PyExc_ValueError, zn::concat_str({text(kNonRegularTarget), relative_path}));
        if (int e = zn::posix::failure(zn::posix::unlinkat(dirfd, bytes.c_str(), 0))) zn::raise_errno(e, name);
    }
    // Once anything has been removed, every directory whose visit ends is
    // flushed.
    bool flush(const Visit&, const py::list& removed) const { return PyList_GET_SIZE(removed.ptr()) > 0; }
};

struct PrefixPolicy {
    cleanup::Prefixes safe_prefixes{NameForm::Bytes};
    cleanup::Preserved preserved;

    bool skip(py::handle name) const { return PyUnicode_READ_CHAR(name.ptr(), 0) == '.'; }
    bool enter(py::handle relative_path) const { return safe_prefixes.relevant_directory(relative_path); }
    bool candidate(py::handle, py::handle relative_path) const {
        return safe_prefixes.selected(preserved, relative_path);
    }
    void remove(int dirfd, const std::string& bytes, py::handle name, py::handle relative_path) const {
        auto unsafe = [&](int err) {
            zn::raise_from(PyExc_ValueError,
                           zn::concat_str({text(kUnsafeTarget), relative_path}), zn::oserror_from_errno(err, name));
        };
        int fd = zn::posix::openat(dirfd, bytes.c_str(), kExamineFlags);
        if (fd < 0) {
            const int err = errno;
            if (zn::posix::out_of_descriptors(err)) zn::raise_errno(err, name);
            unsafe(err);
        }
        UniqueFd file(fd);
        struct stat st;
        if (int err = zn::posix::failure(zn::posix::fstat(file.get(), st))) unsafe(err);
        if (!S_ISREG(st.st_mode)) zn::raise(PyExc_ValueError, zn::concat_str({text(kNonRegularTarget), relative_path}));
        if (int err = zn::posix::failure(zn::posix::unlinkat(dirfd, bytes.c_str(), 0))) unsafe(err);
        close_or_raise(file);
    }
    // Only a directory in which a file was removed directly.
    bool flush(const Visit& visit, const py::list&) const { return visit.removed_here; }
};

py::tuple remove_with_suffix(py::handle self, py::handle suffix,
                             py::handle preserve_relative_paths) {
    cleanup::require_suffix(suffix);
    SuffixPolicy policy{suffix, cleanup::Preserved(preserve_relative_paths, NameForm::Bytes)};
    return walk(self, policy);
}

py::tuple remove_in_prefixes(py::handle self, py::handle prefixes,
                             py::handle preserve_relative_paths) {
    py::object validate = current("validate_manifest_relative_path");
    PrefixPolicy policy;
    for (py::handle prefix : py::iter(prefixes)) {
        // Trailing "/" are dropped before the rule sees the prefix; what is
        // not text goes to the rule as it is and is refused there.
        py::object candidate = PyUnicode_Check(prefix.ptr()) ? prefix.attr("rstrip")("/")
                                                             : py::reinterpret_borrow<py::object>(prefix);
        policy.safe_prefixes.add(validate(candidate));
    }
    if (policy.safe_prefixes.empty()) return py::tuple();
    policy.preserved = cleanup::Preserved(preserve_relative_paths, NameForm::Bytes);
    return walk(self, policy);
}

}  // namespace

namespace posix_root {

py::object remove_regular_files_with_suffix(const SuffixArgs& a) {
    return remove_with_suffix(a.get<"self">(), a.get<"suffix">(), a.get<"preserve_relative_paths">());
}

py::object remove_regular_files_in_prefixes(const PrefixesArgs& a) {
    return remove_in_prefixes(a.get<"self">(), a.get<"prefixes">(), a.get<"preserve_relative_paths">());
}

}  // namespace posix_root

}  // namespace kestrane
