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

// bool(obj); None, lists and tuples answered in place.
inline bool is_true(PyObject* obj) {
    if (obj == Py_None) return false;
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) return Py_SIZE(obj) != 0;
    int r = PyObject_IsTrue(obj);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Raises the KeyError a dict's subscript raises for `key`: the key is its
// one argument, also when it is a tuple (which, passed as the value, would
// become the argument list).
[[noreturn]] void raise_key_error(PyObject* key) {
    py::object args = steal(PyTuple_Pack(1, key));
    PyErr_SetObject(PyExc_KeyError, args.ptr());
    throw py::error_already_set();
}

// mapping[key]; a plain dict is read directly and a missing key raises the
// KeyError its subscript raises.
py::object subscript(PyObject* mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* found = PyDict_GetItemWithError(mapping, key);
        if (found) return py::reinterpret_borrow<py::object>(found);
        if (!PyErr_Occurred()) raise_key_error(key);
        throw py::error_already_set();
    }
    return steal(PyObject_GetItem(mapping, key));
}

// mapping.get(key, fallback); a plain dict is read directly.
py::object get(const Context& ctx, PyObject* mapping, PyObject* key, PyObject* fallback) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* found = PyDict_GetItemWithError(mapping, key);
        if (found) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return steal(PyObject_CallMethodObjArgs(mapping, ctx.name_get.ptr(), key, fallback, nullptr));
}

// mapping.get(key)
py::object get_or_none(const Context& ctx, PyObject* mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping)) return get(ctx, mapping, key, Py_None);
    return steal(PyObject_CallMethodOneArg(mapping, ctx.name_get.ptr(), key));
}

inline void set_item(PyObject* dict, PyObject* key, PyObject* value) {
    if (PyDict_SetItem(dict, key, value) < 0) throw py::error_already_set();
}

inline void append(PyObject* list, PyObject* item) {
    if (PyList_Append(list, item) < 0) throw py::error_already_set();
}

// {"type": kind, "node": name}, keys in that order.
py::object node(const Context& ctx, const py::dict& tmpl, PyObject* name) {
    py::object tree = steal(PyDict_Copy(tmpl.ptr()));
    set_item(tree.ptr(), ctx.key_node.ptr(), name);
    return tree;
}

// A depth as the tree compares it: exact ints of machine size directly,
// every other number through its own arithmetic.
struct Depth {
    bool small;
    long long value;
    py::handle object;

    bool at_most_one(const Context& ctx) const { return small ? value <= 1 : zn::py_compare(object, ctx.one, Py_LE); }
    bool is_two(const Context& ctx) const { return small ? value == 2 : zn::py_compare(object, ctx.two, Py_EQ); }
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
void for_each(PyObject* s, F&& body) {
    if (PyList_CheckExact(s)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(s); ++i) {
            // Held while the body runs: it may shrink the list.
            py::object element = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(s, i));
            body(element.ptr());
        }
        return;
    }
    if (PyTuple_CheckExact(s)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(s); ++i) body(PyTuple_GET_ITEM(s, i));
        return;
    }
    py::object iterator = steal(PyObject_GetIter(s));
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        py::object element = py::reinterpret_steal<py::object>(raw);
        body(raw);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// for _ in iterable: body(). The elements of a list or tuple are never
// read, only counted, the list's length afresh at every step as its
// iterator reads it.
template <typename F>
void repeat_for(PyObject* s, F&& body) {
    if (PyList_CheckExact(s) || PyTuple_CheckExact(s)) {
        for (Py_ssize_t i = 0; i < Py_SIZE(s); ++i) body();
        return;
    }
    for_each(s, [&](PyObject*) { body(); });
}

constexpr long long kShallowDepth = 64;


// One level entered without the guard, counted for as long as it runs.
class ShallowLevel {
public:
    explicit ShallowLevel(const Context& ctx) : count_(ctx.shallow_levels) { ++count_; }
    ~ShallowLevel() { --count_; }
    ShallowLevel(const ShallowLevel&) = delete;
    ShallowLevel& operator=(const ShallowLevel&) = delete;

private:
    long long& count_;
};

