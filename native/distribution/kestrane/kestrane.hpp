// Internal interface of the kestrane module: the ordered load, and the
// descriptor helpers that the pinned root's operations share.
//
// Each concern lives in its own .cpp file and registers what it defines with
// a static `LoadPart` (module-level names) or `PosixRootMethods` /
// `WindowsRootMethods` (operations of the pinned-root classes). The module's
// init runs the parts in (step, order) and the class bodies in (position)
// order, so a new file adds its names without touching the others.
#pragma once

#include "zentrovel/native.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <string>

namespace kestrane {
namespace py = pybind11;
using namespace pybind11::literals;
using zn::Args;
using zn::arg;
using zn::kwonly;
using zn::Signature;
using zn::steal;
using zn::text;
using zn::UniqueFd;

// ---------------------------------------------------------------- load order
// The steps of the module's load, in the order in which they bind names.
enum class Step : int {
    Constants = 1,          // _SIGNALS_INDEX_SECTIONS, ..., _SHA256_RE
    Errors = 2,             // _DuplicateJsonObjectKeyError, StrictJsonError, ManifestJsonError
    JsonAndPaths = 3,       // strict JSON readers, validate_manifest_relative_path
    Records = 4,            // AcceptedDistributionSet, LoadedAcceptedDistributionSet, ContainedFileIdentity
    Checks = 5,             // identity key and manifest checks
    PosixRoot = 6,          // PinnedRoot (first binding)
    PosixAlias = 7,         // _PosixPinnedRoot
    WindowsLayout = 8,      // rename-information record and builders
    WindowsFileSystem = 9,  // _WindowsHandleFileSystem
    WindowsRoot = 10,       // _WindowsPinnedRoot
    PlatformChoice = 11,    // _pinned_root_class
    PlatformBinding = 12,   // PinnedRoot (last binding)
    PublicOperations = 13,  // module-level contained-file operations
};

using LoadFn = void (*)(py::module_&);
// Registers `fn` to run at `step`; within one step, lower `order` runs first.
struct LoadPart {
    LoadPart(Step step, int order, LoadFn fn);
};

// Operations of a pinned-root class body. `position` is the operation's place
// in the class body (the POSIX class's order: 1 __init__, 2 __enter__,
// 3 __exit__, 4 close, 5 assert_root_unchanged, 6 open_contained_root,
// 7 read_regular_file, 8 read_regular_file_with_stat,
// 9 _read_open_regular_file_with_stat, 10 read_regular_file_if_present,
// 11 hash_regular_file, 12 hash_open_regular_file,
// 13 assert_open_regular_file_identity, 14 stat_regular_file,
// 15 write_atomic, 16 open_regular_file_for_update,
// 17 open_regular_file_for_read, 18 remove_regular_file,
// 19 replace_regular_file, 20 move_regular_file_to,
// 21 remove_regular_files_with_suffix, 22 remove_regular_files_in_prefixes,
// 23 list_directory_names, 24 ensure_directory, 25 remove_directory_tree,
// 26 _assert_replaceable_leaf, 27 _assert_path_matches_regular_file,
// 28 _open_parent, 29 _open_absolute_directory,
// 30 _open_directory_components, 31 _require_descriptor).
using MethodsFn = void (*)(zn::ClassBuilder&, py::module_&);
struct PosixRootMethods {
    PosixRootMethods(int position, MethodsFn fn);
};
struct WindowsRootMethods {
    WindowsRootMethods(int position, MethodsFn fn);
};

// Runs every registered part in order (called once by the module's init).
void run_load(py::module_& m);
void add_posix_root_methods(zn::ClassBuilder& cb, py::module_& m);
void add_windows_root_methods(zn::ClassBuilder& cb, py::module_& m);

// ---------------------------------------------------------------- entry points
// The declared types of the module's entry points, as the annotations their
// signatures show. One spelling for each kind of value; anything composed of
// them is written in the same spelling through operator() (zn::Annotations,
// with os, collections.abc and typing importable).
struct DeclaredTypes : zn::Annotations {
    explicit DeclaredTypes(const py::module_& m);

    py::object path;           // str | os.PathLike[str]
    py::object relative_path;  // str
    py::object str;            // text
    py::object bytes;          // byte string
    py::object integer;        // int
    py::object truth;          // bool
    py::object mapping;        // collections.abc.Mapping[str, typing.Any]
    py::object stat_record;    // os.stat_result
    py::object none;           // None (a result)
};

// Defines the module-level entry point `name` and returns it. Its __doc__ is
// the name followed by its signature as `inspect.signature` shows it (the
// declared types and the defaults); when `summary` is given, a blank line
// and `summary` follow (a one-line summary, or a longer explanation where
// the operation needs one).
py::object def_entry_point(py::module_& m, const char* name, Signature sig, zn::Impl impl,
                           const char* summary = nullptr);

// ---------------------------------------------------------------- messages
inline constexpr const char* kClosedMessage = "pinned root is closed";
inline constexpr const char* kNoFollowMessage =
    "secure descriptor-relative SDK filesystem I/O requires POSIX O_NOFOLLOW support";
inline constexpr const char* kChangedOrUnsafeMessage =
    "pinned root canonical path changed or became unsafe during operation";
inline constexpr const char* kChangedMessage = "pinned root canonical path changed during operation";
inline constexpr const char* kUnsafeAncestorMessage =
    "pinned root is missing, has a symlinked ancestor, or is not a safe directory";
inline constexpr const char* kAncestorNotDirectoryMessage = "pinned root ancestor must be a directory";
inline constexpr const char* kDefaultContainedRootLabel = "contained root";

// ---------------------------------------------------------------- descriptors
// The flags of every directory open of the walks.
inline constexpr int kWalkFlags = O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW;
// Mode of directories the walks create (the process umask applies).
inline constexpr mode_t kDirectoryMode = 0755;

// A directory entry name as the bytes a system call takes (os.fsencode);
// an embedded NUL is refused with ValueError as os functions do.
std::string entry_name(py::handle name);
// A descriptor argument as os functions accept it (an int or fileno()).
int descriptor_of(py::handle obj);
// Hands a descriptor to Python as an int; the caller no longer owns it.
py::object descriptor_to_python(zn::UniqueFd& fd);
// Adopts a descriptor a Python-level operation returned.
zn::UniqueFd adopt_descriptor(py::handle obj);
// fstat, raising OSError.
struct stat fstat_or_raise(int fd);
// fstatat without following links; returns errno (0 on success).
int fstatat_nofollow(int dirfd, const std::string& name, struct stat& st);
// Opens a directory entry with the walk flags; -1 with errno set on failure.
int open_directory_at(int dirfd, const std::string& name);
// mkdirat(kDirectoryMode) and, when a directory was created, fsync of
// `dirfd`. An existing entry of that name is not an error (returns false).
// Other failures raise OSError naming `name_for_errors`.
bool make_directory_at(int dirfd, const std::string& name, py::handle name_for_errors);
// Closes `fd`, raising OSError when close fails (the descriptor is gone
// either way).
void close_or_raise(zn::UniqueFd& fd);
// dup with close-on-exec, raising OSError.
zn::UniqueFd duplicate_descriptor(int fd);

// 8 bytes of the system's cryptographically strong random source as 16
// lowercase hexadecimal digits.
std::string random_hex16();

// ---------------------------------------------------------------- paths
// What the module's own validate_manifest_relative_path returns for `path`.
py::object validate_relative_path(py::handle path);

// ---------------------------------------------------------------- the root
// self._require_descriptor() as a C int (lent: never close it).
int lent_descriptor(py::handle self);

}  // namespace kestrane
