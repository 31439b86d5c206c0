// SQL execution on a caller's connection: the dialect test, the parameter
// marker, the one statement runner, identifier quoting, and small helpers
// for reading results and ending guarded regions the way Python's
// try/except/finally would. Shared by every migration of the module.
#pragma once

#include "zentrovel/native.hpp"

#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace pellarin {
namespace py = pybind11;

inline constexpr const char* kDialectMessage = "dialect must be 'sqlite' or 'postgres'";

// A Python str from ASCII/UTF-8 statement text.
py::str text(std::string_view s);

// dialect == "sqlite" / dialect == "postgres", with Python's == (a value
// that is not text never equals either).
bool is_sqlite(py::handle dialect);
bool is_postgres(py::handle dialect);
// The test of every public operation: ValueError unless "sqlite" or "postgres".
void require_dialect(py::handle dialect);

// The pieces joined as one str (each piece must be a str).
py::str concat(std::initializer_list<py::handle> pieces);
py::str join(std::string_view sep, const py::list& pieces);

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
    explicit Sql(py::module_ mod) : mod_(std::move(mod)) {}

    py::object execute(py::handle conn, py::handle sql) const;
    py::object execute(py::handle conn, py::handle sql, py::tuple params) const;
    py::str placeholder(py::handle dialect) const;
    py::str quote(py::handle identifier) const;
    py::object attr(const char* name) const { return mod_.attr(name); }
    const py::module_& module() const { return mod_; }

private:
    py::module_ mod_;
};

// The raw primitives (what `_placeholder`, `_execute` and
// `_quote_db_identifier` do).
py::str placeholder_of(py::handle dialect);
py::object execute_raw(py::handle conn, py::handle sql, py::handle params);
py::str quote_identifier(py::handle identifier);

// Runs `body`; when it raises, runs `on_error` and re-raises (an error of
// `on_error` replaces the first, with the first as its __context__), then
// always runs `finally` (an error there replaces whatever was in flight,
// chained the same way). Mirrors
//     try:
//         try: body()
//         except BaseException: on_error(); raise
//     finally: finally()
void guarded(const std::function<void()>& body, const std::function<void()>& on_error,
             const std::function<void()>& finally);

// Sets exc.__context__ = context unless it would make exc its own context.
void chain_context(py::handle exc, py::handle context);

// Binds the primitives and the dialect helpers into the module.
void bind_sql(py::module_& m);

}  // namespace pellarin
