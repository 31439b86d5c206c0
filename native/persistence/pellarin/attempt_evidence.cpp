// The attempt-evidence vocabulary migration: stored statistics evidence of
// simulation attempts moves from the legacy key "returns" to
// "annualized_returns". Every start-up calls it; once the evidence is
// migrated, a completion record kept by triggers on the attempts lets a
// start-up skip the history entirely, and a pass over the history runs only
// after a write that may have brought the legacy key back.
#include "outcome_accounting.hpp"

#include <cstring>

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

// --- the completion record ---------------------------------------------------
//
// `attempt_evidence_completion` of the marker row says how far the stored
// evidence is known to be free of the legacy key:
//   "complete"      every attempt was read (and rewritten where needed) under
//                   the version in `attempt_evidence_migration_version`, and
//                   no write since can have brought the legacy key back;
//   "armed:<token>" a pass armed the record before it began reading, and no
//                   such write has happened since;
//   NULL            anything else (never migrated, a rebuilt marker row, or
//                   a write that may hold the legacy key).
// Triggers on simulation_attempts set it to NULL whenever a row is inserted,
// or its evidence columns updated, with text that may hold the legacy key.
// The test is on plain text, so that a writer is never refused for evidence
// that is not valid JSON: a key that reads as "returns" is written either
// literally or with a \u escape in it, so text holding neither "returns" in
// quotes nor a \u escape cannot hold the key. A false alarm costs the next
// start-up one pass; a missed one cannot happen.

const char* const kComplete = "complete";
const char* const kArmedPrefix = "armed:";
const char* const kTriggerPrefix = "trg_simulation_attempts_evidence";
const char* const kPostgresFunction = "note_attempt_evidence_write";
const char* const kClearCompletion =
    "UPDATE evaluation_outcome_accounting_meta SET attempt_evidence_completion = NULL\n"
    "        WHERE singleton_id = 1 AND attempt_evidence_completion IS NOT NULL;";

std::string sqlite_may_hold_legacy_key(const char* column) {
    const std::string value = std::string("CAST(NEW.") + column + " AS BLOB)";
    return "instr(" + value + ", CAST('\"returns\"' AS BLOB)) > 0\n        OR instr(" + value +
           ", CAST('\\u' AS BLOB)) > 0";
}

std::string sqlite_trigger(const char* suffix, const char* event) {
    return std::string("CREATE TRIGGER ") + kTriggerPrefix + suffix + "\n    " + event +
           " ON simulation_attempts\n    WHEN " + sqlite_may_hold_legacy_key("generated_stats_json") + "\n        OR " +
           sqlite_may_hold_legacy_key("candidate_stats_json") + "\n    BEGIN\n        " + kClearCompletion +
           "\n    END";
}

std::string postgres_may_hold_legacy_key(const char* column) {
    const std::string value = std::string("NEW.") + column + "::text";
    return "strpos(" + value + ", '\"returns\"') > 0\n            OR strpos(" + value + ", E'\\\\u') > 0";
}

// The function body, between its dollar quotes.
std::string postgres_function_body() {
    return std::string("\nBEGIN\n") +
           "    IF TG_OP = 'UPDATE'\n"
           "        AND NEW.generated_stats_json IS NOT DISTINCT FROM OLD.generated_stats_json\n"
           "        AND NEW.candidate_stats_json IS NOT DISTINCT FROM OLD.candidate_stats_json THEN\n"
           "        RETURN NULL;\n"
           "    END IF;\n"
           "    IF " +
           postgres_may_hold_legacy_key("generated_stats_json") + "\n            OR " +
           postgres_may_hold_legacy_key("candidate_stats_json") + " THEN\n        " + kClearCompletion +
           "\n    END IF;\n    RETURN NULL;\nEND;\n";
}

std::string postgres_function() {
    return std::string("CREATE OR REPLACE FUNCTION ") + kPostgresFunction + "()\nRETURNS TRIGGER AS $$" +
           postgres_function_body() + "$$ LANGUAGE plpgsql";
}

