// Internal interface of the kestrane module: the entry-point helpers, the
// messages and the descriptor helpers that the pinned root's operations
// share. The load itself and each class body are in module.cpp (their
// pieces are named in load_and_classes.hpp).
#pragma once

#include "zentrovel/native.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <optional>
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

// The system calls of the POSIX pinned root are the shared POSIX primitives
// (zn::posix, zentrovel/posix.hpp), which hold the GIL policy and the
// interruption rule. The proofs and the operations in posix/ call only these;
// the Windows handle primitives stand beside them in windows/handles*.cpp.

// ---------------------------------------------------------------- the module
// The module's namespace, bound first thing in its load: current(name) is
// kestrane.<name> as it is bound at this moment, so a rebinding by a host or
// a test takes effect on the next call.
extern zn::ModuleNamespace current;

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
// The helpers are in posix/descriptors.cpp.
// The flags of every directory open of the walks.
inline constexpr int kWalkFlags = O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW;
// Mode of directories the walks create (the process umask applies).
inline constexpr mode_t kDirectoryMode = 0755;

// A directory entry name as the bytes a system call takes (os.fsencode);
// an embedded NUL is refused with ValueError as os functions do.
std::string entry_name(py::handle name);
// The form of the names a root opens: a POSIX root opens bytes (as
// os.fsencode gives them), a Windows root UTF-16 (little-endian).
enum class NameForm { Bytes, Utf16 };
// The name a root of `form` opens for the text `name`, or none for a text
// that has no such form (a surrogate that is no escaped byte; on Windows,
// any lone surrogate), which names no file the root can open.
std::optional<std::string> opened_name(py::handle name, NameForm form);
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

// 8 bytes of the system's cryptographically strong random source as 16
// lowercase hexadecimal digits.
std::string random_hex16();

// The staging leaf of an atomic write beside `leaf`, one name on every
// platform: "." + leaf + "." + process id + "." + thread identifier (as
// threading.get_ident gives it) + "." + random_hex16() + ".tmp". Only the
// leading "." hides it; process, thread and random digits make it unique,
// and the exclusive create refuses it if it exists all the same.
py::str staging_name(py::handle leaf);

// ---------------------------------------------------------------- paths
// What the module's own validate_manifest_relative_path returns for `path`.
py::object validate_relative_path(py::handle path);

// ---------------------------------------------------------------- the root
// A duplicate of the root's descriptor: self._require_descriptor() read
// first (an override runs as Python code, never under the descriptor lock),
// then duplicated by zn::duplicate_lent while `_descriptor` still holds that
// number; the closed-root error otherwise. An operation works from it
// alone, so a close() of the root in another thread (or in a signal handler
// of this one) never redirects it: a call that took it before the close
// finishes on it.
zn::UniqueFd held_descriptor(py::handle self);
// Whether the root's field `Field`, read as Python reads it, still holds
// `lent`: the test zn::duplicate_lent and zn::while_lent run before the lock.
template <zn::Literal Field>
bool still_holds(py::handle self, py::handle lent) {
    py::object held = zn::attr_or<Field>(self, py::none());
    return !held.is_none() && zn::py_equal(held, lent);
}
// The same for a contained root's anchor: a duplicate of
// `_anchor_descriptor`, or nothing when the root has none.
zn::UniqueFd held_anchor(py::handle self);

}  // namespace kestrane
