// The statement primitives and the helpers every migration runs through.
#include "sql.hpp"

namespace pellarin {

using namespace zn;

// Gives migrations one route for running SQL on a connection the caller supplies, in the parameter
// style of either dialect. define_sql binds three raw functions under Python names, and the Sql
// methods look those names up again through current at each call. A rebound `_execute` therefore
// affects code that goes through Sql, while a direct call to execute_raw bypasses it. The names
// have to be bound in that namespace before a Sql method runs. Errors raised by the connection are
// not caught here.
bool is_sqlite(py::handle dialect) { return py_equal(dialect, py::str("sqlite")); }
bool is_postgres(py::handle dialect) { return py_equal(dialect, py::str("postgres")); }

// Accepts exactly the two dialect names and raises ValueError for any other value, including a
// different spelling such as "SQLite". Call it before placeholder_of, which does not reject an
// unknown dialect.
void require_dialect(py::handle dialect) {
    if (!is_sqlite(dialect) && !is_postgres(dialect)) raise(PyExc_ValueError, kDialectMessage);
}

// A connection object without the attribute counts as having no open transaction, because the
// lookup falls back to False.
bool in_transaction(py::handle conn) {
    return truthy(getattr_or(conn, "in_transaction", py::bool_(false)));
}

// PySequence_List builds a new list from whatever iterable the driver returned, so changing the
// result leaves the driver's own object alone. It hands back a new reference, which is why steal
// is used. Reading consumes the cursor's remaining rows.
py::list fetchall(py::handle result) {
    py::object rows = result.attr("fetchall")();
    return steal<py::list>(PySequence_List(rows.ptr()));
}

py::object fetchone(py::handle result) { return result.attr("fetchone")(); }

// Goes through the row's own item lookup, so it works for tuples and for row classes that accept
// an integer index. PyObject_GetItem returns a new reference, which steal takes over.
py::object field(py::handle row, Py_ssize_t i) {
    py::int_ index(i);
    return steal(PyObject_GetItem(row.ptr(), index.ptr()));
}

// Only "postgres" selects "%s"; every other value, a misspelled dialect included, gets "?".
py::str placeholder_of(py::handle dialect) { return py::str(is_postgres(dialect) ? "%s" : "?"); }

// A null handle, None and an empty tuple all lead to the one-argument call. The null test has to
// come first, since truthy needs a real object. Leaving out empty parameters matters for drivers
// such as psycopg, which treat a percent sign in the statement as a marker once parameters are
// passed.
py::object execute_raw(py::handle conn, py::handle sql, py::handle params) {
    if (params && truthy(params)) return conn.attr("execute")(sql, params);
    return conn.attr("execute")(sql);
}

// Doubles the embedded quotes first and wraps afterwards; in the other order the outer quotes
// would be doubled too. For example, a"b becomes a""b and then "a""b". The argument needs a Python
// replace method, so a value such as None raises instead of being quoted.
py::str quote_identifier(py::handle identifier) {
    py::object doubled = identifier.attr("replace")("\"", "\"\"");
    py::object left = steal(PyNumber_Add(py::str("\"").ptr(), doubled.ptr()));
    return steal<py::str>(PyNumber_Add(left.ptr(), py::str("\"").ptr()));
}

// Leaves params out, so the bound function's own default applies. With the binding made in
// define_sql that is an empty tuple, which execute_raw turns into a call with the statement alone.
py::object Sql::execute(py::handle conn, py::handle sql) const { return current("_execute")(conn, sql); }

// The tuple travels as one argument and is not unpacked, so its items must match the statement's
// markers in number and order.
py::object Sql::execute(py::handle conn, py::handle sql, py::tuple params) const {
    return current("_execute")(conn, sql, params);
}

// Does not validate the dialect: with the default binding an unknown value yields "?".
py::str Sql::placeholder(py::handle dialect) const {
    return py::reinterpret_borrow<py::str>(py_str(current("_placeholder")(dialect)));
}

// Quotes one name at a time. A dotted name such as a.b comes back as the single identifier "a.b",
// so schema and table have to be quoted separately.
py::str Sql::quote(py::handle identifier) const {
    return py::reinterpret_borrow<py::str>(py_str(current("_quote_db_identifier")(identifier)));
}

void define_sql(py::module_& m) {
    def(m, "_placeholder", Signature{arg("dialect")},
        [](Args& a) -> py::object { return placeholder_of(a[0]); },
        "Parameter marker of the dialect: '%s' for postgres, '?' otherwise.");
    // The empty default tuple is falsy, so a Python caller that omits params reaches the
    // connection with the statement alone.
    def(m, "_execute", Signature{arg("conn"), arg("sql"), arg("params", py::tuple())},
        [](Args& a) -> py::object { return execute_raw(a[0], a[1], a[2]); },
        "Run one statement on the connection and return its result unchanged.");
    def(m, "_quote_db_identifier", Signature{arg("identifier")},
        [](Args& a) -> py::object { return quote_identifier(a[0]); },
        "The identifier as a double-quoted SQL identifier.");
}

}  // namespace pellarin
