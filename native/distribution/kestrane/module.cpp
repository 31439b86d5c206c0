// The module's load, top to bottom: every step in the order it binds names,
// and the body of each pinned-root class, operation by operation in class-body
// order. Where each piece lives:
//   zentrovel/posix.hpp (native/common)   the POSIX primitives: every system
//                                         call, the GIL policy, EINTR
//   load_and_classes.hpp  the load steps and the operations of each class
//   cleanup_rules.*    the rules of the cleanup walks, for both roots
//   posix/             the POSIX pinned root: its operations; its proofs,
//                      the descriptor walks and the root re-proof
//                      (proof_walks.cpp), parent resolution
//                      (proof_parent.cpp) and regular-file identity
//                      (proof_identity.cpp); and the descriptor, file,
//                      status and removal helpers they share
//                      (descriptors.cpp, files.*, removal.*)
//   windows/           the Windows classes: the native seam (native.hpp),
//                      the handle file system (handles*), the rename-
//                      information record (rename_*), and the Windows
//                      pinned root (root*, publish*, cleanup*, tree_walk.hpp)
//                      with the temporary of a copy into it (temporary.*)
//   the rest           manifests, strict JSON, records, checks, the
//                      module-level operations and transfers, and the
//                      direct calls of the class's own operations
//                      (native_ops.*)
// The emulation of the Windows native interface that the tests bind to the
// seam is a test aid of its own, native/_windows_emulation/.
#include "load_and_classes.hpp"
#include "posix/files.hpp"
#include "windows/publish.hpp"
#include "windows/root.hpp"

