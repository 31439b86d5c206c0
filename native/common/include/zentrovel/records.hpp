// Immutable records: real dataclasses made when the module loads.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace zn {
namespace py = pybind11;

struct Field {
    Field(std::string n, py::object t = {}, py::object d = {})
        : name(std::move(n)), type(std::move(t)), default_value(std::move(d)) {}
    std::string name;
    py::object type;           // empty: typing.Any
    py::object default_value;  // empty: required (or a dataclasses.field(...) object)
};

struct RecordOptions {
    bool frozen = true;
    bool slots = false;
    bool eq = true;
    bool unsafe_hash = false;
    bool kw_only = false;
    std::string doc;  // empty: the dataclass's generated doc
    py::object namespace_;  // a dict of extra class attributes, or empty
    py::object bases;       // a tuple of bases, or empty
};

// dataclasses.make_dataclass(name, fields, ...) with __module__ set to the
// module, bound as `m.name`.
py::object make_record(py::module_& m, const std::string& name, const std::vector<Field>& fields,
                       const RecordOptions& options);
py::object make_record(py::module_& m, const std::string& name, const std::vector<Field>& fields);

}  // namespace zn
