// The module-level contained-file operations: each pins its root with the
// class that `PinnedRoot` names when the call runs, does one operation of
// that root, re-proves the root and closes it before returning.
#include "load_and_classes.hpp"
#include "kestrane.hpp"

#include <functional>

namespace kestrane {
namespace {

// An entry point's bound arguments arrive in signature order as a[0], a[1] and so on, and become
// one method call on a freshly pinned root, made inside that root's context manager. pinned_call
// carries the common shape; an entry that needs one field of the result, a second positional
// argument or a split host path writes its body out. Functions that build on others reach them
// through `current`, so pinning and re-proving happen in the function they call. A pin lasts for
// one call, and no root is kept between calls.
constexpr long kDefaultChunkBytes = 1048576;

using Body = std::function<py::object(py::handle)>;

// `with PinnedRoot(root[, create=True]) as pinned: return body(pinned)`
py::object with_pinned_root(py::handle root, bool create, const Body& body) {
    py::object root_class = current("PinnedRoot");
    py::object manager;
    // `create` is passed only when it is true, so for the other operations the class is called
    // with the root alone.
    if (create) {
        manager = root_class(root, "create"_a = true);
    } else {
        manager = root_class(root);
    }
    // The body's result is returned after the scope has ended, so it must not need the root to be
    // open.
    return zn::with_scope(manager, body);
}

// The dict takes its own reference to each value, so it stays valid whatever becomes of the
// handles it was built from.
py::dict keywords(std::initializer_list<std::pair<const char*, py::handle>> items) {
    py::dict d;
    for (const auto& [name, value] : items) d[name] = value;
    return d;
}

// The absolute native path of what a creating operation wrote or ensured:
// the pinned root's path and the segments of the relative path.
py::object native_path(py::handle pinned, py::handle relative_path) {
    py::object join = zn::import_attr("os", "path").attr("join");
    py::object segments = relative_path.attr("split")("/");
    // This is text work only, with no lookup on disk: on POSIX, root "/srv/r" and "a/b.txt" give
    // the segments "a" and "b.txt", joined as "/srv/r/a/b.txt".
    return join(zn::import_attr("os", "fspath")(pinned.attr("path")), *segments);
}

// A host path made absolute lexically, as (parent directory, last component).
std::pair<py::object, py::object> split_host_path(py::handle path) {
    // A ".." is removed from the text without resolving links: with "/work" as the current
    // directory, "logs/../a.bin" becomes "/work/a.bin", split into "/work" and "a.bin". A file
    // system root has the empty name as its last component.
    py::object absolute = zn::import_attr("os.path", "abspath")(zn::import_attr("os", "fspath")(path));
    py::object host = zn::import_attr("pathlib", "Path")(absolute);
    return {host.attr("parent"), host.attr("name")};
}

// One pinned operation: `operation(first, **named)` on the root, re-proved.
py::object pinned_call(py::handle root, bool create, const char* operation,
                       py::handle first, py::dict named, bool returns_native_path = false) {
    // The lambda may capture by reference because it runs before with_pinned_root returns.
    return with_pinned_root(root, create, [&](py::handle pinned) -> py::object {
        py::object result = pinned.attr(operation)(first, **named);
        // This is reached only when the operation did not raise, and its own error replaces the
        // result. A write or removal has already happened by then and is not undone here.
        pinned.attr("assert_root_unchanged")();
        // The operation's own result is dropped here, so the flag suits only operations whose
        // `first` is a relative path.
        if (returns_native_path) return native_path(pinned, first);
        return result;
    });
}

}  // namespace

void define_contained_operations(py::module_& m) {
    const DeclaredTypes t(m);
    const auto paths_t = t("collections.abc.Collection[str]");
    const auto removed_t = t("collections.abc.Sequence[str]");
    // The default is 1048576 bytes, which is 1024 * 1024 or 1 MiB.
    const py::object chunk_default = py::int_(kDefaultChunkBytes);
    const py::object true_default = py::bool_(true);

    // These factories make a new argument declaration for each signature, so a shared parameter
    // keeps one name and one annotation across the entries.
    auto root = [&] { return arg("root").annotated(t.path); };
    auto relative = [&] { return arg("relative_path").annotated(t.relative_path); };
    auto label = [&] { return kwonly("label").annotated(t.str); };
    auto chunk = [&] { return kwonly("chunk_bytes", chunk_default).annotated(t.integer); };

    def_entry_point(
        m, "read_contained_regular_file", Signature{root(), relative(), label()}.returns(t.bytes),
        [](Args& a) { return pinned_call(a[0], false, "read_regular_file", a[1], keywords({{"label", a[2]}})); });
    def_entry_point(
        m, "read_contained_regular_file_if_present", Signature{root(), relative(), label()}.returns(t("bytes | None")),
        [](Args& a) {
            return pinned_call(a[0], false, "read_regular_file_if_present", a[1], keywords({{"label", a[2]}}));
        });
    def_entry_point(
        m, "stat_contained_regular_file", Signature{root(), relative(), label()}.returns(t.stat_record),
        [](Args& a) { return pinned_call(a[0], false, "stat_regular_file", a[1], keywords({{"label", a[2]}})); });
    def_entry_point(
        m, "hash_regular_file_path", Signature{arg("path").annotated(t.path), label(), chunk()}.returns(t.str),
        [](Args& a) -> py::object {
            auto [parent, name] = split_host_path(a[0]);
            py::handle label_value = a[1], chunk_value = a[2];
            // The parent directory serves as the root: "/data/x.bin" pins "/data" and hashes the
            // leaf "x.bin". pinned_call does not fit, since the leaf is validated inside the scope
            // and only one field is returned.
            return with_pinned_root(parent, false, [&](py::handle pinned) -> py::object {
                // Validation comes after pinning, so an error in opening the parent is raised
                // before one about the name.
                py::object leaf = current("validate_manifest_relative_path")(name);
                py::object identity = pinned.attr("hash_regular_file")(
                    leaf, **keywords({{"label", label_value}, {"chunk_bytes", chunk_value}}));
                pinned.attr("assert_root_unchanged")();
                // The digest is handed out only once the root has been proved unchanged.
                return identity.attr("sha256");
            });
        });
    def_entry_point(
        m, "identify_contained_regular_file",
        Signature{root(), relative(), label(), chunk()}.returns(t("ContainedFileIdentity")),
        [](Args& a) {
            return pinned_call(a[0], false, "hash_regular_file", a[1],
                               keywords({{"label", a[2]}, {"chunk_bytes", a[3]}}));
        },
        "Return one stable contained regular-file identity and SHA-256.");
    def_entry_point(
        m, "hash_contained_regular_file", Signature{root(), relative(), label(), chunk()}.returns(t.str),
        [](Args& a) -> py::object {
            // A rebinding of identify_contained_regular_file therefore changes this function too.
            // The call returns with its root already closed, and only the digest is read from the
            // identity.
            py::object identity = current("identify_contained_regular_file")(
                a[0], a[1], **keywords({{"label", a[2]}, {"chunk_bytes", a[3]}}));
            return identity.attr("sha256");
        });
    def_entry_point(
        m, "write_contained_regular_file",
        Signature{root(), relative(), arg("payload").annotated(t.bytes),
                  kwonly("allow_replace", true_default).annotated(t.truth)}
            .returns(t.str),
        [](Args& a) -> py::object {
            py::handle relative_path = a[1], payload = a[2], allow_replace = a[3];
            // The body is written out because the payload is a second positional argument, for
            // which pinned_call has no place. The root is pinned with create=True, unlike in the
            // reading and removing entries.
            return with_pinned_root(a[0], true, [&](py::handle pinned) -> py::object {
                // What write_atomic returns is ignored; the caller gets the absolute path instead.
                pinned.attr("write_atomic")(relative_path, payload, **keywords({{"allow_replace", allow_replace}}));
                pinned.attr("assert_root_unchanged")();
                return native_path(pinned, relative_path);
            });
        });
    def_entry_point(
        m, "remove_contained_regular_file",
        Signature{root(), relative(), kwonly("missing_ok", true_default).annotated(t.truth)}.returns(t.truth),
        [](Args& a) {
            return pinned_call(a[0], false, "remove_regular_file", a[1], keywords({{"missing_ok", a[2]}}));
        });
    def_entry_point(
        m, "cleanup_contained_regular_files",
        Signature{root(), kwonly("suffix").annotated(t.str), kwonly("preserve_relative_paths").annotated(paths_t)}
            .returns(removed_t),
        [](Args& a) {
            // Here `first` is the suffix, not a path, so returns_native_path must stay false.
            return pinned_call(a[0], false, "remove_regular_files_with_suffix", a[1],
                               keywords({{"preserve_relative_paths", a[2]}}));
        });
    def_entry_point(
        m, "cleanup_contained_regular_files_in_prefixes",
        Signature{root(), kwonly("prefixes").annotated(t("collections.abc.Sequence[str]")),
                  kwonly("preserve_relative_paths").annotated(paths_t)}
            .returns(removed_t),
        [](Args& a) {
            // The prefixes take the place of `first` in the same way, and the method's own result
            // is returned.
            return pinned_call(a[0], false, "remove_regular_files_in_prefixes", a[1],
                               keywords({{"preserve_relative_paths", a[2]}}));
        });
    def_entry_point(
        m, "ensure_contained_directory", Signature{root(), relative()}.returns(t.str),
        [](Args& a) { return pinned_call(a[0], true, "ensure_directory", a[1], py::dict(), true); });
    def_entry_point(
        m, "remove_contained_directory_tree",
        Signature{root(), relative(), kwonly("missing_ok", true_default).annotated(t.truth)}.returns(t.truth),
        [](Args& a) {
            return pinned_call(a[0], false, "remove_directory_tree", a[1], keywords({{"missing_ok", a[2]}}));
        });
}

// After the move, copy and link-or-copy operations of the same step.
void define_host_path_operations(py::module_& m) {
    const DeclaredTypes t(m);
    def_entry_point(
        m, "read_regular_file_path",
        Signature{arg("path").annotated(t.path), kwonly("label").annotated(t.str)}.returns(t.bytes),
        [](Args& a) -> py::object {
            auto [parent, name] = split_host_path(a[0]);
            // The name is validated before any root is pinned, the reverse of the order in
            // hash_regular_file_path.
            py::object leaf = current("validate_manifest_relative_path")(name);
            return current("read_contained_regular_file")(parent, leaf, **keywords({{"label", a[1]}}));
        });
    def_entry_point(
        m, "write_regular_file_path",
        Signature{arg("path").annotated(t.path), arg("payload").annotated(t.bytes),
                  kwonly("allow_replace", py::bool_(true)).annotated(t.truth)}
            .returns(t.str),
        [](Args& a) -> py::object {
            auto [parent, name] = split_host_path(a[0]);
            py::object leaf = current("validate_manifest_relative_path")(name);
            // The contained write pins the parent with create=True and supplies the absolute path
            // that is returned here.
            return current("write_contained_regular_file")(parent, leaf, a[1], **keywords({{"allow_replace", a[2]}}));
        });
}

}  // namespace kestrane
