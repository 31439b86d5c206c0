// Status records, identity keys, binary file objects and scoped closing for
// the pinned root's file operations.
#include "posix/files.hpp"

#include "posix/ops.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace kestrane {
namespace {

// Turns raw file status into the Python values the pinned root's operations compare and return,
// and gives those operations shared steps for wrapping descriptors, changing names and raising
// errors. Identity keys have two routes: straight from the raw status while the module's key
// helpers are its own, or through stat_record and the Python key function once one was replaced.
// The renaming helpers work on names relative to an open parent directory and flush that directory
// after a change they make. An id with all bits set becomes -1 instead of a large unsigned number.
py::object uid_value(unsigned long long id, bool all_ones) {
    if (all_ones) return py::int_(-1);
    return py::int_(id);
}

// Seconds, float seconds and nanoseconds of one time field, as os.stat has them.
void add_time(py::dict& extra, py::list& sequence, const char* name, const char* ns_name, const timespec& t) {
    // The whole seconds go into the sequence by position, so the calls must run in the order
    // atime, mtime, ctime.
    sequence.append(py::int_(static_cast<long long>(t.tv_sec)));
    extra[name] = py::float_(static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9);
    // The product is taken on Python integers, which cannot overflow as a 64-bit one could. A time
    // of 2 s and 5 ns gives 2000000005.
    py::object seconds = py::int_(static_cast<long long>(t.tv_sec));
    py::object total = seconds * py::int_(1000000000) + py::int_(static_cast<long long>(t.tv_nsec));
    extra[ns_name] = total;
}

}  // namespace

py::object stat_record(const struct stat& st) {
    py::list sequence;
    py::dict extra;
    // os.stat_result reads its first ten items by position: mode, ino, dev, nlink, uid, gid, size,
    // then the three times. Reordering these appends would silently mislabel fields; the rest
    // travel by name in the dict.
    sequence.append(py::int_(static_cast<long>(st.st_mode)));
    sequence.append(py::int_(static_cast<unsigned long long>(st.st_ino)));
    sequence.append(py::int_(static_cast<unsigned long long>(st.st_dev)));
    sequence.append(py::int_(static_cast<long>(st.st_nlink)));
    sequence.append(uid_value(st.st_uid, st.st_uid == static_cast<uid_t>(-1)));
    sequence.append(uid_value(st.st_gid, st.st_gid == static_cast<gid_t>(-1)));
    sequence.append(py::int_(static_cast<long long>(st.st_size)));
    add_time(extra, sequence, "st_atime", "st_atime_ns", st.st_atim);
    add_time(extra, sequence, "st_mtime", "st_mtime_ns", st.st_mtim);
    add_time(extra, sequence, "st_ctime", "st_ctime_ns", st.st_ctim);
    extra["st_blksize"] = py::int_(static_cast<long>(st.st_blksize));
    extra["st_blocks"] = py::int_(static_cast<long>(st.st_blocks));
    extra["st_rdev"] = py::int_(static_cast<unsigned long long>(st.st_rdev));
    return zn::import_attr("os", "stat_result")(py::tuple(sequence), extra);
}

py::object fstat_record(int fd, struct stat* out) {
    struct stat st = fstat_or_raise(fd);
    // Both views come from one fstat call, so the raw status and the record cannot disagree.
    if (out) *out = st;
    return stat_record(st);
}

py::object stat_key(py::handle record) { return current(zn::interned<"_regular_file_stat_key">())(record); }

bool differs(py::handle a, py::handle b) { return zn::py_compare(a, b, Py_NE); }

py::object validated_path(py::handle path) {
    py::object validate = current(zn::interned<"validate_manifest_relative_path">());
    // While the module still holds its own validator, the C++ runs directly; a replacement is
    // called instead and its result is used as the path.
    if (is_own_function(validate, Own::ValidatePath)) return validate_relative_path(path);
    return validate(path);
}

namespace {
py::object int_of(__int128 v) {
    if (v >= INT64_MIN && v <= INT64_MAX) return py::int_(static_cast<long long>(v));
    // Beyond a machine word: the same value as Python arithmetic gives it.
    const __int128 billion = 1000000000;
    // Division truncates toward zero, so quotient and remainder share a sign and recombine
    // exactly: -10000000000000000001 splits into -10000000000 and -1.
    py::object high = py::int_(static_cast<long long>(v / billion));
    return high * py::int_(1000000000) + py::int_(static_cast<long long>(v % billion));
}
}  // namespace

// make_identity picks these items out by index, so the order here must match it.
py::tuple key_tuple(const struct stat& st) {
    const FileKey k = file_key(st);
    return py::make_tuple(py::int_(k.size), int_of(k.mtime_ns), int_of(k.ctime_ns), py::int_(k.device),
                          py::int_(k.inode));
}

bool keys_differ(const struct stat& first, const struct stat& second) {
    if (native_stat_keys()) return !(file_key(first) == file_key(second));
    // Named locals finish the first key before the second record is built, an order that function
    // arguments would not guarantee.
    py::object first_key = stat_key(stat_record(first));
    py::object second_key = stat_key(stat_record(second));
    return differs(first_key, second_key);
}

