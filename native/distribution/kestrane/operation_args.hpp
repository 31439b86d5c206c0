// The parameter names the pinned roots' operations read their arguments by,
// in each signature's order (the signatures: module.cpp's class bodies).
// Each list is checked against its operation's signature when the class is
// built, so a signature change the operation does not follow fails the
// module's load; a name read that no list holds fails to build.
#pragma once

#include "kestrane.hpp"

namespace kestrane {

// Shapes several operations share.
using SelfArgs = zn::Named<"self">;
using PathArgs = zn::Named<"self", "relative_path">;
using PathLabelArgs = zn::Named<"self", "relative_path", "label">;
using PathCreateArgs = zn::Named<"self", "relative_path", "create">;
using PathMissingOkArgs = zn::Named<"self", "relative_path", "missing_ok">;
using WriteArgs = zn::Named<"self", "relative_path", "payload", "allow_replace">;
using ReplaceArgs = zn::Named<"self", "source_relative_path", "destination_relative_path">;
using MoveArgs = zn::Named<"self", "source_relative_path", "destination_root", "destination_relative_path">;
using SuffixArgs = zn::Named<"self", "suffix", "preserve_relative_paths">;
using PrefixesArgs = zn::Named<"self", "prefixes", "preserve_relative_paths">;
using PathMatchesArgs = zn::Named<"self", "relative_path", "label", "expected_stat">;
using OpenParentArgs = zn::Named<"self", "relative_path", "label", "create">;
using HandleArgs = zn::Named<"self", "handle">;

// The POSIX pinned root.
namespace posix_root {
using InitArgs = zn::Named<"self", "root", "create">;
using ExitArgs = zn::Named<"self", "_exc_type", "_exc", "_traceback">;
using ReadOpenRegularFileWithStatArgs = zn::Named<"self", "file", "relative_path", "label">;
using HashRegularFileArgs = zn::Named<"self", "relative_path", "label", "chunk_bytes">;
using HashOpenRegularFileArgs = zn::Named<"self", "file", "relative_path", "label", "chunk_bytes">;
using AssertOpenRegularFileIdentityArgs = zn::Named<"self", "file", "relative_path", "label", "identity">;
using AssertReplaceableLeafArgs = zn::Named<"parent_descriptor", "name", "safe_path", "allow_replace">;
using OpenAbsoluteDirectoryArgs = zn::Named<"cls", "path", "create">;
using OpenDirectoryComponentsArgs = zn::Named<"anchor_descriptor", "components", "label">;
}  // namespace posix_root

// The Windows handle file system.
namespace windows_handle_file_system {
using SplitRootPathArgs = zn::Named<"path">;
using OpenVolumeArgs = zn::Named<"self", "volume_path">;
using OpenDirectoryArgs = zn::Named<"self", "parent", "name", "create", "delete">;
using OpenRegularArgs = zn::Named<"self", "parent", "name", "writable", "create", "exclusive", "delete">;
using OpenEntryArgs = zn::Named<"self", "parent", "name", "delete">;
using OpenRelativeArgs = zn::Named<"self", "parent", "name", "desired_access", "disposition", "options">;
using FileObjectArgs = zn::Named<"self", "handle", "mode">;
using RenameArgs = zn::Named<"self", "source", "destination_parent", "destination_name", "replace">;
using RaiseStatusArgs = zn::Named<"self", "status", "label">;
using HandleValueArgs = zn::Named<"handle">;
}  // namespace windows_handle_file_system

// The Windows pinned root.
namespace windows_root {
using InitArgs = zn::Named<"self", "root", "create", "_boundary">;
using AssertReplaceableLeafArgs = zn::Named<"self", "parent_descriptor", "name", "safe_path", "allow_replace">;
using AssertParentPathMatchesArgs = zn::Named<"self", "relative_path", "expected_parent", "label">;
using AssertDirectoryPathMatchesArgs = zn::Named<"self", "relative_path", "expected_directory", "label">;
using OpenAbsoluteDirectoryArgs = zn::Named<"self", "_path", "create">;
using OpenDirectoryComponentsArgs = zn::Named<"self", "anchor_handle", "components", "label">;
using RequireSafeDirectoryArgs = zn::Named<"self", "handle", "path">;
using RequireSafeRegularArgs = zn::Named<"self", "handle", "path", "label">;
}  // namespace windows_root

}  // namespace kestrane
