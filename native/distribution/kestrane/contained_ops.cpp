// The module-level contained-file operations: each pins its root with the
// class that `PinnedRoot` names when the call runs, does one operation of
// that root, re-proves the root and closes it before returning.
#include "kestrane.hpp"

#include <functional>

namespace kestrane {
namespace {

using zn::Args;
using zn::arg;
using zn::kwonly;
using zn::Signature;

constexpr long kDefaultChunkBytes = 1048576;

using Body = std::function<py::object(py::handle)>;

// `with PinnedRoot(root[, create=True]) as pinned: return body(pinned)`
py::object with_pinned_root(const py::module_& mod, py::handle root, bool create, const Body& body) {
    py::object root_class = mod.attr("PinnedRoot");
    py::object manager;
    if (create) {
        py::dict options;
        options["create"] = py::bool_(true);
        manager = root_class(root, **options);
    } else {
        manager = root_class(root);
    }
    return zn::with_scope(manager, body);
}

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
    return join(zn::import_attr("os", "fspath")(pinned.attr("path")), *segments);
}

// A host path made absolute lexically, as (parent directory, last component).
std::pair<py::object, py::object> split_host_path(py::handle path) {
    py::object absolute = zn::import_attr("os.path", "abspath")(zn::import_attr("os", "fspath")(path));
    py::object host = zn::import_attr("pathlib", "Path")(absolute);
    return {host.attr("parent"), host.attr("name")};
}

// One pinned operation: `operation(first, **named)` on the root, re-proved.
py::object pinned_call(const py::module_& mod, py::handle root, bool create, const char* operation,
                       py::handle first, py::dict named, bool returns_native_path = false) {
    return with_pinned_root(mod, root, create, [&](py::handle pinned) -> py::object {
        py::object result = pinned.attr(operation)(first, **named);
        pinned.attr("assert_root_unchanged")();
        if (returns_native_path) return native_path(pinned, first);
        return result;
    });
}

// A declared type, written as it would be in a signature.
struct Annotations {
    py::dict ns;
    explicit Annotations(const py::module_& m) {
        py::module_::import("collections.abc");
        ns["os"] = py::module_::import("os");
        ns["collections"] = py::module_::import("collections");
        ns["ContainedFileIdentity"] = m.attr("ContainedFileIdentity");
    }
    py::object operator()(const char* expr) const {
        return py::module_::import("builtins").attr("eval")(expr, ns);
    }
};

void define_contained_operations(py::module_& m) {
    py::module_ mod = m;
    const Annotations ann(m);
    const auto path_t = ann("str | os.PathLike[str]");
    const auto str_t = ann("str");
    const auto bytes_t = ann("bytes");
    const auto int_t = ann("int");
    const auto bool_t = ann("bool");
    const auto paths_t = ann("collections.abc.Set[str]");
    const auto removed_t = ann("tuple[str, ...]");
    const py::object chunk_default = py::int_(kDefaultChunkBytes);
    const py::object true_default = py::bool_(true);

    auto root = [&] { return arg("root").annotated(path_t); };
    auto relative = [&] { return arg("relative_path").annotated(str_t); };
    auto label = [&] { return kwonly("label").annotated(str_t); };
    auto chunk = [&] { return kwonly("chunk_bytes", chunk_default).annotated(int_t); };

    zn::def(
        m, "read_contained_regular_file", Signature{root(), relative(), label()}.returns(bytes_t),
        [mod](Args& a) { return pinned_call(mod, a[0], false, "read_regular_file", a[1], keywords({{"label", a[2]}})); },
        "Read the whole content of one contained regular file.");
    zn::def(
        m, "read_contained_regular_file_if_present", Signature{root(), relative(), label()}.returns(ann("bytes | None")),
        [mod](Args& a) {
            return pinned_call(mod, a[0], false, "read_regular_file_if_present", a[1], keywords({{"label", a[2]}}));
        },
        "Read one contained regular file, or return None when it is absent.");
    zn::def(
        m, "stat_contained_regular_file", Signature{root(), relative(), label()}.returns(ann("os.stat_result")),
        [mod](Args& a) { return pinned_call(mod, a[0], false, "stat_regular_file", a[1], keywords({{"label", a[2]}})); },
        "Return the status of one contained regular file.");
    zn::def(
        m, "hash_regular_file_path", Signature{arg("path").annotated(path_t), label(), chunk()}.returns(str_t),
        [mod](Args& a) -> py::object {
            auto [parent, name] = split_host_path(a[0]);
            py::handle label_value = a[1], chunk_value = a[2];
            return with_pinned_root(mod, parent, false, [&](py::handle pinned) -> py::object {
                py::object leaf = mod.attr("validate_manifest_relative_path")(name);
                py::object identity = pinned.attr("hash_regular_file")(
                    leaf, **keywords({{"label", label_value}, {"chunk_bytes", chunk_value}}));
                pinned.attr("assert_root_unchanged")();
                return identity.attr("sha256");
            });
        },
        "Return the SHA-256 digest of a regular file named by a host path.");
    zn::def(
        m, "identify_contained_regular_file",
        Signature{root(), relative(), label(), chunk()}.returns(ann("ContainedFileIdentity")),
        [mod](Args& a) {
            return pinned_call(mod, a[0], false, "hash_regular_file", a[1],
                               keywords({{"label", a[2]}, {"chunk_bytes", a[3]}}));
        },
        "Return one stable contained regular-file identity and SHA-256.");
    zn::def(
        m, "hash_contained_regular_file", Signature{root(), relative(), label(), chunk()}.returns(str_t),
        [mod](Args& a) -> py::object {
            py::object identity = mod.attr("identify_contained_regular_file")(
                a[0], a[1], **keywords({{"label", a[2]}, {"chunk_bytes", a[3]}}));
            return identity.attr("sha256");
        },
        "Return the SHA-256 digest of one contained regular file.");
    zn::def(
        m, "write_contained_regular_file",
        Signature{root(), relative(), arg("payload").annotated(bytes_t),
                  kwonly("allow_replace", true_default).annotated(bool_t)}
            .returns(str_t),
        [mod](Args& a) -> py::object {
            py::handle relative_path = a[1], payload = a[2], allow_replace = a[3];
            return with_pinned_root(mod, a[0], true, [&](py::handle pinned) -> py::object {
                pinned.attr("write_atomic")(relative_path, payload, **keywords({{"allow_replace", allow_replace}}));
                pinned.attr("assert_root_unchanged")();
                return native_path(pinned, relative_path);
            });
        },
        "Publish one contained file atomically; return its absolute path.");
    zn::def(
        m, "remove_contained_regular_file",
        Signature{root(), relative(), kwonly("missing_ok", true_default).annotated(bool_t)}.returns(bool_t),
        [mod](Args& a) {
            return pinned_call(mod, a[0], false, "remove_regular_file", a[1], keywords({{"missing_ok", a[2]}}));
        },
        "Remove one contained regular file; return whether it was removed.");
    zn::def(
        m, "cleanup_contained_regular_files",
        Signature{root(), kwonly("suffix").annotated(str_t), kwonly("preserve_relative_paths").annotated(paths_t)}
            .returns(removed_t),
        [mod](Args& a) {
            return pinned_call(mod, a[0], false, "remove_regular_files_with_suffix", a[1],
                               keywords({{"preserve_relative_paths", a[2]}}));
        },
        "Remove the contained regular files whose names end with a suffix; return the sorted removed paths.");
    zn::def(
        m, "cleanup_contained_regular_files_in_prefixes",
        Signature{root(), kwonly("prefixes").annotated(ann("tuple[str, ...]")),
                  kwonly("preserve_relative_paths").annotated(paths_t)}
            .returns(removed_t),
        [mod](Args& a) {
            return pinned_call(mod, a[0], false, "remove_regular_files_in_prefixes", a[1],
                               keywords({{"preserve_relative_paths", a[2]}}));
        },
        "Remove the contained regular files below prefix directories; return the sorted removed paths.");
    zn::def(
        m, "ensure_contained_directory", Signature{root(), relative()}.returns(str_t),
        [mod](Args& a) { return pinned_call(mod, a[0], true, "ensure_directory", a[1], py::dict(), true); },
        "Create one contained directory path; return its absolute path.");
    zn::def(
        m, "remove_contained_directory_tree",
        Signature{root(), relative(), kwonly("missing_ok", true_default).annotated(bool_t)}.returns(bool_t),
        [mod](Args& a) {
            return pinned_call(mod, a[0], false, "remove_directory_tree", a[1], keywords({{"missing_ok", a[2]}}));
        },
        "Remove one contained directory tree; return whether it was removed.");
}
const LoadPart contained_operations(Step::PublicOperations, 10, define_contained_operations);

// After the move, copy and link-or-copy operations of the same step.
void define_host_path_operations(py::module_& m) {
    py::module_ mod = m;
    const Annotations ann(m);
    const auto path_t = ann("str | os.PathLike[str]");
    const auto str_t = ann("str");
    const auto bytes_t = ann("bytes");
    const auto bool_t = ann("bool");
    zn::def(
        m, "read_regular_file_path",
        Signature{arg("path").annotated(path_t), kwonly("label").annotated(str_t)}.returns(bytes_t),
        [mod](Args& a) -> py::object {
            auto [parent, name] = split_host_path(a[0]);
            py::object leaf = mod.attr("validate_manifest_relative_path")(name);
            return mod.attr("read_contained_regular_file")(parent, leaf, **keywords({{"label", a[1]}}));
        },
        "Read the whole content of a regular file named by a host path.");
    zn::def(
        m, "write_regular_file_path",
        Signature{arg("path").annotated(path_t), arg("payload").annotated(bytes_t),
                  kwonly("allow_replace", py::bool_(true)).annotated(bool_t)}
            .returns(str_t),
        [mod](Args& a) -> py::object {
            auto [parent, name] = split_host_path(a[0]);
            py::object leaf = mod.attr("validate_manifest_relative_path")(name);
            return mod.attr("write_contained_regular_file")(parent, leaf, a[1], **keywords({{"allow_replace", a[2]}}));
        },
        "Publish a regular file named by a host path atomically; return its absolute path.");
}
const LoadPart host_path_operations(Step::PublicOperations, 160, define_host_path_operations);

}  // namespace
}  // namespace kestrane
