// SHA-256 identities of contained regular files, through a bounded stream.
// The digest rounds run without the GIL, so threads hash files in parallel.
#include "posix_files.hpp"

#include "zentrovel/sha256.hpp"

namespace kestrane {
namespace {

using namespace pybind11::literals;
using zn::Args;
using zn::arg;
using zn::kwonly;
using zn::Signature;

// Both hashing methods call this before using the size. True is refused with TypeError although it
// is an int in Python, and 0 or -1 raises ValueError. The comparison works on Python objects, so
// an integer too large for a C type is still judged correctly here.
void check_chunk_bytes(py::handle chunk_bytes) {
    if (!zn::is_int_not_bool(chunk_bytes)) zn::raise(PyExc_TypeError, "hash chunk_bytes must be an integer");
    int positive = PyObject_RichCompareBool(chunk_bytes.ptr(), py::int_(0).ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    if (!positive) zn::raise(PyExc_ValueError, "hash chunk_bytes must be positive");
}

// A read-only view of one chunk the file object returned.
class ChunkView {
public:
    explicit ChunkView(py::handle chunk) {
        // When this throws, the destructor does not run, so a view that was never acquired is
        // never released.
        if (PyObject_GetBuffer(chunk.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~ChunkView() { PyBuffer_Release(&view_); }
    ChunkView(const ChunkView&) = delete;
    ChunkView& operator=(const ChunkView&) = delete;
    const void* data() const { return view_.buf; }
    Py_ssize_t size() const { return view_.len; }

private:
    Py_buffer view_{};
};

// Brackets the reading between two stats of the same descriptor and returns an identity only if
// both agree and the byte count matches the size. The file is left open, positioned where reading
// ended.
py::object hash_open_file(py::handle self, const py::module_& m, py::handle file, py::handle relative_path,
                          py::handle label, py::handle chunk_bytes) {
    check_chunk_bytes(chunk_bytes);
    py::object path = validated_path(m, relative_path);
    const int fd = descriptor_of(file);
    struct stat before_st;
    py::object before = fstat_record(fd, &before_st);
    if (!S_ISREG(before_st.st_mode))
        raise_plain(PyExc_ValueError, join_text({label, text(" must be a regular file: "), path}));
    // The count is compared with the whole size below, so reading has to start at byte 0 wherever
    // the caller left the position.
    file.attr("seek")(0);

    zn::Sha256 digest;
    Py_ssize_t count = 0;
    py::object read = file.attr("read");
    for (;;) {
        py::object chunk = read(chunk_bytes);
        // A read that returns None fails here with TypeError, since None offers no buffer; an
        // empty chunk is the normal end of the loop.
        ChunkView view(chunk);
        if (view.size() == 0) break;
        count += view.size();
        // Declared after `view`, so it is destroyed first: the GIL is held again before the view
        // is released and `chunk` drops its reference, both of which need it.
        zn::nogil release;
        digest.update(view.data(), static_cast<size_t>(view.size()));
    }

    struct stat after_st;
    py::object after = fstat_record(fd, &after_st);
    py::object before_key = stat_key(m, before);
    py::tuple key = stat_key(m, after);
    // The count catches what equal stats cannot: if both report 100 bytes but the reads delivered
    // 90, the digest does not cover the file and is refused.
    if (differs(before_key, key) || count != static_cast<Py_ssize_t>(after_st.st_size))
        raise_plain(PyExc_ValueError, join_text({label, text(" changed while being hashed: "), path}));

    // key: (size, mtime_ns, ctime_ns, device, inode)
    py::object identity = m.attr("ContainedFileIdentity")("size_bytes"_a = key[0], "sha256"_a = digest.hexdigest(),
                                                          "device"_a = key[3], "inode"_a = key[4],
                                                          "mtime_ns"_a = key[1], "ctime_ns"_a = key[2]);
    self.attr("assert_open_regular_file_identity")(file, path, "label"_a = label, "identity"_a = identity);
    return identity;
}

void add_hashing(zn::ClassBuilder& cb, py::module_& m) {
    py::module_ mod = m;
    cb.def(
        "hash_regular_file",
        Signature{arg("self"), arg("relative_path"), kwonly("label"), kwonly("chunk_bytes", py::int_(kChunkBytes))},
        [mod](Args& a) -> py::object {
            py::handle self = a[0];
            py::handle label = a[2];
            py::handle chunk_bytes = a[3];
            // Checked before the open, so a bad size fails without opening the file;
            // hash_open_file repeats the check because it can be called directly.
            check_chunk_bytes(chunk_bytes);
            py::object path = validated_path(mod, a[1]);
            py::object file = self.attr("open_regular_file_for_read")(path, "label"_a = label);
            return closing(file, [&] {
                return self.attr("hash_open_regular_file")(file, path, "label"_a = label,
                                                           "chunk_bytes"_a = chunk_bytes);
            });
        },
        "Hash one stable regular-file identity through a bounded stream.");
    cb.def(
        "hash_open_regular_file",
        Signature{arg("self"), arg("file"), arg("relative_path"), kwonly("label"),
                  kwonly("chunk_bytes", py::int_(kChunkBytes))},
        [mod](Args& a) { return hash_open_file(a[0], mod, a[1], a[2], a[3], a[4]); },
        "Hash an already-open contained file without reopening its path.");
}
// Positions 11 and 12.
const PosixRootMethods hashing_methods(11, add_hashing);

}  // namespace
}  // namespace kestrane
