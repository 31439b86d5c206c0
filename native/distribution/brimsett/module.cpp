// The module's load, top to bottom: the standard-library pieces, the
// process-information library, the names taken from kestrane, the host
// modules, gorrimet and parvenel, and then the module's own constants,
// counter, pattern, error, records and operations.
#include "brimsett.hpp"

namespace brimsett {
namespace {

Facilities* g_facilities = nullptr;

// `from <module> import <name>`, bound under the same name.
void take(py::module_& m, const char* module, const char* name) { m.attr(name) = zn::from_import(module, name); }

}  // namespace

zn::ModuleNamespace current;

const Facilities& facilities() { return *g_facilities; }
void bind_facilities() {
    for (const char* name : {"json", "hashlib", "re", "os", "itertools", "dataclasses", "contextlib",
                             "collections.abc"})
        py::module_::import(name);
    auto* f = new Facilities();
    f->json_dumps = zn::import_attr("json", "dumps");
    f->os_fspath = zn::import_attr("os", "fspath");
    py::object path = zn::import_attr("os", "path");
    f->path_abspath = path.attr("abspath");
    f->path_join = path.attr("join");
    g_facilities = f;
}

}  // namespace brimsett

ZN_MODULE(brimsett, m, brimsett::current) {
    using namespace brimsett;
    m.doc() =
        "Immutable manifest-selected distribution generations: naming, completion records, publication, "
        "reader pins and retention.\n\n"
        "Only retention takes the distribution lock, and the lock excludes only other holders of it: "
        "readers and writers take none. Publish under the exclusive lock: a reader's pin re-reads the root "
        "manifest.json once its marker exists and follows it to the generation it then names, so with "
        "publications under the lock no prune removes a generation a pin has handed out. A reader between "
        "reading the root manifest.json and writing its marker is unannounced: the generation it opens may "
        "go meanwhile, and the reader then fails loudly. A prune renames each generation it removes to a "
        "removal name in the cohorts directory before removing its tree, and first removes what an "
        "interrupted prune left so. Completing a generation removes its construction marker, so a complete "
        "but unpublished generation can be pruned. Hosts that need more hold the exclusive lock around "
        "create -> publish and prune inside it with _exclusive_lock_held=True.\n\n"
        "Pin owners are proven alive by process id and start ticks; a data root shared across pid "
        "namespaces or machines is not supported.";

    // 1. The standard-library pieces.
    bind_facilities();
    // 2. The process-information library; its absence fails the load.
    m.attr("psutil") = py::module_::import("psutil");
    // 3. The pinned root and the strict readers.
    take(m, "zentrovel.distribution.kestrane", "PinnedRoot");
    take(m, "zentrovel.distribution.kestrane", "parse_distribution_manifest_bytes");
    take(m, "zentrovel.distribution.kestrane", "parse_strict_json_object_bytes");
    take(m, "zentrovel.distribution.kestrane", "remove_contained_directory_tree");
    // 4. The host's lock, rotation rules and platform identity.
    take(m, "zentrovel.distribution.lock", "acquire_distribution_lock");
    take(m, "zentrovel.distribution.brovenix", "is_mandatory_manifest_artifact");
    take(m, "zentrovel.distribution.quillary", "CURRENT_PLATFORM");
    // 5. Runtime snapshots and runtime module kinds.
    take(m, "zentrovel.runtime.gorrimet", "RuntimeGorrimetError");
    take(m, "zentrovel.runtime.gorrimet", "validate_snapshot_record");
    take(m, "zentrovel.runtime.parvenel", "RUNTIME_MODULE_KIND_SUFFIX");
    take(m, "zentrovel.runtime.parvenel", "is_runtime_module_kind");
    // 6. Constants, counter, pattern, error and records, then the operations.
    define_constants(m);
    define_records(m);
    define_values(m);
    define_naming(m);
    define_membership(m);
    define_completion(m);
    define_markers(m);
    define_loading(m);
    define_writing(m);
    define_pin(m);
    define_enumeration(m);
    define_liveness(m);
    define_retention(m);
}
