// Generation enumeration and ranking: which entries of the cohorts directory
// are generations, which of them are still being built, the one canonical
// form of a generation's relative root, and the rank of a generation.
//
// The directory operations work on a descriptor of the cohorts directory,
// opened either by path below the data root (the module-level operations)
// or relative to a pinned data root's descriptor (the prune), with the same
// listing, status reads and messages. On Windows they take path forms: a
// status read without following links, a scan by path.
#include "brimsett.hpp"

#include "zentrovel/listing.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace brimsett {
namespace {

// Finds generation directories, tells which lack a completion record, and parses or ranks their
// relative roots. One of two openers yields a CohortDirectory that carries a descriptor, a path on
// Windows, or nothing when the directory does not exist. The listing functions branch on that
// form, filter names before any status read, and return relative roots in sorted order; those
// roots can then be passed on to the completeness check. Absence is an ordinary result throughout,
// while other system errors are raised with their cause. Ranking and canonicalising work on the
// text alone and touch no disk.
constexpr int kCohortOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// Moves i past a run of ASCII digits and succeeds if there was at least one. The cursor is shared
// with literal, so each call starts where the last one stopped.
bool digits(const std::string& s, size_t& i) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
}

bool literal(const std::string& s, size_t& i, const char* text) {
    size_t n = std::char_traits<char>::length(text);
    // compare clamps n to what is left of s, so a name that ends early is simply unequal. The
    // cursor stays put on a mismatch.
    if (s.compare(i, n, text) != 0) return false;
    i += n;
    return true;
}

py::str relative_root_for(const std::string& name) {
    return zn::concat({zn::text(kCohortDirectory), zn::text("/"), zn::text(name)});
}

// Serves both openers for failures other than absence. Being noreturn, it lets them end on this
// call without a return value.
[[noreturn]] void refuse_cohort_directory(py::handle cause) {
    fail_from(prefixed("brimsett generation directory is a symlink, is not a directory, or is unreadable: ",
                       zn::text(kCohortDirectory)),
              cause);
}

// Only for messages: the status read of the record is made relative to the cohorts directory.
py::str completion_path_of(py::handle relative_root) {
    return zn::concat({relative_root, zn::text("/"), zn::text(kCompletionFile)});
}

// The name after the first "/" of a relative root (empty when there is none).
py::str name_after_slash(py::handle relative_root) {
    py::str text = zn::py_str(relative_root);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t slash = PyUnicode_FindChar(text.ptr(), '/', 0, length, 1);
    // PyUnicode_FindChar returns -1 for not found but -2 with a Python error set, so -2 must be
    // tested before the general negative case.
    if (slash == -2) throw py::error_already_set();
    if (slash < 0) return zn::text("");
    // Only the first slash splits: a/b has its slash at 1 and gives b, while a/b/c gives b/c.
    return zn::steal<py::str>(PyUnicode_Substring(text.ptr(), slash + 1, length));
}

// Only a missing file becomes None. Other errors pass through, so that each caller can name what
// it was reading.
py::object lstat_or_none(py::handle path) {
    try {
        return zn::import_attr("os", "lstat")(path);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) return py::none();
        throw;
    }
}

// The test is the name of a predicate in Python's stat module. Given an lstat result, a symlink
// fails both S_ISDIR and S_ISREG, even when its target would pass.
bool mode_is(py::handle status, const char* test) {
    return zn::truthy(zn::import_attr("stat", test)(status.attr("st_mode")));
}

// ---- the POSIX forms, on a descriptor of the cohorts directory

std::vector<std::string> sorted_entry_names(int cohort_fd) {
    std::vector<std::string> names;
    if (int err = zn::list_names_at(cohort_fd, names)) zn::raise_errno(err);
    // Directory order is arbitrary, so the order of the listings rests on this sort.
    std::sort(names.begin(), names.end());
    return names;
}

