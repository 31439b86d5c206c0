// Statistic projection and validation: the one boundary through which
// local statistics enter a payload. Names are canonical or refused, never
// translated; values become finite floats or None.
#include "mordaxe.hpp"

#include <cmath>

namespace mordaxe {
namespace {

// The (key, value) pairs of mapping.items(), in order.
template <typename F>
void for_each_item(py::handle mapping, F&& f) {
    // Calling items() by name serves whatever mapping type offers that method, so the loop is not
    // tied to dict.
    py::object items = zn::steal(PyObject_CallMethodNoArgs(mapping.ptr(), zn::interned<"items">().ptr()));
    py::object it = zn::steal(PyObject_GetIter(items.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        // PyIter_Next hands over a new reference. Wrapping it at once means the pair is released
        // even when unpacking it or f throws.
        py::object pair = py::reinterpret_steal<py::object>(raw);
        std::vector<py::object> kv = zn::unpack_exact(pair, 2);
        f(kv[0], kv[1]);
    }
    // PyIter_Next returns null both at the end and on failure, and only the error indicator tells
    // them apart. Without this test an iterator that failed halfway would pass for a shorter
    // mapping.
    if (PyErr_Occurred()) throw py::error_already_set();
}

// Iterating a mapping yields its keys, and so does iterating the dict that vars() returns, so both
// branches end in a tuple of names. For an object these are instance attributes only; properties
// and class attributes do not appear, and validation never sees them.
py::object summary_statistic_keys(py::handle source) {
    if (zn::is_mapping(source)) return zn::steal(PySequence_Tuple(source.ptr()));
    py::object names;
    try {
        names = zn::import_attr("builtins", "vars")(source);
    } catch (py::error_already_set& e) {
        // vars() raises TypeError for an object without a __dict__. Such a source counts as having
        // no names, which lets it through validate_statistic_keys; other exceptions travel on to
        // the caller.
        if (!e.matches(PyExc_TypeError)) throw;
        return py::tuple();
    }
    return zn::steal(PySequence_Tuple(names.ptr()));
}

// A fresh empty frozenset for each call that passes "no names".
py::object no_names() { return zn::steal(PyFrozenSet_New(nullptr)); }

}  // namespace

// None comes back for a missing value as well as for NaN or an infinity, so a caller cannot tell
// these apart from the result. 1.5 stays 1.5 and inf becomes None. A value that float_form refuses
// raises instead of becoming None.
py::object number(py::handle value) {
    if (value.is_none()) return py::none();
    py::object f = float_form(value);
    // PyFloat_AS_DOUBLE does no type check, so this line depends on float_form having returned a
    // real Python float.
    if (!std::isfinite(PyFloat_AS_DOUBLE(f.ptr()))) return py::none();
    return f;
}

// A missing name gives None for both kinds of source, so callers can pass the result straight to
// number().
py::object stat_value(py::handle source, py::handle name) {
    if (zn::is_mapping(source)) return zn::py_get(source, name);
    return zn::getattr_or(source, name, py::none());
}

// Names are tested in the source's own order and the first bad one raises. A name is accepted as
// soon as one of the three collections holds it; only then is the retired table asked, so a name
// that is both canonical and retired is accepted.
void validate_statistic_keys(py::handle source, py::handle ignores, py::handle capture_fields) {
    py::object names = summary_statistic_keys(source);
    // With no names there is nothing to refuse, and the two contract tables are not looked up.
    if (PyTuple_GET_SIZE(names.ptr()) == 0) return;
    py::object canonical = current(zn::interned<"_CANONICAL_STATISTIC_FIELDS">());
    py::object retired = current(zn::interned<"_RETIRED_STATISTIC_REPLACEMENTS">());
    for (py::handle name : names) {
        if (zn::py_contains(canonical, name) || zn::py_contains(ignores, name) || zn::py_contains(capture_fields, name)) continue;
        // get returns None for a name that is not retired, which then falls through to the "not
        // recognized" error below. The two errors differ because a retired name has a known
        // successor to suggest.
        py::object replacement = zn::steal(PyObject_CallMethodOneArg(retired.ptr(), zn::interned<"get">().ptr(), name.ptr()));
        if (!replacement.is_none())
            zn::raise(PyExc_ValueError, zn::steal(PyUnicode_FromFormat("summary statistic key %R is retired; use %R",
                                                                         name.ptr(), replacement.ptr())));
        zn::raise(PyExc_ValueError,
                  zn::steal(PyUnicode_FromFormat(
                      "summary statistic key %R is not recognized; add it to the canonical contract or explicit ignore list",
                      name.ptr())));
    }
}

// Returns a pair whose halves fail independently: an absent part becomes None, while a part that
// is present with the wrong type raises ValueError. An elapsed time of 2 with no _custom_stats
// gives (2.0, None). No key validation happens here.
py::object simulation_payload_statistics(py::handle stats) {
    if (stats.is_none()) return py::make_tuple(py::none(), py::none());
    py::object elapsed = number(zn::py_get(stats, zn::interned<"_expression_elapsed_seconds">()));
    py::object custom = zn::py_get(stats, zn::interned<"_custom_stats">());
    if (custom.is_none()) return py::make_tuple(elapsed, py::none());
    if (!zn::is_mapping(custom)) zn::raise(PyExc_ValueError, "_custom_stats must be a mapping");
    py::object per = zn::py_get(custom, zn::interned<"per_column_stats">());
    if (per.is_none()) return py::make_tuple(elapsed, py::none());
    if (!zn::is_mapping(per)) zn::raise(PyExc_ValueError, "_custom_stats.per_column_stats must be a mapping");
    // The per-column values are copied as they are; unlike the elapsed time, they do not go
    // through number().
    return py::make_tuple(elapsed, dict_copy(per));
}

// Validation runs first, so an unknown name raises before a record is begun. The puts below fix
// the record's member order, which is why the plain reads are split into groups around the members
// that need special handling.
py::object stats_object(py::handle stats, py::handle is_correlation, py::handle is_pnl_mi) {
    validate_statistic_keys(stats, current(zn::interned<"_EVALUATION_SUMMARY_STATISTIC_IGNORES">()), no_names());
    py::object liquidity = stat_value(stats, zn::interned<"liquidity_metrics">());
    // The score sits one level down, inside liquidity_metrics. If that member is missing or is not
    // a mapping, the score is None and no error is raised.
    py::object liquidity_score =
        zn::is_mapping(liquidity) ? stat_value(liquidity, zn::interned<"liquidity_score">()) : py::none();
    py::object correlation = stat_value(stats, zn::interned<"correlation">());
    py::object pnl_mi = stat_value(stats, zn::interned<"pnl_mi">());
    py::dict record;
    auto read = [&](py::handle name) { put(record, name, number(stat_value(stats, name))); };
    for (auto name : {zn::interned<"sharpe">(), zn::interned<"annualized_returns">(), zn::interned<"turnover">(), zn::interned<"drawdown">(),
                      zn::interned<"delta_exposure">(), zn::interned<"max_weight">(), zn::interned<"quality_score">()})
        read(name);
    // The two correlations have different origins: this one is the caller's argument, and the next
    // is the source's own "correlation" entry under another name.
    put(record, zn::interned<"is_correlation">(), number(is_correlation));
    put(record, zn::interned<"agent_is_correlation">(), number(correlation));
    for (auto name : {zn::interned<"abs_weight_sum_mean">(), zn::interned<"margin">(), zn::interned<"long_count">(), zn::interned<"short_count">()})
        read(name);
    // The caller's argument wins over the source's pnl_mi unless it is None. The test looks at the
    // raw argument, so 0.0 is kept, and NaN ends as None without falling back to the source.
    put(record, zn::interned<"is_pnl_mi">(), number(is_pnl_mi.is_none() ? py::handle(pnl_mi) : is_pnl_mi));
    read(zn::interned<"backtest_row_count">());
    read(zn::interned<"max_row_elapsed_seconds">());
    put(record, zn::interned<"liquidity_score">(), number(liquidity_score));
    return record;
}

py::object canonical_statistics_values(py::handle stats, py::handle agent_is_pnl_mi) {
    validate_statistic_keys(stats, current(zn::interned<"_EVALUATION_SUMMARY_STATISTIC_IGNORES">()), no_names());
    py::object liquidity = stat_value(stats, zn::interned<"liquidity_metrics">());
    py::dict values;
    py::object canonical = current(zn::interned<"_CANONICAL_STATISTIC_FIELDS">());
    // Every canonical name gets an entry, None included, so a reader can tell the full set of
    // names even from a sparse source.
    for (py::handle name : canonical) put(values, name, number(stat_value(stats, name)));
    // This runs after the loop so that a nested score replaces one the loop may have stored under
    // the same name. It replaces it even when the nested score is None.
    if (zn::is_mapping(liquidity))
        put(values, zn::interned<"liquidity_score">(), number(stat_value(liquidity, zn::interned<"liquidity_score">())));
    // The lookup returns a borrowed reference, and null means either absent or failed, hence the
    // error test that follows.
    PyObject* pnl = PyDict_GetItemWithError(values.ptr(), zn::interned<"pnl_mi">().ptr());
    if (!pnl && PyErr_Occurred()) throw py::error_already_set();
    // Here the source's value wins and the argument is the fallback, the reverse of stats_object.
    // The test sees the value after number(), so a source pnl_mi of NaN has become None and an
    // argument of 0.2 takes its place.
    if (!pnl || pnl == Py_None) put(values, zn::interned<"pnl_mi">(), number(agent_is_pnl_mi));
    return values;
}

// Stricter than the other readers: an item that number() turns into None is an error, so None, NaN
// and infinities are refused by name. None for the whole value gives a new empty dict.
py::object numeric_mapping(py::handle value, py::handle field) {
    py::dict result;
    if (value.is_none()) return result;
    if (!zn::is_mapping(value))
        zn::raise(PyExc_TypeError, zn::steal(PyUnicode_FromFormat("%U must be a mapping", zn::py_format(field).ptr())));
    py::object label = zn::py_format(field);
    for_each_item(value, [&](py::handle key, py::handle item) {
        // Keys are turned into text, so distinct keys with the same text, such as 1 and "1", land
        // on one name.
        py::object name = zn::py_str(key);
        py::object n = number(item);
        if (n.is_none())
            zn::raise(PyExc_ValueError, zn::steal(PyUnicode_FromFormat("%U.%U must be a finite number", label.ptr(),
                                                                         zn::py_format(name).ptr())));
        put(result, name, n);
    });
    return result;
}

void define_statistics(py::module_& m) {
    zn::def(m, "_number", zn::Signature{zn::arg("value")}, [](zn::Args& a) { return number(a[0]); },
            "float(value) when it is finite; None for None and for non-finite values.");
    zn::def(m, "_value", zn::Signature{zn::arg("source"), zn::arg("name")},
            [](zn::Args& a) { return stat_value(a[0], a[1]); },
            "A named statistic of a mapping (its get) or of an object (its attribute), else None.");
    zn::def(m, "_summary_statistic_keys", zn::Signature{zn::arg("source")},
            [](zn::Args& a) { return summary_statistic_keys(a[0]); },
            "The statistic names of a source: a mapping's keys, or an object's instance attribute names.");
    // The default for capture_fields is built once, when the module is defined. Being a frozenset,
    // it cannot be changed by a call that receives it.
    zn::def(m, "_validate_summary_statistic_keys",
            zn::Signature{zn::arg("source"), zn::kwonly("ignores"), zn::kwonly("capture_fields", no_names())},
            [](zn::Args& a) -> py::object {
                validate_statistic_keys(a[0], a[1], a[2]);
                return py::none();
            },
            "Refuses the first statistic name that is retired or not recognised.");
    zn::def(m, "_simulation_payload_statistics", zn::Signature{zn::arg("stats")},
            [](zn::Args& a) { return simulation_payload_statistics(a[0]); },
            "The expression elapsed seconds and a copy of the per-column statistics of a local summary.");
    zn::def(m, "_stats_object",
            zn::Signature{zn::arg("stats"), zn::kwonly("is_correlation", py::none()), zn::kwonly("is_pnl_mi", py::none())},
            [](zn::Args& a) { return stats_object(a[0], a[1], a[2]); },
            "The 17-key statistics record of an evaluation.");
    zn::def(m, "_canonical_statistics_values",
            zn::Signature{zn::arg("stats"), zn::kwonly("agent_is_pnl_mi", py::none())},
            [](zn::Args& a) { return canonical_statistics_values(a[0], a[1]); },
            "The canonical statistic values an agent measured, under canonical names.");
    zn::def(m, "_numeric_mapping", zn::Signature{zn::arg("value"), zn::kwonly("field")},
            [](zn::Args& a) { return numeric_mapping(a[0], a[1]); },
            "A new mapping of text keys to finite floats.");
    zn::def(m, "_project_summary_statistics", zn::Signature{zn::arg("stats")},
            [](zn::Args& a) -> py::object {
                py::handle stats = a[0];
                if (stats.is_none()) return py::none();
                py::object ignores = current(zn::interned<"_LOCAL_SUMMARY_STATISTIC_IGNORES">());
                py::object capture = current(zn::interned<"_LOCAL_SUMMARY_STATISTIC_CAPTURE_FIELDS">());
                // After this check a key that is neither captured nor ignored must be canonical,
                // so the loop below needs no branch for unknown names.
                validate_statistic_keys(stats, ignores, capture);
                py::dict result;
                for_each_item(stats, [&](py::handle key, py::handle value) {
                    // Capture is tested before ignores, so a name in both is kept. A captured
                    // value is stored untouched, even when it is the text "unavailable".
                    if (zn::py_contains(capture, key)) {
                        put(result, key, value);
                    } else if (!zn::py_contains(ignores, key)) {
                        // The type check must come first because the comparison accepts only str
                        // objects. The match is exact: "Unavailable" stays as text. Numbers pass
                        // through unchanged, without the finite test of number().
                        bool unavailable =
                            PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), "unavailable") == 0;
                        put(result, key, unavailable ? py::handle(Py_None) : value);
                    }
                });
                return result;
            },
            "Local summary statistics as the local screen shows them: unavailable values become None.");
}

}  // namespace mordaxe
