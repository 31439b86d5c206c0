// Publication of an existing contained regular file under another name, in
// this root (replace) or in another pinned root (move).
//
// The file that was opened and proven is what gets published: it is linked
// by its descriptor into the destination directory under a staging name of
// the call's own and renamed over the destination within that directory,
// so a swap of the source name can never carry another entry from one
// directory to the other. The source name is then removed only while it
// still names that file. Where the file cannot be linked (protected hard
// links, a file system without hard links), one rename by name between the
// two directories publishes it instead, proven afterwards by (device, inode).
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

void fsync_or_raise(int fd) {
    if (int err = zn::posix::failure(zn::posix::fsync(fd))) zn::raise_errno(err);
}

// The descriptors and names of one call.
struct Transfer {
    UniqueFd source_parent;
    UniqueFd source;
    UniqueFd destination_parent;
    py::object source_leaf, source_path, destination_leaf, destination_path;
    std::string source_name, destination_name;
    struct stat proven {};  // the source, as opened
    const TransferTexts* texts = nullptr;
    // The staging name the proven file was linked under, while it may still
    // hold that link.
    py::object staging_leaf;
    std::string staging_name_bytes;

    bool holds_proven(int parent, const std::string& name) const {
        struct stat st;
        return fstatat_nofollow(parent, name, st) == 0 && S_ISREG(st.st_mode) && same_inode(st, proven);
    }

    // Takes the staging link out again when it still names the proven file
    // (a failure before or at its rename); anything else found there is not
    // the call's. Then closes the source, the destination parent and the
    // source parent; every step runs and the first failure is raised.
    void finish() {
        int first = 0;
        py::handle first_name;
        if (staging_leaf && destination_parent && holds_proven(destination_parent.get(), staging_name_bytes)) {
            int err = zn::posix::failure(zn::posix::unlinkat(destination_parent.get(), staging_name_bytes.c_str(), 0));
            if (err && err != ENOENT) {
                first = err;
                first_name = staging_leaf;
            }
        }
        for (UniqueFd* fd : {&source, &destination_parent, &source_parent})
            if (*fd && fd->close() != 0 && !first) first = errno;
        if (first) zn::raise_errno(first, first_name);
    }
};

// Whether a refused link leaves the rename by name to publish the file: the
// link is refused for the file itself (protected hard links, a file system
// without hard links, its link count at the maximum, a staging name too long
// for the file system), or the two directories lie on different file
// systems, where the rename gives its own refusal.
bool rename_instead(int err) {
    switch (err) {
        case EPERM:
        case EACCES:
        case EMLINK:
        case EXDEV:
        case ENOENT:
        case ENAMETOOLONG:
        case EOPNOTSUPP:
        case ENOSYS:
            return true;
        default:
            return false;
    }
}

// Once the destination names the proven file: the source name goes, but
// only while it still names that file. Whatever it holds is first moved
// aside within the source directory to a name of the call's own, which is
// then removed only when it is the proven file; anything else goes back
// under the source name (never replacing) or, where that name was taken
// meanwhile, stays where it was moved and the error says so. Otherwise the
// file stays reachable under both names and the call raises its changed
// error.
void remove_source(Transfer& t) {
    py::object aside;
    int err = move_aside(t.source_parent.get(), t.source_name, t.source_leaf, aside);
    if (err == ENOENT) raise_changed(t.texts->changed, t.source_path);
    if (err) zn::raise_from(PyExc_ValueError, zn::concat_str({text(t.texts->changed), t.source_path}),
                            zn::oserror_from_errno(err, t.source_leaf));
    const std::string aside_name = entry_name(aside);
    if (t.holds_proven(t.source_parent.get(), aside_name)) {
        if ((err = zn::posix::failure(zn::posix::unlinkat(t.source_parent.get(), aside_name.c_str(), 0))))
            zn::raise_errno(err, aside);
        fsync_or_raise(t.source_parent.get());
        return;
    }
    if (zn::posix::rename_noreplace(t.source_parent.get(), aside_name.c_str(), t.source_parent.get(),
                                    t.source_name.c_str()) != 0)
        raise_changed(t.texts->changed, t.source_path, t.source_path, sibling_path(t.source_path, aside));
    fsync_or_raise(t.source_parent.get());
    raise_changed(t.texts->changed, t.source_path);
}

// The proven file is linked under `staging_name_bytes` in the destination
// directory: renamed over the destination there and proven.
void publish_linked(Transfer& t) {
    const int parent = t.destination_parent.get();
    if (zn::posix::renameat(parent, t.staging_name_bytes.c_str(), parent, t.destination_name.c_str()) != 0)
        raise_rename_error(errno, t.staging_leaf, t.destination_leaf);
    struct stat published;
    if (int err = fstatat_nofollow(parent, t.destination_name, published)) zn::raise_errno(err, t.destination_leaf);
    if (!S_ISREG(published.st_mode) || !same_inode(published, t.proven)) {
        // Only a writer of the destination directory can have put it there
        // since the rename; the proven file keeps its source name.
        take_out_unproven(parent, t.destination_name, t.destination_leaf, published, t.staging_name_bytes,
                          t.texts->changed, t.destination_path);
        raise_changed(t.texts->changed, t.source_path);
    }
    fsync_or_raise(parent);
    remove_source(t);
}

