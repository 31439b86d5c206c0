// Outcome accounting of the tracking database: the triggers that keep the
// evaluation summaries in step with the evaluation rows, their presence
// checks, the summary backfill, rebuild and validation, the locked recovery
// migration, and the attempt-evidence vocabulary migration.
//
// Every operation reads the names it works with (_EVALUATION_TABLES,
// _execute, _placeholder, the other operations, the classifier) from the
// module namespace at the moment of the call, as module-level Python code
// would, so a rebound name takes effect on the next call.
#pragma once

#include <functional>

#include "sql.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pellarin {
namespace py = pybind11;

// Defines every name of the outcome accounting in `m`. Needs
// _EVALUATION_TABLES, _OUTCOME_TRIGGER_COLUMNS, _placeholder, _execute and
// _quote_db_identifier at call time only, so it may run before or after them.
void define_outcome_accounting(py::module_& m);

// The four parts, in the order define_outcome_accounting defines them.
void define_outcome_triggers(py::module_& m);
void define_outcome_summary(py::module_& m);
void define_attempt_evidence(py::module_& m);
void define_outcome_migration(py::module_& m);

namespace acct {

// The dialect test, in_transaction and text come from sql.hpp.
using pellarin::in_transaction;
using pellarin::is_sqlite;
using pellarin::require_dialect;

// _execute(conn, sql) and _execute(conn, sql, params) through the module.
py::object run(py::handle conn, const std::string& sql);
py::object run(py::handle conn, const std::string& sql, py::tuple params);
// _placeholder(dialect) through the module, as UTF-8.
std::string marker(py::handle dialect);
// The (eval type, table) pairs of _EVALUATION_TABLES, read now.
struct EvaluationTable {
    std::string eval_type;
    std::string table;
};
std::vector<EvaluationTable> evaluation_tables();
// Runs `body`, turning a C++ exception of the bindings into the Python error
// it stands for, so that one handler sees every failure as a Python error.
template <class F>
void as_python_errors(F&& body) {
    try {
        body();
    } catch (py::error_already_set&) {
        throw;
    } catch (py::builtin_exception& e) {
        e.set_error();
        throw py::error_already_set();
    }
}
// Runs one clean-up statement as the next step of `steps`, while the error on
// its way out is handled. A failure takes its place, chained to it as Python
// chains an exception raised while another is handled.
void cleanup_statement(py::handle conn, const std::string& sql, zn::CleanupChain& steps);

// Runs `body` inside the savepoint `savepoint`, then releases it and, when
// `owned` (this migration began the transaction), commits. An error of the
// Exception family anywhere in it, SAVEPOINT and COMMIT included, rolls back
// to the savepoint and releases it (while it is active), then rolls an owned
// transaction back when one is still open, every statement running even when
// an earlier one failed; the last failure propagates, chained as nested
// `finally` blocks chain it. Other errors leave at once.
void in_savepoint(py::handle conn, const std::string& savepoint, bool owned,
                  const std::function<void()>& body);

}  // namespace acct
}  // namespace pellarin
