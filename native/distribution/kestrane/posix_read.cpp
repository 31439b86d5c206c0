// Regular-file opens, identity proofs and whole-file reads of the POSIX
// pinned root. The proofs run in a fixed order: the descriptor, then the
// contained path, then the root.
#include "posix_ops.hpp"

#include <cerrno>

namespace kestrane {
namespace {

// Regular-file reads never follow a link at the leaf and never wait on a
// FIFO or device found there.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | kNonBlocking;

// The open of open_regular_file_for_read on a validated path. With `file`,
// the descriptor is handed to a new binary file object stored there before
// the parent is closed; without it the caller gets the descriptor.
OpenedLeaf open_leaf(py::handle self, py::handle path, py::handle label, py::object* file_object) {
    // An error raised while resolving the parent passes through untouched, because this call sits
    // before the try block that rewrites messages.
    ParentAndLeaf found = open_parent_of(self, path, label, false);
    // A local owner closes the parent when anything below throws; the explicit close at the end is
    // for the successful path, where a failing close has to be reported.
    UniqueFd parent = std::move(found.descriptor);
    py::object leaf = found.leaf;
    const std::string leaf_bytes = entry_name(leaf);

    OpenedLeaf opened;
    // A reference into the result, so the descriptor that the caller receives is the very one
    // checked here.
    UniqueFd& file = opened.descriptor;
    try {
        // A symlink at the leaf fails here with ELOOP and becomes the ValueError of the catch
        // block. A FIFO may open at once, and the S_ISREG test then refuses it.
        int fd = zn::sys_openat(parent.get(), leaf_bytes.c_str(), kReadFlags);
        if (fd < 0) zn::raise_errno(errno, leaf);
        file.reset(fd);
        // The status is taken from the descriptor and not from the name, so it describes the
        // opened file even if the name is replaced right after the open.
        opened.status = fstat_or_raise(file.get());
        if (!S_ISREG(opened.status.st_mode))
            zn::raise(PyExc_ValueError, zn::concat_str({label, text(" must be a regular file: "), path}));
        // The flag only guarded the open; the file object reads normally. A
        // bare descriptor keeps it until it gets a file object or a read
        // would block (which a regular file never does).
        if (file_object) {
            // The flag has to go before the file object takes the descriptor over, as this
            // function no longer owns it afterwards.
            clear_nonblocking(file.get());
            *file_object = binary_file(file, false);
        } else {
            // Tells the caller whether the flag is still set; the value is false where
            // kNonBlocking is 0.
            opened.nonblocking = kNonBlocking != 0;
        }
    } catch (py::error_already_set& e) {
        // Closes the file before the error goes on. The ValueError for a non-regular file matches
        // neither test below and is rethrown as it is.
        file.reset();
        // FileNotFoundError is a subclass of OSError, so it must be tested first.
        // read_regular_file_with_stat and read_regular_file_if_present depend on a missing leaf
        // keeping this type.
        if (e.matches(PyExc_FileNotFoundError)) throw;
        if (e.matches(PyExc_OSError))
            zn::raise_from(PyExc_ValueError, zn::concat_str({label, text(" is a symlink or is not safely readable: "), path}),
                             e.value());
        throw;
    }
    close_or_raise(parent);
    return opened;
}

// Validates the path, then lets open_leaf fill `result` with the file object. The returned
// OpenedLeaf is dropped, since the file object now holds the descriptor.
py::object open_for_read(py::handle self, const py::module_& m, py::handle relative_path, py::handle label) {
    py::object path = validated_path(m, relative_path);
    py::object result;
    open_leaf(self, path, label, &result);
    return result;
}

// The path proof against `expected` (the raw status) or, without it, against
// the status record `expected_stat`.
void path_matches(py::handle self, const py::module_& m, py::handle path, py::handle label,
                  const struct stat* expected, py::handle expected_stat) {
    // The parent is resolved again from the pinned root instead of being kept from the open, so a
    // directory swapped in along the path leads to a different leaf and is noticed.
    ParentAndLeaf found = open_parent_of(self, path, label, false);
    UniqueFd parent = std::move(found.descriptor);
    py::object leaf = found.leaf;
    struct stat st;
    // Returns 0 or an errno value, and looks at the entry itself, so a symlink that replaced the
    // file is seen as a symlink.
    if (int err = fstatat_nofollow(parent.get(), entry_name(leaf), st)) {
        py::object cause = zn::oserror_from_errno(err, leaf);
        // The file had been opened before, so a missing leaf is a change and not an absence. As a
        // ValueError it cannot be taken for a missing file, which read_regular_file_if_present
        // would turn into None.
        if (err == ENOENT)
            zn::raise_from(PyExc_ValueError, zn::concat_str({label, text(" path changed while open: "), path}), cause);
        zn::raise_exception(cause);
    }
    // Tested before the keys are compared, so a replaced file type gets its own message.
    if (!S_ISREG(st.st_mode))
        zn::raise(PyExc_ValueError, zn::concat_str({label, text(" path became a symlink or non-regular file: "), path}));
    bool changed;
    // Native callers pass the raw status and skip building a record; the Python method has just a
    // record. The second branch sends both sides through the same stat_key, so like is compared
    // with like.
    if (expected) {
        changed = keys_differ(m, st, *expected);
    } else {
        py::object present = stat_key(m, stat_record(st));
        py::object expected_key = stat_key(m, expected_stat);
        changed = differs(present, expected_key);
    }
    if (changed)
        zn::raise(PyExc_ValueError, zn::concat_str({label, text(" path identity changed while open: "), path}));
    close_or_raise(parent);
}

// self._assert_path_matches_regular_file(path, label=..., expected_stat=...)
// and then self.assert_root_unchanged(); `file_stat` is the record of `raw`
// (built here when it is not given and an override needs it).
void prove_path_and_root(py::handle self, const py::module_& m, py::handle path, py::handle label,
                         py::handle file_stat, const struct stat& raw) {
    // Looked up on self, so an override is honoured. If the lookup gives the class's own method,
    // the native function is called directly and no status record is built for it.
    py::object proof = zn::attr<"_assert_path_matches_regular_file">(self);
    if (is_own_method(proof, self, Own::AssertPathMatches))
        path_matches(self, m, path, label, &raw, {});
    else
        proof(path, "label"_a = label, "expected_stat"_a = file_stat ? py::reinterpret_borrow<py::object>(file_stat)
                                                                    : stat_record(raw));
    // Runs last, so a root replaced during the path proof is still noticed.
    assert_root_unchanged_of(self);
}

// Takes the status before and after reading to the end, compares the two, and then proves path and
// root against the later one. Nothing is rewound: with 4 bytes of a 10-byte file already consumed,
// count ends at 6, differs from the size 10, and the read is refused.
py::object read_open_file(py::handle self, const py::module_& m, py::handle file, py::handle path,
                          py::handle label) {
    const int fd = descriptor_of(file);
    struct stat before_st = fstat_or_raise(fd);
    if (!S_ISREG(before_st.st_mode))
        zn::raise(PyExc_ValueError, zn::concat_str({label, text(" must be a regular file: "), path}));
    py::list chunks;
    Py_ssize_t count = 0;
    // Reads go through the file object's own method, so bytes it has already buffered are not
    // lost.
    py::object read = file.attr("read");
    py::int_ chunk_size(kChunkBytes);
    for (;;) {
        py::object chunk = read(chunk_size);
        const Py_ssize_t n = py::len(chunk);
        // A short chunk does not end the loop, an empty one does. A file of exactly kChunkBytes
        // thus takes one full read and one empty read.
        if (n == 0) break;
        count += n;
        chunks.append(chunk);
    }
    struct stat after_st;
    py::object after = fstat_record(fd, &after_st);
    // The byte count is checked besides the keys because equal keys before and after say nothing
    // about how much this loop really received.
    if (keys_differ(m, before_st, after_st) || count != static_cast<Py_ssize_t>(after_st.st_size))
        zn::raise(PyExc_ValueError, zn::concat_str({label, text(" changed while being read: "), path}));
    // The later status is passed in both forms: raw for the native proof, and as the record for an
    // override.
    prove_path_and_root(self, m, path, label, after, after_st);
    // An empty file gives no chunks, and the join then yields empty bytes.
    return py::make_tuple(py::bytes("").attr("join")(chunks), after);
}

}  // namespace

// Reads the status flags first and writes them back with one bit cleared, because F_SETFL replaces
// the settable flags as a whole and would drop others such as O_APPEND.
void clear_nonblocking(int fd) {
    const int status_flags = ::fcntl(fd, F_GETFL);
    if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~kNonBlocking) < 0) zn::raise_errno(errno);
}

