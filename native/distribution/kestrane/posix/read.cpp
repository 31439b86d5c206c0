// Regular-file opens, stats and whole-file reads of the POSIX pinned root
// (their proofs are in proof_identity.cpp).
#include "load_and_classes.hpp"
#include "posix/ops.hpp"

#include <cerrno>

namespace kestrane {
namespace {

py::object open_for_read(py::handle self, py::handle relative_path, py::handle label) {
    py::object path = validated_path(relative_path);
    py::object result;
    open_leaf(self, path, label, &result);
    return result;
}

// Reads between two stats of the same descriptor and returns the joined bytes with the later stat.
// Nothing is returned unless the stats agree, the byte count equals the size, and the path and
// root proof passes. The file must be positioned at its start: a 10-byte file read from offset 4
// yields 6 bytes and is refused as changed.
py::object read_open_file(py::handle self, py::handle file, py::handle path,
                          py::handle label) {
    const int fd = descriptor_of(file);
    struct stat before_st = fstat_or_raise(fd);
    // Checked before the first read, which on a FIFO could wait for a writer.
    if (!S_ISREG(before_st.st_mode))
        zn::raise(PyExc_ValueError, zn::concat_str({label, text(" must be a regular file: "), path}));
    py::list chunks;
    Py_ssize_t count = 0;
    py::object read = file.attr("read");
    py::int_ chunk_size(kChunkBytes);
    for (;;) {
        py::object chunk = read(chunk_size);
        const Py_ssize_t n = py::len(chunk);
        // Only an empty chunk ends the loop; a short one is counted and reading goes on.
        if (n == 0) break;
        count += n;
        chunks.append(chunk);
    }
    struct stat after_st;
    py::object after = fstat_record(fd, &after_st);
    if (keys_differ(before_st, after_st) || count != static_cast<Py_ssize_t>(after_st.st_size))
        zn::raise(PyExc_ValueError, zn::concat_str({label, text(" changed while being read: "), path}));
    // Runs after the last read and uses the later stat, so the proof concerns the file in the
    // state that is returned.
    prove_path_and_root(self, path, label, after, after_st);
    return py::make_tuple(py::bytes("").attr("join")(chunks), after);
}

}  // namespace

namespace posix_root {

py::object open_regular_file_for_read(const PathLabelArgs& a) {
    return open_for_read(a.get<"self">(), a.get<"relative_path">(), a.get<"label">());
}

py::object assert_path_matches_regular_file(const PathMatchesArgs& a) {
    path_matches(a.get<"self">(), a.get<"relative_path">(), a.get<"label">(), nullptr, a.get<"expected_stat">());
    return py::none();
}

// Takes the stat from the opened file rather than from the path, so the record belongs to the very
// file that the proof is then given.
py::object stat_regular_file(const PathLabelArgs& a) {
    py::handle self = a.get<"self">();
    py::handle label = a.get<"label">();
    py::object path = validated_path(a.get<"relative_path">());
    py::object file = self.attr("open_regular_file_for_read")(path, "label"_a = label);
    return closing(file, [&]() -> py::object {
        struct stat raw;
        py::object file_stat = fstat_record(descriptor_of(file), &raw);
        prove_path_and_root(self, path, label, file_stat, raw);
        return file_stat;
    });
}

py::object assert_open_regular_file_identity(const AssertOpenRegularFileIdentityArgs& a) {
    py::object path = validated_path(a.get<"relative_path">());
    open_identity(a.get<"self">(), descriptor_of(a.get<"file">()), path, a.get<"label">(), a.get<"identity">());
    return py::none();
}

// Goes through the Python attribute, so an override of the method with the stat also governs this
// one; the stat is dropped.
py::object read_regular_file(const PathLabelArgs& a) {
    py::tuple pair = a.get<"self">().attr("read_regular_file_with_stat")(a.get<"relative_path">(),
                                                                         "label"_a = a.get<"label">());
    return pair[0];
}

// Validates the path once, then opens and reads through attributes of self, so either step can be
// overridden. Validation stands outside the try, so its errors pass through unchanged.
py::object read_regular_file_with_stat(const PathLabelArgs& a) {
    py::handle self = a.get<"self">();
    py::handle label = a.get<"label">();
    py::object path = validated_path(a.get<"relative_path">());
    try {
        py::object file = self.attr("open_regular_file_for_read")(path, "label"_a = label);
        return closing(file, [&] {
            return self.attr("_read_open_regular_file_with_stat")(file, path, "label"_a = label);
        });
    } catch (py::error_already_set& e) {
        // Only not-found errors are reworded with the label, and they keep their type, which
        // read_regular_file_if_present relies on.
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        zn::raise_from(PyExc_FileNotFoundError, zn::concat_str({label, text(" is missing: "), path}),
                       e.value());
    }

}

py::object read_open_regular_file_with_stat(const ReadOpenRegularFileWithStatArgs& a) {
    return read_open_file(a.get<"self">(), a.get<"file">(), a.get<"relative_path">(), a.get<"label">());
}

py::object read_regular_file_if_present(const PathLabelArgs& a) {
    try {
        return a.get<"self">().attr("read_regular_file")(a.get<"relative_path">(), "label"_a = a.get<"label">());
    } catch (py::error_already_set& e) {
        // None stands for absence alone: an empty file gives empty bytes, and other failures, such
        // as a ValueError for a changed file, still propagate.
        if (e.matches(PyExc_FileNotFoundError)) return py::none();
        throw;
    }

}

}  // namespace posix_root

}  // namespace kestrane