namespace kestrane {
namespace {

using zn::Operation;
// The kind settles what the first parameter of a table row is: self for Method, cls for
// ClassMethod, and an ordinary argument for Static. Changing a row's kind therefore means changing
// its parameter list as well.
constexpr auto Method = Operation::Method;
constexpr auto Static = Operation::Static;
constexpr auto ClassMethod = Operation::ClassMethod;

// The standard facilities the module's operations rely on; a missing one
// fails the load here, as an import statement would.
void import_facilities(py::module_&) {
    // The imported modules are not kept, since the call is made for its failure. Python caches
    // them in sys.modules, so later lookups such as the one for re below are cheap.
    for (const char* name : {"json", "hashlib", "os", "re", "secrets", "stat", "threading", "collections.abc",
                             "dataclasses", "pathlib"})
        py::module_::import(name);
}

void define_constants(py::module_& m) {
    // The order matters beyond membership: the declaration check lists inline sections in this
    // order, and the membership walk visits sections in it, which decides which fault is reported
    // first and which owner of a duplicate path counts as the earlier one.
    m.attr("_SIGNALS_INDEX_SECTIONS") = py::make_tuple("found_signals", "found_strategies", "useful_signals");
    m.attr("_LEGACY_SIGNALS_INDEX_PATH") = py::str("signals_index.json");
    py::object compile = py::module_::import("re").attr("compile");
    // Group 1 captures the digest, which the declaration check compares with the entry's sha256,
    // so the group must stay the first one. The dots are escaped and the hex digits are lowercase,
    // so a name with "A" to "F" in its digest does not match.
    m.attr("_SIGNALS_INDEX_PATH_RE") = compile(R"(^_control/signals_index\.([0-9a-f]{64})\.json$)");
    // Used with match, the closing "$" would still let a trailing newline through. Use fullmatch
    // where the text must be exactly the 64 digits.
    m.attr("_SHA256_RE") = compile(R"(^[0-9a-f]{64}$)");
}

// PinnedRoot, first bound to the POSIX class.
void define_posix_root(py::module_& m) {
    zn::ClassBuilder cb(m, "PinnedRoot", py::tuple(),
                        "Pin one real, non-symlink directory for descriptor-relative local I/O.");
    // Each row gives the kind, the Python name, the parameters, the native function and, for some,
    // a docstring. Flags that change what an operation may do, such as allow_replace and
    // missing_ok, have no default, so each caller has to state them. The exception is create of
    // the constructor, which defaults to False. The Windows class inherits every row it does not
    // redefine, so a new operation here is visible on both roots.
    cb.operations({
        {Method, "__init__", {arg("self"), arg("root"), kwonly("create", py::bool_(false))}, posix_root::init},
        {Method, "__enter__", {arg("self")}, posix_root::enter},
        {Method, "__exit__", {arg("self"), arg("_exc_type"), arg("_exc"), arg("_traceback")}, posix_root::exit},
        {Method, "close", {arg("self")}, posix_root::close},
        {Method, "assert_root_unchanged", {arg("self")}, posix_root::assert_root_unchanged},
        {Method, "open_contained_root", {arg("self"), arg("relative_path"), kwonly("label")},
         posix_root::open_contained_root},
        {Method, "read_regular_file", {arg("self"), arg("relative_path"), kwonly("label")},
         posix_root::read_regular_file},
        {Method, "read_regular_file_with_stat", {arg("self"), arg("relative_path"), kwonly("label")},
         posix_root::read_regular_file_with_stat},
        {Method, "_read_open_regular_file_with_stat",
         {arg("self"), arg("file"), arg("relative_path"), kwonly("label")},
         posix_root::read_open_regular_file_with_stat,
         "Read all bytes and re-prove the consumed descriptor, path, and root."},
        {Method, "read_regular_file_if_present", {arg("self"), arg("relative_path"), kwonly("label")},
         posix_root::read_regular_file_if_present},
        {Method, "hash_regular_file",
         {arg("self"), arg("relative_path"), kwonly("label"), kwonly("chunk_bytes", py::int_(kChunkBytes))},
         posix_root::hash_regular_file,
         "Hash one stable regular-file identity through a bounded stream."},
        {Method, "hash_open_regular_file",
         {arg("self"), arg("file"), arg("relative_path"), kwonly("label"), kwonly("chunk_bytes", py::int_(kChunkBytes))},
         posix_root::hash_open_regular_file,
         "Hash an already-open contained file without reopening its path."},
        {Method, "assert_open_regular_file_identity",
         {arg("self"), arg("file"), arg("relative_path"), kwonly("label"), kwonly("identity")},
         posix_root::assert_open_regular_file_identity,
         "Recheck one consumed descriptor against its contained path and root."},
        {Method, "stat_regular_file", {arg("self"), arg("relative_path"), kwonly("label")},
         posix_root::stat_regular_file,
         "Return one descriptor/path/root-stable regular-file stat result."},
        {Method, "write_atomic", {arg("self"), arg("relative_path"), arg("payload"), kwonly("allow_replace")},
         posix_root::write_atomic},
        {Method, "open_regular_file_for_update", {arg("self"), arg("relative_path"), kwonly("create")},
         posix_root::open_regular_file_for_update},
        {Method, "open_regular_file_for_read", {arg("self"), arg("relative_path"), kwonly("label")},
         posix_root::open_regular_file_for_read,
         "Open one contained regular file for streaming descriptor-pinned reads."},
        {Method, "remove_regular_file", {arg("self"), arg("relative_path"), kwonly("missing_ok")},
         posix_root::remove_regular_file,
         "Remove one contained regular file without following a link at the leaf."},
        {Method, "replace_regular_file", {arg("self"), arg("source_relative_path"), arg("destination_relative_path")},
         posix_root::replace_regular_file},
        {Method, "move_regular_file_to",
         {arg("self"), arg("source_relative_path"), arg("destination_root"), arg("destination_relative_path")},
         posix_root::move_regular_file_to},
        {Method, "remove_regular_files_with_suffix", {arg("self"), arg("suffix"), kwonly("preserve_relative_paths")},
         posix_root::remove_regular_files_with_suffix,
         "Remove every contained regular file whose name ends with a suffix; return the sorted removed paths."},
        {Method, "remove_regular_files_in_prefixes",
         {arg("self"), arg("prefixes"), kwonly("preserve_relative_paths")},
         posix_root::remove_regular_files_in_prefixes,
         "Remove the contained regular files below prefix directories; return the sorted removed paths."},
        {Method, "list_directory_names", {arg("self")}, posix_root::list_directory_names,
         "Return the sorted names of the root's immediate real, non-link subdirectories."},
        {Method, "ensure_directory", {arg("self"), arg("relative_path")}, posix_root::ensure_directory,
         "Create a contained directory path component by component without following links."},
        {Method, "remove_directory_tree", {arg("self"), arg("relative_path"), kwonly("missing_ok")},
         posix_root::remove_directory_tree,
         "Remove one contained directory and everything beneath it without following links."},
        {Static, "_assert_replaceable_leaf",
         {arg("parent_descriptor"), arg("name"), kwonly("safe_path"), kwonly("allow_replace")},
         posix_root::assert_replaceable_leaf,
         "Require a destination leaf to be absent, or a regular file that may be replaced."},
        {Method, "_assert_path_matches_regular_file",
         {arg("self"), arg("relative_path"), kwonly("label"), kwonly("expected_stat")},
         posix_root::assert_path_matches_regular_file,
         "Require the current contained path to retain the opened file identity."},
        {Method, "_open_parent", {arg("self"), arg("relative_path"), kwonly("label"), kwonly("create")},
         posix_root::open_parent,
         "Open the parent directory of a contained path; return (descriptor, leaf name)."},
        {ClassMethod, "_open_absolute_directory", {arg("cls"), arg("path"), kwonly("create")},
         posix_root::open_absolute_directory,
         "Open an absolute directory from the file-system root without following links."},
        {Static, "_open_directory_components", {arg("anchor_descriptor"), arg("components"), kwonly("label")},
         posix_root::open_directory_components,
         "Open the directory reached by walking components from an anchor descriptor."},
        {Method, "_require_descriptor", {arg("self")}, posix_root::require_descriptor},
    });
    // Refused on every root (the Windows root derives from this class).
    cb.refuse_copies();
    // The next load step reads PinnedRoot from the module, so the class has to be complete and
    // bound by the time this function returns.
    cb.finish();
}

// Gives the POSIX class a name of its own before the platform binding points PinnedRoot at the
// chosen class. The Windows class takes its base from this name and the platform choice returns
// it, so both keep working once PinnedRoot means something else.
void define_posix_alias(py::module_& m) { m.attr("_PosixPinnedRoot") = m.attr("PinnedRoot"); }

// The boundary to the Windows native file interface: its constants, then
// its operations, in class-body order.
void define_handle_file_system(py::module_& m) {
    namespace hfs = windows_handle_file_system;
    // The class has no bases of its own. Its parts are added in the order of a class body:
    // constants, the first operations, the property, then the remaining operations.
    zn::ClassBuilder cb(m, "_WindowsHandleFileSystem", py::tuple(),
                        "Small ctypes boundary for Windows handle-relative filesystem calls.");
    // Several names share a number but belong to different calls or fields, so they must not be
    // swapped. _FILE_OPEN_IF and _OPEN_EXISTING are both 3, yet the first, a native create
    // disposition, also creates a missing file, while the second, used with CreateFile, does not.
    // Likewise bit 0x1 reads data on a file and lists names on a directory.
    static constexpr std::pair<const char*, unsigned long> kConstants[] = {
        {"_FILE_ATTRIBUTE_DIRECTORY", 0x10},
        {"_FILE_ATTRIBUTE_REPARSE_POINT", 0x400},
        {"_FILE_ATTRIBUTE_NORMAL", 0x80},
        {"_FILE_READ_DATA", 0x1},
        {"_FILE_LIST_DIRECTORY", 0x1},
        {"_FILE_TRAVERSE", 0x20},
        {"_FILE_READ_ATTRIBUTES", 0x80},
        {"_FILE_WRITE_DATA", 0x2},
        {"_FILE_APPEND_DATA", 0x4},
        {"_DELETE", 0x10000},
        {"_SYNCHRONIZE", 0x100000},
        {"_FILE_SHARE_READ", 0x1},
        {"_FILE_SHARE_WRITE", 0x2},
        {"_FILE_SHARE_DELETE", 0x4},
        {"_FILE_OPEN", 1},
        {"_FILE_CREATE", 2},
        {"_FILE_OPEN_IF", 3},
        {"_FILE_DIRECTORY_FILE", 0x1},
        {"_FILE_NON_DIRECTORY_FILE", 0x40},
        {"_FILE_OPEN_REPARSE_POINT", 0x200000},
        {"_FILE_SYNCHRONOUS_IO_NONALERT", 0x20},
        {"_OBJ_CASE_INSENSITIVE", 0x40},
        {"_OPEN_EXISTING", 3},
        {"_FILE_FLAG_BACKUP_SEMANTICS", 0x02000000},
        {"_FILE_FLAG_OPEN_REPARSE_POINT", 0x00200000},
        {"_FILE_ID_INFO_CLASS", 18},
        {"_FILE_NAMES_INFORMATION_CLASS", 12},
        {"_FILE_RENAME_INFORMATION_CLASS", 10},
        {"_FILE_DISPOSITION_INFORMATION_CLASS", 13},
        {"_STATUS_NO_MORE_FILES", 0x80000006},
        {"_STATUS_OBJECT_NAME_NOT_FOUND", 0xC0000034},
        {"_STATUS_OBJECT_PATH_NOT_FOUND", 0xC000003A},
        {"_STATUS_OBJECT_NAME_COLLISION", 0xC0000035},
        {"_STATUS_DELETE_PENDING", 0xC0000056},
    };
    // The values become non-negative Python integers. A status such as 0xC0000034 is thus
    // 3221225524, and a status held as a signed 32-bit number would be negative and compare
    // unequal, so it has to be brought to unsigned form first.
    for (const auto& [name, value] : kConstants) cb.attr(name, py::int_(value));
    // The operations are added in two batches so that the _share_access property falls between
    // open_volume and duplicate, which keeps the class-body order.
    cb.operations({
        {Method, "__init__", {arg("self")}, hfs::init},
        {Static, "split_root_path", {arg("path")}, hfs::split_root_path},
        {Method, "open_volume", {arg("self"), arg("volume_path")}, hfs::open_volume},
    });
    // This is a property, so it is read as an attribute without a call, unlike the operations
    // around it.
    cb.def_property("_share_access", hfs::share_access);
    // In open_directory and open_regular the delete flag defaults to False, so delete access has
    // to be requested by name. In open_entry it has no default and each caller must choose.
    // Likewise exclusive defaults to False, while writable and create must be stated. The trailing
    // underscore in delete_ is there because delete is a C++ keyword; Python sees plain "delete".
    cb.operations({
        {Method, "duplicate", {arg("self"), arg("handle")}, hfs::duplicate},
        {Method, "close", {arg("self"), arg("handle")}, hfs::close},
        {Method, "identity", {arg("self"), arg("handle")}, hfs::identity},
        {Method, "kind", {arg("self"), arg("handle")}, hfs::kind},
        {Method, "is_reparse", {arg("self"), arg("handle")}, hfs::is_reparse},
        {Method, "_attributes", {arg("self"), arg("handle")}, hfs::attributes},
        {Method, "open_directory",
         {arg("self"), arg("parent"), arg("name"), kwonly("create"), kwonly("delete", py::bool_(false))},
         hfs::open_directory},
        {Method, "open_regular",
         {arg("self"), arg("parent"), arg("name"), kwonly("writable"), kwonly("create"),
          kwonly("exclusive", py::bool_(false)), kwonly("delete", py::bool_(false))},
         hfs::open_regular},
        {Method, "open_entry", {arg("self"), arg("parent"), arg("name"), kwonly("delete")}, hfs::open_entry},
        {Method, "_open_relative",
         {arg("self"), arg("parent"), arg("name"), kwonly("desired_access"), kwonly("disposition"), kwonly("options")},
         hfs::open_relative},
        {Method, "stat", {arg("self"), arg("handle")}, hfs::stat},
        {Method, "file_object", {arg("self"), arg("handle"), arg("mode")}, hfs::file_object},
        {Method, "list_names", {arg("self"), arg("handle")}, hfs::list_names},
        {Method, "rename",
         {arg("self"), arg("source"), arg("destination_parent"), arg("destination_name"), kwonly("replace")},
         hfs::rename},
        {Method, "delete", {arg("self"), arg("handle")}, hfs::delete_},
        {Method, "_raise_status", {arg("self"), arg("status"), arg("label")}, hfs::raise_status},
        {Static, "_handle_value", {arg("handle")}, hfs::handle_value},
    });
    // The Python class is completed after the last batch, so additions to cb belong above this
    // line.
    cb.finish();
}

// The Windows root, operation by operation in class-body order; the scope
// operations and the read, hash, status and open-file identity operations
// are the POSIX class's, inherited.
void define_windows_root(py::module_& m) {
    // The base is read from the module while it loads, so the step that binds _PosixPinnedRoot
    // must have run before this one. Because of the inheritance, a row dropped from the table
    // below causes no load error: the name quietly resolves to the POSIX operation.
    zn::ClassBuilder cb(m, "_WindowsPinnedRoot", py::make_tuple(m.attr("_PosixPinnedRoot")),
                        "Pin one real directory by handle for handle-relative local I/O on Windows.");
    // Where a row redefines an inherited operation, shared code may call either version, so the
    // two must accept the same calls. Some rows differ in kind or parameter names:
    // _assert_replaceable_leaf is static on the POSIX class and a method here, and
    // _open_absolute_directory names its argument path there and _path here. Calls made through an
    // instance, with these arguments passed by position, work for both. The _boundary argument of
    // the constructor exists only here and defaults to None.
    cb.operations({
        {Method, "__init__",
         {arg("self"), arg("root"), kwonly("create", py::bool_(false)), kwonly("_boundary", py::none())},
         windows_root::init},
        {Method, "close", {arg("self")}, windows_root::close},
        {Method, "assert_root_unchanged", {arg("self")}, windows_root::assert_root_unchanged},
        {Method, "open_contained_root", {arg("self"), arg("relative_path"), kwonly("label")},
         windows_root::open_contained_root},
        {Method, "write_atomic", {arg("self"), arg("relative_path"), arg("payload"), kwonly("allow_replace")},
         windows_root::write_atomic},
        {Method, "open_regular_file_for_update", {arg("self"), arg("relative_path"), kwonly("create")},
         windows_root::open_regular_file_for_update},
        {Method, "open_regular_file_for_read", {arg("self"), arg("relative_path"), kwonly("label")},
         windows_root::open_regular_file_for_read},
        {Method, "remove_regular_file", {arg("self"), arg("relative_path"), kwonly("missing_ok")},
         windows_root::remove_regular_file},
        {Method, "replace_regular_file", {arg("self"), arg("source_relative_path"), arg("destination_relative_path")},
         windows_root::replace_regular_file},
        {Method, "move_regular_file_to",
         {arg("self"), arg("source_relative_path"), arg("destination_root"), arg("destination_relative_path")},
         windows_root::move_regular_file_to},
        {Method, "remove_regular_files_with_suffix", {arg("self"), arg("suffix"), kwonly("preserve_relative_paths")},
         windows_root::remove_regular_files_with_suffix},
        {Method, "remove_regular_files_in_prefixes",
         {arg("self"), arg("prefixes"), kwonly("preserve_relative_paths")},
         windows_root::remove_regular_files_in_prefixes},
        {Method, "list_directory_names", {arg("self")}, windows_root::list_directory_names},
        {Method, "ensure_directory", {arg("self"), arg("relative_path")}, windows_root::ensure_directory},
        {Method, "remove_directory_tree", {arg("self"), arg("relative_path"), kwonly("missing_ok")},
         windows_root::remove_directory_tree},
        {Method, "_assert_replaceable_leaf",
         {arg("self"), arg("parent_descriptor"), arg("name"), kwonly("safe_path"), kwonly("allow_replace")},
         windows_root::assert_replaceable_leaf},
        {Method, "_assert_path_matches_regular_file",
         {arg("self"), arg("relative_path"), kwonly("label"), kwonly("expected_stat")},
         windows_root::assert_path_matches_regular_file},
        {Method, "_assert_parent_path_matches",
         {arg("self"), arg("relative_path"), kwonly("expected_parent"), kwonly("label")},
         windows_root::assert_parent_path_matches},
        {Method, "_assert_directory_path_matches",
         {arg("self"), arg("relative_path"), kwonly("expected_directory"), kwonly("label")},
         windows_root::assert_directory_path_matches},
        {Method, "_assert_leaf_missing", {arg("self"), arg("relative_path"), kwonly("label")},
         windows_root::assert_leaf_missing},
        {Method, "_open_parent", {arg("self"), arg("relative_path"), kwonly("label"), kwonly("create")},
         windows_root::open_parent},
        {Method, "_open_absolute_directory", {arg("self"), arg("_path"), kwonly("create")},
         windows_root::open_absolute_directory},
        {Method, "_open_directory_components", {arg("self"), arg("anchor_handle"), arg("components"), kwonly("label")},
         windows_root::open_directory_components},
        {Method, "_require_descriptor", {arg("self")}, windows_root::require_descriptor},
        {Method, "_require_safe_directory", {arg("self"), arg("handle"), arg("path")},
         windows_root::require_safe_directory},
        {Method, "_require_safe_regular", {arg("self"), arg("handle"), arg("path"), arg("label")},
         windows_root::require_safe_regular},
    });
    // Rows such as _assert_leaf_missing and _require_safe_regular have no POSIX counterpart, so
    // code meant for both roots cannot call them.
    cb.finish();
}

// Keeps the choice of class apart from the binding of PinnedRoot. Calling the function returns a
// class and changes nothing in the module, so either class can be asked for by platform name on
// any system.
void define_platform_choice(py::module_& m) {
    const DeclaredTypes t(m);
    def_entry_point(
        m, "_pinned_root_class", Signature{arg("platform_name", py::none()).annotated(t("str | None"))}.returns(t("type")),
        [](Args& a) -> py::object {
            // With no argument the name comes from os.name, read at the time of the call. The load
            // calls it this way once, so a later change of os.name does not move PinnedRoot.
            py::object selected = a[0].is_none() ? zn::import_attr("os", "name")
                                                 : py::reinterpret_borrow<py::object>(a[0]);
            // The comparison is exact: "nt" selects the Windows class, and any other text,
            // including "NT" or "win32", selects the POSIX one. An unknown name is not an error.
            if (zn::py_equal(selected, py::str("nt"))) return current("_WindowsPinnedRoot");
            // Both results are taken from the classes' own names and not from PinnedRoot, which is
            // itself bound from this function's result.
            return current("_PosixPinnedRoot");
        });
}

// The one way for code outside the root's own operations (another module's
// seam, a host module) to use a POSIX root's directory descriptor: a
// duplicate of its own, taken as the root's operations take theirs, which
// the caller closes. A close of the root in another thread then either
// comes first (the closed-root error) or leaves the duplicate naming the
// pinned directory.
void define_root_descriptor_duplicate(py::module_& m) {
    // The annotation promises a plain integer, so the Python side gets a number with no owner
    // object behind it; nothing closes it when the last reference goes away.
    const DeclaredTypes t(m);
    def_entry_point(m, "_duplicate_root_descriptor", Signature{arg("root")}.returns(t.integer), [](Args& a) {
        // The duplicate is held by a UniqueFd while it is still on the native side and is then
        // handed over as a Python integer. The root's own descriptor is never given out, so
        // closing the result leaves the root open.
        UniqueFd copy = held_descriptor(a[0]);
        return descriptor_to_python(copy);
    });
}

// PinnedRoot, bound for good to the platform's class.
void define_platform_binding(py::module_& m) { m.attr("PinnedRoot") = m.attr("_pinned_root_class")(); }

// The load, in order.
void (*const kLoad[])(py::module_&) = {
    import_facilities,
    define_constants,
    define_errors,
    define_strict_json,
    define_validator,
    define_records,
    define_identity_key,
    define_field_checks,
    define_entry_checks,
    define_declaration_check,
    define_membership,
    define_validate_accepted,
    define_posix_root,
    define_posix_alias,
    define_own_operations,
    define_rename_layout_record,
    define_rename_information,
    define_handle_file_system,
    define_windows_root,
    define_platform_choice,
    define_root_descriptor_duplicate,
    define_platform_binding,
    define_load_accepted,
    define_contained_operations,
    define_transfer,
    define_metadata,
    define_host_path_operations,
};

}  // namespace

// The one definition of the namespace through which the module's functions find each other by
// name. Lookups happen when a function runs, not when it is defined, so a function may use a name
// that a later load step binds, as _validate_entry_bytes does with _validate_entry_digest. It also
// means that rebinding a module name, such as positive_manifest_int, changes what its callers here
// use.
zn::ModuleNamespace current;

}  // namespace kestrane

// The namespace is passed in along with the module because the operations need it at call time,
// long after the load steps have returned.
ZN_MODULE(kestrane, m, kestrane::current) {
    m.doc() = "Shared home of distribution manifest validation and local manifest-metadata helpers.";
    // The steps run strictly in table order, and an exception from one ends the load before the
    // later ones run. Some steps read names from the module at once, and these fix part of the
    // order: the POSIX class, its alias, the Windows class, the platform choice, then the final
    // binding of PinnedRoot. Moving the binding ahead of the alias, for example, would make
    // _PosixPinnedRoot name whichever class the platform selected. A new step that merely defines
    // functions using call-time lookups is freer in its place.
    for (auto step : kestrane::kLoad) step(m);
}
