// zentrovel.search_templates.lushden: random signal-expression trees drawn
// from weighted tables of rotation functions and features.
#include "lushden.hpp"

#include "zentrovel/module.hpp"
#if !ZENTROVEL_LUSHDEN_PUBLIC_DRAW
#include "zentrovel/interpreter_internals.hpp"
#endif

#include <utility>

namespace py = pybind11;
using namespace zn;

namespace lushden {
// The one definition behind the extern in lushden.hpp; weighted_choice reads the shared generator
// through it.
zn::ModuleNamespace current;
}  // namespace lushden

ZN_MODULE(lushden, m, lushden::current) {
    m.doc() = "Random signal-expression trees for the search templates.";
    m.attr("bisect") = py::module_::import("bisect");
    // The name matters: a draw with no rng reads this global and calls random() or choice() on it.
    m.attr("random") = py::module_::import("random");

    // Each function below captures this pointer by value, so the context lives as long as any of
    // them does.
    auto ctx = std::make_shared<lushden::Context>();
#if !ZENTROVEL_LUSHDEN_PUBLIC_DRAW
    {
        // _random.Random's own `random`, as its type dict holds it.
        py::object base = py::module_::import("_random").attr("Random");
        PyMethodDescrObject* descr =
            internals::noargs_c_method(reinterpret_cast<PyTypeObject*>(base.ptr()), ctx->name_random.ptr());
        // Null has two meanings. With an exception pending the import fails; without one there is
        // no method to call directly, c_random stays null and draw_random makes an ordinary call.
        if (!descr && PyErr_Occurred()) throw py::error_already_set();
        if (descr) {
            ctx->c_random = descr;
            // c_random is a bare pointer, so this reference keeps the descriptor alive even if the
            // type's entry is replaced.
            ctx->c_random_owner = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(descr));
        }
    }
#endif
    // Interned, as a module's text literals are, so that lookups of them in
    // the callers' tables match by identity.
    ctx->any_family = py::reinterpret_borrow<py::object>(interned<"__any__">());
    // Both templates get "type" and then "node"; dicts keep insertion order, so copies list their
    // keys in this order.
    for (auto [tmpl, kind] : {std::pair{&ctx->feature_template, &ctx->kind_feature},
                              std::pair{&ctx->rotation_template, &ctx->kind_rotation}}) {
        (*tmpl)[ctx->key_type] = *kind;
        (*tmpl)[ctx->key_node] = py::none();
    }
    // Added after the loop so that "children" comes last, giving {"type": "rotation", "node":
    // None, "children": None}.
    ctx->rotation_template[ctx->key_children] = py::none();
    py::set generic;
    generic.add(interned<"">());
    generic.add(interned<"rotation">());
    py::set strict;
    for (py::handle name : {interned<"numerical">(), interned<"longitudinal">(), interned<"latitudinal">(),
                            interned<"collection">(), interned<"comparison">(), interned<"event">()})
        strict.add(name);
    // The context and the module attributes hold the same set objects: a change made in place
    // shows in both, while rebinding a module name leaves the context with the old set.
    ctx->generic_families = generic;
    ctx->strict_families = strict;
    m.attr("_RANDOM_WEIGHTED_ANY_FEATURE_FAMILY") = ctx->any_family;
    m.attr("_RANDOM_WEIGHTED_GENERIC_ROTATION_FAMILIES") = generic;
    m.attr("_RANDOM_WEIGHTED_STRICT_FEATURE_FAMILIES") = strict;

    py::object none = py::none();
    // For a value that is not an exact float the result is whatever its comparisons return, which
    // need not be a bool.
    def(m, "_is_finite_number", Signature{arg("value")},
        [ctx](Args& a) { return lushden::is_finite_number(*ctx, a[0]); });

    def(m, "_feature_family_for_rotation", Signature{arg("function_family")},
        [ctx](Args& a) { return lushden::feature_family_for_rotation(*ctx, a[0]); });

    // Passes no draw cache, so each call looks up the generator's method in full. With cumulative
    // weights [1.0, 3.0, 6.0] and a draw of 0.5, the target is 3.0 and the first weight not below
    // it is at index 1, so items[1] is returned.
    def(m, "_weighted_choice", Signature{arg("items"), arg("cum_weights"), arg("rng", none)},
        [ctx](Args& a) { return lushden::weighted_choice(*ctx, a[0], a[1], a[2]); });

    def(m, "generate_random_signal_expression",
        Signature{arg("func_names"), arg("func_specs"), arg("func_weights"), arg("leaf_func_names"),
                  arg("leaf_func_weights"), arg("feature_names_by_family"), arg("feature_weights_by_family"),
                  arg("depth"), arg("required_feature_family", none), arg("rng", none)},
        [ctx](const zn::Named<"func_names", "func_specs", "func_weights", "leaf_func_names", "leaf_func_weights",
                              "feature_names_by_family", "feature_weights_by_family", "depth",
                              "required_feature_family", "rng">& a) {
            // One cache per call, starting empty so that the first draw does a full lookup. Its
            // bare type and dict pointers therefore never carry over to another call's generator.
            // With rng None, weighted_choice ignores it.
            lushden::DrawCache draw_cache;
            // Filled by position with handles of one type, so two swapped tables would still
            // compile: keep the order of the members of Tables. The handles own nothing and rely
            // on the call's arguments staying alive until generate returns.
            lushden::Tables tables{a.get<"func_names">(), a.get<"func_specs">(), a.get<"func_weights">(),
                                   a.get<"leaf_func_names">(), a.get<"leaf_func_weights">(),
                                   a.get<"feature_names_by_family">(), a.get<"feature_weights_by_family">(),
                                   a.get<"rng">(), &draw_cache};
            return lushden::generate(*ctx, tables, a.get<"depth">(), a.get<"required_feature_family">());
        },
        "Builds a SIGNAL-safe rotation expression tree of the given depth.\n\n"
        "Inner nodes are rotation functions drawn by weight (from the leaf tables\n"
        "at depth 2, the main tables above); every feature leaf is drawn by weight\n"
        "from the family its parent function requires. All draws come from\n"
        "``rng``, or from the random module's shared generator when it is None.");
}
