// The module's load: its parts in their fixed order, the constants, and the
// platform choice of PinnedRoot.
#include "kestrane.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

namespace kestrane {
namespace {

struct PartEntry {
    int step;
    int order;
    int seq;
    LoadFn fn;
};
struct MethodEntry {
    int position;
    int seq;
    MethodsFn fn;
};

// Function-local, so registration from any file's static initialisers works
// whatever the order in which the files initialise.
std::vector<PartEntry>& parts() {
    static std::vector<PartEntry> v;
    return v;
}
std::vector<MethodEntry>& posix_methods() {
    static std::vector<MethodEntry> v;
    return v;
}
std::vector<MethodEntry>& windows_methods() {
    static std::vector<MethodEntry> v;
    return v;
}

void run_methods(std::vector<MethodEntry> entries, zn::ClassBuilder& cb, py::module_& m) {
    std::sort(entries.begin(), entries.end(), [](const MethodEntry& a, const MethodEntry& b) {
        return std::tie(a.position, a.seq) < std::tie(b.position, b.seq);
    });
    for (const MethodEntry& e : entries) e.fn(cb, m);
}

}  // namespace

LoadPart::LoadPart(Step step, int order, LoadFn fn) {
    parts().push_back({static_cast<int>(step), order, static_cast<int>(parts().size()), fn});
}
PosixRootMethods::PosixRootMethods(int position, MethodsFn fn) {
    posix_methods().push_back({position, static_cast<int>(posix_methods().size()), fn});
}
WindowsRootMethods::WindowsRootMethods(int position, MethodsFn fn) {
    windows_methods().push_back({position, static_cast<int>(windows_methods().size()), fn});
}

void add_posix_root_methods(zn::ClassBuilder& cb, py::module_& m) { run_methods(posix_methods(), cb, m); }
void add_windows_root_methods(zn::ClassBuilder& cb, py::module_& m) { run_methods(windows_methods(), cb, m); }

void run_load(py::module_& m) {
    std::vector<PartEntry> entries = parts();
    std::sort(entries.begin(), entries.end(), [](const PartEntry& a, const PartEntry& b) {
        return std::tie(a.step, a.order, a.seq) < std::tie(b.step, b.order, b.seq);
    });
    for (const PartEntry& e : entries) e.fn(m);
}

namespace {

// The standard facilities the module's operations rely on; a missing one
// fails the load here, as an import statement would.
void import_facilities(py::module_&) {
    for (const char* name : {"json", "hashlib", "os", "re", "secrets", "stat", "threading", "collections.abc",
                             "dataclasses", "pathlib"})
        py::module_::import(name);
}
const LoadPart facilities(Step::Constants, 0, import_facilities);

void define_constants(py::module_& m) {
    m.attr("_SIGNALS_INDEX_SECTIONS") = py::make_tuple("found_signals", "found_strategies", "useful_signals");
    m.attr("_LEGACY_SIGNALS_INDEX_PATH") = py::str("signals_index.json");
    py::object compile = py::module_::import("re").attr("compile");
    m.attr("_SIGNALS_INDEX_PATH_RE") = compile(R"(^_control/signals_index\.([0-9a-f]{64})\.json$)");
    m.attr("_SHA256_RE") = compile(R"(^[0-9a-f]{64}$)");
}
const LoadPart constants(Step::Constants, 10, define_constants);

void define_platform_choice(py::module_& m) {
    py::module_ mod = m;
    const DeclaredTypes t(m);
    def_entry_point(
        m, "_pinned_root_class", Signature{arg("platform_name", py::none()).annotated(t("str | None"))}.returns(t("type")),
        [mod](Args& a) -> py::object {
            py::object selected = a[0].is_none() ? zn::import_attr("os", "name")
                                                 : py::reinterpret_borrow<py::object>(a[0]);
            if (zn::py_equal(selected, py::str("nt"))) return mod.attr("_WindowsPinnedRoot");
            return mod.attr("_PosixPinnedRoot");
        });
}
const LoadPart platform_choice(Step::PlatformChoice, 0, define_platform_choice);

void bind_platform_class(py::module_& m) { m.attr("PinnedRoot") = m.attr("_pinned_root_class")(); }
const LoadPart platform_binding(Step::PlatformBinding, 0, bind_platform_class);

}  // namespace
}  // namespace kestrane

ZN_MODULE(kestrane, m) {
    m.doc() = "Shared home of distribution manifest validation and local manifest-metadata helpers.";
    kestrane::run_load(m);
}
