// Internal interface of the cohort module: the module handle, the names it
// reads at call time, the value rules and the record helpers that the
// operations share.
#pragma once

#include "zentrovel/native.hpp"

#include <string>
#include <utility>
#include <vector>

namespace brimsett {
namespace py = pybind11;
using zn::Args;
using zn::arg;
using zn::kwonly;
using zn::Signature;

// ---------------------------------------------------------------- constants
inline constexpr const char* kCohortDirectory = ".zentrovel-cohorts";
inline constexpr const char* kCompletionFile = ".cohort-complete.json";
inline constexpr const char* kServedManifestFile = ".served-manifest.json";
inline constexpr long kSchemaVersion = 2;
inline constexpr const char* kPinMarkerPrefix = ".zentrovel-pin-";
inline constexpr long kPinMarkerSchemaVersion = 1;
// A generation being removed is first renamed, inside the cohorts directory,
// to this prefix followed by its generation name: a name no generation,
// loading, pin or writer ever resolves.
inline constexpr const char* kRemovalPrefix = ".zentrovel-removal-";

// ---------------------------------------------------------------- the module
// The module's namespace, bound once at load: current(name) is brimsett.<name>
// as it is bound at this moment, so a rebinding by a host or a test takes
// effect on the next call.
extern zn::ModuleNamespace current;

// The standard-library pieces bound at load.
struct Facilities {
    py::object json_dumps;
    py::object os_fspath;
    py::object path_abspath;
    py::object path_join;
};
const Facilities& facilities();
void bind_facilities();

// ---------------------------------------------------------------- errors
// raise BrimsettError(message)
[[noreturn]] void fail(const py::object& message);
[[noreturn]] void fail(const char* message);
// raise BrimsettError(message) from cause
[[noreturn]] void fail_from(const py::object& message, py::handle cause);
// str(label) + suffix
py::str labelled(py::handle label, const char* suffix);
// prefix + str(value)
py::str prefixed(const char* prefix, py::handle value);
// The pieces joined by ", ", in ascending code-point order (the list is sorted in place).
py::str sorted_joined(py::list items);

// Whether the current Python error is an instance of `type`; the error stays set.
bool error_matches(const py::error_already_set& e, py::handle type);
// Whether it is an OSError, TypeError or ValueError.
bool os_type_or_value(const py::error_already_set& e);

// sys.platform, read at each call: the Windows forms run when it is "win32".
bool on_windows();

// ---------------------------------------------------------------- mappings
// The keys of a mapping, in its own order.
py::list keys_of(py::handle mapping);
// manifest.get("files", {}) refused unless it is a mapping.
py::object manifest_files(py::handle manifest);

// ---------------------------------------------------------------- value rules
py::object nonnegative_int(py::handle value, py::handle label);
py::object optional_positive_int(py::handle value, py::handle label);
py::str require_sha256(py::handle value, py::handle label);
py::object decode_manifest(py::handle payload);
py::object decode_object(py::handle payload, py::handle label);
py::bytes canonical_json_bytes(py::handle payload);
// SHA-256 of a bytes object's contents as 64 lowercase hex digits, hashed without the GIL.
py::str sha256_of_bytes(py::handle data);

// ---------------------------------------------------------------- naming
py::str manifest_sha256(py::handle manifest_bytes);
// The relative root of bytes already decoded into `manifest`.
py::str relative_root_of(py::handle manifest, py::handle manifest_bytes);
py::str generation_relative_root(py::handle manifest_bytes);
py::object absolute_data_root(py::handle base_dir);
py::object generation_root(py::handle base_dir, py::handle manifest_bytes);

// ---------------------------------------------------------------- records
py::object normalize_derived_artifacts(py::handle derived, py::handle manifest, py::handle identities);
void validate_manifest_backed_membership(py::handle manifest, py::handle identities, py::handle derived);
py::object required_manifest_relative_paths(py::handle manifest);
// `manifest`, when given, is the decoding of `manifest_bytes` the caller already holds.
py::dict validate_completion(py::handle completion, py::handle manifest_bytes, py::handle manifest = {});

// ---------------------------------------------------------------- roots
// brimsett.PinnedRoot(path), never with `create`.
py::object pin_root(py::handle path);
// A duplicate of a pinned root's directory descriptor, the caller's to
// close: kestrane's _duplicate_root_descriptor, the one way to use a root's
// descriptor outside its own operations (the closed-root error when a close
// came first).
zn::UniqueFd duplicate_root_descriptor(py::handle root);
// root.<method>(...) through attribute lookup, so an override runs.
py::object read_file(py::handle root, py::handle relative_path, const char* label);
void assert_unchanged(py::handle root);
// The absolute data root joined with the "/"-separated relative root.
py::object join_root(py::handle absolute_base, py::handle relative_root);

// ---------------------------------------------------------------- loading
py::dict validate_open_generation(py::handle root, py::handle manifest_bytes, bool verify_all_members,
                                  py::handle manifest = {});
py::object selection_from_validated(py::handle base_dir, py::handle manifest_bytes, py::handle validated,
                                    py::handle manifest, py::handle root_dir, bool trusted);
// load_generation's proof of the generation the bytes name (`manifest` their
// decoding), opened beneath the already pinned data root `data`.
py::object load_generation_through(py::handle data, py::handle base_dir, py::handle manifest_bytes,
                                   py::handle manifest);

// ---------------------------------------------------------------- markers
py::object read_process_start_ticks(py::handle pid);
// (pid, start ticks) of this process.
std::pair<py::object, py::object> current_process_identity();
py::str pin_marker_name(py::handle pid, py::handle start_ticks, bool construction);
py::str write_pin_marker(py::handle root, bool construction);
// This process's construction marker in a pinned generation: placed first
// (an identical one already there is accepted), then every other marker
// must be a proven-dead owner's, which is reclaimed; otherwise the claim is
// refused and a marker this call placed is removed again.
struct ConstructionClaim {
    py::str name;
    bool created;  // placed by this claim, not found in place
};
ConstructionClaim claim_construction_marker(py::handle root);
// Removes the claim's marker when the claim placed it.
void release_construction_claim(py::handle root, const ConstructionClaim& claim);
// Takes a marker this process placed back out of its generation: by its
// name, through the generation root's own descriptor (so wherever that
// directory stands now); a marker already gone counts as taken back.
void take_back_marker(py::handle root, py::handle name);
py::tuple marker_names(py::handle root);
void remove_construction_marker(py::handle root);

// ---------------------------------------------------------------- enumeration
// The cohorts directory, opened: a descriptor on POSIX, a proven path on
// Windows; neither when the directory does not exist.
struct CohortDirectory {
    zn::UniqueFd fd;
    py::object path = py::none();
    bool present() const { return static_cast<bool>(fd) || !path.is_none(); }
};
bool is_generation_name(const std::string& name);
// Relative to a pinned data root's descriptor.
CohortDirectory open_cohort_directory_at(int data_fd);
// By path below the data root.
CohortDirectory open_cohort_directory_by_path(py::handle base_dir);
py::list generation_roots_in(const CohortDirectory& cohort);
// `roots` already unique and sorted.
py::list incomplete_roots_in(const CohortDirectory& cohort, const py::list& roots);
py::list sorted_unique(py::handle values);
// The relative paths of the entries that removal prefix + a generation name
// names (what an interrupted prune left behind), sorted.
py::list removal_leftovers_in(const CohortDirectory& cohort);
// The cohorts directory relative to a pinned data root (its descriptor; a
// path form on Windows).
CohortDirectory anchored_cohort_directory(py::handle data);
py::tuple generation_rank(py::handle relative_root);
py::list canonical_generation_relative_roots(py::handle values, py::handle label);

// ---------------------------------------------------------------- liveness
// Whether a generation is retained for its markers (reclaiming dead owners' markers).
bool inspect_pin_markers(py::handle root);
// Whether the owner of every named marker is proven dead: each marker reads
// as a valid payload and no process with its pid exists. Any other outcome
// (a live owner, an unreadable marker, a probe that proves nothing) answers
// false; nothing is removed.
bool owners_proven_dead(py::handle root, py::handle names);
// Removes a marker whose owner is proven dead (it must still be there), then
// re-proves the root.
void reclaim_dead_marker(py::handle root, py::handle name);

// ---------------------------------------------------------------- the load
// Each file's part of the module load.
void define_constants(py::module_& m);
void define_records(py::module_& m);
void define_values(py::module_& m);
void define_naming(py::module_& m);
void define_completion(py::module_& m);
void define_membership(py::module_& m);
void define_markers(py::module_& m);
void define_loading(py::module_& m);
void define_writing(py::module_& m);
void define_pin(py::module_& m);
void define_enumeration(py::module_& m);
void define_liveness(py::module_& m);
void define_retention(py::module_& m);
// Methods the reader's part adds to PinnedBrimsett's namespace.
py::dict pinned_brimsett_namespace(py::module_& m);

}  // namespace brimsett