py::object binary_file(zn::UniqueFd& fd, bool update) {
    py::module_ io = py::module_::import("io");
    const char* mode = update ? "r+b" : "rb";
    // FileIO leaves a descriptor it was given open when it refuses it.
    py::object raw = io.attr("FileIO")(fd.get(), mode, "closefd"_a = true);
    // Released only once FileIO has accepted the descriptor. Earlier, a refusal would leak it;
    // left unreleased, it would have two owners and be closed twice.
    fd.release();
    try {
        // The buffer size io.open would choose.
        py::object size = raw.attr("_blksize");
        // A block size of 4096 is kept, while 0 or 1 falls back to the default.
        if (!zn::py_compare(size, py::int_(1), Py_GT))
            size = io.attr("DEFAULT_BUFFER_SIZE");
        return io.attr(update ? "BufferedRandom" : "BufferedReader")(raw, size);
    } catch (py::error_already_set& e) {
        // The raw file owns the descriptor by now, so it is closed here. If that close fails too,
        // its error is raised with the first one passed along.
        try {
            raw.attr("close")();
        } catch (py::error_already_set& c) {
            zn::raise_exception(c.value(), {}, e.value());
        }
        throw;
    }
}

py::object closing(py::handle file, const std::function<py::object()>& body) {
    return zn::try_finally(body, [&] { file.attr("close")(); });
}

void raise_rename_error(int err, py::handle source, py::handle destination) {
    // The five-argument form of OSError: None fills the Windows error slot so that the destination
    // lands in filename2. The errno also picks the subclass, as EEXIST gives FileExistsError.
    py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(err, py::str(std::strerror(err)), source,
                                                                         py::none(), destination);
    zn::raise_exception(error);
}

TakenOut take_out_unproven(int parent, const std::string& name, py::handle name_text, const struct stat& found,
                           const std::string& origin, const char* changed, py::handle shown) {
    auto flush = [&] {
        if (int err = zn::posix::failure(zn::posix::fsync(parent))) zn::raise_errno(err);
    };
    auto cannot = [&](int err) {
        zn::raise_from(PyExc_ValueError, zn::concat_str({text(changed), shown}), zn::oserror_from_errno(err, name_text));
    };
    struct stat now = found;
    int err = 0;
    // Each failed removal because another kind of entry took the name
    // meanwhile looks at the name again; a few rounds settle it.
    for (int round = 0; round < 4; ++round) {
        // Tested again each round, so a regular file seen at a later look is left in place too.
        if (S_ISREG(now.st_mode)) return TakenOut::Left;
        const bool directory = S_ISDIR(now.st_mode);
        // AT_REMOVEDIR makes this act as rmdir, which refuses a non-directory with ENOTDIR and a
        // directory with contents with ENOTEMPTY or EEXIST.
        err = zn::posix::failure(zn::posix::unlinkat(parent, name.c_str(), directory ? AT_REMOVEDIR : 0));
        if (!err || err == ENOENT) {  // gone already: nothing is left to take out
            flush();
            return TakenOut::Removed;
        }
        if (directory && (err == ENOTEMPTY || err == EEXIST)) {
            // The contents are kept: the directory moves back whole, and an entry already standing
            // at origin makes the rename fail and raise.
            if (zn::posix::rename_noreplace(parent, name.c_str(), parent, origin.c_str()) != 0) cannot(errno);
            flush();
            return TakenOut::ReturnedToOrigin;
        }
        // Only a mismatch of kind earns another look; another error, such as EACCES, raises at
        // once.
        if (err != (directory ? ENOTDIR : EISDIR)) cannot(err);
        if ((err = fstatat_nofollow(parent, name, now))) {
            if (err == ENOENT) return TakenOut::Removed;
            cannot(err);
        }
    }
    cannot(err);
    return TakenOut::Left;  // not reached: cannot() raises
}

int move_aside(int parent, const std::string& name, py::handle name_text, py::object& aside) {
    py::object candidate = staging_name(name_text);
    if (zn::posix::rename_noreplace(parent, name.c_str(), parent, entry_name(candidate).c_str()) != 0) return errno;
    // Set before the flush, so the caller's variable already names the moved entry if the flush
    // raises. A failed rename leaves it untouched.
    aside = std::move(candidate);
    if (int err = zn::posix::failure(zn::posix::fsync(parent))) zn::raise_errno(err);
    return 0;
}

py::str sibling_path(py::handle path, py::handle leaf) {
    // For "a/b/c" and leaf "x" the result is "a/b/x". Without a slash the first two parts are
    // empty, so the result is the leaf alone.
    py::tuple parts = path.attr("rpartition")("/");
    return zn::concat_str({parts[0], parts[1], leaf});
}

void raise_changed(const char* changed, py::handle path, py::handle found_at, py::handle moved_to) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(zn::concat_str({text(changed), path}));
    // found_at is read only here, so it may stay empty when nothing was moved.
    if (moved_to)
        error.attr("add_note")(
            zn::concat_str({text("the entry found at "), found_at, text(" now stands at "), moved_to}));
    zn::raise_exception(error);
}

}  // namespace kestrane
