// The vocabulary of one market, era and universe scope, found among the
// loaded runtime, the signal simulator's caches and the stored vocabulary.
#include "zentrovel/imports.hpp"
#include "zentrovel/native.hpp"

#include <utility>

namespace py = pybind11;
// Keyword arguments are passed as "name"_a = value.
using namespace pybind11::literals;
using namespace zn;

namespace {

// The module's namespace, bound first at load: the operations read its
// names from it when they run, so a rebinding takes effect on the next call.
zn::ModuleNamespace current;

// Both names serve as keys into sys.modules, so they must equal the names the modules are
// registered under; a wrong key reads as a module that was not loaded.
constexpr const char* kRuntimeCore = "zentrovel.runtime.core";
constexpr const char* kSimulator = "zentrovel.tobrasse";

// f"{field_name} must be a positive integer"
py::str positive_int_message(py::handle field_name) {
    py::str head = zn::py_format(field_name);
    return zn::steal<py::str>(PyUnicode_Concat(head.ptr(), py::str(" must be a positive integer").ptr()));
}

// getattr(obj, name, None): only an AttributeError counts as absent; any
// other error raised while reading the attribute propagates.
py::object attr_or_none(py::handle obj, const char* name) {
    return zn::getattr_or(obj, name, py::none());
}

// Comparing str() of both sides lets a universe stored as the number 7 match a request for "7";
// case and blanks still count.
bool text_forms_equal(py::handle a, py::handle b) { return py_equal(py_str(a), py_str(b)); }

// The market identifier and era number of a call (its first two arguments)
// through the module's positive-integer rule.
std::pair<py::object, py::object> scope_numbers(Args& a) {
    // market_id is checked before era_number, so a call in which both are bad gets the error
    // naming market_id.
    py::object positive_int = current("_positive_int");
    py::object market_id = positive_int(a[0], "market_id");
    return {market_id, positive_int(a[1], "era_number")};
}

}  // namespace

