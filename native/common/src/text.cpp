/*
 * Builds Python strings from UTF-8 views and from pieces. The join and concat forms all end in
 * PyUnicode_Join, which accepts only str items; concat_str first converts its pieces with str().
 */
#include "zentrovel/text.hpp"

#include "zentrovel/pysem.hpp"
#include "zentrovel/refs.hpp"

namespace zn {

py::str text(std::string_view utf8_text) {
    return steal<py::str>(PyUnicode_FromStringAndSize(utf8_text.data(), static_cast<Py_ssize_t>(utf8_text.size())));
}

py::str join(py::handle separator, py::handle pieces) {
    return steal<py::str>(PyUnicode_Join(separator.ptr(), pieces.ptr()));
}

py::str join(std::string_view separator, py::handle pieces) { return join(text(separator), pieces); }

py::str join(std::string_view separator, const std::vector<py::object>& pieces) {
    py::list items;
    for (const py::object& piece : pieces) items.append(piece);
    return join(text(separator), items);
}

py::str concat(std::initializer_list<py::handle> pieces) {
    py::list items;
    for (py::handle piece : pieces) items.append(piece);
    return join(py::str(""), items);
}

// The pieces "a", 1 and None give "a1None", where concat would raise TypeError at the 1.
py::str concat_str(std::initializer_list<py::handle> pieces) {
    py::list items;
    for (py::handle piece : pieces) items.append(py_str(piece));
    return join(py::str(""), items);
}

}  // namespace zn
