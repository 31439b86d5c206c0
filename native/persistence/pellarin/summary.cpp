// The classification backfill, the summary rebuild and the validation of the
// two fixed summary rows.
#include "outcome_accounting.hpp"

namespace pellarin {
namespace {

using namespace zn;

// backfill unpacks these eight columns by position, with eval_id as v[0] and mi_verdict_json as
// v[7], so a column added or moved here needs the same change in the unpack count and the indexes
// there.
const char* const kClassificationInputs =
    "eval_id, passed_thresholds, rejection_reason, failure_reason, failure_detail, stats_verdict_json, "
    "correlation_verdict_json, mi_verdict_json";

// The rules every classified row obeys (the outcome triggers refuse any
// later change of a row that breaks them), tested on a classifier result
// before it is written: a result that breaks one raises ValueError naming the
// table, the row and the rule, so nothing unfit is stored under the marker.
struct OutcomeValues {
    py::object terminal_disposition, failure_category, classification_source, classification_version, timed_out,
        outcome_bucket;
};

// The type test comes first, so None, a number or bytes is simply unequal and no comparison is
// made with it.
bool text_equals(py::handle value, const char* wanted) {
    return PyUnicode_Check(value.ptr()) && py_equal(value, py::str(wanted));
}

// NULL arrives as None and fails the text test, so a missing value and the placeholder
// 'unclassified' are refused alike; an empty string passes, as it does in the triggers.
bool classified_text(py::handle value) {
    return PyUnicode_Check(value.ptr()) && !py_equal(value, py::str("unclassified"));
}

// The rules are tested in order and the first one broken ends the check, so later tests may lean
// on earlier ones: past the bucket test exactly one of accepted, rejected and failed is true, and
// "not accepted" means rejected or failed.
void check_classified_row(const std::string& table, py::handle eval_id, const OutcomeValues& v) {
    auto broken = [&](const char* rule, py::handle value) {
        raise(PyExc_ValueError, concat({py::str(table + " eval_id="), py_str(eval_id),
                                        py::str(" classification breaks the classified-row rules: "), py::str(rule),
                                        py::str(", got "), py_repr(value)}));
    };
    const py::object& bucket = v.outcome_bucket;
    const py::object& disposition = v.terminal_disposition;
    const bool accepted = text_equals(bucket, "accepted");
    const bool rejected = text_equals(bucket, "rejected");
    const bool failed = text_equals(bucket, "failed");
    if (!accepted && !rejected && !failed)
        broken("outcome_bucket must be 'accepted', 'rejected' or 'failed'", bucket);
    if (!classified_text(disposition))
        broken("terminal_disposition must be text other than 'unclassified'", disposition);
    if (!classified_text(v.classification_source))
        broken("classification_source must be text other than 'unclassified'", v.classification_source);
    if (!classified_text(v.classification_version))
        broken("classification_version must be text other than 'unclassified'", v.classification_version);
    const py::object& timed_out = v.timed_out;
    // A Python bool is an int, so True and False pass here as 1 and 0, while 1.0 is refused for
    // its type although it equals 1.
    if (!PyLong_Check(timed_out.ptr()) || !(py_equal(timed_out, py::int_(0)) || py_equal(timed_out, py::int_(1))))
        broken("timed_out must be 0 or 1", timed_out);
    if (accepted && !text_equals(disposition, "accepted"))
        broken("terminal_disposition of an accepted row must be 'accepted'", disposition);
    if (rejected && !text_equals(disposition, "threshold_rejected"))
        broken("terminal_disposition of a rejected row must be 'threshold_rejected'", disposition);
    // A failed row may carry any other disposition text; only the two that belong to the other
    // buckets are shut out.
    if (failed && (text_equals(disposition, "accepted") || text_equals(disposition, "threshold_rejected")))
        broken("terminal_disposition of a failed row must be neither 'accepted' nor 'threshold_rejected'", disposition);
    if (py_equal(timed_out, py::int_(1)) && !failed)
        broken("a timed-out row must be in the bucket 'failed'", bucket);
    // An accepted row may have any failure_category, None included. For the others the type is
    // tested before the length, because PyUnicode_GET_LENGTH must be given a text object.
    if (!accepted && (!PyUnicode_Check(v.failure_category.ptr()) || PyUnicode_GET_LENGTH(v.failure_category.ptr()) == 0))
        broken("failure_category of a row outside the bucket 'accepted' must be non-empty text", v.failure_category);
}

// The result's values by column name, when `columns` names all six outcome
// columns.
std::optional<OutcomeValues> outcome_values(const std::vector<py::object>& columns, const py::tuple& params) {
    OutcomeValues v;
    // Each column name is paired with the address of its member, so the values are found by name
    // and the order of the configured columns does not matter.
    std::pair<const char*, py::object*> slots[] = {
        {"terminal_disposition", &v.terminal_disposition},   {"failure_category", &v.failure_category},
        {"classification_source", &v.classification_source}, {"classification_version", &v.classification_version},
        {"timed_out", &v.timed_out},                         {"outcome_bucket", &v.outcome_bucket},
    };
    for (auto& [name, slot] : slots) {
        // params holds one entry more than columns, the eval_id at its end, so index i means the
        // same column in both.
        for (size_t i = 0; i < columns.size(); ++i)
            if (py_equal(columns[i], py::str(name))) *slot = params[i];
        // An unfilled slot is a null object, which differs from Python's None: a column whose
        // value is None counts as found and goes on to the rules.
        if (!*slot) return std::nullopt;
    }
    return v;
}

// Reads the stored inputs of each evaluation table, classifies them row by row and writes the
// outcome columns back. It must come before rebuild, which counts the outcome_bucket, timed_out
// and disposition values written here.
void backfill(py::handle conn, py::handle dialect) {
    const bool sqlite = acct::is_sqlite(dialect);
    const std::string ph = acct::marker(dialect);
    std::vector<py::object> columns;
    std::string assignments;
    // Assignments and columns grow together, so placeholder i belongs to columns[i]; two columns a
    // and b with the marker ? give "a=?, b=?".
    for (py::handle column : current("_OUTCOME_TRIGGER_COLUMNS")) {
        if (!columns.empty()) assignments += ", ";
        assignments += py::cast<std::string>(py_str(column)) + "=" + ph;
        columns.push_back(py::reinterpret_borrow<py::object>(column));
    }
    for (const auto& pair : acct::evaluation_tables()) {
        // The whole result is fetched before the first UPDATE, so the rows being changed are not
        // still being read on the same connection.
        py::list rows = py::list(
            acct::run(conn, std::string("SELECT ") + kClassificationInputs + " FROM " + pair.table).attr("fetchall")());
        const std::string update = "UPDATE " + pair.table + " SET " + assignments + " WHERE eval_id=" + ph;
        const py::str label_head(pair.table + ".passed_thresholds eval_id=");
        for (py::handle row : rows) {
            auto v = zn::unpack_exact(row, 8);
            py::object label = label_head.attr("__add__")(py_str(v[0]));
            // The stored flag must be a bool, 0 or 1; anything else raises with a label naming the
            // table and the eval_id, so the bad row can be found.
            py::object passed = current("_strict_db_bool")(v[1], py::arg("label") = label);
            py::object result = current("classify_persisted_evaluation_outcome")(
                py::arg("passed_thresholds") = passed, py::arg("rejection_reason") = v[2],
                py::arg("failure_reason") = v[3], py::arg("failure_detail") = v[4], py::arg("stats_verdict") = v[5],
                py::arg("correlation_verdict") = v[6], py::arg("mi_verdict") = v[7]);
            // The extra last place is for the eval_id of the WHERE clause, which follows the
            // assignments in the statement.
            py::tuple params(columns.size() + 1);
            // The classifier's result is read by attribute, so each configured column must also be
            // the name of an attribute of that result.
            for (size_t i = 0; i < columns.size(); ++i) params[i] = result.attr(columns[i]);
            params[columns.size()] = v[0];
            if (auto outcome = outcome_values(columns, params)) {
                check_classified_row(pair.table, v[0], *outcome);
                // The rules take 0 and 1 (and the bools); PostgreSQL's column is
                // boolean and refuses an integer, so it is given the bool.
                if (!sqlite)
                    for (size_t i = 0; i < columns.size(); ++i)
                        if (py_equal(columns[i], py::str("timed_out")))
                            params[i] = py::bool_(py_equal(outcome->timed_out, py::int_(1)));
            }
            acct::run(conn, update, params);
        }
    }
}

// Counts a flag column exactly as the triggers do: on SQLite only a stored 1
// counts (the triggers test "= 1"), on PostgreSQL the column is boolean.
std::string flag_count(const char* column, bool sqlite) {
    // SUM over no rows is NULL, which COALESCE turns into 0; a NULL flag falls to the ELSE branch
    // and adds nothing. For timed_out on SQLite the test reads "CASE WHEN timed_out = 1 THEN 1
    // ELSE 0 END".
    return std::string("COALESCE(SUM(CASE WHEN ") + column + (sqlite ? " = 1" : "") + " THEN 1 ELSE 0 END), 0)";
}

// Empties both summaries and counts them afresh from the evaluation tables, so the result does not
// depend on what the summaries held before.
void rebuild(py::handle conn, py::handle dialect) {
    const bool sqlite = acct::is_sqlite(dialect);
    acct::run(conn, "DELETE FROM evaluation_rejection_summary");
    acct::run(conn, "DELETE FROM evaluation_outcome_summary");
    for (const auto& pair : acct::evaluation_tables()) {
        // An aggregate without GROUP BY returns one row even for an empty table, so the summary
        // row that the triggers update exists from the start. "Rejected" means not accepted and
        // includes the failed rows: 6 accepted, 1 rejected and 3 failed give total 10, passed 6,
        // rejected 4, failed 3. A NULL bucket adds to the total alone, which validate then reports
        // as inconsistent.
        acct::run(conn,
                  "INSERT INTO evaluation_outcome_summary(eval_type, total_evaluations, passed_evaluations, "
                  "rejected_evaluations, failed_evaluations, timed_out_evaluations, submitted_evaluations) SELECT '" +
                      pair.eval_type +
                      "', COUNT(*), COALESCE(SUM(CASE WHEN outcome_bucket='accepted' THEN 1 ELSE 0 END), 0), "
                      "COALESCE(SUM(CASE WHEN outcome_bucket!='accepted' THEN 1 ELSE 0 END), 0), "
                      "COALESCE(SUM(CASE WHEN outcome_bucket='failed' THEN 1 ELSE 0 END), 0), " +
                      flag_count("timed_out", sqlite) + ", " + flag_count("submitted", sqlite) + " FROM " + pair.table);
        // Selecting and grouping use the same expression, with the same fallback order as the
        // triggers, so a later delete or update finds its reason row under the text stored here.
        std::string reason = py::cast<std::string>(current("_summary_reason_sql")(pair.table));
        acct::run(conn,
                  "INSERT INTO evaluation_rejection_summary(eval_type, reason, rejection_count) SELECT '" +
                      pair.eval_type + "', " + reason + ", COUNT(*) FROM " + pair.table +
                      " WHERE outcome_bucket!='accepted' GROUP BY " + reason);
    }
}

void validate(py::handle conn) {
    py::object rows = acct::run(conn,
                                "SELECT eval_type, total_evaluations, passed_evaluations, rejected_evaluations, "
                                "failed_evaluations, timed_out_evaluations, submitted_evaluations FROM "
                                "evaluation_outcome_summary ORDER BY eval_type")
                          .attr("fetchall")();
    const char* const wrong_rows = "evaluation_outcome_summary must contain exactly signal and strategy rows";
    // The row count and the set of kinds are both needed: the set alone would hide a duplicate
    // row, and the count alone would accept two wrong kinds.
    if (py::len(rows) != 2) raise(PyExc_ValueError, wrong_rows);
    py::set kinds;
    for (py::handle row : rows) kinds.add(row[py::int_(0)]);
    py::set wanted;
    wanted.add(py::str("signal"));
    wanted.add(py::str("strategy"));
    if (!py_equal(kinds, wanted)) raise(PyExc_ValueError, wrong_rows);
    for (py::handle row : rows) {
        std::vector<py::object> c;
        for (int i = 1; i <= 6; ++i) {
            py::object value = row[py::int_(i)];
            // Bools are refused first because they pass PyLong_Check; a None or a float fails the
            // type test, so only real ints reach the comparison with 0.
            if (is_bool(value) || !PyLong_Check(value.ptr()) || zn::py_compare(value, py::int_(0), Py_LT))
                raise(PyExc_ValueError, "evaluation_outcome_summary contains corrupt counts");
            c.push_back(value);
        }
        const py::object &total = c[0], &passed = c[1], &rejected = c[2], &failed = c[3], &timed_out = c[4],
                         &submitted = c[5];
        // The sum is made with Python ints, which cannot overflow however large the stored counts
        // are.
        py::object sum = zn::steal(PyNumber_Add(passed.ptr(), rejected.ptr()));
        // The counts nest: timed_out <= failed <= rejected, passed + rejected = total, and
        // submitted <= total. Total 10, passed 6, rejected 4, failed 3, timed_out 1 holds; raising
        // failed to 5 would not, as it exceeds rejected.
        if (zn::py_compare(total, sum, Py_NE) || zn::py_compare(failed, rejected, Py_GT) || zn::py_compare(timed_out, failed, Py_GT) ||
            zn::py_compare(submitted, total, Py_GT))
            raise(PyExc_ValueError, "evaluation_outcome_summary arithmetic is inconsistent");
    }
}

}  // namespace

void define_outcome_summary(py::module_& m) {
    def(m, "_backfill_evaluation_classification",
        Signature{arg("conn"), arg("dialect").annotated(py::str("str"))}.returns(py::none()), [](Args& a) {
            backfill(a[0], a[1]);
            return py::none();
        });
    def(m, "_rebuild_evaluation_outcome_summaries",
        Signature{arg("conn"), arg("dialect").annotated(py::str("str"))}.returns(py::none()), [](Args& a) {
            rebuild(a[0], a[1]);
            return py::none();
        });
    def(m, "_validate_fixed_outcome_summary", Signature{arg("conn")}.returns(py::none()), [](Args& a) {
        validate(a[0]);
        return py::none();
    });
}

}  // namespace pellarin
