// The lease-elected uploader of one data directory: construction, its clock,
// its lease (renewal, the lease held now, the fence before durable work, the
// non-raising test), the bearer token of a wallet lane, the retry delay and
// closing.
#include "dulvance.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace dulvance {
using namespace zn;

namespace {

py::module_ outbox() { return py::module_::import("zentrovel.persistence.kordwain"); }

bool is_callable(py::handle obj) { return PyCallable_Check(obj.ptr()) != 0; }

[[noreturn]] void lease_lost(py::handle mod, const char* message) {
    raise(mod.attr("ContributorUploaderLeaseLost"), std::string(message));
}

py::object construct(py::handle mod, Args& a) {
    py::handle self = a[0];
    py::handle upload_enabled = a[6];
    py::handle clock = a[9];
    if (!is_callable(upload_enabled)) raise(py::handle(PyExc_TypeError), std::string("upload_enabled must be callable"));
    if (!is_callable(clock)) raise(py::handle(PyExc_TypeError), std::string("clock must be callable"));
    self.attr("repository") = a[1];
    self.attr("data_directory_id") = py_str(a[2]);
    self.attr("auth_provider") = a[3];
    self.attr("upload_url") = mod.attr("_validate_stats_api_url")(a[4]);
    self.attr("status_url") = mod.attr("_validate_stats_api_url")(a[5]);
    self.attr("upload_enabled") = upload_enabled;
    // An argument that is absent or false counts as not given.
    self.attr("transport") = truthy(a[7]) ? py::reinterpret_borrow<py::object>(a[7])
                                          : py::object(mod.attr("ContributorEventHttpTransport")());
    self.attr("owner_id") = truthy(a[8]) ? py::reinterpret_borrow<py::object>(a[8])
                                         : py::object(py_str(mod.attr("uuid").attr("uuid4")()));
    self.attr("clock") = clock;
    self.attr("random_source") = truthy(a[10]) ? py::reinterpret_borrow<py::object>(a[10])
                                               : py::object(mod.attr("random").attr("Random")());
    self.attr("_random_lock") = mod.attr("threading").attr("Lock")();
    self.attr("_lease_lock") = mod.attr("threading").attr("RLock")();
    self.attr("_lease_epoch") = py::none();
    self.attr("_lease_expires_at_utc") = py::none();
    self.attr("rejection_verifier") = a[11];
    self.attr("_closed") = py::bool_(false);
    return py::none();
}

py::object now(py::handle mod, py::handle self) {
    py::object value = self.attr("clock")();
    py::object utc = mod.attr("timezone").attr("utc");
    if (py_isinstance(value, mod.attr("datetime"))) {
        if (value.attr("utcoffset")().is_none())
            raise(py::handle(PyExc_ValueError), std::string("clock datetime must be timezone-aware"));
        return value.attr("astimezone")(utc);
    }
    py::dict kw;
    kw["tz"] = utc;
    return mod.attr("datetime").attr("fromtimestamp")(py_float(value), **kw);
}

py::object renew_lease(py::handle mod, py::handle self) {
    py::module_ kordwain = outbox();
    return with_scope(self.attr("_lease_lock"), [&](py::handle) -> py::object {
        py::object reading = self.attr("_now")();
        py::dict span;
        span["seconds"] = mod.attr("UPLOADER_LEASE_SECONDS");
        py::object expiry = reading + mod.attr("timedelta")(**span);
        py::object canonical = mod.attr("_canonical_utc_datetime");
        py::object expires_text = canonical(expiry);
        py::dict kw;
        kw["repository"] = self.attr("repository");
        kw["data_directory_id"] = self.attr("data_directory_id");
        kw["owner_id"] = self.attr("owner_id");
        kw["now_utc"] = canonical(reading);
        kw["expires_at_utc"] = expires_text;
        py::object epoch = kordwain.attr("acquire_uploader_lease")(**kw);
        if (epoch.is_none()) {
            self.attr("_lease_epoch") = py::none();
            self.attr("_lease_expires_at_utc") = py::none();
            return py::none();
        }
        py::object held = py_int(epoch);
        self.attr("_lease_epoch") = held;
        self.attr("_lease_expires_at_utc") = expires_text;
        return py::make_tuple(held, expires_text);
    });
}

py::object current_lease(py::handle mod, py::handle self) {
    return with_scope(self.attr("_lease_lock"), [&](py::handle) -> py::object {
        py::object epoch = self.attr("_lease_epoch");
        py::object expires = self.attr("_lease_expires_at_utc");
        if (epoch.is_none() || expires.is_none()) lease_lost(mod, "uploader does not hold a durable lease epoch");
        return py::make_tuple(epoch, expires);
    });
}

// The renewed epoch, or an empty object when the renewal was refused.
py::object renewed_epoch(py::handle self) {
    py::object lease = self.attr("_renew_lease")();
    if (lease.is_none()) return py::object();
    return unpack_exact(lease, 2)[0];
}

py::object fence_batch(py::handle mod, py::handle self, py::handle batch) {
    py::object epoch = renewed_epoch(self);
    if (!epoch || !py_equal(epoch, batch.attr("lease_epoch")))
        lease_lost(mod, "uploader lease epoch changed while work was in flight");
    return py::none();
}

py::object lease_is_held(py::handle self, py::handle batch) {
    py::object epoch = renewed_epoch(self);
    if (!epoch) return py::bool_(false);
    if (batch.is_none()) return py::bool_(true);
    return py::bool_(py_equal(epoch, batch.attr("lease_epoch")));
}

// A token's text form, or None for a false one.
py::object token_text(py::handle token) { return truthy(token) ? py::object(py_str(token)) : py::object(py::none()); }

py::object token_for_wallet(py::handle self, py::handle wallet) {
    py::object provider = self.attr("auth_provider");
    py::object for_wallet = getattr_or(provider, "get_token_for_wallet", py::none());
    if (is_callable(for_wallet)) {
        py::object token;
        try {
            token = for_wallet(wallet);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return py::none();
        }
        return token_text(token);
    }
    py::object address_of = getattr_or(provider, "get_wallet_address", py::none());
    py::object address = address_of.is_none() ? py::object(py::none()) : address_of();
    py::object lowered = py_str(truthy(address) ? address : py::str("")).attr("lower")();
    if (!py_equal(lowered, wallet)) return py::none();
    py::object token;
    try {
        token = provider.attr("get_token")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    return token_text(token);
}

py::object retry_delay(py::handle self, py::handle attempt_count) {
    py::object count = py_int(attempt_count);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (n == -1 && !overflow && PyErr_Occurred()) throw py::error_already_set();
    long long exponent;
    if (overflow > 0) exponent = 10;
    else if (overflow < 0) exponent = 0;
    else exponent = std::min(std::max(n, 1LL) - 1, 10LL);
    double bound = std::min(0.5 * static_cast<double>(1LL << exponent), 300.0);
    return with_scope(self.attr("_random_lock"), [&](py::handle) -> py::object {
        return self.attr("random_source").attr("uniform")(0.0, bound);
    });
}

py::object close(py::handle self) {
    py::module_ kordwain = outbox();
    if (truthy(self.attr("_closed"))) return py::none();
    try_finally(
        [&] {
            py::dict kw;
            kw["repository"] = self.attr("repository");
            kw["data_directory_id"] = self.attr("data_directory_id");
            kw["owner_id"] = self.attr("owner_id");
            kordwain.attr("release_uploader_lease")(**kw);
        },
        [&] {
            // The transport is closed whether or not the release worked; when
            // closing it fails the uploader stays open, so close runs again.
            py::object transport_close = getattr_or(self.attr("transport"), "close", py::none());
            if (is_callable(transport_close)) transport_close();
            self.attr("_closed") = py::bool_(true);
        });
    return py::none();
}

// `value != 0` as Python compares.
bool nonzero(py::handle value) { return !py_equal(value, py::int_(0)); }

py::object finish_tick(py::handle mod, py::handle self, py::handle result, py::handle tick_now) {
    py::object repository = self.attr("repository");
    py::object coordinator = getattr_or(repository, "_contributor_coordinator", py::none());
    bool opted_out = truthy(result.attr("opted_out"));
    // Standby: the holder of the lease owns the health record.
    if (!truthy(result.attr("lease_held")) && !opted_out) return py::reinterpret_borrow<py::object>(result);
    bool blocked = truthy(result.attr("credential_blocked_wallets"));
    py::object pause_reason = opted_out ? py::object(py::str("opted_out"))
                              : blocked ? py::object(py::str("credential_unavailable"))
                                        : py::object(py::none());
    py::object last_error = nonzero(result.attr("retryable_failures")) ? py::object(py::str("retryable_delivery_failure"))
                            : blocked ? py::object(py::str("credential_unavailable"))
                                      : py::object(py::none());
    bool progress = nonzero(result.attr("uploaded_events")) || nonzero(result.attr("status_ranges_completed"));
    py::object capture = getattr_or(repository, "capture_uploader_health_state", py::none());
    if (!is_callable(capture)) refuse(mod, "contributor repository must own uploader-health capture");
    py::object now_text = mod.attr("_canonical_utc_datetime")(tick_now);
    py::dict kw;
    kw["data_directory_id"] = self.attr("data_directory_id");
    kw["now_utc"] = now_text;
    kw["paused"] = py::bool_(!pause_reason.is_none());
    kw["pause_reason_code"] = pause_reason;
    kw["last_success_at_utc"] = progress ? now_text : py::object(py::none());
    kw["last_error_code"] = last_error;
    kw["admission_depth"] = coordinator.is_none() ? py::object(py::int_(0)) : py::object(coordinator.attr("depth"));
    kw["admission_bytes"] = coordinator.is_none() ? py::object(py::int_(0)) : py::object(coordinator.attr("bytes_used"));
    capture(**kw);
    return py::reinterpret_borrow<py::object>(result);
}

py::object canonical_now(py::handle mod, py::handle self) {
    return mod.attr("_canonical_utc_datetime")(self.attr("_now")());
}

// `now` plus `seconds`, as canonical text.
py::object retry_at(py::handle mod, py::handle tick_now, py::handle seconds) {
    py::dict span;
    span["seconds"] = seconds;
    return mod.attr("_canonical_utc_datetime")(tick_now + mod.attr("timedelta")(**span));
}

py::object computed_retry_at(py::handle mod, py::handle self, py::handle batch, py::handle tick_now) {
    return retry_at(mod, tick_now, self.attr("_retry_delay")(batch.attr("attempt_count")));
}

// The server's retry-after, unchanged, when the clock can use it: a value
// that is not finite, or whose retry time cannot be represented, counts as
// absent and the computed delay applies.
py::object server_retry_at(py::handle mod, py::handle self, py::handle batch, py::handle tick_now, py::handle error) {
    py::object seconds = error.attr("retry_after_seconds");
    if (!seconds.is_none()) {
        try {
            double value = to_double(seconds);
            if (std::isfinite(value)) return retry_at(mod, tick_now, seconds);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OverflowError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
    }
    return computed_retry_at(mod, self, batch, tick_now);
}

void finish_attempt(py::handle kordwain, py::handle mod, py::handle self, py::handle batch, py::handle statuses,
                    py::handle retry_at_utc, py::handle error_code = {}, py::handle quarantine = {}) {
    py::dict kw;
    kw["repository"] = self.attr("repository");
    kw["batch"] = batch;
    kw["item_statuses"] = statuses;
    kw["now_utc"] = canonical_now(mod, self);
    kw["retry_at_utc"] = retry_at_utc;
    if (error_code) kw["error_code"] = error_code;
    if (quarantine) kw["quarantine"] = quarantine;
    kordwain.attr("finish_upload_attempt")(**kw);
}

// The delivery status of each answer item, in answer order.
py::list item_statuses(py::handle mod, py::handle answer) {
    py::object items = getattr_or(answer, "get", py::none()).is_none() ? py::object(py::none())
                                                                       : answer.attr("get")("items");
    if (!PyList_Check(items.ptr())) refuse(mod, "contributor event upload response items are invalid");
    py::list statuses;
    for (py::handle item : items) {
        if (!PyDict_Check(item.ptr())) refuse(mod, "contributor event upload response item is invalid");
        PyObject* status = PyDict_GetItemWithError(item.ptr(), interned<"delivery_status">().ptr());
        if (!status && PyErr_Occurred()) throw py::error_already_set();
        if (!status) statuses.append(py::str(""));
        else if (PyUnicode_Check(status)) statuses.append(py::handle(status));
        else statuses.append(py_str(status));
    }
    return statuses;
}

py::object send_upload_batch(py::handle mod, py::handle self, py::handle batch, py::handle token, py::handle tick_now) {
    py::module_ kordwain = outbox();
    try {
        self.attr("_fence_batch")(batch);
        py::object events = batch.attr("events");
        py::object uncompressed = mod.attr("encode_contributor_event_request")(events);
        py::object compressed = mod.attr("compress_contributor_event_request")(uncompressed);
        py::dict mark;
        mark["repository"] = self.attr("repository");
        mark["batch"] = batch;
        mark["compressed_bytes"] = py::int_(py::len(compressed));
        mark["now_utc"] = canonical_now(mod, self);
        kordwain.attr("mark_upload_attempt_sending")(**mark);
        self.attr("_fence_batch")(batch);
        py::dict post;
        post["token"] = token;
        post["compressed_body"] = compressed;
        py::object answer = self.attr("transport").attr("post_batch")(self.attr("upload_url"), **post);
        self.attr("_fence_batch")(batch);
        py::list statuses = item_statuses(mod, answer);
        finish_attempt(kordwain, mod, self, batch, statuses, computed_retry_at(mod, self, batch, tick_now));
        return py::make_tuple(py::len(events), 0);
    } catch (py::error_already_set& e) {
        if (e.matches(mod.attr("ContributorUploaderLeaseLost"))) return py::make_tuple(0, 0);
        if (e.matches(kordwain.attr("ContributorEventIntegrityConflict"))) throw;
        if (!e.matches(PyExc_Exception)) throw;
        py::object error = e.value();
        // What runs now runs while the failure is being handled.
        Handling handling(error);
        bool http = e.matches(mod.attr("ContributorEventUploadHttpError"));
        py::object quarantine;
        if (http) {
            py::object status = error.attr("status_code");
            quarantine = py::bool_(py_equal(status, py::int_(400)) || py_equal(status, py::int_(409)));
        }
        try {
            self.attr("_fence_batch")(batch);
        } catch (py::error_already_set& fence) {
            if (fence.matches(mod.attr("ContributorUploaderLeaseLost"))) return py::make_tuple(0, 0);
            throw;
        }
        if (http) {
            finish_attempt(kordwain, mod, self, batch, py::none(), server_retry_at(mod, self, batch, tick_now, error),
                           error.attr("error_code"), quarantine);
        } else {
            finish_attempt(kordwain, mod, self, batch, py::none(), computed_retry_at(mod, self, batch, tick_now),
                           py::type::handle_of(error).attr("__name__"));
        }
        return py::make_tuple(0, 1);
    }
}

py::object fetch_status_root(py::handle self, py::handle batch, py::handle token) {
    self.attr("_fence_batch")(batch);
    py::dict kw;
    kw["token"] = token;
    kw["instance_id"] = batch.attr("instance_id");
    kw["sequence_start"] = batch.attr("sequence_start");
    kw["sequence_end"] = batch.attr("sequence_end");
    return self.attr("transport").attr("get_status")(self.attr("status_url"), **kw);
}

// --- one tick ---------------------------------------------------------------

// A tick bounds the work of one wallet lane to this many claimed batches;
// status resolution takes at most as many pending attempts per wallet.
constexpr int LANE_BATCHES = 8;

py::object tick_result(py::handle mod, bool lease_held, py::handle uploaded, py::handle completed, py::handle failures,
                       py::handle blocked, bool opted_out) {
    py::dict kw;
    kw["lease_held"] = py::bool_(lease_held);
    kw["uploaded_events"] = uploaded;
    kw["status_ranges_completed"] = completed;
    kw["retryable_failures"] = failures;
    kw["credential_blocked_wallets"] = py::tuple(py::reinterpret_borrow<py::object>(blocked));
    kw["opted_out"] = py::bool_(opted_out);
    return mod.attr("ContributorEventUploadTickResult")(**kw);
}

py::object finish(py::handle self, py::handle result, py::handle tick_now) {
    py::dict kw;
    kw["now"] = tick_now;
    return self.attr("_finish_tick")(result, **kw);
}

// The results of `work(item)` run on a pool of one worker per item, in
// submission order. When a result fails, the work not yet started is
// cancelled and the running work awaited before the failure goes on.
std::vector<py::object> run_on_pool(py::handle pool_cls, const char* prefix, const py::list& items,
                                    const std::function<py::object(py::handle pool, py::handle item)>& submit) {
    py::dict kw;
    kw["max_workers"] = py::int_(py::len(items));
    kw["thread_name_prefix"] = py::str(prefix);
    py::object pool = pool_cls(**kw);
    std::vector<py::object> results;
    try {
        std::vector<py::object> futures;
        for (py::handle item : items) futures.push_back(submit(pool, item));
        for (py::object& future : futures) results.push_back(future.attr("result")());
    } catch (py::error_already_set& e) {
        Handling handling(e.value());
        py::dict stop;
        stop["wait"] = py::bool_(true);
        stop["cancel_futures"] = py::bool_(true);
        pool.attr("shutdown")(**stop);
        throw;
    }
    py::dict stop;
    stop["wait"] = py::bool_(true);
    pool.attr("shutdown")(**stop);
    return results;
}

struct TickCounts {
    py::object uploaded = py::int_(0);
    py::object completed = py::int_(0);
    py::object failures = py::int_(0);
    py::list blocked;
};

void serve_lane(py::handle mod, py::handle kordwain, py::handle pool_cls, py::handle self, py::handle wallet,
                py::handle tick_now, TickCounts& counts) {
    py::object token = self.attr("_token_for_wallet")(wallet);
    if (token.is_none()) {
        counts.blocked.append(wallet);
        return;
    }
    py::dict status_kw;
    status_kw["wallet"] = wallet;
    status_kw["token"] = token;
    status_kw["now"] = tick_now;
    std::vector<py::object> statuses = unpack_exact(self.attr("_resolve_pending_status_attempts")(**status_kw), 2);
    counts.completed = counts.completed + statuses[0];
    counts.failures = counts.failures + statuses[1];
    py::list batches;
    for (int claim = 0; claim < LANE_BATCHES; ++claim) {
        if (self.attr("_renew_lease")().is_none()) break;
        std::vector<py::object> lease = unpack_exact(self.attr("_current_lease")(), 2);
        py::dict kw;
        kw["repository"] = self.attr("repository");
        kw["data_directory_id"] = self.attr("data_directory_id");
        kw["owner_id"] = self.attr("owner_id");
        kw["wallet_address"] = wallet;
        kw["now_utc"] = canonical_now(mod, self);
        kw["lease_expires_at_utc"] = lease[1];
        kw["lease_epoch"] = lease[0];
        kw["request_encoder"] = mod.attr("encode_contributor_event_request");
        py::object batch = kordwain.attr("claim_next_upload_batch")(**kw);
        if (batch.is_none()) break;
        batches.append(batch);
    }
    if (py::len(batches) == 0) return;
    py::object send = self.attr("_send_upload_batch");
    std::vector<py::object> sent =
        run_on_pool(pool_cls, "contributor-event-http2", batches, [&](py::handle pool, py::handle batch) {
            py::dict kw;
            kw["token"] = token;
            kw["now"] = tick_now;
            return pool.attr("submit")(send, batch, **kw);
        });
    py::object uploaded = py::int_(0);
    py::object failures = py::int_(0);
    for (py::object& pair : sent) {
        std::vector<py::object> counted = unpack_exact(pair, 2);
        uploaded = uploaded + counted[0];
        failures = failures + counted[1];
    }
    counts.uploaded = counts.uploaded + uploaded;
    counts.failures = counts.failures + failures;
}

// SQLite's primary result code for a database whose lock another
// connection holds (its extended codes keep it in the low byte).
constexpr long kSqliteBusy = 5;

// "database is locked": another connection held the write lock for longer
// than the store's busy time-out. Other database errors are not transient.
bool database_busy(const py::error_already_set& e) {
    if (!e.matches(py::module_::import("sqlite3").attr("OperationalError"))) return false;
    py::object code = getattr_or(e.value(), "sqlite_errorcode", py::none());
    if (!is_int_not_bool(code)) return false;
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(code.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return !overflow && (value & 0xff) == kSqliteBusy;
}

py::object tick(py::handle mod, py::handle pool_cls, py::handle self) {
    py::module_ kordwain = outbox();
    if (truthy(self.attr("_closed"))) refuse(mod, "contributor event uploader is closed");
    py::object tick_now = self.attr("_now")();
    py::object zero = py::int_(0);
    py::tuple none_blocked;
    TickCounts counts;
    bool opted_out = false;
    try {
        if (!truthy(self.attr("upload_enabled")())) {
            opted_out = true;
            return finish(self, tick_result(mod, false, zero, zero, zero, none_blocked, true), tick_now);
        }
        if (self.attr("_renew_lease")().is_none())
            return finish(self, tick_result(mod, false, zero, zero, zero, none_blocked, false), tick_now);
        py::object lanes = kordwain.attr("original_wallet_lanes")(self.attr("repository"));
        for (py::handle wallet : lanes) {
            try {
                serve_lane(mod, kordwain, pool_cls, self, wallet, tick_now, counts);
            } catch (py::error_already_set& e) {
                // Overtaken by another process: this one serves no further lane
                // and leaves the health record to the new holder.
                if (!e.matches(mod.attr("ContributorUploaderLeaseLost"))) throw;
                return tick_result(mod, false, counts.uploaded, counts.completed, counts.failures, counts.blocked,
                                   false);
            }
        }
        return finish(self,
                      tick_result(mod, true, counts.uploaded, counts.completed, counts.failures, counts.blocked, false),
                      tick_now);
    } catch (py::error_already_set& e) {
        // Another writer holds the database: the tick ends here as an
        // overtaken one does. What the outbox committed stays, the step that
        // met the lock committed nothing, and the health record (in the same
        // database) is left to the next tick that can write.
        if (!database_busy(e)) throw;
        return tick_result(mod, false, counts.uploaded, counts.completed, counts.failures, counts.blocked, opted_out);
    }
}

// --- delivery status resolution ------------------------------------------

bool at_least(py::handle a, py::handle b) {
    int answer = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

py::object keyword(const py::kwargs& kw, const char* name) {
    py::str key(name);
    if (!kw.contains(key)) throw py::key_error(name);
    return kw[key];
}

void finish_status(py::handle kordwain, py::handle mod, py::handle self, py::handle attempt, bool complete,
                   py::handle retry_at_utc, py::handle error_code) {
    py::dict kw;
    kw["repository"] = self.attr("repository");
    kw["batch"] = attempt;
    kw["complete"] = py::bool_(complete);
    kw["now_utc"] = canonical_now(mod, self);
    kw["retry_at_utc"] = retry_at_utc;
    kw["error_code"] = error_code;
    kordwain.attr("finish_status_attempt")(**kw);
}

// Settles one attempt through the outbox's resolver; true when its whole
// range was confirmed.
bool commit_status_attempt(py::handle mod, py::handle kordwain, py::handle self, py::handle wallet, py::handle token,
                           py::handle tick_now, py::handle attempt, py::object root) {
    py::object self_ref = py::reinterpret_borrow<py::object>(self);
    py::object attempt_ref = py::reinterpret_borrow<py::object>(attempt);
    py::object token_ref = py::reinterpret_borrow<py::object>(token);
    py::cpp_function fetch_status([self_ref, attempt_ref, token_ref, root](py::kwargs kw) -> py::object {
        py::object start = keyword(kw, "sequence_start");
        py::object end = keyword(kw, "sequence_end");
        if (py_equal(start, attempt_ref.attr("sequence_start")) && py_equal(end, attempt_ref.attr("sequence_end")))
            return root.attr("result")();
        self_ref.attr("_fence_batch")(attempt_ref);
        py::dict get;
        get["token"] = token_ref;
        get["instance_id"] = attempt_ref.attr("instance_id");
        get["sequence_start"] = start;
        get["sequence_end"] = end;
        return self_ref.attr("transport").attr("get_status")(self_ref.attr("status_url"), **get);
    });
    py::cpp_function lease_fence([self_ref, attempt_ref]() -> py::object {
        return self_ref.attr("_fence_batch")(attempt_ref);
    });
    py::object mod_ref = py::reinterpret_borrow<py::object>(mod);
    py::cpp_function transaction_lease_fence(
        [mod_ref, self_ref, attempt_ref](py::object cursor, py::object dialect) -> py::object {
            py::dict kw;
            kw["dialect"] = dialect;
            kw["data_directory_id"] = attempt_ref.attr("data_directory_id");
            kw["owner_id"] = attempt_ref.attr("lease_owner_id");
            kw["lease_epoch"] = attempt_ref.attr("lease_epoch");
            kw["now_utc"] = canonical_now(mod_ref, self_ref);
            return outbox().attr("require_uploader_lease_epoch")(cursor, **kw);
        },
        py::arg("cursor"), py::arg("dialect"));
    py::dict kw;
    kw["repository"] = self.attr("repository");
    kw["wallet_address"] = wallet;
    kw["instance_id"] = attempt.attr("instance_id");
    kw["fetch_status"] = fetch_status;
    kw["rejection_verifier"] = self.attr("rejection_verifier");
    kw["transaction_rejection_verifier"] = kordwain.attr("verify_rejected_status_item_in_transaction");
    kw["lease_fence"] = lease_fence;
    kw["transaction_lease_fence"] = transaction_lease_fence;
    py::object resolver = kordwain.attr("DeliveryStatusRangeResolver")(**kw);
    py::dict range;
    range["sequence_start"] = attempt.attr("sequence_start");
    range["sequence_end"] = attempt.attr("sequence_end");
    py::object resolution = resolver.attr("resolve")(**range);
    bool complete = at_least(resolution.attr("confirmed_through"), attempt.attr("sequence_end"));
    py::object retry = complete ? py::object(py::none()) : computed_retry_at(mod, self, attempt, tick_now);
    finish_status(kordwain, mod, self, attempt, complete, retry, resolution.attr("blocked_reason"));
    return complete;
}

py::object resolve_pending(py::handle mod, py::handle pool_cls, py::handle self, py::handle wallet, py::handle token,
                           py::handle tick_now) {
    py::module_ kordwain = outbox();
    py::dict kw;
    kw["repository"] = self.attr("repository");
    kw["data_directory_id"] = self.attr("data_directory_id");
    kw["owner_id"] = self.attr("owner_id");
    kw["lease_epoch"] = unpack_exact(self.attr("_current_lease")(), 2)[0];
    kw["wallet_address"] = wallet;
    kw["now_utc"] = canonical_now(mod, self);
    kw["limit"] = py::int_(LANE_BATCHES);
    py::list attempts(kordwain.attr("pending_status_attempts")(**kw));
    if (py::len(attempts) == 0) return py::make_tuple(0, 0);
    py::dict pool_kw;
    pool_kw["max_workers"] = py::int_(py::len(attempts));
    pool_kw["thread_name_prefix"] = py::str("contributor-status-http2");
    Py_ssize_t completed = 0;
    Py_ssize_t failures = 0;
    with_scope(pool_cls(**pool_kw), [&](py::handle pool) -> py::object {
        py::dict prefetch;
        py::object fetch_root = self.attr("_fetch_status_root");
        for (py::handle attempt : attempts) {
            py::dict root_kw;
            root_kw["token"] = token;
            prefetch[attempt.attr("attempt_id")] = pool.attr("submit")(fetch_root, attempt, **root_kw);
        }
        for (py::handle attempt : attempts) {
            if (!truthy(self.attr("_lease_is_held")(attempt))) break;
            try {
                py::object root = prefetch[attempt.attr("attempt_id")];
                if (commit_status_attempt(mod, kordwain, self, wallet, token, tick_now, attempt, root)) ++completed;
            } catch (py::error_already_set& e) {
                if (e.matches(mod.attr("ContributorUploaderLeaseLost"))) break;
                if (e.matches(kordwain.attr("ContributorEventIntegrityConflict")) ||
                    e.matches(kordwain.attr("RejectionProofVerificationError")) ||
                    e.matches(kordwain.attr("RejectionTrustManifestError")) || !e.matches(PyExc_Exception))
                    throw;
                py::object error = e.value();
                Handling handling(error);
                ++failures;
                self.attr("_fence_batch")(attempt);
                finish_status(kordwain, mod, self, attempt, false, computed_retry_at(mod, self, attempt, tick_now),
                              py::type::handle_of(error).attr("__name__"));
            }
        }
        return py::none();
    });
    return py::make_tuple(completed, failures);
}

}  // namespace

void define_uploader(py::module_& m) {
    py::object mod = m;
    const Annotations t(m, {"typing", "random"});
    py::object none = py::none();
    py::object any = t("typing.Any");
    py::object lease = t("tuple[int, str] | None");
    py::object pool_cls = py::module_::import("concurrent.futures").attr("ThreadPoolExecutor");
    ClassBuilder uploader(m, "ContributorEventUploader", py::tuple(),
                          "The lease-elected uploader of durable outbox batches; it never owns the transactions\n"
                          "of the event sources.");
    uploader.def("__init__",
                 Signature{arg("self"),
                           kwonly("repository").annotated(any),
                           kwonly("data_directory_id").annotated(t("str")),
                           kwonly("auth_provider").annotated(any),
                           kwonly("upload_url").annotated(t("str")),
                           kwonly("status_url").annotated(t("str")),
                           kwonly("upload_enabled").annotated(t("typing.Callable[[], bool]")),
                           kwonly("transport", none).annotated(any),
                           kwonly("owner_id", none).annotated(t("str | None")),
                           kwonly("clock", mod.attr("time").attr("time")).annotated(any),
                           kwonly("random_source", none).annotated(t("random.Random | None")),
                           kwonly("rejection_verifier", none).annotated(any)}
                     .returns(t("None")),
                 [mod](Args& a) { return construct(mod, a); });
    uploader.def("tick", Signature{arg("self")}.returns(t("ContributorEventUploadTickResult")),
                 [mod, pool_cls](Args& a) { return tick(mod, pool_cls, a[0]); },
                 "One pass: consent, lease, then every wallet lane (pending statuses, then new batches).");
    uploader.def("_resolve_pending_status_attempts",
                 Signature{arg("self"), kwonly("wallet").annotated(t("str")), kwonly("token").annotated(t("str")),
                           kwonly("now").annotated(t("datetime"))}
                     .returns(t("tuple[int, int]")),
                 [mod, pool_cls](Args& a) { return resolve_pending(mod, pool_cls, a[0], a[1], a[2], a[3]); },
                 "Settles the wallet's pending status attempts: roots fetched in parallel, commits in order.");
    uploader.def("_send_upload_batch",
                 Signature{arg("self"), arg("batch").annotated(any), kwonly("token").annotated(t("str")),
                           kwonly("now").annotated(t("datetime"))}
                     .returns(t("tuple[int, int]")),
                 [mod](Args& a) { return send_upload_batch(mod, a[0], a[1], a[2], a[3]); },
                 "Sends one claimed batch and records its outcome.");
    uploader.def("_fetch_status_root",
                 Signature{arg("self"), arg("batch").annotated(any), kwonly("token").annotated(t("str"))}.returns(
                     t("typing.Mapping[str, typing.Any]")),
                 [](Args& a) { return fetch_status_root(a[0], a[1], a[2]); },
                 "Fetches the status of one sequence range after re-testing the lease.");
    uploader.def("_finish_tick",
                 Signature{arg("self"), arg("result").annotated(t("ContributorEventUploadTickResult")),
                           kwonly("now").annotated(t("datetime"))}
                     .returns(t("ContributorEventUploadTickResult")),
                 [mod](Args& a) { return finish_tick(mod, a[0], a[1], a[2]); },
                 "Records the uploader's health for the tick and returns the result.");
    uploader.def("_token_for_wallet", Signature{arg("self"), arg("wallet").annotated(t("str"))}.returns(t("str | None")),
                 [](Args& a) { return token_for_wallet(a[0], a[1]); },
                 "The bearer token for one wallet from the authentication provider.");
    uploader.def("_renew_lease", Signature{arg("self")}.returns(lease), [mod](Args& a) { return renew_lease(mod, a[0]); },
                 "Renews the durable uploader lease.");
    uploader.def("_current_lease", Signature{arg("self")}.returns(t("tuple[int, str]")),
                 [mod](Args& a) { return current_lease(mod, a[0]); },
                 "The lease held now, or ContributorUploaderLeaseLost.");
    uploader.def("_fence_batch", Signature{arg("self"), arg("batch").annotated(any)}.returns(t("None")),
                 [mod](Args& a) { return fence_batch(mod, a[0], a[1]); },
                 "Renews the lease and refuses with ContributorUploaderLeaseLost unless its epoch is\n"
                 "still the batch's.");
    uploader.def("_lease_is_held", Signature{arg("self"), arg("batch", none).annotated(any)}.returns(t("bool")),
                 [](Args& a) { return lease_is_held(a[0], a[1]); },
                 "Renews the lease and tells whether it is held, with the batch's epoch when a batch\n"
                 "is given.");
    uploader.def("_retry_delay", Signature{arg("self"), arg("attempt_count").annotated(t("int"))}.returns(t("float")),
                 [](Args& a) { return retry_delay(a[0], a[1]); },
                 "Randomised delay in seconds before the next attempt.");
    uploader.def("_now", Signature{arg("self")}.returns(t("datetime")), [mod](Args& a) { return now(mod, a[0]); },
                 "The current UTC time from the clock.");
    uploader.def("close", Signature{arg("self")}.returns(t("None")), [](Args& a) { return close(a[0]); },
                 "Closes the uploader: releases its lease in the outbox and closes its transport.");
    uploader.finish();
}

}  // namespace dulvance
