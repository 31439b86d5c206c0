/*
 * Builds a Python dataclass at run time from C++ field descriptions and publishes it as a module
 * attribute. Fields and options are gathered into arguments for dataclasses.make_dataclass, which
 * generates the methods; the shorter overload supplies default options.
 */
#include "zentrovel/records.hpp"

namespace zn {

py::object make_record(py::module_& m, const std::string& name, const std::vector<Field>& fields,
                       const RecordOptions& o) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::object any = py::module_::import("typing").attr("Any");
    py::list specs;
    for (const Field& f : fields) {
        py::object type = f.type ? f.type : any;
        // Without a default the two-item form makes the field required. A default of None is still
        // a default.
        if (f.default_value)
            specs.append(py::make_tuple(f.name, type, f.default_value));
        else
            specs.append(py::make_tuple(f.name, type));
    }
    py::dict kw;
    kw["frozen"] = o.frozen;
    kw["slots"] = o.slots;
    kw["eq"] = o.eq;
    kw["unsafe_hash"] = o.unsafe_hash;
    kw["kw_only"] = o.kw_only;
    // Sets the class's __module__, which pickle uses to find it by name.
    kw["module"] = m.attr("__name__");
    if (o.bases) kw["bases"] = o.bases;
    if (o.namespace_) kw["namespace"] = o.namespace_;
    py::object cls = dataclasses.attr("make_dataclass")(py::str(name), specs, **kw);
    if (!o.doc.empty()) cls.attr("__doc__") = py::str(o.doc);
    m.attr(name.c_str()) = cls;
    return cls;
}

}  // namespace zn

namespace zn {
py::object make_record(py::module_& m, const std::string& name, const std::vector<Field>& fields) {
    return make_record(m, name, fields, RecordOptions{});
}
}  // namespace zn
