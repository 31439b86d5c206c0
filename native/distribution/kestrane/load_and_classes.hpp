// The load steps of the module and the operation tables of its classes,
// named here so that module.cpp can show the whole load, and each class
// body, in order in one place. Each load step binds the module-level names its
// comment lists.
#pragma once

#include "kestrane.hpp"
#include "operation_args.hpp"

namespace kestrane {

// ---------------------------------------------------------------- load steps
// records_errors.cpp: _DuplicateJsonObjectKeyError, StrictJsonError, ManifestJsonError.
void define_errors(py::module_& m);
// strict_json.cpp: the strict JSON readers and the manifest and sidecar parsers.
void define_strict_json(py::module_& m);
// relative_paths.cpp: validate_manifest_relative_path.
void define_validator(py::module_& m);
// records_errors.cpp: AcceptedDistributionSet, LoadedAcceptedDistributionSet, ContainedFileIdentity.
void define_records(py::module_& m);
// identity_checks.cpp: the file identity key helpers, then the entry field checks.
void define_identity_key(py::module_& m);
void define_field_checks(py::module_& m);
// manifest_checks.cpp: entry digests, the signals-index declaration, membership.
void define_entry_checks(py::module_& m);
void define_declaration_check(py::module_& m);
void define_membership(py::module_& m);
// accepted_set.cpp: validate_accepted_distribution_set; later load_accepted_distribution_set.
void define_validate_accepted(py::module_& m);
void define_load_accepted(py::module_& m);
// native_ops.cpp: records the POSIX class's own operations for the direct calls.
void define_own_operations(py::module_& m);
// windows/rename_layout.cpp, windows/rename_information.cpp: the rename-information layout record and builders.
void define_rename_layout_record(py::module_& m);
void define_rename_information(py::module_& m);
// contained_ops.cpp: the module-level contained-file operations; later the host-path ones.
void define_contained_operations(py::module_& m);
void define_host_path_operations(py::module_& m);
// transfer.cpp: the cross-root transfers.
void define_transfer(py::module_& m);
// metadata.cpp: the manifest-metadata helpers.
void define_metadata(py::module_& m);

// ---------------------------------------------------------------- class operations
// Each reads its bound arguments by the names operation_args.hpp lists for
// it, and the module's names through `current` when it runs.
namespace posix_root {
// posix/lifecycle.cpp
py::object init(const InitArgs& a);
py::object enter(const SelfArgs& a);
py::object exit(const ExitArgs& a);
py::object close(const SelfArgs& a);
py::object assert_root_unchanged(const SelfArgs& a);
py::object open_contained_root(const PathLabelArgs& a);
py::object require_descriptor(const SelfArgs& a);
// posix/read.cpp
py::object read_regular_file(const PathLabelArgs& a);
py::object read_regular_file_with_stat(const PathLabelArgs& a);
py::object read_open_regular_file_with_stat(const ReadOpenRegularFileWithStatArgs& a);
py::object read_regular_file_if_present(const PathLabelArgs& a);
py::object assert_open_regular_file_identity(const AssertOpenRegularFileIdentityArgs& a);
py::object stat_regular_file(const PathLabelArgs& a);
py::object open_regular_file_for_read(const PathLabelArgs& a);
py::object assert_path_matches_regular_file(const PathMatchesArgs& a);
// posix/hash.cpp
py::object hash_regular_file(const HashRegularFileArgs& a);
py::object hash_open_regular_file(const HashOpenRegularFileArgs& a);
// posix/write.cpp
py::object write_atomic(const WriteArgs& a);
py::object open_regular_file_for_update(const PathCreateArgs& a);
// posix/remove.cpp
py::object remove_regular_file(const PathMissingOkArgs& a);
// posix/replace.cpp
py::object replace_regular_file(const ReplaceArgs& a);
py::object move_regular_file_to(const MoveArgs& a);
// posix/cleanup.cpp
py::object remove_regular_files_with_suffix(const SuffixArgs& a);
py::object remove_regular_files_in_prefixes(const PrefixesArgs& a);
// posix/directories.cpp
py::object list_directory_names(const SelfArgs& a);
py::object ensure_directory(const PathArgs& a);
// posix/tree.cpp
py::object remove_directory_tree(const PathMissingOkArgs& a);
// posix/proof_parent.cpp
py::object assert_replaceable_leaf(const AssertReplaceableLeafArgs& a);
py::object open_parent(const OpenParentArgs& a);
// posix/proof_walks.cpp
py::object open_absolute_directory(const OpenAbsoluteDirectoryArgs& a);
py::object open_directory_components(const OpenDirectoryComponentsArgs& a);
}  // namespace posix_root

namespace windows_handle_file_system {
// windows/handles.cpp: set-up, root paths, opening and status mapping
py::object init(const SelfArgs& a);
py::object split_root_path(const SplitRootPathArgs& a);
py::object open_volume(const OpenVolumeArgs& a);
py::object share_access(py::handle self);
py::object open_directory(const OpenDirectoryArgs& a);
py::object open_regular(const OpenRegularArgs& a);
py::object open_entry(const OpenEntryArgs& a);
py::object open_relative(const OpenRelativeArgs& a);
py::object raise_status(const RaiseStatusArgs& a);
py::object handle_value(const HandleValueArgs& a);
// windows/handles_objects.cpp: duplicate, close, what a handle names, host objects
py::object duplicate(const HandleArgs& a);
py::object close(const HandleArgs& a);
py::object identity(const HandleArgs& a);
py::object kind(const HandleArgs& a);
py::object is_reparse(const HandleArgs& a);
py::object attributes(const HandleArgs& a);
py::object stat(const HandleArgs& a);
py::object file_object(const FileObjectArgs& a);
// windows/handles_names.cpp: listing, rename and delete
py::object list_names(const HandleArgs& a);
py::object rename(const RenameArgs& a);
py::object delete_(const HandleArgs& a);
}  // namespace windows_handle_file_system

// The Windows pinned root's operations: windows/root.hpp.

}  // namespace kestrane