std::string postgres_trigger() {
    return std::string("CREATE TRIGGER ") + kTriggerPrefix +
           "\n    AFTER INSERT OR UPDATE ON simulation_attempts\n    FOR EACH ROW EXECUTE FUNCTION " + kPostgresFunction +
           "()";
}

py::object normalized_body(py::handle body) { return current("_normalize_postgres_function_body")(body); }

// `columns` of the triggers on simulation_attempts that carry the triggers'
// name or run their function, in the current schema.
std::string postgres_trigger_query(const std::string& columns) {
    return "SELECT " + columns +
           " FROM pg_trigger AS t JOIN pg_class AS c ON c.oid = t.tgrelid JOIN pg_namespace AS n ON n.oid = "
           "c.relnamespace JOIN pg_proc AS p ON p.oid = t.tgfoid JOIN pg_namespace AS pn ON pn.oid = "
           "p.pronamespace JOIN pg_language AS l ON l.oid = p.prolang WHERE NOT t.tgisinternal AND n.nspname = "
           "current_schema() AND c.relname = 'simulation_attempts' AND (p.proname = '" +
           std::string(kPostgresFunction) + "' OR left(t.tgname, " + std::to_string(std::strlen(kTriggerPrefix)) +
           ") = '" + kTriggerPrefix + "')";
}

// Whether exactly the canonical completion triggers are installed, and
// nothing else on simulation_attempts carries their name.
bool completion_triggers_present(py::handle conn, py::handle dialect) {
    if (acct::is_sqlite(dialect)) {
        py::dict installed;
        for (py::handle row : acct::run(conn,
                                        "SELECT name, sql FROM sqlite_master WHERE type='trigger' AND "
                                        "tbl_name='simulation_attempts'")
                                  .attr("fetchall")()) {
            auto v = zn::unpack_exact(row, 2);
            if (starts_with(py_str(v[0]), py::str(kTriggerPrefix))) installed[py_str(v[0])] = v[1];
        }
        return py_equal(installed, current("_ATTEMPT_EVIDENCE_SQLITE_TRIGGERS"));
    }
    py::list rows = py::list(
        acct::run(conn, postgres_trigger_query("t.tgname, t.tgtype, t.tgenabled, t.tgqual IS NULL, t.tgattr::text, "
                                               "encode(t.tgargs, 'hex'), p.proname, pn.nspname = current_schema(), "
                                               "l.lanname, pg_get_function_identity_arguments(p.oid), p.prosrc"))
            .attr("fetchall")());
    if (rows.size() != 1) return false;
    auto v = zn::unpack_exact(rows[0], 11);
    // AFTER, FOR EACH ROW, on INSERT and UPDATE: 1 | 4 | 16.
    return py_equal(py_str(v[0]), py::str(kTriggerPrefix)) && py_equal(py_int(v[1]), py::int_(21)) &&
           py_equal(py_str(v[2]), py::str("O")) && truthy(v[3]) && py_equal(py_str(v[4]), py::str("")) &&
           py_equal(py_str(v[5]), py::str("")) && py_equal(py_str(v[6]), py::str(kPostgresFunction)) &&
           truthy(v[7]) && py_equal(py_str(v[8]), py::str("plpgsql")) && py_equal(py_str(v[9]), py::str("")) &&
           py_equal(normalized_body(py_str(v[10])), normalized_body(py::str(postgres_function_body())));
}

// Replaces whatever carries the triggers' name on simulation_attempts with
// the canonical triggers.
void install_completion_triggers(py::handle conn, py::handle dialect) {
    py::object quote = current("_quote_db_identifier");
    if (acct::is_sqlite(dialect)) {
        py::list rows = py::list(
            acct::run(conn, "SELECT name FROM sqlite_master WHERE type='trigger' AND tbl_name='simulation_attempts'")
                .attr("fetchall")());
        for (py::handle row : rows) {
            py::str name = py_str(row[py::int_(0)]);
            if (starts_with(name, py::str(kTriggerPrefix)))
                acct::run(conn, "DROP TRIGGER IF EXISTS " + py::cast<std::string>(quote(name)));
        }
        for (py::handle statement : current("_ATTEMPT_EVIDENCE_SQLITE_TRIGGERS").attr("values")())
            current("_execute")(conn, statement);
        return;
    }
    py::list rows = py::list(acct::run(conn, postgres_trigger_query("t.tgname")).attr("fetchall")());
    for (py::handle row : rows)
        acct::run(conn, "DROP TRIGGER IF EXISTS " + py::cast<std::string>(quote(py_str(row[py::int_(0)]))) +
                            " ON simulation_attempts");
    current("_execute")(conn, current("_POSTGRES_ATTEMPT_EVIDENCE_FUNCTION"));
    acct::run(conn, postgres_trigger());
}

