// SHA-256 identities of contained regular files, through a bounded stream.
// The digest rounds run without the GIL, so threads hash files in parallel.
#include "load_and_classes.hpp"
#include "posix/ops.hpp"

#include "zentrovel/sha256.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unistd.h>

namespace kestrane {
namespace {

void check_chunk_bytes(py::handle chunk_bytes) {
    if (!zn::is_int_not_bool(chunk_bytes)) zn::raise(PyExc_TypeError, "hash chunk_bytes must be an integer");
    if (!zn::py_compare(chunk_bytes, py::int_(0), Py_GT)) zn::raise(PyExc_ValueError, "hash chunk_bytes must be positive");
}

// The file being hashed: a file object or, inside hash_regular_file while
// nothing outside has seen it, the bare descriptor that the class's own
// open_regular_file_for_read would have wrapped in one. It gets its file
// object the first time an overriding operation needs it.
class HashedFile {
public:
    explicit HashedFile(py::handle file) : object_(py::reinterpret_borrow<py::object>(file)) {}
    explicit HashedFile(OpenedLeaf& opened) : bare_(&opened.descriptor), nonblocking_(opened.nonblocking) {}

    bool is_bare() const { return bare_ != nullptr; }
    bool nonblocking() const { return nonblocking_; }
    int descriptor() const { return bare_ ? bare_->get() : descriptor_of(object_); }
    py::handle object() {
        if (bare_) {
            make_blocking();
            object_ = binary_file(*bare_, false);
            bare_ = nullptr;
        }
        return object_;
    }
    // The bare descriptor reads as the file object's would: blocking.
    void make_blocking() {
        if (!nonblocking_) return;
        clear_nonblocking(bare_->get());
        nonblocking_ = false;
    }
    // What leaving `with file:` does: the file object's close, or the
    // descriptor's when it never got one.
    void close() {
        if (bare_)
            close_or_raise(*bare_);
        else
            object_.attr("close")();
    }

private:
    py::object object_;
    UniqueFd* bare_ = nullptr;
    bool nonblocking_ = false;
};

// The file object would read `chunk_bytes` at a time; the bare descriptor
// is read into a buffer of at most that size (never below the file object's
// own buffer size, nor above what the file and a quarter mebibyte need).
constexpr size_t kDefaultBufferBytes = 8192;
constexpr size_t kBareReadLimit = 262144;

size_t bare_buffer_bytes(Py_ssize_t chunk, off_t size_before) {
    size_t piece = std::min(static_cast<size_t>(chunk), kBareReadLimit);
    const size_t file_bytes = size_before >= 0 ? static_cast<size_t>(size_before) + 1 : kBareReadLimit;
    piece = std::min(piece, std::max(file_bytes, kDefaultBufferBytes));
    return std::max(piece, kDefaultBufferBytes);
}

// Reads the fresh descriptor from offset 0 to the end into the digest;
// returns the byte count (an interrupted read resumes once pending signal
// handlers have run, as the file object's reads do).
Py_ssize_t hash_bare(HashedFile& file, py::handle chunk_bytes, off_t size_before, zn::Sha256& digest) {
    const int fd = file.descriptor();
    // The same conversion (and error) as the file object's read(chunk_bytes).
    const Py_ssize_t chunk = PyNumber_AsSsize_t(chunk_bytes.ptr(), PyExc_OverflowError);
    if (chunk == -1 && PyErr_Occurred()) throw py::error_already_set();
    const size_t piece = bare_buffer_bytes(chunk, size_before);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[piece]);
    Py_ssize_t count = 0;
    auto consume = [&](const void* data, size_t n) {
        count += static_cast<Py_ssize_t>(n);
        digest.update(data, n);
    };
    for (;;) {
        const int err = zn::posix::read_through(fd, buffer.get(), piece, consume);
        if (err == 0) return count;
        if ((err == EAGAIN || err == EWOULDBLOCK) && file.nonblocking()) {
            file.make_blocking();
            continue;
        }
        zn::raise_errno(err);
    }
}

Py_ssize_t hash_object(py::handle file, py::handle chunk_bytes, zn::Sha256& digest) {
    file.attr("seek")(0);
    Py_ssize_t count = 0;
    py::object read = file.attr("read");
    for (;;) {
        py::object chunk = read(chunk_bytes);
        zn::BufferView view(chunk);
        if (view.size() == 0) break;
        count += static_cast<Py_ssize_t>(view.size());
        zn::nogil release;
        digest.update(view.data(), static_cast<size_t>(view.size()));
    }
    return count;
}

// ContainedFileIdentity(size_bytes=..., sha256=..., device=..., inode=...,
// mtime_ns=..., ctime_ns=...) from the key (size, mtime_ns, ctime_ns, device, inode).
py::object make_identity(py::tuple key, const std::string& sha256) {
    py::object type = current(zn::interned<"ContainedFileIdentity">());
    py::str digest(sha256);
    py::object size = key[0], mtime = key[1], ctime = key[2], device = key[3], inode = key[4];
    PyObject* args[] = {size.ptr(), digest.ptr(), device.ptr(), inode.ptr(), mtime.ptr(), ctime.ptr()};
    py::tuple names = py::make_tuple(zn::interned<"size_bytes">(), zn::interned<"sha256">(), zn::interned<"device">(),
                                     zn::interned<"inode">(), zn::interned<"mtime_ns">(), zn::interned<"ctime_ns">());
    return zn::steal(PyObject_Vectorcall(type.ptr(), args, 0, names.ptr()));
}

py::object hash_open_file(py::handle self, HashedFile& file, py::handle relative_path,
                          py::handle label, py::handle chunk_bytes) {
    check_chunk_bytes(chunk_bytes);
    py::object path = validated_path(relative_path);
    const int fd = file.descriptor();
    struct stat before = fstat_or_raise(fd);
    if (!S_ISREG(before.st_mode))
        zn::raise(PyExc_ValueError, zn::concat_str({label, text(" must be a regular file: "), path}));

    zn::Sha256 digest;
    // A bare descriptor is fresh from its open, at offset 0 with nothing
    // read, so it needs no repositioning.
    const Py_ssize_t count =
        file.is_bare() ? hash_bare(file, chunk_bytes, before.st_size, digest) : hash_object(file.object(), chunk_bytes, digest);

    struct stat after = fstat_or_raise(fd);
    py::tuple key;
    bool changed;
    if (native_stat_keys()) {
        changed = !(file_key(before) == file_key(after));
        key = key_tuple(after);
    } else {
        py::object before_key = stat_key(stat_record(before));
        key = stat_key(stat_record(after));
        changed = differs(before_key, key);
    }
    if (changed || count != static_cast<Py_ssize_t>(after.st_size))
        zn::raise(PyExc_ValueError, zn::concat_str({label, text(" changed while being hashed: "), path}));

    // key: (size, mtime_ns, ctime_ns, device, inode)
    py::object identity = make_identity(key, digest.hexdigest());
    py::object proof = zn::attr<"assert_open_regular_file_identity">(self);
    if (is_own_method(proof, self, Own::AssertOpenIdentity)) {
        py::object proof_path = validated_path(path);
        open_identity(self, file.descriptor(), proof_path, label, identity);
    } else {
        proof(file.object(), path, "label"_a = label, "identity"_a = identity);
    }
    return identity;
}

}  // namespace

