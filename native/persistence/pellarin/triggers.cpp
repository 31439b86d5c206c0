// The outcome triggers: their statement texts, the normalisers of their
// stored forms, and the presence test, removal and installation of the set.
#include "outcome_accounting.hpp"

#include <initializer_list>

namespace pellarin {
namespace {

using namespace zn;
using acct::EvaluationTable;

// Pieces of one statement go on separate lines; a normalised statement has
// one space wherever a line break and indentation stand here.
const char* const kStatementBreak = "\n    ";
const char* const kPieceBreak = "\n        ";

// Braced lists of pieces pick this overload and named vectors the one below; both put the
// separator between pieces only and give empty text for no pieces.
std::string join(std::initializer_list<std::string> pieces, const std::string& sep) {
    std::string out;
    bool first = true;
    for (const auto& p : pieces) {
        if (!first) out += sep;
        out += p;
        first = false;
    }
    return out;
}

std::string join(const std::vector<std::string>& pieces, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += sep;
        out += pieces[i];
    }
    return out;
}

// The summary reason over the columns of `prefix` (the trimming function is
// TRIM on SQLite and in the rebuild, BTRIM in the PostgreSQL function).
std::string reason_expression(const std::string& prefix) {
    // Blank text counts as missing: a rejection_reason of '  ' with a failure_reason of ' timeout
    // ' yields 'timeout', and with both blank the terminal_disposition is used.
    // _summary_reason_sql and the PostgreSQL function must keep the same order, or a decrement
    // would look for a reason row stored under another text.
    return "COALESCE(NULLIF(TRIM(" + prefix + ".rejection_reason), ''), NULLIF(TRIM(" + prefix +
           ".failure_reason), ''), " + prefix + ".terminal_disposition)";
}

// One refusal of the SQLite triggers: the pieces join into a single condition, and the message is
// placed in a single-quoted SQL literal, so it must not contain an apostrophe.
struct Check {
    std::vector<std::string> condition;
    const char* message;
};

// The order decides which message a row breaking several rules gets. Conditions and messages are
// part of the trigger text, so changing one makes triggers already installed differ from the
// canonical set, and the presence test then answers false.
const std::vector<Check>& sqlite_checks() {
    static const std::vector<Check> checks = {
        {{"NEW.outcome_bucket NOT IN ('accepted', 'rejected', 'failed')"}, "invalid persisted evaluation outcome_bucket"},
        {{"NEW.terminal_disposition IS NULL", "OR NEW.terminal_disposition = 'unclassified'"},
         "missing persisted evaluation terminal_disposition"},
        {{"NEW.classification_source IS NULL", "OR NEW.classification_source = 'unclassified'",
          "OR NEW.classification_version IS NULL", "OR NEW.classification_version = 'unclassified'"},
         "missing persisted evaluation classification authority"},
        {{"NEW.timed_out NOT IN (0, 1)"}, "invalid persisted evaluation timed_out"},
        {{"NEW.outcome_bucket = 'accepted' AND NEW.terminal_disposition != 'accepted'"},
         "accepted evaluation disposition mismatch"},
        {{"NEW.outcome_bucket = 'rejected' AND NEW.terminal_disposition != 'threshold_rejected'"},
         "rejected evaluation disposition mismatch"},
        {{"NEW.outcome_bucket = 'failed'", "AND NEW.terminal_disposition IN ('accepted', 'threshold_rejected')"},
         "failed evaluation disposition mismatch"},
        {{"NEW.timed_out = 1 AND NEW.outcome_bucket != 'failed'"}, "timed out evaluation must be failed"},
        {{"NEW.outcome_bucket != 'accepted'", "AND (NEW.failure_category IS NULL OR NEW.failure_category = '')"},
         "nonaccepted evaluation requires failure_category"},
    };
    return checks;
}

// The six counter assignments of one summary UPDATE. `sign` is "+" or "-",
// `row` NEW or OLD; `flag_test` turns a flag column into its condition.
std::string counter_assignments(const std::string& sign, const std::string& row, bool sqlite_flags) {
    // SQLite keeps flags as integers and needs "NEW.timed_out = 1"; PostgreSQL's boolean column is
    // a condition by itself, "NEW.timed_out".
    auto flag = [&](const char* column) {
        return sqlite_flags ? row + "." + column + " = 1" : row + "." + column;
    };
    // The unconditional 1 goes to the total, the rest depend on the row. Taking away a failed,
    // timed-out, unsubmitted OLD row lowers total, rejected, failed and timed_out by 1 and leaves
    // passed and submitted alone. These conditions must match those of the summary rebuild, or the
    // two would drift apart.
    std::vector<std::string> parts = {
        "total_evaluations = total_evaluations " + sign + " 1",
        "passed_evaluations = passed_evaluations " + sign + " CASE WHEN " + row +
            ".outcome_bucket = 'accepted' THEN 1 ELSE 0 END",
        "rejected_evaluations = rejected_evaluations " + sign + " CASE WHEN " + row +
            ".outcome_bucket != 'accepted' THEN 1 ELSE 0 END",
        "failed_evaluations = failed_evaluations " + sign + " CASE WHEN " + row +
            ".outcome_bucket = 'failed' THEN 1 ELSE 0 END",
        "timed_out_evaluations = timed_out_evaluations " + sign + " CASE WHEN " + flag("timed_out") +
            " THEN 1 ELSE 0 END",
        "submitted_evaluations = submitted_evaluations " + sign + " CASE WHEN " + flag("submitted") +
            " THEN 1 ELSE 0 END",
    };
    return join(parts, std::string(",") + kPieceBreak);
}

// The caller's `where` supplies the closing semicolon as well as the condition.
std::string summary_update(const std::string& sign, const std::string& row, bool sqlite_flags,
                           const std::string& where) {
    return std::string("UPDATE evaluation_outcome_summary SET") + kPieceBreak +
           counter_assignments(sign, row, sqlite_flags) + kPieceBreak + where;
}

// changes() reports the rows touched by the latest statement of the trigger, so this must directly
// follow the summary UPDATE. A count other than 1 means the summary row of that evaluation type is
// absent, and the abort keeps the evaluation change from going uncounted.
const char* const kChangesTest =
    "SELECT CASE WHEN changes() != 1\n        THEN RAISE(ABORT, 'evaluation outcome summary row is missing') END;";

// Each check is a SELECT whose CASE raises when the condition holds and otherwise yields an unused
// NULL. The triggers run after the row is written, but RAISE(ABORT) undoes the whole statement, so
// a refused row does not stay.
std::vector<std::string> validation_block() {
    std::vector<std::string> out;
    for (const auto& c : sqlite_checks())
        out.push_back("SELECT CASE WHEN " + join(c.condition, kPieceBreak) + " THEN RAISE(ABORT, '" + c.message +
                      "') END;");
    return out;
}

// Takes the OLD row out of both summaries. The missing reason row is looked for with NOT EXISTS
// before the decrement, because changes() would be 0 for an accepted row too, where nothing is to
// be decremented. The last statement drops counts that reached 0: a reason counted once
// disappears, one counted three times stays with 2.
std::vector<std::string> removal_block(const std::string& e) {
    const std::string reason = reason_expression("OLD");
    return {
        summary_update("-", "OLD", true, "WHERE eval_type = '" + e + "';"),
        kChangesTest,
        join({"SELECT CASE WHEN OLD.outcome_bucket != 'accepted' AND NOT EXISTS (",
              "SELECT 1 FROM evaluation_rejection_summary",
              "WHERE eval_type = '" + e + "' AND reason = " + reason +
                  " ) THEN RAISE(ABORT, 'evaluation rejection summary row is missing') END;"},
             kPieceBreak),
        join({"UPDATE evaluation_rejection_summary", "SET rejection_count = rejection_count - 1",
              "WHERE OLD.outcome_bucket != 'accepted'", "AND eval_type = '" + e + "' AND reason = " + reason + ";"},
             kPieceBreak),
        join({"DELETE FROM evaluation_rejection_summary", "WHERE eval_type = '" + e + "' AND rejection_count = 0;"},
             kPieceBreak),
    };
}

// Adds the NEW row to both summaries. An accepted row selects nothing and so leaves the rejection
// summary alone; otherwise the first row with a reason inserts a count of 1 and later ones add 1
// to it. ON CONFLICT needs a unique key on (eval_type, reason).
std::vector<std::string> addition_block(const std::string& e) {
    return {
        summary_update("+", "NEW", true, "WHERE eval_type = '" + e + "';"),
        kChangesTest,
        join({"INSERT INTO evaluation_rejection_summary(eval_type, reason, rejection_count)",
              "SELECT '" + e + "', " + reason_expression("NEW") + ", 1", "WHERE NEW.outcome_bucket != 'accepted'",
              "ON CONFLICT(eval_type, reason) DO UPDATE", "SET rejection_count = rejection_count + 1;"},
             kPieceBreak),
    };
}

// The blocks are laid end to end in the order given, which is the order in which they run. `head`
// must end with BEGIN, and the closing END carries no semicolon.
std::string trigger(const std::string& head, std::initializer_list<std::vector<std::string>> blocks) {
    std::vector<std::string> statements;
    for (const auto& b : blocks) statements.insert(statements.end(), b.begin(), b.end());
    return head + kStatementBreak + join(statements, kStatementBreak) + "\nEND";
}

// Builds three triggers per table. The binding takes the evaluation type as the first member of
// EvaluationTable and the table name as the second.
std::vector<std::string> sqlite_trigger_statements(const std::vector<EvaluationTable>& tables) {
    std::vector<std::string> out;
    for (const auto& [e, t] : tables) {
        out.push_back(trigger("CREATE TRIGGER IF NOT EXISTS trg_" + t + "_outcome_insert\nAFTER INSERT ON " + t +
                                  " BEGIN",
                              {validation_block(), addition_block(e)}));
        // An update is a removal of OLD followed by an addition of NEW, so a row going from
        // rejected to accepted leaves the total unchanged and moves 1 from rejected to passed.
        // With no column list it fires for an update of any column, and validation comes first.
        out.push_back(trigger("CREATE TRIGGER IF NOT EXISTS trg_" + t + "_outcome_update\nAFTER UPDATE ON " + t +
                                  " BEGIN",
                              {validation_block(), removal_block(e), addition_block(e)}));
        out.push_back(trigger("CREATE TRIGGER IF NOT EXISTS trg_" + t + "_outcome_delete\nAFTER DELETE ON " + t +
                                  " BEGIN",
                              {removal_block(e)}));
    }
    return out;
}

// The body of maintain_evaluation_outcome_summary, laid out as PL/pgSQL.
std::string postgres_function_body() {
    // Breaks for the three nesting depths of the function. They matter only to readers of the
    // stored source, since the presence test folds whitespace before comparing.
    const std::string in1 = "\n    ";
    const std::string in2 = "\n        ";
    const std::string in3 = "\n            ";
    // The same fallback as reason_expression, with BTRIM, stored in a variable because up to two
    // statements use it.
    auto reason = [&](const std::string& row, const std::string& target) {
        return target + " := COALESCE(NULLIF(BTRIM(" + row + ".rejection_reason), '')," + in3 + "NULLIF(BTRIM(" +
               row + ".failure_reason), '')," + in3 + row + ".terminal_disposition);";
    };
    auto update = [&](const std::string& sign, const std::string& row) {
        std::string assignments = counter_assignments(sign, row, false);
        // Indent the assignment lines one level deeper than the statement.
        std::string deeper;
        // The shared assignments break lines with eight spaces; four more after each break bring
        // them to the twelve of in3, in line with the first assignment.
        for (char ch : assignments) {
            deeper += ch;
            if (ch == '\n') deeper += "    ";
        }
        return "UPDATE evaluation_outcome_summary SET" + in3 + deeper + in2 +
               "WHERE eval_type = resolved_eval_type;";
    };
    // FOUND reflects the latest statement, so this text must come straight after the UPDATE it
    // tests.
    auto not_found = [&](const std::string& indent, const char* message) {
        return "IF NOT FOUND THEN" + indent + "    RAISE EXCEPTION '" + message + "';" + indent + "END IF;";
    };
    // Joined by OR into one test with a single message, where SQLite has a message per rule. There
    // is no 0-or-1 rule for timed_out because the column is boolean here.
    const std::vector<std::string> conditions = {
        "NEW.outcome_bucket NOT IN ('accepted', 'rejected', 'failed')",
        "NEW.terminal_disposition IS NULL",
        "NEW.terminal_disposition = 'unclassified'",
        "NEW.classification_source IS NULL",
        "NEW.classification_source = 'unclassified'",
        "NEW.classification_version IS NULL",
        "NEW.classification_version = 'unclassified'",
        "(NEW.outcome_bucket = 'accepted' AND NEW.terminal_disposition != 'accepted')",
        "(NEW.outcome_bucket = 'rejected' AND NEW.terminal_disposition != 'threshold_rejected')",
        "(NEW.outcome_bucket = 'failed'" + in3 + "    AND NEW.terminal_disposition IN ('accepted', 'threshold_rejected'))",
        "(NEW.timed_out AND NEW.outcome_bucket != 'failed')",
        "(NEW.outcome_bucket != 'accepted'" + in3 + "    AND (NEW.failure_category IS NULL OR NEW.failure_category = ''))",
    };
    std::string body;
    // The evaluation type arrives as the trigger's argument, which lets one function serve both
    // tables.
    body += "\nDECLARE" + in1 + "resolved_eval_type TEXT := TG_ARGV[0];" + in1 + "old_reason TEXT;" + in1 +
            "new_reason TEXT;" + "\nBEGIN";
    // OLD exists only for UPDATE and DELETE, so an INSERT skips the removal half.
    body += in1 + "IF TG_OP != 'INSERT' THEN";
    body += in2 + reason("OLD", "old_reason");
    body += in2 + update("-", "OLD");
    body += in2 + not_found(in2, "evaluation outcome summary row is missing");
    body += in2 + "IF OLD.outcome_bucket != 'accepted' THEN";
    body += in3 + "UPDATE evaluation_rejection_summary" + in3 + "SET rejection_count = rejection_count - 1" + in3 +
            "WHERE eval_type = resolved_eval_type AND reason = old_reason;";
    // Inside the non-accepted branch a reason row must exist, so FOUND is enough here and no
    // separate existence test is needed as on SQLite.
    body += in3 + not_found(in3, "evaluation rejection summary row is missing");
    body += in3 + "DELETE FROM evaluation_rejection_summary" + in3 +
            "WHERE eval_type = resolved_eval_type AND reason = old_reason" + in3 + "AND rejection_count = 0;";
    body += in2 + "END IF;";
    body += in1 + "END IF;";
    // An UPDATE runs both halves. The removal comes before validation here, but the exception
    // undoes the statement with everything its triggers changed, so a refused row leaves the
    // counters as they were.
    body += in1 + "IF TG_OP != 'DELETE' THEN";
    body += in2 + "IF " + join(conditions, in3 + "OR ") + in2 + "THEN" + in3 +
            "RAISE EXCEPTION 'invalid persisted evaluation outcome classification';" + in2 + "END IF;";
    body += in2 + reason("NEW", "new_reason");
    body += in2 + update("+", "NEW");
    body += in2 + not_found(in2, "evaluation outcome summary row is missing");
    // The count is qualified with the table name because, in the DO UPDATE part, PostgreSQL finds
    // a bare column name ambiguous between the stored row and the excluded one.
    body += in2 + "IF NEW.outcome_bucket != 'accepted' THEN" + in3 +
            "INSERT INTO evaluation_rejection_summary(eval_type, reason, rejection_count)" + in3 +
            "VALUES(resolved_eval_type, new_reason, 1)" + in3 + "ON CONFLICT(eval_type, reason) DO UPDATE" + in3 +
            "SET rejection_count = evaluation_rejection_summary.rejection_count + 1;" + in2 + "END IF;";
    // PostgreSQL ignores the value returned by an AFTER row trigger, but the function must still
    // end in a RETURN.
    body += in2 + "RETURN NEW;";
    body += in1 + "END IF;";
    body += in1 + "RETURN OLD;";
    body += "\nEND;\n";
    return body;
}

// One trigger covers the three events, where SQLite needs three. The statement has no IF NOT
// EXISTS, so installing over an existing trigger of that name fails; the old set has to be dropped
// first.
std::string postgres_trigger_statement(const EvaluationTable& pair) {
    return "CREATE TRIGGER trg_" + pair.table + "_outcome\n                AFTER INSERT OR UPDATE OR DELETE ON " +
           pair.table + "\n                FOR EACH ROW EXECUTE FUNCTION maintain_evaluation_outcome_summary('" +
           pair.eval_type + "')";
}

// Shared by the catalogue and removal queries, which therefore see the same triggers under the
// aliases t, c, n and p.
const char* const kPostgresTriggerSelection =
    " FROM pg_trigger AS t JOIN pg_class AS c ON c.oid = t.tgrelid JOIN pg_namespace AS n ON n.oid = "
    "c.relnamespace JOIN pg_proc AS p ON p.oid = t.tgfoid";
// Picks triggers of the two tables that either call the function or have a name beginning like
// ours, so a leftover under a changed name or with another function is found too. left() compares
// literally, whereas an underscore in a LIKE pattern would match any character.
const char* const kPostgresTriggerFilter =
    " WHERE NOT t.tgisinternal AND n.nspname = current_schema() AND c.relname IN ('signal_evaluations', "
    "'strategy_evaluations') AND (p.proname = 'maintain_evaluation_outcome_summary' OR left(t.tgname, "
    "length('trg_signal_evaluations_outcome')) = 'trg_signal_evaluations_outcome' OR left(t.tgname, "
    "length('trg_strategy_evaluations_outcome')) = 'trg_strategy_evaluations_outcome')";

// postgres_present reads these 22 columns by position, so their order and number must change
// together with the indexes there.
std::string postgres_catalogue_query() {
    return std::string(
               "SELECT t.tgname, c.relname, t.tgtype, t.tgenabled, encode(t.tgargs, 'hex'), p.proname, pn.nspname, "
               "pg_get_function_identity_arguments(p.oid), p.prorettype::regtype::text, l.lanname, p.prosrc, "
               "t.tgattr::text, t.tgconstraint, t.tgdeferrable, t.tginitdeferred, (t.tgqual IS NULL), p.prosecdef, "
               "p.proleakproof, p.proisstrict, p.provolatile, p.proparallel, p.proconfig") +
           kPostgresTriggerSelection +
           " JOIN pg_namespace AS pn ON pn.oid = p.pronamespace JOIN pg_language AS l ON l.oid = p.prolang" +
           kPostgresTriggerFilter;
}

std::string postgres_removal_query() {
    return std::string("SELECT t.tgname, c.relname") + kPostgresTriggerSelection + kPostgresTriggerFilter;
}

// Compares the text form, so a None becomes 'None' and differs from the values required here.
bool text_differs(py::handle value, const std::string& required) {
    return !py_equal(py_str(value), py::str(required));
}

bool int_differs(py::handle value, long required) { return !py_equal(py_int(value), py::int_(required)); }

// Answers true only when the installed triggers and their function match the canonical ones in
// each property compared; the first difference gives false.
bool postgres_present(py::handle conn) {
    py::dict expected;  // trigger name -> (table, eval type)
    for (const auto& pair : acct::evaluation_tables())
        expected[py::str("trg_" + pair.table + "_outcome")] = py::make_tuple(pair.table, pair.eval_type);

    py::list rows = py::list(acct::run(conn, postgres_catalogue_query()).attr("fetchall")());
    py::set names;
    for (py::handle row : rows) names.add(py_str(row[py::int_(0)]));
    py::set expected_names;
    for (auto item : expected) expected_names.add(item.first);
    // Comparing whole sets of names catches a missing trigger as well as an extra one. The same
    // name on the wrong table passes here and is caught by the table comparison in the loop below.
    if (!py_equal(names, expected_names)) return false;

    py::object canonical_body = current("_canonical_postgres_outcome_function_body")();
    // The function has to live in the current schema too; one of the same name in another schema
    // does not count.
    py::object schema_row = acct::run(conn, "SELECT current_schema()").attr("fetchone")();
    std::string schema = py::cast<std::string>(py_str(schema_row[py::int_(0)]));

    for (py::handle row : rows) {
        auto v = zn::unpack_exact(row, 22);
        py::tuple want = expected[py_str(v[0])];
        std::string table = py::cast<std::string>(want[0]);
        std::string eval_type = py::cast<std::string>(want[1]);
        // PostgreSQL stores trigger arguments as bytes, each ended by a zero byte, so 'signal' is
        // expected as 7369676e616c00.
        std::string args_hex = py::cast<std::string>(py::bytes(eval_type).attr("hex")()) + "00";
        if (text_differs(v[1], table)) return false;
        // The tgtype bits of the trigger that postgres_trigger_statement creates: row 1, insert 4,
        // delete 8 and update 16 add up to 29, with no bit for BEFORE.
        if (int_differs(v[2], 29)) return false;
        // "O" is the normal enabled state; a trigger disabled by ALTER TABLE has another letter
        // and would leave the counters stale.
        if (text_differs(v[3], "O")) return false;
        if (text_differs(v[4], args_hex)) return false;
        if (text_differs(v[5], "maintain_evaluation_outcome_summary")) return false;
        if (text_differs(v[6], schema)) return false;
        if (text_differs(v[7], "")) return false;
        if (text_differs(v[8], "trigger")) return false;
        if (text_differs(v[9], "plpgsql")) return false;
        // Both bodies have their whitespace folded first, so only a difference in layout is
        // forgiven.
        if (!py_equal(current("_normalize_postgres_function_body")(py_str(v[10])), canonical_body)) return false;
        // From here on the trigger must be as plain as the one created: no column list, not a
        // constraint trigger, not deferrable and no WHEN condition. Any of these could make it
        // skip changes or act at another time.
        if (text_differs(v[11], "")) return false;
        if (int_differs(v[12], 0)) return false;
        if (truthy(v[13])) return false;
        if (truthy(v[14])) return false;
        if (!truthy(v[15])) return false;
        // The remaining function properties are the defaults CREATE FUNCTION gives when none is
        // named: not SECURITY DEFINER, not leakproof, not strict, volatile, parallel unsafe and
        // without SET options.
        if (truthy(v[16])) return false;
        if (truthy(v[17])) return false;
        if (truthy(v[18])) return false;
        if (text_differs(v[19], "v")) return false;
        if (text_differs(v[20], "u")) return false;
        if (!v[21].is_none()) return false;
    }
    return true;
}

// Collects the installed outcome triggers by name in normalised form and compares the whole
// dictionary with the canonical one, so a missing, additional or altered trigger gives false.
// Triggers with other names are ignored.
bool sqlite_present(py::handle conn) {
    py::object canonical = current("_sqlite_canonical_outcome_triggers")();
    py::object rows =
        acct::run(conn, "SELECT name, tbl_name, sql FROM sqlite_master WHERE type='trigger'").attr("fetchall")();
    py::dict installed;
    for (py::handle row : rows) {
        auto v = zn::unpack_exact(row, 3);
        if (v[2].is_none()) continue;
        py::str name = py_str(v[0]);
        if (!truthy(current("_is_outcome_trigger_name")(name))) continue;
        installed[name] = current("_normalize_sqlite_trigger_definition")(py_str(v[2]));
    }
    return py_equal(installed, canonical);
}

}  // namespace