// --- the passes ---------------------------------------------------------------

struct Completion {
    bool row = false;        // the marker row exists
    py::object version;      // attempt_evidence_migration_version
    py::object completion;   // attempt_evidence_completion
};

Completion read_completion(py::handle conn, py::handle dialect) {
    py::object row = acct::run(conn,
                               "SELECT attempt_evidence_migration_version, attempt_evidence_completion FROM "
                               "evaluation_outcome_accounting_meta WHERE singleton_id=" +
                                   acct::marker(dialect),
                               py::make_tuple(1))
                         .attr("fetchone")();
    if (row.is_none()) return {};
    auto v = zn::unpack_exact(row, 2);
    return {true, v[0], v[1]};
}

bool is_complete(py::handle conn, py::handle dialect, const Completion& c) {
    return c.row && py_equal(c.version, current("ATTEMPT_EVIDENCE_MIGRATION_VERSION")) &&
           py_equal(c.completion, py::str(kComplete)) && completion_triggers_present(conn, dialect);
}

void require_marker(py::handle conn, py::handle dialect) {
    if (current("_attempt_evidence_migration_marker")(conn, py::arg("dialect") = dialect).is_none())
        raise(PyExc_RuntimeError, "evaluation outcome accounting marker is required before attempt evidence migration");
}

// The new evidence of one row: (generated text or None, candidate text or
// None, whether either changed).
struct Rewrite {
    py::object generated, candidate;
    bool changed;
};

Rewrite rewrite_of(py::handle attempt_id, py::handle generated_value, py::handle candidate_value) {
    py::str generated_name("generated_stats_json"), candidate_name("candidate_stats_json");
    py::object decode_fn = current("_decode_attempt_evidence");
    py::object rename_fn = current("_rename_attempt_returns_key");
    py::object generated =
        decode_fn(generated_value, py::arg("attempt_id") = attempt_id, py::arg("column_name") = generated_name);
    py::object candidate =
        decode_fn(candidate_value, py::arg("attempt_id") = attempt_id, py::arg("column_name") = candidate_name);
    auto pass = [&](py::object evidence, py::handle column) -> std::pair<py::object, bool> {
        if (evidence.is_none()) return {py::none(), false};
        auto out =
            zn::unpack_exact(rename_fn(evidence, py::arg("attempt_id") = attempt_id, py::arg("column_name") = column), 2);
        return {out[0], truthy(out[1])};
    };
    auto [new_generated, generated_changed] = pass(generated, generated_name);
    auto [new_candidate, candidate_changed] = pass(candidate, candidate_name);
    if (!generated_changed && !candidate_changed) return {py::none(), py::none(), false};
    return {generated_changed ? canonical_json(new_generated, attempt_id, generated_name) : py::none(),
            candidate_changed ? canonical_json(new_candidate, attempt_id, candidate_name) : py::none(), true};
}

// Reads every attempt in attempt_id order, one row at a time, and returns
// the rows to rewrite. Everything is read, decoded and renamed before the
// caller writes anything, so one bad row stops the migration first. With
// `keep_texts` false only the attempt ids are kept (the rows are read again
// under the write lock before they are written).
std::vector<Pending> scan(py::handle conn, bool keep_texts) {
    py::object cursor =
        acct::run(conn,
                  "SELECT attempt_id, generated_stats_json, candidate_stats_json FROM simulation_attempts ORDER BY "
                  "attempt_id");
    py::object fetchone = cursor.attr("fetchone");
    std::vector<Pending> pending;
    for (py::object row = fetchone(); !row.is_none(); row = fetchone()) {
        auto v = zn::unpack_exact(row, 3);
        Rewrite r = rewrite_of(v[0], v[1], v[2]);
        if (!r.changed) continue;
        if (keep_texts)
            pending.push_back({r.generated, r.candidate, v[0]});
        else
            pending.push_back({py::none(), py::none(), v[0]});
    }
    return pending;
}

