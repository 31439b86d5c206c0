// Listing the root's real subdirectories, and creating a contained directory
// path, by the Windows pinned root.
#include "windows/publish.hpp"

#include "zentrovel/finally.hpp"

namespace kestrane {
namespace {

using windows::boundary_of;
using windows::close_in_order;
using windows::Held;

// Names of the root's immediate children that are, when looked at, real
// directories and not reparse points; sorted, since the enumeration order is
// the file system's and a result must be reproducible. The root is listed
// through a handle of its own, so that two listings through one root at
// once never share a listing position.
py::tuple list_directory_names(py::handle self) {
    py::list names;
    Held directory = windows::open_own_root_directory(self);
    zn::try_finally(
        [&] {
            for (py::handle name : py::iter(boundary_of(self).attr("list_names")(directory.get()))) {
                Held entry;
                try {
                    entry.take(self, boundary_of(self).attr("open_entry")(directory.get(), name, "delete"_a = false));
                } catch (py::error_already_set& e) {
                    if (e.matches(PyExc_OSError)) continue;
                    throw;
                }
                bool contained = false;
                zn::try_finally(
                    [&] {
                        contained = !zn::truthy(boundary_of(self).attr("is_reparse")(entry.get())) &&
                                    zn::py_equal(boundary_of(self).attr("kind")(entry.get()), text("directory"));
                    },
                    [&] { entry.close(); });
                if (contained) names.append(name);
            }
        },
        [&] { directory.close(); });
    if (PyList_Sort(names.ptr()) != 0) throw py::error_already_set();
    return py::tuple(names);
}

// Opens, creating where missing, every directory along `relative_path`; a
// refusal names the whole path.
py::object ensure_directory(py::handle self, py::handle relative_path) {
    py::object safe_path = current("validate_manifest_relative_path")(relative_path);
    Held current(self, windows::duplicate_root_handle(self));
    Held following;
    zn::try_finally(
        [&] {
            for (py::handle part : safe_path.attr("split")("/")) {
                following.take(self, boundary_of(self).attr("open_directory")(current.get(), part, "create"_a = true));
                self.attr("_require_safe_directory")(following.get(), safe_path);
                Held previous = std::move(current);
                current = std::move(following);
                previous.close();
            }
            self.attr("_assert_directory_path_matches")(safe_path, "expected_directory"_a = current.get(),
                                                        "label"_a = text("contained directory"));
        },
        [&] { close_in_order({&following, &current}); });
    return py::none();
}

}  // namespace

namespace windows_root {

py::object list_directory_names(const SelfArgs& a) { return kestrane::list_directory_names(a.get<"self">()); }

py::object ensure_directory(const PathArgs& a) {
    return kestrane::ensure_directory(a.get<"self">(), a.get<"relative_path">());
}

}  // namespace windows_root
}  // namespace kestrane
