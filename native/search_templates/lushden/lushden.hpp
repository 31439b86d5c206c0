// Random signal-expression trees: shared declarations.
#pragma once

#include "zentrovel/native.hpp"

#include <cmath>
#include <memory>

namespace lushden {
namespace py = pybind11;

// The module's namespace, bound first at load: its `random` global, read at
// every draw, is the shared generator.
extern zn::ModuleNamespace current;

// Objects every draw needs, made once when the module loads and owned by the
// module's functions.
struct Context {
    py::object any_family;        // "__any__"
    py::object generic_families;  // the set bound in the module
    py::object strict_families;   // the set bound in the module
    // Interned, as the keys of the callers' literal dicts are, so lookups
    // match by identity.
    py::handle key_type = zn::interned<"type">(), key_node = zn::interned<"node">();
    py::handle key_children = zn::interned<"children">();
    py::handle kind_feature = zn::interned<"feature">(), kind_rotation = zn::interned<"rotation">();
    py::handle key_data_params = zn::interned<"data_params">();
    py::handle key_config_children = zn::interned<"config_children">();
    py::handle key_function_family = zn::interned<"function_family">(), empty_text = zn::interned<"">();
    py::handle name_random = zn::interned<"random">(), name_choice = zn::interned<"choice">();
    py::handle name_get = zn::interned<"get">();
    // The random module's generator method `random` (a C method taking no
    // arguments), called directly when a draw's lookup finds it (none when
    // the module is built with the public draw).
    PyMethodDescrObject* c_random = nullptr;
    py::object c_random_owner;
    // {"type": kind, "node": None} (a rotation's with "children": None
    // after them), copied for every node and its values then replaced (a
    // copy of a small dict clones its table instead of inserting key by key).
    py::dict feature_template, rotation_template;
    py::int_ minus_one{-1}, one{1}, two{2};
    py::float_ zero_float{0.0}, plus_inf{HUGE_VAL}, minus_inf{-HUGE_VAL};
    // Tree levels running without the recursion guard, on all threads
    // together (the GIL orders their changes), so that no stack holds more.
    mutable long long shallow_levels = 0;
};
using ContextPtr = std::shared_ptr<Context>;

// What a lookup of `random` on a generator reads: the generator's type (by
// its version tag, which changes with any change to the type or its bases)
// and its instance dict (by identity and version, which changes with any
// change to the dict). A draw keeps the state of the last lookup that found
// the random module's own C method, and skips the lookup while the state is
// the same.
struct DrawCache {
    PyTypeObject* type = nullptr;
    unsigned int type_version = 0;  // 0: nothing kept (a kept state has a tag)
    bool has_dict = false;
    PyObject* dict = nullptr;
    uint64_t dict_version = 0;

    bool operator==(const DrawCache&) const = default;
};

// One item of `items` drawn by the cumulative weights `cum_weights`, from
// `rng` or, when it is None, the random module's shared generator.
py::object weighted_choice(const Context& ctx, py::handle items, py::handle cum_weights, py::handle rng,
                           DrawCache* cache = nullptr);
// value == value and value != inf and value != -inf, with Python's `and`.
py::object is_finite_number(const Context& ctx, py::handle value);
// The feature-table key for the data children of a function of `family`.
py::object feature_family_for_rotation(const Context& ctx, py::handle family);

struct Tables {
    py::handle func_names, func_specs, func_weights, leaf_func_names, leaf_func_weights;
    py::handle feature_names_by_family, feature_weights_by_family;
    py::handle rng;
    DrawCache* draw_cache;
};
py::object generate(const Context& ctx, const Tables& tables, py::handle depth, py::handle required_family);

}  // namespace lushden