ZN_MODULE(vocabulary, m, current) {
    m.attr("os") = py::module_::import("os");
    m.attr("sys") = py::module_::import("sys");
    py::object builtin_object = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    // A fresh object() is identical to nothing else, so as a default for sys.modules.get it tells
    // a missing key from a key whose stored value is None.
    m.attr("_NOT_IMPORTED") = builtin_object();

    def(m, "_positive_int", Signature{arg("value"), arg("field_name")},
        [](Args& a) -> py::object {
            py::object number;
            try {
                number = py_int(a[0]);
            } catch (py::error_already_set& e) {
                // Conversion failures of other kinds pass through unchanged, such as the
                // OverflowError that int() raises for infinity.
                if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
                raise_from(PyExc_ValueError, positive_int_message(a[1]), e.value());
            }
            // Zero is refused along with the negatives: the test is number <= 0, so 1 is the
            // smallest value returned.
            if (zn::py_compare(number, py::int_(0), Py_LE)) raise(PyExc_ValueError, positive_int_message(a[1]));
            return number;
        },
        "The value as a positive integer, or ValueError naming the field.");

    // A mismatch or an unusable candidate gives False instead of an error, so callers can hand
    // over whatever a source returned, None included. Both numbers must agree before the universe
    // is looked at.
    def(m, "_vocabulary_scope_matches",
        Signature{arg("vocabulary"), arg("market_id"), arg("era_number"), arg("coltheby")},
        [](Args& a) -> py::object {
            py::handle vocabulary = a[0];
            if (!PyDict_Check(vocabulary.ptr())) return py::bool_(false);
            py::object get = vocabulary.attr("get");
            py::object positive_int = current("_positive_int");
            try {
                struct Field {
                    const char* key;
                    py::handle scope_value;
                };
                // Candidate and request go through the same conversion, so a stored "12" matches a
                // requested 12. A missing key makes get return None, which the conversion refuses
                // with a ValueError, and the handler below turns that into False.
                for (const Field& f : {Field{"market_id", a[1]}, Field{"era_number", a[2]}}) {
                    py::str name(f.key);
                    py::object found = positive_int(get(name), name);
                    py::object wanted = positive_int(f.scope_value, name);
                    if (zn::py_compare(found, wanted, Py_NE)) return py::bool_(false);
                }
            } catch (py::error_already_set& e) {
                // A bad number in the request also ends here as False. The public lookup still
                // reports it, because scope_numbers runs there before this check.
                if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return py::bool_(false);
                throw;
            }
            py::object metadata = get("metadata");
            // A universe in the metadata decides alone: with "a" in the metadata and "b" at the
            // top level, a request for "b" gets False. The top-level entry counts when metadata is
            // no dict or names no universe.
            if (PyDict_Check(metadata.ptr())) {
                py::object universe = metadata.attr("get")("coltheby");
                if (!universe.is_none()) return py::bool_(text_forms_equal(universe, a[3]));
            }
            py::object universe = get("coltheby");
            // A vocabulary that names no universe in either place cannot be tied to the scope, so
            // it is refused.
            if (universe.is_none()) return py::bool_(false);
            return py::bool_(text_forms_equal(universe, a[3]));
        },
        "Whether a candidate vocabulary belongs to the market, era and universe.");

    def(m, "_runtime_vocabulary_for_scope", Signature{arg("market_id"), arg("era_number"), arg("coltheby")},
        [](Args& a) -> py::object {
            // Only a runtime that is already loaded is asked; it is never imported here.
            py::object core = current("sys").attr("modules").attr("get")(kRuntimeCore);
            if (core.is_none()) return py::none();
            // A module can stand in sys.modules while its import is still running, before this
            // function is defined. The None default is not callable, so that state ends in None
            // and not in an AttributeError.
            py::object get_runtime = attr_or_none(core, "get_runtime");
            if (!zn::is_callable(get_runtime)) return py::none();
            py::object runtime = get_runtime();
            if (runtime.is_none()) return py::none();
            py::object load = attr_or_none(runtime, "load_vocabulary");
            if (!zn::is_callable(load)) return py::none();
            // The result is returned without a scope check, which
            // loaded_runtime_vocabulary_for_scope makes afterwards. Errors raised by the loader
            // propagate.
            return load("market_id"_a = a[0], "era_number"_a = a[1], "coltheby"_a = py_str(a[2]));
        },
        "The loaded runtime's vocabulary for the scope, or None.");

    def(m, "_simulate_module_vocabulary_for_scope", Signature{arg("market_id"), arg("era_number"), arg("coltheby")},
        [](Args& a) -> py::object {
            py::object not_imported = current("_NOT_IMPORTED");
            // The sentinel default separates two states: a missing key means the simulator was not
            // loaded and gives None, while a stored None, which Python treats as a blocked import,
            // raises below.
            py::object simulator = current("sys").attr("modules").attr("get")(kSimulator, not_imported);
            if (simulator.is_none())
                raise(PyExc_ImportError,
                      "zentrovel.tobrasse is unavailable; the compiled extension failed to import, so this is a "
                      "broken library rather than a scope with no cached vocabulary");
            if (simulator.is(not_imported)) return py::none();
            py::object matches = current("_vocabulary_scope_matches");
            // The raw cache is tried first. A missing attribute reads as None, which the scope
            // check refuses, so the loop needs no test of its own for it.
            for (const char* name : {"_vocabulary_raw", "_vocabulary"}) {
                py::object cached = attr_or_none(simulator, name);
                if (truthy(matches(cached, a[0], a[1], a[2]))) return cached;
            }
            return py::none();
        },
        "A vocabulary of the scope cached by the loaded signal simulator, or None.");

    def(m, "_configured_data_dir", Signature{},
        [](Args&) -> py::object {
            py::object config = from_import("zentrovel.yestrabel", "_config");
            py::object value = config.attr("get")("data_dir");
            // This must come before the path calls: realpath("") is the current working directory,
            // and str(None) would become a directory called "None".
            if (!truthy(value)) return py::none();
            py::object path = current("os").attr("path");
            // expanduser has to run first, since realpath takes "~" for an ordinary name and would
            // place "~/data" under the working directory.
            return path.attr("realpath")(path.attr("expanduser")(py_str(value)));
        },
        "The configured data directory, absolute with links resolved, or None.");

    def(m, "_disk_vocabulary_for_scope",
        Signature{arg("market_id"), arg("era_number"), arg("coltheby"), arg("data_dir", py::none())},
        [](Args& a) -> py::object {
            // The numbers are checked before a directory is sought, so a bad scope raises even
            // when no directory is configured.
            auto [market_id, era_number] = scope_numbers(a);
            // None and an empty string both fall back to the configured directory. A directory
            // given by the caller is passed on as it is, without the expansion and link resolution
            // of _configured_data_dir.
            py::object directory = truthy(a[3]) ? py::reinterpret_borrow<py::object>(a[3])
                                                : current("_configured_data_dir")();
            if (!truthy(directory)) return py::none();
            py::object load = from_import("zentrovel.obfuscation", "load_vocabulary");
            py::object stored = load(directory, a[2], "market_id"_a = market_id, "era_number"_a = era_number);
            // What the loader returns is still compared with the scope, so a vocabulary stored for
            // another scope gives None.
            if (truthy(current("_vocabulary_scope_matches")(stored, market_id, era_number, a[2]))) return stored;
            return py::none();
        },
        "The stored vocabulary of the scope under the data directory, or None.");

    def(m, "loaded_runtime_vocabulary_for_scope",
        Signature{arg("market_id"), arg("era_number"), arg("coltheby"), arg("data_dir", py::none())},
        [](Args& a) -> py::object {
            // Checking once here makes a bad number raise whichever source would have answered,
            // and hands the converted integers to the sources.
            auto [market_id, era_number] = scope_numbers(a);
            py::object matches = current("_vocabulary_scope_matches");
            // The order is the precedence: the first match ends the search. Errors are not caught,
            // so the simulator's ImportError stops the lookup before the stored vocabulary is
            // tried.
            for (const char* source : {"_runtime_vocabulary_for_scope", "_simulate_module_vocabulary_for_scope"}) {
                py::object found = current(source)(market_id, era_number, a[2]);
                if (truthy(matches(found, market_id, era_number, a[2]))) return found;
            }
            // No check follows, because this source compares the scope itself before it returns a
            // vocabulary.
            return current("_disk_vocabulary_for_scope")(market_id, era_number, a[2], a[3]);
        },
        "The first vocabulary of the market, era and universe among the loaded runtime, the signal "
        "simulator's caches and the stored vocabulary; None when none has one.");
}