// Compares the descriptor's present key with identity.stat_key, then proves path and root against
// that same status. The descriptor is neither read nor closed.
void open_identity(py::handle self, const py::module_& m, int fd, py::handle path, py::handle label,
                   py::handle identity) {
    struct stat raw = fstat_or_raise(fd);
    bool changed;
    // With native keys the tuple comes straight from the raw status. It must keep the order of
    // ContainedFileIdentity.stat_key: size, mtime, ctime, device, inode.
    if (native_stat_keys(m)) {
        py::tuple present = key_tuple(raw);
        changed = differs(present, zn::attr<"stat_key">(identity));
    } else {
        py::object present = stat_key(m, stat_record(raw));
        changed = differs(present, identity.attr("stat_key"));
    }
    if (changed) zn::raise(PyExc_ValueError, zn::concat_str({label, text(" changed while open: "), path}));
    // The empty record argument postpones building one until an override turns out to need it.
    prove_path_and_root(self, m, path, label, {}, raw);
}

// The path must be validated already. The caller owns the returned descriptor and must heed
// `nonblocking`, as the flag has not been cleared here.
OpenedLeaf open_leaf_for_read(py::handle self, py::handle path, py::handle label) {
    return open_leaf(self, path, label, nullptr);
}

// The path half of prove_path_and_root with the same override rule; a caller that also needs the
// root proven has to do that separately.
void assert_path_matches_of(py::handle self, const py::module_& m, py::handle path, py::handle label,
                            const struct stat& expected) {
    py::object proof = self.attr("_assert_path_matches_regular_file");
    if (is_own_method(proof, self, Own::AssertPathMatches))
        path_matches(self, m, path, label, &expected, {});
    else
        proof(path, "label"_a = label, "expected_stat"_a = stat_record(expected));
}

