// SQL execution on a caller's connection: the dialect test, the parameter
// marker, the one statement runner, identifier quoting, and small helpers
// for reading results. Shared by every migration of the module (which end
// their guarded regions with zn::try_finally and zn::on_error).
#pragma once

#include "zentrovel/native.hpp"

#include <string_view>

namespace pellarin {
namespace py = pybind11;
// Keyword arguments are passed as "name"_a = value.
using namespace pybind11::literals;

// The module's namespace, bound at load: operations read the module's names
// from it when they run, as module-level Python code reads its globals.
extern zn::ModuleNamespace current;

inline constexpr const char* kDialectMessage = "dialect must be 'sqlite' or 'postgres'";

// Statement texts are joined with zn::text, zn::concat and zn::join.
using zn::concat;
using zn::join;
using zn::text;

// dialect == "sqlite" / dialect == "postgres", with Python's == (a value
// that is not text never equals either).
bool is_sqlite(py::handle dialect);
bool is_postgres(py::handle dialect);
// The test of every public operation: ValueError unless "sqlite" or "postgres".
void require_dialect(py::handle dialect);

// Whether the connection reports an open transaction (getattr(conn,
// "in_transaction", False), by truth value).
bool in_transaction(py::handle conn);

// list(result.fetchall()) and result.fetchone().
py::list fetchall(py::handle result);
py::object fetchone(py::handle result);
// row[i]
py::object field(py::handle row, Py_ssize_t i);

// Statement helpers that go through the module's own names, looked up at
// call time (`_execute`, `_placeholder`, `_quote_db_identifier`), so a
// rebinding of one of them is what runs.
class Sql {
public:
    py::object execute(py::handle conn, py::handle sql) const;
    py::object execute(py::handle conn, py::handle sql, py::tuple params) const;
    py::str placeholder(py::handle dialect) const;
    py::str quote(py::handle identifier) const;
};

// The raw primitives (what `_placeholder`, `_execute` and
// `_quote_db_identifier` do).
py::str placeholder_of(py::handle dialect);
py::object execute_raw(py::handle conn, py::handle sql, py::handle params);
py::str quote_identifier(py::handle identifier);

// Binds the primitives and the dialect helpers into the module.
void define_sql(py::module_& m);

}  // namespace pellarin
