// The table statements (SQLite form) and where they are defined.
#pragma once

#include <array>
#include <string_view>

namespace pellarin::ddl {

// statements_runs.cpp
extern const std::string_view sims;
// The extern declarations give these constants external linkage. A namespace-scope const is
// otherwise private to its source file, so each defining file must include this header or the link
// fails.
extern const std::string_view product_runs;
// Has a foreign key to product_runs, so that table comes first on a database that checks
// references at creation, as PostgreSQL does.
extern const std::string_view simulation_attempts;
// References simulation_attempts and so follows it.
extern const std::string_view attempt_transmissions;
extern const std::string_view search_run_metrics;

// statements_evaluations.cpp
extern const std::string_view signal_evaluations;
extern const std::string_view strategy_evaluations;
extern const std::string_view evaluation_outcome_summary;
extern const std::string_view evaluation_rejection_summary;
extern const std::string_view evaluation_outcome_accounting_meta;
// The four usage tables reference the evaluation table of their own kind and need it created
// first.
extern const std::string_view signal_function_usage;
extern const std::string_view signal_feature_usage;
extern const std::string_view strategy_function_usage;
extern const std::string_view strategy_feature_usage;

// statements_submissions.cpp
extern const std::string_view signal_submission_queue;
// The queue, attempt, status and retry tables reference the evaluations of their kind and
// simulation_attempts; the status tables also reference sims.
extern const std::string_view strategy_submission_queue;
extern const std::string_view signal_submission_attempts;
extern const std::string_view strategy_submission_attempts;
extern const std::string_view signal_submission_status;
extern const std::string_view strategy_submission_status;
extern const std::string_view signal_submission_retry;
extern const std::string_view strategy_submission_retry;
extern const std::string_view contributor_earnings_cache;

// statements_contributor.cpp: entries 26 to 43 of the creation order
extern const std::array<std::string_view, 18> contributor_stats;

}  // namespace pellarin::ddl
