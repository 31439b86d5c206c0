// The attempt-evidence vocabulary migration: stored statistics evidence of
// simulation attempts moves from the legacy key "returns" to
// "annualized_returns".
#include "outcome_accounting.hpp"


namespace pellarin {
namespace {

using namespace zn;

struct Pending {
    py::object generated;  // canonical JSON text, or None
    py::object candidate;
    py::object attempt_id;
};

py::str message(const char* head, py::handle attempt_id, const char* middle, py::handle column_name,
                const char* tail) {
    return py::str("{}{}{}{}{}").format(head, py_str(attempt_id), middle, py_str(column_name), tail);
}

py::object decode(py::handle value, py::handle attempt_id, py::handle column_name) {
    if (value.is_none()) return py::none();
    py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
    if (is_mapping(value)) return dict_type(value);
    auto invalid = [&] { return message("simulation attempt ", attempt_id, " has invalid ", column_name, " JSON"); };
    py::object textual = py::reinterpret_borrow<py::object>(value);
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
        try {
            textual = textual.attr("decode")("utf-8");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_UnicodeDecodeError)) throw;
            raise_from(PyExc_ValueError, invalid(), e.value());
        }
    }
    if (!PyUnicode_Check(textual.ptr())) raise(PyExc_ValueError, invalid());
    py::object parsed;
    try {
        parsed = py::module_::import("json").attr("loads")(textual);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        raise_from(PyExc_ValueError, invalid(), e.value());
    }
    if (!is_mapping(parsed))
        raise(PyExc_ValueError, message("simulation attempt ", attempt_id, " ", column_name, " must be a JSON object"));
    return dict_type(parsed);
}

// Returns (evidence, changed); the mappings passed in are never modified.
std::pair<py::object, bool> rename_returns(py::handle evidence, py::handle attempt_id, py::handle column_name) {
    py::str legacy("returns"), canonical("annualized_returns"), nested("backtest_stats");
    py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
    struct Container {
        bool top_level;
        py::object mapping;
    };
    std::vector<Container> containers = {{true, py::reinterpret_borrow<py::object>(evidence)}};
    py::object stats = evidence.attr("get")(nested, py::none());
    if (is_mapping(stats)) containers.push_back({false, stats});

    std::vector<const Container*> with_legacy;
    bool any_canonical = false;
    for (const auto& c : containers) {
        if (c.mapping.contains(legacy)) with_legacy.push_back(&c);
        if (c.mapping.contains(canonical)) any_canonical = true;
    }
    if (!with_legacy.empty() && any_canonical)
        raise(PyExc_ValueError,
              message("simulation attempt ", attempt_id, " ", column_name,
                      " carries both 'returns' and 'annualized_returns'; refusing to guess which statistic owns the "
                      "stored value"));
    if (with_legacy.empty()) return {py::reinterpret_borrow<py::object>(evidence), false};

    py::object result = dict_type(evidence);
    for (const Container* c : with_legacy) {
        py::object copy = dict_type(c->mapping);
        py::object value = copy.attr("pop")(legacy);
        copy[canonical] = value;
        if (c->top_level)
            result = copy;
        else
            result[nested] = copy;
    }
    return {result, true};
}

// Compact canonical JSON of rewritten evidence. Evidence that canonical JSON
// cannot hold (NaN or an infinity read from a stored document, or a value a
// driver decoded into something JSON has no form for) is refused with the row
// and column named, so the operator knows which row to repair.
py::object canonical_json(py::handle evidence, py::handle attempt_id, py::handle column_name) {
    try {
        return py::module_::import("json").attr("dumps")(evidence, py::arg("sort_keys") = true,
                                                         py::arg("separators") = py::make_tuple(",", ":"),
                                                         py::arg("ensure_ascii") = true,
                                                         py::arg("allow_nan") = false);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        raise_from(PyExc_ValueError,
                   py::str("{}: {}").format(
                       message("simulation attempt ", attempt_id, " ", column_name,
                               " cannot be rewritten as canonical JSON; repair or remove the stored value"),
                       py_str(e.value())),
                   e.value());
    }
}

bool rowcount_is_one(py::handle cursor) {
    return py_equal(getattr_or(cursor, "rowcount", py::int_(1)), py::int_(1));
}