namespace {

void add_open_for_read(zn::ClassBuilder& cb, py::module_& m) {
    // The lambda outlives this call, so it captures its own counted reference to the module and
    // not the parameter `m`.
    py::module_ mod = m;
    cb.def(
        "open_regular_file_for_read", Signature{arg("self"), arg("relative_path"), kwonly("label")},
        [mod](Args& a) { return open_for_read(a[0], mod, a[1], a[2]); },
        "Open one contained regular file for streaming descriptor-pinned reads.");
}
// The number is the method's position in the class body, which differs from the order of the
// registrations in this file.
const PosixRootMethods open_for_read_method(17, add_open_for_read);

void add_path_proof(zn::ClassBuilder& cb, py::module_& m) {
    py::module_ mod = m;
    cb.def(
        "_assert_path_matches_regular_file",
        Signature{arg("self"), arg("relative_path"), kwonly("label"), kwonly("expected_stat")},
        [mod](Args& a) -> py::object {
            // The null raw status selects the comparison by record, with expected_stat as the
            // expected side.
            path_matches(a[0], mod, a[1], a[2], nullptr, a[3]);
            return py::none();
        },
        "Require the current contained path to retain the opened file identity.");
}
const PosixRootMethods path_proof_method(27, add_path_proof);

void add_stat(zn::ClassBuilder& cb, py::module_& m) {
    py::module_ mod = m;
    cb.def(
        "stat_regular_file", Signature{arg("self"), arg("relative_path"), kwonly("label")},
        [mod](Args& a) -> py::object {
            py::handle self = a[0];
            py::handle label = a[2];
            py::object path = validated_path(mod, a[1]);
            // Opens through the attribute, so an overridden open is used here too.
            py::object file = self.attr("open_regular_file_for_read")(path, "label"_a = label);
            // The proofs run while the file is still open. The open descriptor keeps the inode in
            // use, so a new file cannot get the same inode number in the meantime.
            return closing(file, [&]() -> py::object {
                struct stat raw;
                py::object file_stat = fstat_record(descriptor_of(file), &raw);
                prove_path_and_root(self, mod, path, label, file_stat, raw);
                return file_stat;
            });
        },
        "Return one descriptor/path/root-stable regular-file stat result.");
}
const PosixRootMethods stat_method(14, add_stat);

void add_open_identity(zn::ClassBuilder& cb, py::module_& m) {
    py::module_ mod = m;
    cb.def(
        "assert_open_regular_file_identity",
        Signature{arg("self"), arg("file"), arg("relative_path"), kwonly("label"), kwonly("identity")},
        [mod](Args& a) -> py::object {
            py::object path = validated_path(mod, a[2]);
            // The path is validated first, then the descriptor of the caller's file is checked;
            // the file stays the caller's to close.
            open_identity(a[0], mod, descriptor_of(a[1]), path, a[3], a[4]);
            return py::none();
        },
        "Recheck one consumed descriptor against its contained path and root.");
}
const PosixRootMethods open_identity_method(13, add_open_identity);

void add_reads(zn::ClassBuilder& cb, py::module_& m) {
    py::module_ mod = m;
    cb.def("read_regular_file", Signature{arg("self"), arg("relative_path"), kwonly("label")},
           [](Args& a) -> py::object {
               // Delegates and drops the status, so it gets the same validation, proofs and error
               // messages.
               py::tuple pair = a[0].attr("read_regular_file_with_stat")(a[1], "label"_a = a[2]);
               return pair[0];
           });
    cb.def("read_regular_file_with_stat", Signature{arg("self"), arg("relative_path"), kwonly("label")},
           [mod](Args& a) -> py::object {
               py::handle self = a[0];
               py::handle label = a[2];
               py::object path = validated_path(mod, a[1]);
               // The type FileNotFoundError is kept while the message gains the label and path, so
               // callers can still tell absence from a failed proof.
               try {
                   py::object file = self.attr("open_regular_file_for_read")(path, "label"_a = label);
                   return closing(file, [&] {
                       return self.attr("_read_open_regular_file_with_stat")(file, path, "label"_a = label);
                   });
               } catch (py::error_already_set& e) {
                   if (!e.matches(PyExc_FileNotFoundError)) throw;
                   zn::raise_from(PyExc_FileNotFoundError, zn::concat_str({label, text(" is missing: "), path}),
                                    e.value());
               }
           });
    cb.def(
        "_read_open_regular_file_with_stat",
        Signature{arg("self"), arg("file"), arg("relative_path"), kwonly("label")},
        [mod](Args& a) { return read_open_file(a[0], mod, a[1], a[2], a[3]); },
        "Read all bytes and re-prove the consumed descriptor, path, and root.");
    cb.def("read_regular_file_if_present", Signature{arg("self"), arg("relative_path"), kwonly("label")},
           [](Args& a) -> py::object {
               // Absence alone becomes None; a changed, linked or unreadable file still raises.
               try {
                   return a[0].attr("read_regular_file")(a[1], "label"_a = a[2]);
               } catch (py::error_already_set& e) {
                   if (e.matches(PyExc_FileNotFoundError)) return py::none();
                   throw;
               }
           });
}
// Positions 7 to 10: read_regular_file ... read_regular_file_if_present.
const PosixRootMethods reads_methods(7, add_reads);

}  // namespace
}  // namespace kestrane
