// The POSIX pinned-root class: its body is assembled from the operations
// that the posix_*.cpp files register, in their class-body order.
#include "kestrane.hpp"

namespace kestrane {
namespace {

void define_posix_root(py::module_& m) {
    zn::ClassBuilder cb(m, "PinnedRoot", py::tuple(),
                        "Pin one real, non-symlink directory for descriptor-relative local I/O.");
    add_posix_root_methods(cb, m);
    cb.finish();
}
const LoadPart posix_root(Step::PosixRoot, 0, define_posix_root);

void alias_posix_root(py::module_& m) { m.attr("_PosixPinnedRoot") = m.attr("PinnedRoot"); }
const LoadPart posix_alias(Step::PosixAlias, 0, alias_posix_root);

}  // namespace
}  // namespace kestrane
