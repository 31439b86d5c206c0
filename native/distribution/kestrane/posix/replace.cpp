// Publication of an existing contained regular file under another name, in
// this root (replace) or in another pinned root (move), by one rename that
// is proven afterwards by (device, inode).
#include "load_and_classes.hpp"
#include "posix/files.hpp"

#include <cerrno>

namespace kestrane {
namespace {

struct TransferTexts {
    const char* source_label;
    const char* destination_label;
    const char* not_regular;
    const char* changed;
};

constexpr TransferTexts kReplaceTexts{"contained replacement source", "contained replacement destination",
                                      "contained replacement source must be regular: ",
                                      "contained replacement source changed before publish: "};
constexpr TransferTexts kMoveTexts{"contained move source", "contained move destination",
                                   "contained move source must be regular: ",
                                   "contained move source changed before publish: "};

// The descriptors of one call, closed in the order source, destination
// parent, source parent; every close runs and the first failure is raised.
struct TransferDescriptors {
    UniqueFd source_parent;
    UniqueFd source;
    UniqueFd destination_parent;

    void close_all() {
        int first = 0;
        for (UniqueFd* fd : {&source, &destination_parent, &source_parent})
            if (*fd && fd->close() != 0 && !first) first = errno;
        if (first) zn::raise_errno(first);
    }
};

void transfer_steps(TransferDescriptors& d, py::handle source_leaf, py::handle source_path,
                    py::handle destination_root, py::handle destination_path, const TransferTexts& texts) {
    const std::string source_bytes = entry_name(source_leaf);
    int fd = zn::posix::openat(d.source_parent.get(), source_bytes.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOFOLLOW | kNonBlocking);
    if (fd < 0) zn::raise_errno(errno, source_leaf);
    d.source.reset(fd);
    struct stat source = fstat_or_raise(d.source.get());
    if (!S_ISREG(source.st_mode)) zn::raise(PyExc_ValueError, zn::concat_str({text(texts.not_regular), source_path}));

    py::tuple parent_and_leaf = destination_root.attr("_open_parent")(
        destination_path, "label"_a = text(texts.destination_label), "create"_a = true);
    d.destination_parent = adopt_descriptor(parent_and_leaf[0]);
    py::object destination_leaf = parent_and_leaf[1];
    destination_root.attr("_assert_replaceable_leaf")(py::int_(d.destination_parent.get()), destination_leaf,
                                                      "safe_path"_a = destination_path, "allow_replace"_a = true);

    const std::string destination_bytes = entry_name(destination_leaf);
    int err;
    if (zn::posix::renameat(d.source_parent.get(), source_bytes.c_str(), d.destination_parent.get(),
                      destination_bytes.c_str()) != 0)
        raise_rename_error(errno, source_leaf, destination_leaf);

    struct stat published;
    if ((err = fstatat_nofollow(d.destination_parent.get(), destination_bytes, published)))
        zn::raise_errno(err, destination_leaf);
    if (!S_ISREG(published.st_mode) || !same_inode(published, source)) {
        // The source name was swapped between the proof and the rename.
        take_out_unproven(d.destination_parent.get(), destination_bytes, destination_leaf, published,
                          d.source_parent.get(), source_bytes, texts.changed, destination_path);
        zn::raise(PyExc_ValueError, zn::concat_str({text(texts.changed), source_path}));
    }
    if ((err = zn::posix::failure(zn::posix::fsync(d.source_parent.get())))) zn::raise_errno(err);
    if ((err = zn::posix::failure(zn::posix::fsync(d.destination_parent.get())))) zn::raise_errno(err);
}

py::object transfer(py::handle self, py::handle source_relative_path,
                    py::handle destination_root, py::handle destination_relative_path, const TransferTexts& texts) {
    py::object source_path = validated_path(source_relative_path);
    py::object destination_path = validated_path(destination_relative_path);
    py::tuple parent_and_leaf =
        self.attr("_open_parent")(source_path, "label"_a = text(texts.source_label), "create"_a = false);
    TransferDescriptors d;
    d.source_parent = adopt_descriptor(parent_and_leaf[0]);
    return zn::try_finally(
        [&] {
            transfer_steps(d, parent_and_leaf[1], source_path, destination_root, destination_path, texts);
            return py::none();
        },
        [&] { d.close_all(); });
}

}  // namespace

namespace posix_root {

py::object replace_regular_file(Args& a) {
    return transfer(a[0], a[1], a[0], a[2], kReplaceTexts);
}

py::object move_regular_file_to(Args& a) {
    // The destination's parent must be a descriptor: a Windows root's parents
    // are handles of its handle file system, which a descriptor call would
    // take for whatever the process has open under that number.
    py::handle destination_root = a[2];
    if (!zn::py_isinstance(destination_root, current("_PosixPinnedRoot")) ||
        zn::py_isinstance(destination_root, current("_WindowsPinnedRoot")))
        zn::raise(PyExc_TypeError, "POSIX contained moves require a POSIX pinned root");
    return transfer(a[0], a[1], destination_root, a[3], kMoveTexts);
}

}  // namespace posix_root

}  // namespace kestrane