namespace posix_root {

py::object hash_regular_file(const HashRegularFileArgs& a) {
    return hash_regular(a.get<"self">(), a.get<"relative_path">(), a.get<"label">(), a.get<"chunk_bytes">());
}

py::object hash_open_regular_file(const HashOpenRegularFileArgs& a) {
    HashedFile file(a.get<"file">());
    return hash_open_file(a.get<"self">(), file, a.get<"relative_path">(), a.get<"label">(), a.get<"chunk_bytes">());
}

}  // namespace posix_root

py::object hash_regular(py::handle self, py::handle relative_path, py::handle label,
                        py::handle chunk_bytes) {
    check_chunk_bytes(chunk_bytes);
    py::object path = validated_path(relative_path);
    py::object open = zn::attr<"open_regular_file_for_read">(self);
    if (!is_own_method(open, self, Own::OpenForRead)) {
        py::object opened = open(path, "label"_a = label);
        HashedFile file(opened);
        return zn::try_finally(
            [&]() -> py::object {
                return self.attr("hash_open_regular_file")(opened, path, "label"_a = label,
                                                           "chunk_bytes"_a = chunk_bytes);
            },
            [&] { file.close(); });
    }
    // The class's own open, whose file object nobody has seen yet.
    py::object open_path = validated_path(path);
    OpenedLeaf leaf = open_leaf(self, open_path, label);
    HashedFile file(leaf);
    return zn::try_finally(
        [&]() -> py::object {
            py::object hash = zn::attr<"hash_open_regular_file">(self);
            if (is_own_method(hash, self, Own::HashOpenFile))
                return hash_open_file(self, file, path, label, chunk_bytes);
            return hash(file.object(), path, "label"_a = label, "chunk_bytes"_a = chunk_bytes);
        },
        [&] { file.close(); });
}

}  // namespace kestrane