void write_rewrite(py::handle conn, const std::string& ph, const Pending& p) {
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
    py::object cursor =
        acct::run(conn, "UPDATE simulation_attempts SET " + assignments + " WHERE attempt_id=" + ph, py::tuple(params));
    if (!rowcount_is_one(cursor))
        raise(PyExc_RuntimeError, py::str("attempt evidence migration could not update {}").format(py_str(p.attempt_id)));
}

// Writes the rewrites, then the marker and the completion record (after the
// rows: the triggers may clear the record while the rows are written).
// `reread`: the pending entries hold attempt ids only, and each row is read
// again here, under the write lock, and rewritten from what it holds now.
void finish(py::handle conn, py::handle dialect, const std::vector<Pending>& pending, bool reread) {
    const std::string ph = acct::marker(dialect);
    for (const Pending& p : pending) {
        if (!reread) {
            write_rewrite(conn, ph, p);
            continue;
        }
        py::object row = acct::run(conn,
                                   "SELECT generated_stats_json, candidate_stats_json FROM simulation_attempts WHERE "
                                   "attempt_id=" +
                                       ph,
                                   py::make_tuple(p.attempt_id))
                             .attr("fetchone")();
        if (row.is_none()) continue;  // deleted since the pass read it
        auto v = zn::unpack_exact(row, 2);
        Rewrite r = rewrite_of(p.attempt_id, v[0], v[1]);
        if (r.changed) write_rewrite(conn, ph, {r.generated, r.candidate, p.attempt_id});
    }
    py::object cursor = acct::run(conn,
                                  "UPDATE evaluation_outcome_accounting_meta SET attempt_evidence_migration_version=" +
                                      ph + ", attempt_evidence_completion=" + ph + " WHERE singleton_id=" + ph,
                                  py::make_tuple(current("ATTEMPT_EVIDENCE_MIGRATION_VERSION"), kComplete, 1));
    if (!rowcount_is_one(cursor)) raise(PyExc_RuntimeError, "attempt evidence migration marker row is missing");
}

// The whole migration inside one transaction that this call does not own
// (PostgreSQL, or a caller's SQLite transaction). On PostgreSQL writers of
// attempts wait from the table lock to the caller's commit, so no write
// falls between the pass and its result; the pass runs only when the
// record is not complete.
void migrate_in_callers_transaction(py::handle conn, py::handle dialect) {
    require_marker(conn, dialect);
    if (!acct::is_sqlite(dialect)) {
        acct::run(conn, "LOCK TABLE simulation_attempts IN SHARE ROW EXCLUSIVE MODE");
        // Another start-up may have finished while this one waited.
        if (is_complete(conn, dialect, read_completion(conn, dialect))) return;
    }
    if (!completion_triggers_present(conn, dialect)) install_completion_triggers(conn, dialect);
    finish(conn, dialect, scan(conn, true), false);
}

// Runs `body` in a transaction of its own ("BEGIN IMMEDIATE" ... "COMMIT");
// whatever fails, the transaction does not outlive the call.
template <class F>
void in_owned_transaction(py::handle conn, F&& body) {
    acct::run(conn, "BEGIN IMMEDIATE");
    zn::on_error(
        [&] {
            acct::as_python_errors([&] {
                body();
                acct::run(conn, "COMMIT");
            });
        },
        [&] {
            if (acct::in_transaction(conn)) acct::run(conn, "ROLLBACK");
        });
}

// Passes that read without the write lock before one runs under it, when
// writes keep re-opening the record while they read.
constexpr int kPassesWithoutLock = 3;

