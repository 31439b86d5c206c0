// The reader's side of a pinned generation: the operations of PinnedBrimsett.
#include "brimsett.hpp"

namespace brimsett {

py::dict pinned_brimsett_namespace(py::module_&) { return py::dict(); }

}  // namespace brimsett
