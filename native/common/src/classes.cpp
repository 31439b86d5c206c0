/*
 * Builds Python classes at run time. Definitions gather in a namespace dictionary, and build
 * copies that dictionary into a new class, so a definition added afterwards doesn't reach it.
 * Functions of every kind are made by method; the def variants wrap the result where needed and
 * store it under its name, where a later definition replaces an earlier one.
 */
#include "zentrovel/classes.hpp"

#include "zentrovel/errors.hpp"
#include "zentrovel/text.hpp"

namespace zn {

ClassBuilder::ClassBuilder(py::module_ m, std::string name, py::tuple bases, std::string doc)
    : module_(std::move(m)), name_(std::move(name)), bases_(std::move(bases)) {
    if (bases_.empty())
        bases_ = py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    // Without this entry Python would take the module name from the globals of whichever frame is
    // running when the class is made.
    ns_["__module__"] = module_.attr("__name__");
    ns_["__qualname__"] = py::str(name_);
    if (!doc.empty()) ns_["__doc__"] = py::str(doc);
}

py::object ClassBuilder::method(const std::string& name, Signature sig, Impl impl, const std::string& doc) {
    // The second field is the dotted name: method "read" of class "Reader" gives "Reader.read".
    FunctionInfo info{name, name_ + "." + name, py::cast<std::string>(module_.attr("__name__")), doc};
    return make_function(std::move(info), std::move(sig), std::move(impl));
}

ClassBuilder& ClassBuilder::def(const std::string& name, Signature sig, Impl impl, const std::string& doc) {
    ns_[py::str(name)] = method(name, std::move(sig), std::move(impl), doc);
    return *this;
}

// The copy module falls back on __reduce_ex__ just as pickle does, so this one method refuses
// both. The message takes its name from the instance's actual type, so a subclass is reported
// under its own name.
ClassBuilder& ClassBuilder::refuse_copies() {
    return def("__reduce_ex__", Signature{arg("self"), arg("protocol")}, [](Args& a) -> py::object {
        py::object name = py::type::handle_of(a[0]).attr("__name__");
        raise(PyExc_TypeError, concat_str({py::str("cannot pickle "), py::repr(name), py::str(" object")}));
    });
}

ClassBuilder& ClassBuilder::def_coroutine(const std::string& name, Signature sig, Impl impl,
                                          const std::string& doc) {
    ns_[py::str(name)] = mark_coroutine_function(method(name, std::move(sig), std::move(impl), doc));
    return *this;
}

ClassBuilder& ClassBuilder::def_static(const std::string& name, Signature sig, Impl impl, const std::string& doc) {
    py::object fn = method(name, std::move(sig), std::move(impl), doc);
    // The staticmethod wrapper stops a lookup through an instance from binding that instance as
    // the first argument.
    ns_[py::str(name)] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyStaticMethod_Type))(fn);
    return *this;
}

ClassBuilder& ClassBuilder::def_classmethod(const std::string& name, Signature sig, Impl impl,
                                            const std::string& doc) {
    py::object fn = method(name, std::move(sig), std::move(impl), doc);
    ns_[py::str(name)] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyClassMethod_Type))(fn);
    return *this;
}

ClassBuilder& ClassBuilder::def_property(const std::string& name, std::function<py::object(py::handle)> getter,
                                         const std::string& doc) {
    // The getter is captured by value because the property outlives this call. With no setter
    // given, assigning to the attribute raises AttributeError.
    py::object fget = method(name, Signature{arg("self")}, [getter](Args& a) { return getter(a[0]); }, doc);
    ns_[py::str(name)] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))(fget);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::object value) {
    ns_[py::str(name)] = std::move(value);
    return *this;
}

ClassBuilder& ClassBuilder::operations(std::initializer_list<Operation> body) {
    for (const Operation& op : body) {
        // Elements of an initializer list are const, so the callable is copied here and only the
        // copy is moved on.
        Impl impl = op.run;
        // A std::string can't be made from a null pointer, so a missing doc becomes an empty one.
        const std::string doc = op.doc ? op.doc : "";
        switch (op.kind) {
            case Operation::Method: def(op.name, op.signature, std::move(impl), doc); break;
            case Operation::Static: def_static(op.name, op.signature, std::move(impl), doc); break;
            case Operation::ClassMethod: def_classmethod(op.name, op.signature, std::move(impl), doc); break;
        }
    }
    return *this;
}

// Unlike build alone, this also publishes the class as an attribute of the module.
py::object ClassBuilder::finish() {
    py::object cls = build();
    module_.attr(name_.c_str()) = cls;
    return cls;
}

py::object ClassBuilder::build() {
    // type(name, bases, ns) picks the most derived metaclass of the bases,
    // as a class statement does.
    py::module_ types = py::module_::import("types");
    // The callback holds its own reference to the dictionary and so doesn't depend on this
    // builder.
    py::object ns = ns_;
    py::object cls = types.attr("new_class")(py::str(name_), bases_, py::none(),
                                             py::cpp_function([ns](py::object target) {
                                                 // item by item, so a __prepare__ namespace
                                                 // (an enum's) sees every assignment
                                                 for (auto item : py::reinterpret_borrow<py::dict>(ns))
                                                     target[item.first] = item.second;
                                             }));
    return cls;
}

}  // namespace zn