py::object build(const Context& ctx, const Tables& t, const Depth& depth, PyObject* required_family);

py::object leaf(const Context& ctx, const Tables& t, PyObject* required_family) {
    py::object family = feature_family_for_rotation(ctx, required_family);
    py::object names = get_or_none(ctx, t.feature_names_by_family.ptr(), family.ptr());
    py::object weights = get_or_none(ctx, t.feature_weights_by_family.ptr(), family.ptr());
    if (!is_true(names.ptr()) || !is_true(weights.ptr()))
        raise(PyExc_ValueError, py::str("No feature is compatible with rotation family ") +
                                    py_repr(py::handle(required_family)));
    py::object feature = weighted_choice(ctx, names, weights, t.rng, t.draw_cache);
    return node(ctx, ctx.feature_template, feature.ptr());
}

py::object rotation(const Context& ctx, const Tables& t, const Depth& depth) {
    bool at_leaf_level = depth.is_two(ctx);
    py::handle names = at_leaf_level ? t.leaf_func_names : t.func_names;
    py::handle weights = at_leaf_level ? t.leaf_func_weights : t.func_weights;
    if (!is_true(names.ptr()) || !is_true(weights.ptr()))
        raise(PyExc_ValueError, "No feature-compatible rotation is available");
    py::object function = weighted_choice(ctx, names, weights, t.rng, t.draw_cache);
    py::object spec = subscript(t.func_specs.ptr(), function.ptr());

    // Children one level down; an exact int depth stays a machine integer.
    py::object child_depth_object;
    Depth child_depth{true, depth.value - 1, {}};
    if (!depth.small) {
        child_depth_object = steal(PyNumber_Subtract(depth.object.ptr(), ctx.one.ptr()));
        child_depth = depth_of(child_depth_object);
    }

    py::object children = steal(PyList_New(0));
    py::object data_params = subscript(spec.ptr(), ctx.key_data_params.ptr());
    // The spec's family, read once, on the first data child.
    py::object family;
    repeat_for(data_params.ptr(), [&] {
        if (!family) family = get(ctx, spec.ptr(), ctx.key_function_family.ptr(), ctx.empty_text.ptr());
        py::object child = build(ctx, t, child_depth, family.ptr());
        append(children.ptr(), child.ptr());
    });

    py::object config_children = subscript(spec.ptr(), ctx.key_config_children.ptr());
    PyObject* dict_type = reinterpret_cast<PyObject*>(&PyDict_Type);
    for_each(config_children.ptr(), [&](PyObject* config) {
        py::object copy = steal(PyDict_CheckExact(config) ? PyDict_Copy(config) : PyObject_CallOneArg(dict_type, config));
        append(children.ptr(), copy.ptr());
    });

    py::object tree = node(ctx, ctx.rotation_template, function.ptr());
    set_item(tree.ptr(), ctx.key_children.ptr(), children.ptr());
    return tree;
}

py::object build(const Context& ctx, const Tables& t, const Depth& depth, PyObject* required_family) {
    if (depth.at_most_one(ctx)) return leaf(ctx, t, required_family);
    // Only inner nodes nest, one level per unit of depth. A shallow tree
    // cannot nest far, so its levels skip the guard, but only up to a fixed
    // number on the stack at once: a callback that starts another tree
    // nests that tree inside this one. A runaway depth ends as a
    // RecursionError.
    if (depth.small && depth.value <= kShallowDepth && ctx.shallow_levels < kShallowDepth) {
        ShallowLevel level(ctx);
        return rotation(ctx, t, depth);
    }
    zn::RecursionGuard guard(" while generating a signal expression");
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
    return build(ctx, tables, depth_of(depth), required_family.ptr());
}

}  // namespace lushden
