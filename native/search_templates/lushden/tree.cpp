// Building one expression tree, depth first in pre-order: a node's function
// is drawn before each of its data children's subtrees, in order.
#include "lushden.hpp"

#include <climits>

namespace lushden {
using namespace zn;

namespace {

bool contains(py::handle set, py::handle key) {
    int r = PySet_Contains(set.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// mapping.get(key, fallback); a plain dict is read directly.
py::object get(const Context& ctx, py::handle mapping, py::handle key, py::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (found) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return steal(PyObject_CallMethodObjArgs(mapping.ptr(), ctx.name_get.ptr(), key.ptr(), fallback.ptr(), nullptr));
}

py::object get_or_none(const Context& ctx, py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) return get(ctx, mapping, key, py::none());
    return steal(PyObject_CallMethodOneArg(mapping.ptr(), ctx.name_get.ptr(), key.ptr()));
}

// {"type": kind, "node": name}, keys in that order.
py::dict node(const py::dict& tmpl, const Context& ctx, py::handle name) {
    py::dict tree = py::reinterpret_steal<py::dict>(steal(PyDict_Copy(tmpl.ptr())).release());
    if (PyDict_SetItem(tree.ptr(), ctx.key_node.ptr(), name.ptr()) < 0) throw py::error_already_set();
    return tree;
}

// A depth as the tree compares it: exact ints of machine size directly,
// every other number through its own arithmetic.
struct Depth {
    bool small;
    long long value;
    py::handle object;

    bool at_most_one(const Context& ctx) const { return small ? value <= 1 : rich_bool(object, ctx.one, Py_LE); }
    bool is_two(const Context& ctx) const { return small ? value == 2 : rich_bool(object, ctx.two, Py_EQ); }
};

Depth depth_of(py::handle depth) {
    if (PyLong_CheckExact(depth.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(depth.ptr(), &overflow);
        if (!overflow && v > LLONG_MIN) return Depth{true, v, depth};
    }
    return Depth{false, 0, depth};
}

// for element in iterable: body(element). Lists are walked by index with
// their length read at every step, as their iterator does.
template <typename F>
void for_each(py::handle iterable, F&& body) {
    PyObject* s = iterable.ptr();
    if (PyList_CheckExact(s)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(s); ++i)
            body(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(s, i)));
        return;
    }
    if (PyTuple_CheckExact(s)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(s); ++i)
            body(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(s, i)));
        return;
    }
    py::object iterator = steal(PyObject_GetIter(s));
    while (PyObject* raw = PyIter_Next(iterator.ptr())) body(py::reinterpret_steal<py::object>(raw));
    if (PyErr_Occurred()) throw py::error_already_set();
}

class RecursionGuard {
public:
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while generating a signal expression")) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

py::object build(const Context& ctx, const Tables& t, const Depth& depth, py::handle required_family);

py::object leaf(const Context& ctx, const Tables& t, py::handle required_family) {
    py::object family = feature_family_for_rotation(ctx, required_family);
    py::object names = get_or_none(ctx, t.feature_names_by_family, family);
    py::object weights = get_or_none(ctx, t.feature_weights_by_family, family);
    if (!truthy(names) || !truthy(weights))
        raise(PyExc_ValueError, py::str("No feature is compatible with rotation family ") + py_repr(required_family));
    py::object feature = weighted_choice(ctx, names, weights, t.rng);
    return node(ctx.feature_template, ctx, feature);
}

py::object rotation(const Context& ctx, const Tables& t, const Depth& depth) {
    bool at_leaf_level = depth.is_two(ctx);
    py::handle names = at_leaf_level ? t.leaf_func_names : t.func_names;
    py::handle weights = at_leaf_level ? t.leaf_func_weights : t.func_weights;
    if (!truthy(names) || !truthy(weights)) raise(PyExc_ValueError, "No feature-compatible rotation is available");
    py::object function = weighted_choice(ctx, names, weights, t.rng);
    py::object spec = steal(PyObject_GetItem(t.func_specs.ptr(), function.ptr()));

    // Children one level down; an exact int depth stays a machine integer.
    py::object child_depth_object;
    Depth child_depth{true, depth.value - 1, {}};
    if (!depth.small) {
        child_depth_object = steal(PyNumber_Subtract(depth.object.ptr(), ctx.one.ptr()));
        child_depth = depth_of(child_depth_object);
    }

    py::list children(0);
    py::object data_params = steal(PyObject_GetItem(spec.ptr(), ctx.key_data_params.ptr()));
    // The spec's family, read once, on the first data child.
    py::object family;
    for_each(data_params, [&](py::object) {
        if (!family) family = get(ctx, spec, ctx.key_function_family, ctx.empty_text);
        py::object child = build(ctx, t, child_depth, family);
        if (PyList_Append(children.ptr(), child.ptr()) < 0) throw py::error_already_set();
    });

    py::object config_children = steal(PyObject_GetItem(spec.ptr(), ctx.key_config_children.ptr()));
    py::handle dict_type(reinterpret_cast<PyObject*>(&PyDict_Type));
    for_each(config_children, [&](py::object config) {
        py::object copy = PyDict_CheckExact(config.ptr()) ? steal(PyDict_Copy(config.ptr())) : dict_type(config);
        if (PyList_Append(children.ptr(), copy.ptr()) < 0) throw py::error_already_set();
    });

    py::dict tree = node(ctx.rotation_template, ctx, function);
    if (PyDict_SetItem(tree.ptr(), ctx.key_children.ptr(), children.ptr()) < 0) throw py::error_already_set();
    return tree;
}

py::object build(const Context& ctx, const Tables& t, const Depth& depth, py::handle required_family) {
    if (depth.at_most_one(ctx)) return leaf(ctx, t, required_family);
    // Only inner nodes nest; a runaway depth ends as a RecursionError.
    RecursionGuard guard;
    return rotation(ctx, t, depth);
}

}  // namespace

py::object feature_family_for_rotation(const Context& ctx, py::handle family) {
    if (!PyUnicode_Check(family.ptr())) return py::none();
    if (contains(ctx.generic_families, family)) return ctx.any_family;
    if (contains(ctx.strict_families, family)) return py::reinterpret_borrow<py::object>(family);
    return ctx.any_family;
}

py::object generate(const Context& ctx, const Tables& tables, py::handle depth, py::handle required_family) {
    return build(ctx, tables, depth_of(depth), required_family);
}

}  // namespace lushden
