// The load steps of the module and the operation tables of its classes,
// named here so that module.cpp can show the whole load, and each class
// body, in order in one place. Each load step binds the module-level names its
// comment lists.
#pragma once

#include "kestrane.hpp"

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
// Each takes the bound arguments, `self` first for methods, and reads the
// module's names through `current` when it runs.
namespace posix_root {
// posix/lifecycle.cpp
py::object init(Args& a);
py::object enter(Args& a);
py::object exit(Args& a);
py::object close(Args& a);
py::object assert_root_unchanged(Args& a);
py::object open_contained_root(Args& a);
py::object require_descriptor(Args& a);
// posix/read.cpp
py::object read_regular_file(Args& a);
py::object read_regular_file_with_stat(Args& a);
py::object read_open_regular_file_with_stat(Args& a);
py::object read_regular_file_if_present(Args& a);
py::object assert_open_regular_file_identity(Args& a);
py::object stat_regular_file(Args& a);
py::object open_regular_file_for_read(Args& a);
py::object assert_path_matches_regular_file(Args& a);
// posix/hash.cpp
py::object hash_regular_file(Args& a);
py::object hash_open_regular_file(Args& a);
// posix/write.cpp
py::object write_atomic(Args& a);
py::object open_regular_file_for_update(Args& a);
// posix/remove.cpp
py::object remove_regular_file(Args& a);
// posix/replace.cpp
py::object replace_regular_file(Args& a);
py::object move_regular_file_to(Args& a);
// posix/cleanup.cpp
py::object remove_regular_files_with_suffix(Args& a);
py::object remove_regular_files_in_prefixes(Args& a);
// posix/directories.cpp
py::object list_directory_names(Args& a);
py::object ensure_directory(Args& a);
// posix/tree.cpp
py::object remove_directory_tree(Args& a);
// posix/proof_parent.cpp
py::object assert_replaceable_leaf(Args& a);
py::object open_parent(Args& a);
// posix/proof_walks.cpp
py::object open_absolute_directory(Args& a);
py::object open_directory_components(Args& a);
}  // namespace posix_root

namespace windows_handle_file_system {
// windows/handles.cpp: set-up, root paths, opening and status mapping
py::object init(Args& a);
py::object split_root_path(Args& a);
py::object open_volume(Args& a);
py::object share_access(py::handle self);
py::object open_directory(Args& a);
py::object open_regular(Args& a);
py::object open_entry(Args& a);
py::object open_relative(Args& a);
py::object raise_status(Args& a);
py::object handle_value(Args& a);
// windows/handles_objects.cpp: duplicate, close, what a handle names, host objects
py::object duplicate(Args& a);
py::object close(Args& a);
py::object identity(Args& a);
py::object kind(Args& a);
py::object is_reparse(Args& a);
py::object attributes(Args& a);
py::object stat(Args& a);
py::object file_object(Args& a);
// windows/handles_names.cpp: listing, rename and delete
py::object list_names(Args& a);
py::object rename(Args& a);
py::object delete_(Args& a);
}  // namespace windows_handle_file_system

// The Windows pinned root's operations: windows/root.hpp.

}  // namespace kestrane