// SQLite with no transaction open. The write lock is held only to arm the
// record and to write what the pass found: the pass itself reads without
// it, so other processes keep writing while it runs.
void migrate_owning_transactions(py::handle conn, py::handle dialect) {
    for (int pass = 1;; ++pass) {
        py::object token;
        bool done = false;
        in_owned_transaction(conn, [&] {
            require_marker(conn, dialect);
            Completion c = read_completion(conn, dialect);
            if (is_complete(conn, dialect, c)) {
                done = true;
                return;
            }
            // A pass armed by another start-up, with nothing written since, is
            // shared; otherwise this pass arms the record with a token of its
            // own. A record armed while the triggers were not in place proves
            // nothing.
            const bool watched = completion_triggers_present(conn, dialect);
            if (!watched) install_completion_triggers(conn, dialect);
            if (watched && c.row && PyUnicode_Check(c.completion.ptr()) &&
                starts_with(c.completion, py::str(kArmedPrefix))) {
                token = c.completion;
                return;
            }
            token = py::str("{}{}").format(kArmedPrefix, py::module_::import("uuid").attr("uuid4")().attr("hex"));
            py::object cursor =
                acct::run(conn,
                          "UPDATE evaluation_outcome_accounting_meta SET attempt_evidence_completion=" +
                              acct::marker(dialect) + " WHERE singleton_id=" + acct::marker(dialect),
                          py::make_tuple(token, 1));
            if (!rowcount_is_one(cursor))
                raise(PyExc_RuntimeError, "attempt evidence migration marker row is missing");
        });
        if (done) return;

        std::vector<Pending> found = scan(conn, false);

        in_owned_transaction(conn, [&] {
            require_marker(conn, dialect);
            Completion c = read_completion(conn, dialect);
            if (is_complete(conn, dialect, c)) {
                done = true;  // another start-up finished first
                return;
            }
            if (py_equal(c.completion, token) && completion_triggers_present(conn, dialect)) {
                // Nothing that may hold the legacy key was written since the
                // record was armed: the rows the pass found are all there is.
                finish(conn, dialect, found, true);
                done = true;
                return;
            }
            // A write while the pass read may have added legacy evidence (or
            // the marker row was rebuilt): the pass goes round again, the last
            // time under the lock.
            if (pass < kPassesWithoutLock) return;
            if (!completion_triggers_present(conn, dialect)) install_completion_triggers(conn, dialect);
            finish(conn, dialect, scan(conn, true), false);
            done = true;
        });
        if (done) return;
    }
}

void migrate(py::handle conn, py::handle dialect) {
    // The common start-up: the record is complete and the triggers keep it;
    // a few catalogue and marker reads, no lock, nothing written.
    if (is_complete(conn, dialect, read_completion(conn, dialect))) return;
    if (acct::is_sqlite(dialect) && !acct::in_transaction(conn))
        migrate_owning_transactions(conn, dialect);
    else
        migrate_in_callers_transaction(conn, dialect);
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

    m.attr("_ATTEMPT_EVIDENCE_SQLITE_TRIGGERS") = [] {
        py::dict triggers;
        triggers[py::str(std::string(kTriggerPrefix) + "_insert")] = py::str(sqlite_trigger("_insert", "AFTER INSERT"));
        triggers[py::str(std::string(kTriggerPrefix) + "_update")] =
            py::str(sqlite_trigger("_update", "AFTER UPDATE OF generated_stats_json, candidate_stats_json"));
        return triggers;
    }();
    m.attr("_POSTGRES_ATTEMPT_EVIDENCE_FUNCTION") = py::str(postgres_function());

    def(m, "_attempt_evidence_migration_complete",
        Signature{arg("conn"), kwonly("dialect").annotated(py::str("str"))}.returns(py::str("bool")),
        [](Args& a) -> py::object { return py::bool_(is_complete(a[0], a[1], read_completion(a[0], a[1]))); });

    def(
        m, "migrate_attempt_evidence_vocabulary",
        Signature{arg("conn"), kwonly("dialect").annotated(py::str("str"))}.returns(py::none()),
        [](Args& a) {
            py::handle conn = a[0], dialect = a[1];
            acct::require_dialect(dialect);
            acct::as_python_errors([&] { migrate(conn, dialect); });
            return py::none();
        },
        "Migrate persisted attempt evidence to the canonical statistic key.");
}

}  // namespace pellarin
