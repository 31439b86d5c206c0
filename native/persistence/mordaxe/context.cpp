// ContributorSourceContext: the frozen, slotted record of the contributor
// whose fact is captured, validated once at construction.
#include "mordaxe.hpp"

namespace mordaxe {

// Lowercasing goes through the object's own lower() in Python, so Unicode rules apply and a str
// subclass may override it. The result is whatever that call returns, which is why
// is_normalized_wallet tests the type again.
py::object lower_text(py::handle text) { return zn::steal(PyObject_CallMethodNoArgs(text.ptr(), zn::interned<"lower">().ptr())); }

namespace {

bool is_normalized_wallet(py::handle lowered) {
    PyObject* s = lowered.ptr();
    // The type test must come first, because the length and character macros need a real str.
    // Length 42 is the two prefix characters plus 40 hex digits, and it keeps each fixed index
    // below in range.
    if (!PyUnicode_Check(s) || PyUnicode_GET_LENGTH(s) != 42) return false;
    if (PyUnicode_READ_CHAR(s, 0) != '0' || PyUnicode_READ_CHAR(s, 1) != 'x') return false;
    for (Py_ssize_t i = 2; i < 42; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

void define_context(py::module_& m) {
    py::object text = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object post_init = zn::make_function(
        zn::FunctionInfo{"__post_init__", "ContributorSourceContext.__post_init__",
                         py::str(m.attr("__name__")).cast<std::string>(), ""},
        zn::Signature{zn::arg("self")}, [](zn::Args& a) -> py::object {
            // The test runs on a lowercased copy that is then dropped, so upper-case digits pass
            // and the field keeps the spelling it was given.
            py::object wallet = lower_text(zn::py_str(a[0].attr("wallet_address")));
            if (!is_normalized_wallet(wallet))
                zn::raise(PyExc_ValueError, "contributor capture requires a normalized wallet identity");
            // Only emptiness is refused: a single space passes.
            py::object instance = zn::py_str(a[0].attr("instance_id"));
            if (PyUnicode_GET_LENGTH(instance.ptr()) == 0)
                zn::raise(PyExc_ValueError, "contributor capture requires a stable instance identity");
            return py::none();
        });
    py::dict ns;
    // The hook has to be in the namespace before make_record receives the options.
    ns["__post_init__"] = post_init;
    zn::RecordOptions options;
    options.slots = true;
    options.namespace_ = ns;
    options.doc = "The contributor whose local fact is captured: wallet, installation and library version.";
    zn::make_record(m, "ContributorSourceContext",
                    {zn::Field{"wallet_address", text}, zn::Field{"instance_id", text},
                     zn::Field{"library_version", text}},
                    options);
}

}  // namespace mordaxe
