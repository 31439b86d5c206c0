// The statement primitives and the helpers every migration runs through.
#include "sql.hpp"

namespace pellarin {

using namespace zn;

py::str text(std::string_view s) {
    PyObject* obj = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(obj);
}

bool is_sqlite(py::handle dialect) { return py_equal(dialect, py::str("sqlite")); }
bool is_postgres(py::handle dialect) { return py_equal(dialect, py::str("postgres")); }

void require_dialect(py::handle dialect) {
    if (!is_sqlite(dialect) && !is_postgres(dialect)) raise(PyExc_ValueError, kDialectMessage);
}

py::str concat(std::initializer_list<py::handle> pieces) {
    py::list parts;
    for (py::handle p : pieces) parts.append(p);
    return join("", parts);
}

py::str join(std::string_view sep, const py::list& pieces) {
    PyObject* out = PyUnicode_Join(text(sep).ptr(), pieces.ptr());
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(out);
}

bool in_transaction(py::handle conn) {
    PyObject* value = PyObject_GetAttrString(conn.ptr(), "in_transaction");
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object owned = py::reinterpret_steal<py::object>(value);
    return truthy(owned);
}

py::list fetchall(py::handle result) {
    py::object rows = result.attr("fetchall")();
    PyObject* list = PySequence_List(rows.ptr());
    if (!list) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

py::object fetchone(py::handle result) { return result.attr("fetchone")(); }

py::object field(py::handle row, Py_ssize_t i) {
    py::int_ index(i);
    PyObject* item = PyObject_GetItem(row.ptr(), index.ptr());
    if (!item) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

py::str placeholder_of(py::handle dialect) { return py::str(is_postgres(dialect) ? "%s" : "?"); }

py::object execute_raw(py::handle conn, py::handle sql, py::handle params) {
    if (params && truthy(params)) return conn.attr("execute")(sql, params);
    return conn.attr("execute")(sql);
}

py::str quote_identifier(py::handle identifier) {
    py::object doubled = identifier.attr("replace")("\"", "\"\"");
    PyObject* left = PyNumber_Add(py::str("\"").ptr(), doubled.ptr());
    if (!left) throw py::error_already_set();
    py::object l = py::reinterpret_steal<py::object>(left);
    PyObject* whole = PyNumber_Add(l.ptr(), py::str("\"").ptr());
    if (!whole) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(whole);
}

py::object Sql::execute(py::handle conn, py::handle sql) const { return mod_.attr("_execute")(conn, sql); }

py::object Sql::execute(py::handle conn, py::handle sql, py::tuple params) const {
    return mod_.attr("_execute")(conn, sql, params);
}

py::str Sql::placeholder(py::handle dialect) const {
    return py::reinterpret_borrow<py::str>(py_str(mod_.attr("_placeholder")(dialect)));
}

py::str Sql::quote(py::handle identifier) const {
    return py::reinterpret_borrow<py::str>(py_str(mod_.attr("_quote_db_identifier")(identifier)));
}

void chain_context(py::handle exc, py::handle context) {
    if (!exc || !context || exc.is(context)) return;
    PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));
}

void guarded(const std::function<void()>& body, const std::function<void()>& on_error,
             const std::function<void()>& finally) {
    std::optional<py::error_already_set> pending;
    try {
        body();
    } catch (py::error_already_set& first) {
        pending = first;
        try {
            on_error();
        } catch (py::error_already_set& second) {
            chain_context(second.value(), first.value());
            pending = second;
        }
    }
    try {
        finally();
    } catch (py::error_already_set& late) {
        if (pending) chain_context(late.value(), pending->value());
        throw;
    }
    if (pending) throw *pending;
}

void bind_sql(py::module_& m) {
    def(m, "_placeholder", Signature{arg("dialect")},
        [](Args& a) -> py::object { return placeholder_of(a[0]); },
        "Parameter marker of the dialect: '%s' for postgres, '?' otherwise.");
    def(m, "_execute", Signature{arg("conn"), arg("sql"), arg("params", py::tuple())},
        [](Args& a) -> py::object { return execute_raw(a[0], a[1], a[2]); },
        "Run one statement on the connection and return its result unchanged.");
    def(m, "_quote_db_identifier", Signature{arg("identifier")},
        [](Args& a) -> py::object { return quote_identifier(a[0]); },
        "The identifier as a double-quoted SQL identifier.");
}

}  // namespace pellarin