// Registers the trigger functions. The regular expressions are compiled once here and captured by
// the lambdas that use them.
void define_outcome_triggers(py::module_& m) {
    py::object re = py::module_::import("re");
    py::object whitespace = re.attr("compile")(R"(\s+)");
    // Written with single spaces, so it matches only after the whitespace of a statement has been
    // folded.
    py::object create_clause = re.attr("compile")("CREATE TRIGGER IF NOT EXISTS ", re.attr("IGNORECASE"));
    py::object canonical_name =
        re.attr("compile")(R"(\s*CREATE TRIGGER IF NOT EXISTS\s+([A-Za-z_][A-Za-z0-9_]*))", re.attr("IGNORECASE"));

    // The text between "AS $$" and "$$ LANGUAGE plpgsql" is what
    // _canonical_postgres_outcome_function_body cuts out again, so both marks must keep this
    // spelling.
    m.attr("_POSTGRES_OUTCOME_TRIGGER_FUNCTION") =
        py::str("\nCREATE OR REPLACE FUNCTION maintain_evaluation_outcome_summary()\nRETURNS TRIGGER AS $$" +
                postgres_function_body() + "$$ LANGUAGE plpgsql\n");

    // The rebuild passes a table name as the prefix, where the triggers use NEW and OLD; the
    // expression must otherwise stay equal to reason_expression.
    def(m, "_summary_reason_sql", Signature{arg("prefix")}.returns(py::str("str")), [](Args& a) -> py::object {
        py::object p = zn::py_format(a[0]);
        return py::str("COALESCE(NULLIF(TRIM({0}.rejection_reason), ''), NULLIF(TRIM({0}.failure_reason), ''), "
                       "{0}.terminal_disposition)")
            .format(p);
    });

    def(m, "_sqlite_outcome_trigger_statements", Signature{}.returns(py::str("tuple[str, ...]")),
        [](Args&) -> py::object {
            py::list out;
            for (const auto& s : sqlite_trigger_statements(acct::evaluation_tables())) out.append(py::str(s));
            return py::tuple(out);
        });

    def(m, "_normalize_sqlite_trigger_definition", Signature{arg("sql").annotated(py::str("str"))}.returns(py::str("str")),
        [whitespace, create_clause](Args& a) -> py::object {
            // Folding comes first, since the later pattern expects single spaces. SQLite stores a
            // trigger without its IF NOT EXISTS, so that clause and a trailing semicolon are
            // removed to make "CREATE TRIGGER IF NOT EXISTS t ..." and the stored "CREATE TRIGGER
            // t ..." equal.
            py::object s = whitespace.attr("sub")(" ", a[0].attr("strip")());
            s = s.attr("rstrip")(";");
            if (truthy(create_clause.attr("match")(s)))
                s = create_clause.attr("sub")("CREATE TRIGGER ", s, py::arg("count") = 1);
            return s;
        });

    def(m, "_normalize_postgres_function_body", Signature{arg("body").annotated(py::str("str"))}.returns(py::str("str")),
        [whitespace](Args& a) -> py::object { return whitespace.attr("sub")(" ", a[0].attr("strip")()); });

    def(m, "_sqlite_canonical_outcome_triggers", Signature{}.returns(py::str("dict[str, str]")),
        [canonical_name](Args&) -> py::object {
            // The names are read from the statements themselves, so the dictionary cannot disagree
            // with what installation creates.
            py::dict out;
            for (py::handle statement : current("_sqlite_outcome_trigger_statements")()) {
                py::object match = canonical_name.attr("match")(statement);
                if (match.is_none()) raise(PyExc_RuntimeError, "canonical SQLite outcome trigger has no name");
                out[match.attr("group")(1)] = current("_normalize_sqlite_trigger_definition")(statement);
            }
            return out;
        });

    def(m, "_canonical_postgres_outcome_function_body", Signature{}.returns(py::str("str")), [](Args&) -> py::object {
        py::object function = current("_POSTGRES_OUTCOME_TRIGGER_FUNCTION");
        // partition cuts at the first opening mark and rpartition at the last closing one, so the
        // body is everything between; a mark that is not found leaves the middle item empty, which
        // the tests detect.
        py::tuple head = function.attr("partition")("AS $$");
        if (!truthy(head[1])) raise(PyExc_RuntimeError, "canonical PostgreSQL outcome function has no body");
        py::tuple tail = head[2].attr("rpartition")("$$ LANGUAGE plpgsql");
        if (!truthy(tail[1])) raise(PyExc_RuntimeError, "canonical PostgreSQL outcome function body is malformed");
        return current("_normalize_postgres_function_body")(tail[0]);
    });

    // A prefix test, so trg_signal_evaluations_outcome_insert matches, and so does the same prefix
    // with any other ending. Removal and the presence test thereby also reach triggers outside the
    // canonical set.
    def(m, "_is_outcome_trigger_name", Signature{arg("name").annotated(py::str("str"))}.returns(py::str("bool")),
        [](Args& a) -> py::object {
            for (const auto& pair : acct::evaluation_tables())
                if (starts_with(a[0], py::str("trg_" + pair.table + "_outcome"))) return py::bool_(true);
            return py::bool_(false);
        });

    def(m, "_outcome_triggers_present", Signature{arg("conn"), arg("dialect").annotated(py::str("str"))}.returns(py::str("bool")),
        [](Args& a) -> py::object {
            return py::bool_(acct::is_sqlite(a[1]) ? sqlite_present(a[0]) : postgres_present(a[0]));
        });

    def(m, "_drop_outcome_triggers", Signature{arg("conn"), arg("dialect").annotated(py::str("str"))}.returns(py::none()),
        [](Args& a) -> py::object {
            py::handle conn = a[0];
            if (acct::is_sqlite(a[1])) {
                // The names are fetched in full before the first DROP, because dropping a trigger
                // changes the catalogue being read.
                py::list rows = py::list(
                    acct::run(conn, "SELECT name, tbl_name FROM sqlite_master WHERE type='trigger'").attr("fetchall")());
                for (py::handle row : rows) {
                    auto v = zn::unpack_exact(row, 2);
                    py::str name = py_str(v[0]);
                    if (!truthy(current("_is_outcome_trigger_name")(name))) continue;
                    acct::run(conn,
                              "DROP TRIGGER IF EXISTS " + py::cast<std::string>(current("_quote_db_identifier")(name)));
                }
            } else {
                // PostgreSQL trigger names belong to their table, so the DROP needs both names.
                // The function stays in place and is replaced at the next installation.
                py::list rows = py::list(acct::run(conn, postgres_removal_query()).attr("fetchall")());
                for (py::handle row : rows) {
                    auto v = zn::unpack_exact(row, 2);
                    std::string trigger_name = py::cast<std::string>(current("_quote_db_identifier")(py_str(v[0])));
                    std::string table_name = py::cast<std::string>(current("_quote_db_identifier")(py_str(v[1])));
                    acct::run(conn, "DROP TRIGGER IF EXISTS " + trigger_name + " ON " + table_name);
                }
            }
            return py::none();
        });

    def(m, "_install_outcome_triggers", Signature{arg("conn"), arg("dialect").annotated(py::str("str"))}.returns(py::none()),
        [](Args& a) -> py::object {
            py::handle conn = a[0];
            if (acct::is_sqlite(a[1])) {
                // IF NOT EXISTS leaves a trigger already there as it is, even with an outdated
                // text, so replacing a changed set requires _drop_outcome_triggers first.
                for (py::handle statement : current("_sqlite_outcome_trigger_statements")())
                    current("_execute")(conn, statement);
            } else {
                py::object function = current("_POSTGRES_OUTCOME_TRIGGER_FUNCTION");
                // The function goes first because CREATE TRIGGER refuses a function that does not
                // exist.
                current("_execute")(conn, function);
                for (const auto& pair : acct::evaluation_tables())
                    acct::run(conn, postgres_trigger_statement(pair));
            }
            return py::none();
        });

    def(m, "_strict_db_bool", Signature{arg("value"), kwonly("label").annotated(py::str("str"))}.returns(py::str("bool")),
        [](Args& a) -> py::object {
            py::handle value = a[0];
            // Bools return unchanged before the int test, which they would pass as well. After
            // that only the ints 0 and 1 are converted; None, 2, 1.0 and '1' all raise, rather
            // than being read by truthiness.
            if (is_bool(value)) return py::reinterpret_borrow<py::object>(value);
            if (PyLong_Check(value.ptr())) {
                if (py_equal(value, py::int_(0))) return py::bool_(false);
                if (py_equal(value, py::int_(1))) return py::bool_(true);
            }
            raise(PyExc_ValueError, py::str("{} must be persisted as bool/0/1, got {}").format(py_str(a[1]), py_repr(value)));
        });

    def(
        m, "evaluation_outcome_accounting_triggers_present",
        Signature{arg("conn"), kwonly("dialect").annotated(py::str("str"))}.returns(py::str("bool")),
        [](Args& a) -> py::object {
            // An unsupported dialect has to be refused here, since _outcome_triggers_present
            // treats whatever is not SQLite as PostgreSQL.
            acct::require_dialect(a[1]);
            return current("_outcome_triggers_present")(a[0], a[1]);
        },
        "Return whether the canonical transactional outcome triggers are installed.");
}

}  // namespace pellarin