void migrate(py::handle conn, py::handle dialect) {
    py::str generated_name("generated_stats_json"), candidate_name("candidate_stats_json");
    py::object marker_row = current("_attempt_evidence_migration_marker")(conn, py::arg("dialect") = dialect);
    if (marker_row.is_none())
        raise(PyExc_RuntimeError, "evaluation outcome accounting marker is required before attempt evidence migration");
    py::object rows =
        acct::run(conn,
                  "SELECT attempt_id, generated_stats_json, candidate_stats_json FROM simulation_attempts ORDER BY "
                  "attempt_id")
            .attr("fetchall")();
    py::object decode_fn = current("_decode_attempt_evidence");
    py::object rename_fn = current("_rename_attempt_returns_key");
    std::vector<Pending> pending;
    for (py::handle row : rows) {
        auto v = zn::unpack_exact(row, 3);
        py::object attempt_id = v[0];
        py::object generated =
            decode_fn(v[1], py::arg("attempt_id") = attempt_id, py::arg("column_name") = generated_name);
        py::object candidate =
            decode_fn(v[2], py::arg("attempt_id") = attempt_id, py::arg("column_name") = candidate_name);
        auto pass = [&](py::object evidence, py::handle column) -> std::pair<py::object, bool> {
            if (evidence.is_none()) return {py::none(), false};
            auto out = zn::unpack_exact(
                rename_fn(evidence, py::arg("attempt_id") = attempt_id, py::arg("column_name") = column), 2);
            return {out[0], truthy(out[1])};
        };
        auto [new_generated, generated_changed] = pass(generated, generated_name);
        auto [new_candidate, candidate_changed] = pass(candidate, candidate_name);
        if (!generated_changed && !candidate_changed) continue;
        pending.push_back({generated_changed ? canonical_json(new_generated, attempt_id, generated_name) : py::none(),
                           candidate_changed ? canonical_json(new_candidate, attempt_id, candidate_name) : py::none(),
                           attempt_id});
    }
    const std::string ph = acct::marker(dialect);
    for (const Pending& p : pending) {
        std::string assignments;
        py::list params;
        if (!p.generated.is_none()) {
            assignments = "generated_stats_json=" + ph;
            params.append(p.generated);
        }
        if (!p.candidate.is_none()) {
            if (!assignments.empty()) assignments += ", ";
            assignments += "candidate_stats_json=" + ph;
            params.append(p.candidate);
        }
        params.append(p.attempt_id);
        py::object cursor = acct::run(conn, "UPDATE simulation_attempts SET " + assignments + " WHERE attempt_id=" + ph,
                                      py::tuple(params));
        if (!rowcount_is_one(cursor))
            raise(PyExc_RuntimeError, py::str("attempt evidence migration could not update {}").format(py_str(p.attempt_id)));
    }
    py::object version = current("ATTEMPT_EVIDENCE_MIGRATION_VERSION");
    if (pending.empty() && py_equal(marker_row[py::int_(0)], version)) return;
    py::object cursor = acct::run(
        conn,
        "UPDATE evaluation_outcome_accounting_meta SET attempt_evidence_migration_version=" + ph + " WHERE singleton_id=" + ph,
        py::make_tuple(version, 1));
    if (!rowcount_is_one(cursor)) raise(PyExc_RuntimeError, "attempt evidence migration marker row is missing");
}

}  // namespace

void define_attempt_evidence(py::module_& m) {
    def(m, "_attempt_evidence_migration_marker", Signature{arg("conn"), kwonly("dialect").annotated(py::str("str"))},
        [](Args& a) -> py::object {
            return acct::run(a[0],
                             "SELECT attempt_evidence_migration_version FROM evaluation_outcome_accounting_meta WHERE "
                             "singleton_id=" +
                                 acct::marker(a[1]),
                             py::make_tuple(1))
                .attr("fetchone")();
        });

    def(m, "_decode_attempt_evidence",
        Signature{arg("value"), kwonly("attempt_id"), kwonly("column_name").annotated(py::str("str"))}.returns(
            py::str("dict[str, object] | None")),
        [](Args& a) -> py::object { return decode(a[0], a[1], a[2]); });

    def(m, "_rename_attempt_returns_key",
        Signature{arg("evidence").annotated(py::str("dict[str, object]")), kwonly("attempt_id"),
                  kwonly("column_name").annotated(py::str("str"))}
            .returns(py::str("tuple[dict[str, object], bool]")),
        [](Args& a) -> py::object {
            auto [evidence, changed] = rename_returns(a[0], a[1], a[2]);
            return py::make_tuple(evidence, py::bool_(changed));
        });

    def(
        m, "migrate_attempt_evidence_vocabulary",
        Signature{arg("conn"), kwonly("dialect").annotated(py::str("str"))}.returns(py::none()),
        [](Args& a) {
            py::handle conn = a[0], dialect = a[1];
            acct::require_dialect(dialect);
            const bool owned = acct::is_sqlite(dialect) && !acct::in_transaction(conn);
            if (owned) acct::run(conn, "BEGIN IMMEDIATE");
            // Whatever fails, an owned transaction does not outlive the call.
            zn::on_error(
                [&] {
                    acct::as_python_errors([&] {
                        migrate(conn, dialect);
                        if (owned) acct::run(conn, "COMMIT");
                    });
                },
                [&] {
                    if (owned && acct::in_transaction(conn)) acct::run(conn, "ROLLBACK");
                });
            return py::none();
        },
        "Migrate persisted attempt evidence to the canonical statistic key.");
}

}  // namespace pellarin