// Returns the error number, or 0, without raising, so that callers can treat ENOENT as absence.
// For a symlink it reports the link itself.
int status_at(int dirfd, const std::string& name, struct stat& st) {
    return zn::posix::failure(zn::posix::fstatat(dirfd, name.c_str(), st, AT_SYMLINK_NOFOLLOW));
}

}  // namespace

// One cursor runs through the whole name. For generation-e12-v3- followed by 64 hex digits it
// stops at 12, 14, 16, 17 and 18, so the full length must be 82.
bool is_generation_name(const std::string& name) {
    size_t i = 0;
    if (!literal(name, i, "generation-e") || !digits(name, i) || !literal(name, i, "-v") || !digits(name, i) ||
        !literal(name, i, "-"))
        return false;
    // The exact length rules out any suffix after the digest, and the loop below then only has to
    // check characters. Uppercase hex is refused.
    if (name.size() - i != 64) return false;
    for (; i < name.size(); ++i) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

CohortDirectory open_cohort_directory_at(int data_fd) {
    // The flags make the open itself fail on a symlink or a non-directory, so there is no gap
    // between a check and its use.
    int fd = zn::posix::openat(data_fd, kCohortDirectory, kCohortOpenFlags);
    if (fd >= 0) return CohortDirectory{zn::UniqueFd(fd), py::none()};
    // Saved at once, because later calls may overwrite errno.
    int err = errno;
    if (err == ENOENT) return CohortDirectory{};
    refuse_cohort_directory(zn::oserror_from_errno(err, zn::text(kCohortDirectory)));
}

CohortDirectory open_cohort_directory_by_path(py::handle base_dir) {
    py::object path = facilities().path_join(absolute_data_root(base_dir), zn::text(kCohortDirectory));
    if (on_windows()) {
        // Path form: the status of the last component, never following a link.
        py::object status;
        try {
            status = lstat_or_none(path);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            refuse_cohort_directory(e.value());
        }
        if (status.is_none()) return CohortDirectory{};
        // The status came from lstat, so a link to a directory is refused here as well. There is
        // no system error to attach as a cause.
        if (!mode_is(status, "S_ISDIR"))
            fail(prefixed("brimsett generation directory is a symlink, is not a directory, or is unreadable: ",
                          zn::text(kCohortDirectory)));
        // A path with an empty descriptor selects the path form in the listing functions.
        return CohortDirectory{zn::UniqueFd(), path};
    }
    std::string bytes = zn::fs_bytes(path);
    // With AT_FDCWD this acts like a plain open. O_NOFOLLOW covers the last component only; links
    // earlier in the path are still followed.
    int fd = zn::posix::openat(AT_FDCWD, bytes.c_str(), kCohortOpenFlags);
    if (fd >= 0) return CohortDirectory{zn::UniqueFd(fd), py::none()};
    int err = errno;
    if (err == ENOENT) return CohortDirectory{};
    refuse_cohort_directory(zn::oserror_from_errno(err, path));
}

// An absent cohorts directory gives an empty list. Entries with other names are skipped, but one
// that has a generation name and is not a real directory stops the whole listing with an error.
py::list generation_roots_in(const CohortDirectory& cohort) {
    py::list roots;
    if (!cohort.present()) return roots;
    if (!cohort.path.is_none()) {
        py::list names = zn::import_attr("os", "listdir")(cohort.path);
        zn::check(PyList_Sort(names.ptr()));
        for (py::handle name : names) {
            std::string raw = zn::fs_bytes(name);
            if (!is_generation_name(raw)) continue;
            py::str relative_root = relative_root_for(raw);
            py::object status;
            try {
                status = lstat_or_none(facilities().path_join(cohort.path, name));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
                fail_from(prefixed("brimsett generation is unreadable: ", relative_root), e.value());
            }
            // The entry vanished between the listing and the status read, so it is treated as if
            // it had not been listed.
            if (status.is_none()) continue;
            if (!mode_is(status, "S_ISDIR"))
                fail(prefixed("brimsett generation is a symlink or is not a directory: ", relative_root));
            roots.append(relative_root);
        }
        return roots;
    }
    for (const std::string& name : sorted_entry_names(cohort.fd.get())) {
        if (!is_generation_name(name)) continue;  // never stat'ed
        py::str relative_root = relative_root_for(name);
        struct stat st;
        int err = status_at(cohort.fd.get(), name, st);
        // Same rule as in the path form: an entry removed since the listing is skipped, and other
        // errors are raised.
        if (err == ENOENT) continue;
        if (err)
            fail_from(prefixed("brimsett generation is unreadable: ", relative_root),
                      zn::oserror_from_errno(err, relative_root));
        if (!S_ISDIR(st.st_mode))
            fail(prefixed("brimsett generation is a symlink or is not a directory: ", relative_root));
        roots.append(relative_root);
    }
    return roots;
}

// Matches by name alone and reads no status, so an entry of any file type is reported if its name
// fits.
py::list removal_leftovers_in(const CohortDirectory& cohort) {
    py::list leftovers;
    if (!cohort.present()) return leftovers;
    const std::string prefix = kRemovalPrefix;
    auto is_leftover = [&](const std::string& name) {
        // The prefix test must come first: substr throws when the name is shorter than the prefix,
        // and the short circuit prevents that call.
        return name.compare(0, prefix.size(), prefix) == 0 && is_generation_name(name.substr(prefix.size()));
    };
    if (!cohort.path.is_none()) {
        py::list names = zn::import_attr("os", "listdir")(cohort.path);
        zn::check(PyList_Sort(names.ptr()));
        for (py::handle name : names) {
            std::string raw = zn::fs_bytes(name);
            if (is_leftover(raw)) leftovers.append(relative_root_for(raw));
        }
        return leftovers;
    }
    for (const std::string& name : sorted_entry_names(cohort.fd.get()))
        if (is_leftover(name)) leftovers.append(relative_root_for(name));
    return leftovers;
}

// Does not check what the values are. Unhashable values fail on entry to the set, and values that
// cannot be ordered fail in the sort.
py::list sorted_unique(py::handle values) {
    py::set unique;
    for (py::handle value : py::iter(py::reinterpret_borrow<py::object>(values))) unique.add(value);
    py::list out(unique);
    zn::check(PyList_Sort(out.ptr()));
    return out;
}

// Keeps the order of roots. A root whose directory is gone counts as incomplete, because its
// record is then not found either.
py::list incomplete_roots_in(const CohortDirectory& cohort, const py::list& roots) {
    py::list incomplete;
    for (py::handle root : roots) {
        py::str record = zn::concat({name_after_slash(root), zn::text("/"), zn::text(kCompletionFile)});
        bool regular = false;
        if (!cohort.path.is_none()) {
            py::object status;
            try {
                status = lstat_or_none(facilities().path_join(cohort.path, name_after_slash(root),
                                                              zn::text(kCompletionFile)));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
                fail_from(prefixed("brimsett generation completion record is unreadable: ", completion_path_of(root)),
                          e.value());
            }
            regular = !status.is_none() && mode_is(status, "S_ISREG");
        } else {
            struct stat st;
            int err = status_at(cohort.fd.get(), zn::fs_bytes(record), st);
            // Only ENOENT means that the record is absent. Other errors stop the call, so an
            // unreadable record is not mistaken for an unfinished generation.
            if (err && err != ENOENT)
                fail_from(prefixed("brimsett generation completion record is unreadable: ", completion_path_of(root)),
                          zn::oserror_from_errno(err, completion_path_of(root)));
            // The error is tested first because st is not filled in when the read fails. A symlink
            // in place of the record is not regular, so that generation counts as incomplete.
            regular = !err && S_ISREG(st.st_mode);
        }
        if (!regular) incomplete.append(root);
    }
    return incomplete;
}

// Tuples compare member by member, so era decides first, then version, then digest, with the
// relative root last.
py::tuple generation_rank(py::handle relative_root) {
    py::str name = name_after_slash(relative_root);
    py::object match = current("_GENERATION_RE").attr("fullmatch")(name);
    if (match.is_none())
        fail(prefixed("cohort generation relative root does not name a generation: ", relative_root));
    // Era and version become integers so that version 10 ranks above 9; compared as text, 10 would
    // come first.
    return py::make_tuple(zn::py_int(match.attr("group")("era")), zn::py_int(match.attr("group")("version")),
                          match.attr("group")("digest"), relative_root);
}

py::list canonical_generation_relative_roots(py::handle values, py::handle label) {
    py::set unique;
    for (py::handle value : py::iter(py::reinterpret_borrow<py::object>(values))) {
        // The PyUnicode calls below require a str object, so the type has to be settled first.
        if (!zn::is_str(value)) fail(labelled(label, " relative root must be a string"));
        Py_ssize_t length = PyUnicode_GET_LENGTH(value.ptr());
        Py_ssize_t slash = PyUnicode_FindChar(value.ptr(), '/', 0, length, 1);
        if (slash == -2) throw py::error_already_set();
        bool named = false;
        // Without a slash named stays false, so a bare generation name is refused along with a
        // wrong directory.
        if (slash >= 0) {
            py::str head = zn::steal<py::str>(PyUnicode_Substring(value.ptr(), 0, slash));
            py::str name = zn::steal<py::str>(PyUnicode_Substring(value.ptr(), slash + 1, length));
            named = zn::py_equal(head, zn::text(kCohortDirectory)) &&
                    !current("_GENERATION_RE").attr("fullmatch")(name).is_none();
        }
        if (!named)
            fail(zn::concat_str({label, zn::text(" relative root does not name a generation: "), value}));
        unique.add(value);
    }
    py::list out(unique);
    // This is text order, not rank order: of two names in the same era, v10 sorts before v9.
    zn::check(PyList_Sort(out.ptr()));
    return out;
}

void define_enumeration(py::module_& m) {
    zn::def(m, "_generation_rank", Signature{arg("relative_root")},
            [](Args& a) -> py::object { return generation_rank(a[0]); },
            "(era, version, digest, relative root) parsed from a generation's name.");
    zn::def(m, "_canonical_generation_relative_roots", Signature{arg("relative_roots"), kwonly("label")},
            [](Args& a) -> py::object { return py::tuple(canonical_generation_relative_roots(a[0], a[1])); },
            "The values, each proven to be a generation relative root, unique and sorted.");
    zn::def(m, "_open_cohort_directory", Signature{arg("base_dir")},
            [](Args& a) -> py::object {
                CohortDirectory cohort = open_cohort_directory_by_path(a[0]);
                if (!cohort.present()) return py::none();
                if (!cohort.path.is_none()) return cohort.path;  // Windows: the proven path
                // release gives up ownership, so the descriptor stays open when cohort is
                // destroyed and the caller must close it.
                return py::int_(cohort.fd.release());
            },
            "A descriptor of the cohorts directory that the caller closes, or None when it does not exist.");
    // The temporary CohortDirectory lives until the whole expression ends, so its descriptor stays
    // open during the listing.
    zn::def(m, "_generation_relative_roots", Signature{arg("base_dir")},
            [](Args& a) -> py::object { return py::tuple(generation_roots_in(open_cohort_directory_by_path(a[0]))); },
            "The relative roots of every generation directory under the data root, sorted.");
    zn::def(m, "_incomplete_generation_relative_roots", Signature{arg("base_dir"), arg("relative_roots")},
            [](Args& a) -> py::object {
                py::list roots = sorted_unique(a[1]);
                // An empty request is answered before the data root is touched, so it cannot fail
                // on an unreadable directory.
                if (roots.empty()) return py::tuple();
                CohortDirectory cohort = open_cohort_directory_by_path(a[0]);
                if (!cohort.present()) return py::tuple();
                return py::tuple(incomplete_roots_in(cohort, roots));
            },
            "The given generations whose completion record is absent or not a regular file, sorted.");
}

}  // namespace brimsett