// The rename by name between the two directories, for a file that cannot
// be linked. It moves whatever the source name holds at that moment; an
// entry that is not the proven file is moved aside within the destination
// directory to a name of the call's own, never removed and never carried
// back, and the error says where it now stands.
void publish_by_rename(Transfer& t) {
    const int destination = t.destination_parent.get();
    if (zn::posix::renameat(t.source_parent.get(), t.source_name.c_str(), destination, t.destination_name.c_str()) != 0)
        raise_rename_error(errno, t.source_leaf, t.destination_leaf);
    struct stat published;
    if (int err = fstatat_nofollow(destination, t.destination_name, published))
        zn::raise_errno(err, t.destination_leaf);
    if (!S_ISREG(published.st_mode) || !same_inode(published, t.proven)) {
        py::object aside;
        int err = move_aside(destination, t.destination_name, t.destination_leaf, aside);
        if (err == ENOENT) raise_changed(t.texts->changed, t.source_path);
        if (err)
            zn::raise_from(PyExc_ValueError, zn::concat_str({text(t.texts->changed), t.destination_path}),
                           zn::oserror_from_errno(err, t.destination_leaf));
        raise_changed(t.texts->changed, t.source_path, t.destination_path, sibling_path(t.destination_path, aside));
    }
    fsync_or_raise(t.source_parent.get());
    fsync_or_raise(destination);
}

void transfer_steps(Transfer& t, py::handle destination_root) {
    t.source_name = entry_name(t.source_leaf);
    int fd = zn::posix::openat(t.source_parent.get(), t.source_name.c_str(),
                               O_RDONLY | O_CLOEXEC | O_NOFOLLOW | kNonBlocking);
    if (fd < 0) zn::raise_errno(errno, t.source_leaf);
    t.source.reset(fd);
    t.proven = fstat_or_raise(t.source.get());
    if (!S_ISREG(t.proven.st_mode))
        zn::raise(PyExc_ValueError, zn::concat_str({text(t.texts->not_regular), t.source_path}));

    py::tuple parent_and_leaf = destination_root.attr("_open_parent")(
        t.destination_path, "label"_a = text(t.texts->destination_label), "create"_a = true);
    t.destination_parent = adopt_descriptor(parent_and_leaf[0]);
    t.destination_leaf = parent_and_leaf[1];
    destination_root.attr("_assert_replaceable_leaf")(py::int_(t.destination_parent.get()), t.destination_leaf,
                                                      "safe_path"_a = t.destination_path, "allow_replace"_a = true);
    t.destination_name = entry_name(t.destination_leaf);

    if (t.holds_proven(t.destination_parent.get(), t.destination_name)) {
        // The destination already names the proven file (the same path, or
        // another link of it): as a rename would, nothing changes.
        fsync_or_raise(t.source_parent.get());
        fsync_or_raise(t.destination_parent.get());
        return;
    }
    py::object staging = staging_name(t.destination_leaf);
    t.staging_name_bytes = entry_name(staging);
    if (zn::posix::link_open_file(t.source.get(), t.destination_parent.get(), t.staging_name_bytes.c_str()) == 0) {
        t.staging_leaf = std::move(staging);
        publish_linked(t);
        return;
    }
    const int err = errno;
    // A file with no name left was removed after it was proven: there is
    // nothing to publish, and a rename by name would publish what took its
    // name.
    if (fstat_or_raise(t.source.get()).st_nlink == 0) raise_changed(t.texts->changed, t.source_path);
    if (!rename_instead(err)) zn::raise_errno(err, staging);
    publish_by_rename(t);
}

py::object transfer(py::handle self, py::handle source_relative_path, py::handle destination_root,
                    py::handle destination_relative_path, const TransferTexts& texts) {
    Transfer t;
    t.texts = &texts;
    t.source_path = validated_path(source_relative_path);
    t.destination_path = validated_path(destination_relative_path);
    py::tuple parent_and_leaf =
        self.attr("_open_parent")(t.source_path, "label"_a = text(texts.source_label), "create"_a = false);
    t.source_parent = adopt_descriptor(parent_and_leaf[0]);
    t.source_leaf = parent_and_leaf[1];
    return zn::try_finally(
        [&] {
            transfer_steps(t, destination_root);
            return py::none();
        },
        [&] { t.finish(); });
}

}  // namespace

namespace posix_root {

py::object replace_regular_file(const ReplaceArgs& a) {
    return transfer(a.get<"self">(), a.get<"source_relative_path">(), a.get<"self">(),
                    a.get<"destination_relative_path">(), kReplaceTexts);
}

py::object move_regular_file_to(const MoveArgs& a) {
    // The destination's parent must be a descriptor: a Windows root's parents
    // are handles of its handle file system, which a descriptor call would
    // take for whatever the process has open under that number.
    py::handle destination_root = a.get<"destination_root">();
    if (!zn::py_isinstance(destination_root, current("_PosixPinnedRoot")) ||
        zn::py_isinstance(destination_root, current("_WindowsPinnedRoot")))
        zn::raise(PyExc_TypeError, "POSIX contained moves require a POSIX pinned root");
    return transfer(a.get<"self">(), a.get<"source_relative_path">(), destination_root,
                    a.get<"destination_relative_path">(), kMoveTexts);
}

}  // namespace posix_root

}  // namespace kestrane
