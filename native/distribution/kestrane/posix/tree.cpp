// Removal of one contained directory tree by the POSIX pinned root.
//
// The walk keeps its own stack of open directories instead of recursing, so
// the depth of a tree is bounded by the descriptors the process may hold,
// never by the native stack. Each directory the walk is inside holds one
// descriptor: its listing's, which also serves the removals and the flush.
// The walk touches no Python object (its system calls release the GIL); a
// failure is described, and raised once the walk has unwound.
#include "load_and_classes.hpp"
#include "posix/removal.hpp"

#include <cerrno>
#include <vector>

namespace kestrane {
namespace {

constexpr const char* kRemovalLabel = "contained directory removal";

struct TreeFailure {
    enum Kind { None, Os, UnsafeDirectory, UnsafeFile, NonRegular } kind = None;
    int err = 0;
    // Contained path of the entry below the tree root ("" or "/a/b").
    std::string tail;
    // The single name an OS error is about, when there is one.
    std::string filename;
    bool has_filename = false;

    static TreeFailure os(int err) { return {Os, err, {}, {}, false}; }
    static TreeFailure os(int err, const std::string& name) { return {Os, err, {}, name, true}; }
    static TreeFailure entry(Kind kind, int err, std::string tail, const std::string& name) {
        return {kind, err, std::move(tail), name, true};
    }
};

struct Level {
    zn::posix::Directory listing;
    std::string tail;
    std::string name;  // in the parent directory
    bool removed = false;
};

// Removes one entry that is not a directory: it must open, without
// following a link or blocking, as a regular file.
TreeFailure remove_file_entry(int dirfd, const std::string& name, const std::string& tail) {
    int fd = zn::posix::openat(dirfd, name.c_str(), kExamineFlags);
    if (fd < 0) {
        const int err = errno;
        if (zn::posix::out_of_descriptors(err)) return TreeFailure::os(err, name);
        return TreeFailure::entry(TreeFailure::UnsafeFile, err, tail, name);
    }
    UniqueFd file(fd);
    struct stat st;
    if (int err = zn::posix::failure(zn::posix::fstat(file.get(), st)))
        return TreeFailure::entry(TreeFailure::UnsafeFile, err, tail, name);
    if (!S_ISREG(st.st_mode)) return TreeFailure::entry(TreeFailure::NonRegular, 0, tail, name);
    if (int err = zn::posix::failure(zn::posix::unlinkat(dirfd, name.c_str(), 0)))
        return TreeFailure::entry(TreeFailure::UnsafeFile, err, tail, name);
    if (file.close() != 0) return TreeFailure::os(errno);
    return {};
}

// Empties the directory open on `tree_root` depth first in listing order,
// removing each subdirectory once it is empty and flushing every directory
// that lost entries. `tree_root` is closed on every path.
TreeFailure clear_tree(UniqueFd tree_root) {
    std::vector<Level> stack;
    stack.emplace_back();
    if (int err = stack.back().listing.adopt(tree_root.release())) return TreeFailure::os(err);
    zn::posix::DirectoryEntry entry;
    while (!stack.empty()) {
        Level& level = stack.back();
        bool at_end = false;
        if (int err = level.listing.next(entry, at_end)) return TreeFailure::os(err);
        if (at_end) {
            if (level.removed)
                if (int err = zn::posix::failure(zn::posix::fsync(level.listing.fd()))) return TreeFailure::os(err);
            const int closing = level.listing.close();
            std::string name = std::move(level.name);
            stack.pop_back();
            if (closing) return TreeFailure::os(closing);
            if (stack.empty()) break;  // the tree root itself: its parent removes it
            Level& parent = stack.back();
            if (int err = zn::posix::failure(zn::posix::unlinkat(parent.listing.fd(), name.c_str(), AT_REMOVEDIR)))
                return TreeFailure::os(err, name);
            parent.removed = true;
            continue;
        }
        std::string tail = level.tail + "/" + entry.name;
        bool directory = false;
        if (int err = level.listing.is_directory(entry, directory)) return TreeFailure::os(err, entry.name);
        if (!directory) {
            TreeFailure f = remove_file_entry(level.listing.fd(), entry.name, tail);
            if (f.kind != TreeFailure::None) return f;
            level.removed = true;
            continue;
        }
        int fd = zn::posix::openat(level.listing.fd(), entry.name.c_str(), kWalkFlags);
        if (fd < 0) {
            // No descriptor left says nothing about the directory: that
            // failure is reported as it is.
            const int err = errno;
            if (zn::posix::out_of_descriptors(err)) return TreeFailure::os(err, entry.name);
            return TreeFailure::entry(TreeFailure::UnsafeDirectory, err, std::move(tail), entry.name);
        }
        Level child;
        child.tail = std::move(tail);
        child.name = entry.name;
        if (int err = child.listing.adopt(fd)) return TreeFailure::os(err);
        stack.push_back(std::move(child));  // `level` is not used past here
    }
    return {};
}

[[noreturn]] void raise_tree_failure(const TreeFailure& f, py::handle safe_path) {
    const char* message = nullptr;
    switch (f.kind) {
        case TreeFailure::UnsafeDirectory:
            message = "contained directory removal encountered an unsafe directory: ";
            break;
        case TreeFailure::UnsafeFile:
            message = "contained directory removal encountered a symlink or unsafe file: ";
            break;
        case TreeFailure::NonRegular:
            zn::raise(PyExc_ValueError,
                      zn::concat_str({text("contained directory removal encountered a non-regular file: "),
                                                     safe_path, decode_name(f.tail)}));
        default:
            if (f.has_filename) zn::raise_errno(f.err, decode_name(f.filename));
            zn::raise_errno(f.err);
    }
    zn::raise_from(PyExc_ValueError, zn::concat_str({text(message), safe_path, decode_name(f.tail)}),
                   zn::oserror_from_errno(f.err, decode_name(f.filename)));
}

py::object remove_directory_tree(py::handle self, py::handle relative_path,
                                 py::handle missing_ok) {
    py::object safe_path = current("validate_manifest_relative_path")(relative_path);
    RemovalParent parent;
    if (!open_removal_parent(self, safe_path, kRemovalLabel, missing_ok, parent)) return py::bool_(false);
    int opened = zn::posix::openat(parent.descriptor.get(), parent.name.c_str(), kWalkFlags);
    if (opened < 0) {
        const int err = errno;
        if (err == ENOENT) return missing_leaf(parent, err, missing_ok);
        if (zn::posix::out_of_descriptors(err)) zn::raise_errno(err, parent.leaf);
        zn::raise_from(PyExc_ValueError,
                       zn::concat_str({text("contained directory removal target is a symlink or unsafe: "), safe_path}),
                       zn::oserror_from_errno(err, parent.leaf));
    }
    TreeFailure failure = clear_tree(UniqueFd(opened));
    if (failure.kind != TreeFailure::None) raise_tree_failure(failure, safe_path);
    return remove_leaf(parent, AT_REMOVEDIR);
}

}  // namespace

namespace posix_root {

py::object remove_directory_tree(const PathMissingOkArgs& a) {
    return kestrane::remove_directory_tree(a.get<"self">(), a.get<"relative_path">(), a.get<"missing_ok">());
}

}  // namespace posix_root

}  // namespace kestrane
