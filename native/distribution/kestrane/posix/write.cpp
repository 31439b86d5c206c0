// Atomic publication through a hidden staging file, and the open for
// update, of the POSIX pinned root.
#include "load_and_classes.hpp"
#include "posix/files.hpp"

#include <cerrno>
#include <cstdio>
#include <stdio.h>
#include <unistd.h>

namespace kestrane {
namespace {

constexpr const char* kDestinationLabel = "contained file destination";
constexpr const char* kUpdateLabel = "contained update file";
constexpr mode_t kFileMode = 0600;

// Writes all of `data` (an interrupted write is repeated once pending
// signal handlers have run).
void write_all(int fd, const char* data, Py_ssize_t size) {
    while (size > 0) {
        const ssize_t written = zn::posix::write(fd, data, static_cast<size_t>(size));
        if (written < 0) zn::raise_errno(errno);
        if (written == 0) zn::raise(PyExc_OSError, "short write while staging contained file");
        data += written;
        size -= written;
    }
}

// The descriptors and staging name of one write_atomic call.
struct Staging {
    UniqueFd parent;
    std::string name;       // destination leaf, as bytes
    std::string temporary;  // staging leaf, as bytes
    py::object temporary_text;
    UniqueFd write_fd;
    UniqueFd source_fd;
    // A directory swapped in for the staging file was published and put back
    // under the staging name: it is not this call's to remove.
    bool staging_name_returned = false;
};

// Closes the call's descriptors and removes its staging name, in that
// order; every step runs, and the first failure is raised afterwards.
void clean_up(Staging& s) {
    int first = 0;
    py::handle first_name;
    auto note = [&](int err, py::handle name = {}) {
        if (err && !first) {
            first = err;
            first_name = name;
        }
    };
    if (s.write_fd && s.write_fd.close() != 0) note(errno);
    if (s.source_fd && s.source_fd.close() != 0) note(errno);
    if (!s.staging_name_returned) {
        int err = zn::posix::failure(zn::posix::unlinkat(s.parent.get(), s.temporary.c_str(), 0));
        if (err != ENOENT) note(err, s.temporary_text);
    }
    if (s.parent.close() != 0) note(errno);
    if (first) zn::raise_errno(first, first_name);
}

[[noreturn]] void raise_exists(py::handle safe_path, py::handle cause) {
    zn::raise_from(PyExc_FileExistsError, zn::concat_str({text("contained file already exists: "), safe_path}), cause);
}

// Moves the staging name to the destination. Without replacement the rename
// itself refuses an existing destination; where the file system does not
// offer that, a hard link (which never replaces) and the removal of the
// staging name publish instead.
void publish(Staging& s, bool allow_replace, py::handle name_text, py::handle safe_path) {
    if (allow_replace) {
        if (zn::posix::renameat(s.parent.get(), s.temporary.c_str(), s.parent.get(), s.name.c_str()) != 0)
            raise_rename_error(errno, s.temporary_text, name_text);
        return;
    }
    zn::posix::NoReplaceStep failed;
    if (zn::posix::rename_noreplace(s.parent.get(), s.temporary.c_str(), s.parent.get(), s.name.c_str(), &failed) == 0)
        return;
    const int err = errno;
    if (failed == zn::posix::NoReplaceStep::RemoveOld) {
        // Published; only the staging name is left behind.
        if (err != ENOENT) zn::raise_errno(err, s.temporary_text);
        return;
    }
    if (err == EEXIST) {
        py::object cause = py::reinterpret_borrow<py::object>(PyExc_OSError)(
            err, py::str(std::strerror(err)), s.temporary_text, py::none(), name_text);
        raise_exists(safe_path, cause);
    }
    raise_rename_error(err, s.temporary_text, name_text);
}

void staged_write(py::handle self, Staging& s, py::handle name_text, py::handle safe_path, py::handle payload,
                  py::handle allow_replace) {
    py::object check_leaf = self.attr("_assert_replaceable_leaf");
    auto leaf_check = [&] {
        check_leaf(py::int_(s.parent.get()), name_text, "safe_path"_a = safe_path, "allow_replace"_a = allow_replace);
    };
    leaf_check();

    int fd = zn::posix::openat(s.parent.get(), s.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            kFileMode);
    if (fd < 0) zn::raise_errno(errno, s.temporary_text);
    s.write_fd.reset(fd);
    write_all(s.write_fd.get(), PyBytes_AS_STRING(payload.ptr()), PyBytes_GET_SIZE(payload.ptr()));
    if (int err = zn::posix::failure(zn::posix::fsync(s.write_fd.get()))) zn::raise_errno(err);
    struct stat staged = fstat_or_raise(s.write_fd.get());
    close_or_raise(s.write_fd);

    fd = zn::posix::openat(s.parent.get(), s.temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | kNonBlocking);
    if (fd < 0) zn::raise_errno(errno, s.temporary_text);
    s.source_fd.reset(fd);
    struct stat source = fstat_or_raise(s.source_fd.get());
    if (!S_ISREG(source.st_mode) || !same_inode(source, staged))
        zn::raise(PyExc_ValueError,
                  zn::concat_str({text("contained file staging leaf changed before publish: "), safe_path}));

    leaf_check();
    publish(s, zn::truthy(allow_replace), name_text, safe_path);

    struct stat published;
    if (int err = fstatat_nofollow(s.parent.get(), s.name, published)) zn::raise_errno(err, name_text);
    if (!S_ISREG(published.st_mode) || !same_inode(published, source)) {
        constexpr const char* changed = "contained file staging leaf changed during publish: ";
        s.staging_name_returned = take_out_unproven(s.parent.get(), s.name, name_text, published, s.temporary,
                                                    changed, safe_path) == TakenOut::ReturnedToOrigin;
        zn::raise(PyExc_ValueError, zn::concat_str({text(changed), safe_path}));
    }
    if (int err = zn::posix::failure(zn::posix::fsync(s.parent.get()))) zn::raise_errno(err);
}

py::object write_atomic(py::handle self, py::handle relative_path, py::handle payload,
                        py::handle allow_replace) {
    py::object safe_path = validated_path(relative_path);
    if (!PyBytes_Check(payload.ptr())) zn::raise(PyExc_TypeError, "contained file payload must be bytes");
    py::tuple parent_and_leaf =
        self.attr("_open_parent")(safe_path, "label"_a = text(kDestinationLabel), "create"_a = true);
    Staging s;
    s.parent = adopt_descriptor(parent_and_leaf[0]);
    py::object name_text = parent_and_leaf[1];
    try {
        s.name = entry_name(name_text);
        s.temporary_text = staging_name(name_text);
        s.temporary = entry_name(s.temporary_text);
    } catch (py::error_already_set&) {
        // Nothing is staged yet: only the parent descriptor is held.
        s.parent.reset();
        throw;
    }
    return zn::try_finally(
        [&] {
            staged_write(self, s, name_text, safe_path, payload, allow_replace);
            return py::none();
        },
        [&] { clean_up(s); });
}

py::object open_for_update(py::handle self, py::handle relative_path, py::handle create) {
    py::object safe_path = validated_path(relative_path);
    py::tuple parent_and_leaf =
        self.attr("_open_parent")(safe_path, "label"_a = text(kUpdateLabel), "create"_a = create);
    UniqueFd parent = adopt_descriptor(parent_and_leaf[0]);
    py::object leaf = parent_and_leaf[1];
    UniqueFd file;
    py::object result;
    try {
        int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
        if (zn::truthy(create)) flags |= O_CREAT;
        int fd = zn::posix::openat(parent.get(), entry_name(leaf).c_str(), flags, kFileMode);
        if (fd < 0) zn::raise_errno(errno, leaf);
        file.reset(fd);
        struct stat st = fstat_or_raise(file.get());
        if (!S_ISREG(st.st_mode))
            zn::raise(PyExc_ValueError, zn::concat_str({text("contained update file must be regular: "), safe_path}));
        result = binary_file(file, true);
    } catch (py::error_already_set& e) {
        file.reset();
        if (e.matches(PyExc_OSError))
            zn::raise_from(PyExc_ValueError,
                           zn::concat_str({text("contained update file is a symlink or is unsafe: "), safe_path}),
                           e.value());
        throw;
    }
    close_or_raise(parent);
    return result;
}

}  // namespace

namespace posix_root {

py::object write_atomic(const WriteArgs& a) {
    return kestrane::write_atomic(a.get<"self">(), a.get<"relative_path">(), a.get<"payload">(),
                                  a.get<"allow_replace">());
}

py::object open_regular_file_for_update(const PathCreateArgs& a) {
    return open_for_update(a.get<"self">(), a.get<"relative_path">(), a.get<"create">());
}

}  // namespace posix_root

}  // namespace kestrane
