// The lease-elected uploader of one data directory: construction, its clock,
// its lease (renewal, the lease held now, the fence before durable work, the
// non-raising test), the bearer token of a wallet lane, the retry delay and
// closing.
#include "uploader.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace dulvance {
using namespace zn;

py::module_ outbox() { return py::module_::import("zentrovel.persistence.kordwain"); }

namespace {

[[noreturn]] void lease_lost(const char* message) {
    raise(current("ContributorUploaderLeaseLost"), std::string(message));
}

// __init__'s parameters, in its signature's order (checked when the class is built).
using UploaderArgs = zn::Named<"self", "repository", "data_directory_id", "auth_provider", "upload_url", "status_url",
                               "upload_enabled", "transport", "owner_id", "clock", "random_source",
                               "rejection_verifier">;

py::object construct(const UploaderArgs& a) {
    py::handle self = a.get<"self">();
    py::handle upload_enabled = a.get<"upload_enabled">();
    py::handle clock = a.get<"clock">();
    if (!is_callable(upload_enabled)) raise(py::handle(PyExc_TypeError), std::string("upload_enabled must be callable"));
    if (!is_callable(clock)) raise(py::handle(PyExc_TypeError), std::string("clock must be callable"));
    self.attr("repository") = a.get<"repository">();
    self.attr("data_directory_id") = py_str(a.get<"data_directory_id">());
    self.attr("auth_provider") = a.get<"auth_provider">();
    self.attr("upload_url") = current("_validate_stats_api_url")(a.get<"upload_url">());
    self.attr("status_url") = current("_validate_stats_api_url")(a.get<"status_url">());
    self.attr("upload_enabled") = upload_enabled;
    // An argument that is absent or false counts as not given.
    py::handle transport = a.get<"transport">(), owner_id = a.get<"owner_id">();
    self.attr("transport") = truthy(transport) ? py::reinterpret_borrow<py::object>(transport)
                                               : py::object(current("ContributorEventHttpTransport")());
    self.attr("owner_id") = truthy(owner_id) ? py::reinterpret_borrow<py::object>(owner_id)
                                             : py::object(py_str(current("uuid").attr("uuid4")()));
    self.attr("clock") = clock;
    py::handle random_source = a.get<"random_source">();
    self.attr("random_source") = truthy(random_source) ? py::reinterpret_borrow<py::object>(random_source)
                                                       : py::object(current("random").attr("Random")());
    self.attr("_random_lock") = current("threading").attr("Lock")();
    self.attr("_lease_lock") = current("threading").attr("RLock")();
    self.attr("_lease_epoch") = py::none();
    self.attr("_lease_expires_at_utc") = py::none();
    self.attr("rejection_verifier") = a.get<"rejection_verifier">();
    self.attr("_closed") = py::bool_(false);
    return py::none();
}

py::object now(py::handle self) {
    py::object value = self.attr("clock")();
    py::object utc = current("timezone").attr("utc");
    if (py_isinstance(value, current("datetime"))) {
        if (value.attr("utcoffset")().is_none())
            raise(py::handle(PyExc_ValueError), std::string("clock datetime must be timezone-aware"));
        return value.attr("astimezone")(utc);
    }
    return current("datetime").attr("fromtimestamp")(py_float(value), "tz"_a = utc);
}

py::object renew_lease(py::handle self) {
    py::module_ kordwain = outbox();
    return with_scope(self.attr("_lease_lock"), [&](py::handle) -> py::object {
        py::object reading = self.attr("_now")();
        py::object expiry = reading + current("timedelta")("seconds"_a = current("UPLOADER_LEASE_SECONDS"));
        py::object canonical = current("_canonical_utc_datetime");
        py::object expires_text = canonical(expiry);
        py::object epoch = kordwain.attr("acquire_uploader_lease")(
            "repository"_a = self.attr("repository"), "data_directory_id"_a = self.attr("data_directory_id"),
            "owner_id"_a = self.attr("owner_id"), "now_utc"_a = canonical(reading), "expires_at_utc"_a = expires_text);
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

py::object current_lease(py::handle self) {
    return with_scope(self.attr("_lease_lock"), [&](py::handle) -> py::object {
        py::object epoch = self.attr("_lease_epoch");
        py::object expires = self.attr("_lease_expires_at_utc");
        if (epoch.is_none() || expires.is_none()) lease_lost("uploader does not hold a durable lease epoch");
        return py::make_tuple(epoch, expires);
    });
}

// The renewed epoch, or an empty object when the renewal was refused.
py::object renewed_epoch(py::handle self) {
    py::object lease = self.attr("_renew_lease")();
    if (lease.is_none()) return py::object();
    return unpack_exact(lease, 2)[0];
}

py::object fence_batch(py::handle self, py::handle batch) {
    py::object epoch = renewed_epoch(self);
    if (!epoch || !py_equal(epoch, batch.attr("lease_epoch")))
        lease_lost("uploader lease epoch changed while work was in flight");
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
            kordwain.attr("release_uploader_lease")("repository"_a = self.attr("repository"),
                                                    "data_directory_id"_a = self.attr("data_directory_id"),
                                                    "owner_id"_a = self.attr("owner_id"));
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

py::object finish_tick(py::handle self, py::handle result, py::handle tick_now) {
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
    if (!is_callable(capture)) refuse("contributor repository must own uploader-health capture");
    py::object now_text = current("_canonical_utc_datetime")(tick_now);
    // The coordinator's figures are read depth first, before the call.
    py::object depth = py::int_(0);
    py::object bytes_used = py::int_(0);
    if (!coordinator.is_none()) {
        depth = coordinator.attr("depth");
        bytes_used = coordinator.attr("bytes_used");
    }
    capture("data_directory_id"_a = self.attr("data_directory_id"), "now_utc"_a = now_text,
            "paused"_a = py::bool_(!pause_reason.is_none()), "pause_reason_code"_a = pause_reason,
            "last_success_at_utc"_a = progress ? now_text : py::object(py::none()), "last_error_code"_a = last_error,
            "admission_depth"_a = depth, "admission_bytes"_a = bytes_used);
    return py::reinterpret_borrow<py::object>(result);
}

// `now` plus `seconds`, as canonical text.
py::object retry_at(py::handle tick_now, py::handle seconds) {
    return current("_canonical_utc_datetime")(tick_now + current("timedelta")("seconds"_a = seconds));
}

}  // namespace

py::object canonical_now(py::handle self) {
    return current("_canonical_utc_datetime")(self.attr("_now")());
}

py::object computed_retry_at(py::handle self, py::handle batch, py::handle tick_now) {
    return retry_at(tick_now, self.attr("_retry_delay")(batch.attr("attempt_count")));
}

namespace {

// The server's retry-after, unchanged, when the clock can use it: a value
// that is not finite, or whose retry time cannot be represented, counts as
// absent and the computed delay applies.
py::object server_retry_at(py::handle self, py::handle batch, py::handle tick_now, py::handle error) {
    py::object seconds = error.attr("retry_after_seconds");
    if (!seconds.is_none()) {
        try {
            double value = to_double(seconds);
            if (std::isfinite(value)) return retry_at(tick_now, seconds);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OverflowError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
    }
    return computed_retry_at(self, batch, tick_now);
}

void finish_attempt(py::handle kordwain, py::handle self, py::handle batch, py::handle statuses,
                    py::handle retry_at_utc, py::handle error_code = {}, py::handle quarantine = {}) {
    // A failed attempt adds its error code, and an answered one whether it is
    // quarantined, after the keywords every attempt passes.
    py::dict failure;
    if (error_code) failure["error_code"] = error_code;
    if (quarantine) failure["quarantine"] = quarantine;
    kordwain.attr("finish_upload_attempt")("repository"_a = self.attr("repository"), "batch"_a = batch,
                                           "item_statuses"_a = statuses, "now_utc"_a = canonical_now(self),
                                           "retry_at_utc"_a = retry_at_utc, **failure);
}

// The delivery status of each answer item, in answer order.
py::list item_statuses(py::handle answer) {
    py::object items = getattr_or(answer, "get", py::none()).is_none() ? py::object(py::none())
                                                                       : answer.attr("get")("items");
    if (!PyList_Check(items.ptr())) refuse("contributor event upload response items are invalid");
    py::list statuses;
    for (py::handle item : items) {
        if (!PyDict_Check(item.ptr())) refuse("contributor event upload response item is invalid");
        PyObject* status = PyDict_GetItemWithError(item.ptr(), interned<"delivery_status">().ptr());
        if (!status && PyErr_Occurred()) throw py::error_already_set();
        if (!status) statuses.append(py::str(""));
        else if (PyUnicode_Check(status)) statuses.append(py::handle(status));
        else statuses.append(py_str(status));
    }
    return statuses;
}

// A code the server chose, in the form the outbox records it. The outbox
// keeps its first MAX_SERVER_CODE_CHARS characters; when those hold a text
// UTF-8 cannot encode (a lone surrogate, which valid JSON may spell), it is
// recorded as an item status holding one is, by the name of the encoding
// error that refuses it, so no server text can fail the recording itself.
py::object storable_server_code(py::handle code) {
    py::object text = py::reinterpret_borrow<py::object>(code);
    if (!PyUnicode_Check(code.ptr())) return text;
    py::object bound = outbox().attr("MAX_SERVER_CODE_CHARS");
    py::object head = steal(PySlice_New(nullptr, bound.ptr(), nullptr));
    py::object kept = steal(PyObject_GetItem(text.ptr(), head.ptr()));
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(kept.ptr(), &size) != nullptr) return text;
    py::error_already_set refused;
    if (!refused.matches(PyExc_UnicodeEncodeError)) throw refused;
    return py::type::handle_of(refused.value()).attr("__name__");
}

// --- a tick told to stop ----------------------------------------------------
//
// A tick that the uploader thread's stop or the interpreter's exit waits for
// stops at its next request boundary: before each status request (the pages
// of one range included), each claim and each upload. A batch claimed and not
// sent goes back to its lane, due at once, and the tick ends as a normal one;
// it is never a fatal error.

// What ends the tick at a boundary, through the outbox's resolver and the
// pools' futures. A BaseException, so no handler of ordinary errors on the
// way records it as a failure. Made at load and bound nowhere.
py::object& stopping_type() {
    static auto* type = new py::object();
    return *type;
}

[[noreturn]] void stop_at_boundary() { raise(stopping_type(), std::string("contributor event uploader is stopping")); }

}  // namespace

void boundary(py::handle self) {
    if (uploader_stop_requested(self)) stop_at_boundary();
}

namespace {

// The failure is the stop, or the interpreter refusing the threads or the
// work of a pool because it is shutting down ("can't create new thread at
// interpreter shutdown", "cannot schedule new futures after interpreter
// shutdown"): a plain RuntimeError, never one of the errors derived from it.
bool cut_short(const py::error_already_set& e) {
    if (e.matches(stopping_type())) return true;
    if (py::type::handle_of(e.value()).ptr() != PyExc_RuntimeError) return false;
    return py_contains(py::str(e.value()), py::str("interpreter shutdown"));
}

// Gives a claimed batch that is not sent back to its lane, due at once. A
// lost lease leaves it to the next holder, which releases it as stale.
void release_unsent(py::handle kordwain, py::handle self, py::handle batch) {
    try {
        finish_attempt(kordwain, self, batch, py::none(), canonical_now(self), py::str("uploader_stopped"));
    } catch (py::error_already_set& e) {
        if (!e.matches(current("ContributorUploaderLeaseLost"))) throw;
    }
}

py::object send_upload_batch(py::handle self, py::handle batch, py::handle token, py::handle tick_now) {
    py::module_ kordwain = outbox();
    if (uploader_stop_requested(self)) {
        release_unsent(kordwain, self, batch);
        return py::make_tuple(0, 0);
    }
    try {
        self.attr("_fence_batch")(batch);
        py::object events = batch.attr("events");
        py::object uncompressed = current("encode_contributor_event_request")(events);
        py::object compressed = current("compress_contributor_event_request")(uncompressed);
        kordwain.attr("mark_upload_attempt_sending")("repository"_a = self.attr("repository"), "batch"_a = batch,
                                                     "compressed_bytes"_a = py::int_(py::len(compressed)),
                                                     "now_utc"_a = canonical_now(self));
        self.attr("_fence_batch")(batch);
        py::object answer = self.attr("transport").attr("post_batch")(self.attr("upload_url"), "token"_a = token,
                                                                      "compressed_body"_a = compressed);
        self.attr("_fence_batch")(batch);
        py::list statuses = item_statuses(answer);
        finish_attempt(kordwain, self, batch, statuses, computed_retry_at(self, batch, tick_now));
        return py::make_tuple(py::len(events), 0);
    } catch (py::error_already_set& e) {
        if (e.matches(current("ContributorUploaderLeaseLost"))) return py::make_tuple(0, 0);
        if (e.matches(kordwain.attr("ContributorEventIntegrityConflict"))) throw;
        if (!e.matches(PyExc_Exception)) throw;
        py::object error = e.value();
        // What runs now runs while the failure is being handled.
        Handling handling(error);
        bool http = e.matches(current("ContributorEventUploadHttpError"));
        py::object quarantine;
        if (http) {
            py::object status = error.attr("status_code");
            quarantine = py::bool_(py_equal(status, py::int_(400)) || py_equal(status, py::int_(409)));
        }
        try {
            self.attr("_fence_batch")(batch);
        } catch (py::error_already_set& fence) {
            if (fence.matches(current("ContributorUploaderLeaseLost"))) return py::make_tuple(0, 0);
            throw;
        }
        if (http) {
            finish_attempt(kordwain, self, batch, py::none(), server_retry_at(self, batch, tick_now, error),
                           storable_server_code(error.attr("error_code")), quarantine);
        } else {
            finish_attempt(kordwain, self, batch, py::none(), computed_retry_at(self, batch, tick_now),
                           py::type::handle_of(error).attr("__name__"));
        }
        return py::make_tuple(0, 1);
    }
}

// --- one tick ---------------------------------------------------------------

py::object tick_result(bool lease_held, py::handle uploaded, py::handle completed, py::handle failures,
                       py::handle blocked, bool opted_out) {
    return current("ContributorEventUploadTickResult")(
        "lease_held"_a = py::bool_(lease_held), "uploaded_events"_a = uploaded, "status_ranges_completed"_a = completed,
        "retryable_failures"_a = failures,
        "credential_blocked_wallets"_a = py::tuple(py::reinterpret_borrow<py::object>(blocked)),
        "opted_out"_a = py::bool_(opted_out));
}

py::object finish(py::handle self, py::handle result, py::handle tick_now) {
    return self.attr("_finish_tick")(result, "now"_a = tick_now);
}

// The results of `work(item)` run on a pool of one worker per item, in
// submission order. When a result fails, the work not yet started is
// cancelled and the running work awaited before the failure goes on;
// `started` then tells which items began.
std::vector<py::object> run_on_pool(py::handle pool_cls, const char* prefix, const py::list& items,
                                    std::vector<char>& started,
                                    const std::function<py::object(py::handle item)>& work) {
    auto begun = std::make_shared<std::vector<char>>(static_cast<size_t>(py::len(items)), 0);
    py::object pool = pool_cls("max_workers"_a = py::int_(py::len(items)), "thread_name_prefix"_a = py::str(prefix));
    std::vector<py::object> results;
    try {
        std::vector<py::object> futures;
        size_t index = 0;
        for (py::handle item : items) {
            py::object kept = py::reinterpret_borrow<py::object>(item);
            py::cpp_function run([begun, index, kept, &work]() -> py::object {
                (*begun)[index] = 1;
                return work(kept);
            });
            futures.push_back(pool.attr("submit")(run));
            ++index;
        }
        for (py::object& future : futures) results.push_back(future.attr("result")());
    } catch (py::error_already_set& e) {
        Handling handling(e.value());
        pool.attr("shutdown")("wait"_a = py::bool_(true), "cancel_futures"_a = py::bool_(true));
        started = *begun;
        throw;
    }
    pool.attr("shutdown")("wait"_a = py::bool_(true));
    started = *begun;
    return results;
}

struct TickCounts {
    py::object uploaded = py::int_(0);
    py::object completed = py::int_(0);
    py::object failures = py::int_(0);
    py::list blocked;
};

void serve_lane(py::handle kordwain, py::handle pool_cls, py::handle self, py::handle wallet,
                py::handle tick_now, TickCounts& counts) {
    py::object token = self.attr("_token_for_wallet")(wallet);
    if (token.is_none()) {
        counts.blocked.append(wallet);
        return;
    }
    std::vector<py::object> statuses = unpack_exact(
        self.attr("_resolve_pending_status_attempts")("wallet"_a = wallet, "token"_a = token, "now"_a = tick_now), 2);
    counts.completed = counts.completed + statuses[0];
    counts.failures = counts.failures + statuses[1];
    py::list batches;
    for (int claim = 0; claim < LANE_BATCHES; ++claim) {
        if (uploader_stop_requested(self)) break;
        if (self.attr("_renew_lease")().is_none()) break;
        std::vector<py::object> lease = unpack_exact(self.attr("_current_lease")(), 2);
        py::object batch = kordwain.attr("claim_next_upload_batch")(
            "repository"_a = self.attr("repository"), "data_directory_id"_a = self.attr("data_directory_id"),
            "owner_id"_a = self.attr("owner_id"), "wallet_address"_a = wallet, "now_utc"_a = canonical_now(self),
            "lease_expires_at_utc"_a = lease[1], "lease_epoch"_a = lease[0],
            "request_encoder"_a = current("encode_contributor_event_request"));
        if (batch.is_none()) break;
        batches.append(batch);
    }
    if (py::len(batches) == 0) {
        boundary(self);
        return;
    }
    if (uploader_stop_requested(self)) {
        // No pool for sends that will not be made (at exit none can start).
        for (py::handle batch : batches) release_unsent(kordwain, self, batch);
        stop_at_boundary();
    }
    py::object send = self.attr("_send_upload_batch");
    std::vector<char> started;
    std::vector<py::object> sent;
    try {
        sent = run_on_pool(pool_cls, "contributor-event-http2", batches, started, [&](py::handle batch) {
            return send(batch, "token"_a = token, "now"_a = tick_now);
        });
    } catch (py::error_already_set& e) {
        if (!cut_short(e)) throw;
        // The sends the pool never began.
        for (size_t i = 0; i < started.size(); ++i)
            if (!started[i]) release_unsent(kordwain, self, batches[i]);
        stop_at_boundary();
    }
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

py::object tick(py::handle pool_cls, py::handle self) {
    py::module_ kordwain = outbox();
    if (truthy(self.attr("_closed"))) refuse("contributor event uploader is closed");
    py::object tick_now = self.attr("_now")();
    py::object zero = py::int_(0);
    py::tuple none_blocked;
    TickCounts counts;
    bool opted_out = false;
    try {
        if (!truthy(self.attr("upload_enabled")())) {
            opted_out = true;
            return finish(self, tick_result(false, zero, zero, zero, none_blocked, true), tick_now);
        }
        if (self.attr("_renew_lease")().is_none())
            return finish(self, tick_result(false, zero, zero, zero, none_blocked, false), tick_now);
        py::object lanes = kordwain.attr("original_wallet_lanes")(self.attr("repository"));
        for (py::handle wallet : lanes) {
            if (uploader_stop_requested(self)) break;
            try {
                serve_lane(kordwain, pool_cls, self, wallet, tick_now, counts);
            } catch (py::error_already_set& e) {
                // Told to stop: no further lane, and the tick ends as a
                // normal one.
                if (cut_short(e)) break;
                // Overtaken by another process: this one serves no further lane
                // and leaves the health record to the new holder.
                if (!e.matches(current("ContributorUploaderLeaseLost"))) throw;
                return tick_result(false, counts.uploaded, counts.completed, counts.failures, counts.blocked, false);
            }
        }
        return finish(self,
                      tick_result(true, counts.uploaded, counts.completed, counts.failures, counts.blocked, false),
                      tick_now);
    } catch (py::error_already_set& e) {
        // Another writer holds the database: the tick ends here as an
        // overtaken one does. What the outbox committed stays, the step that
        // met the lock committed nothing, and the health record (in the same
        // database) is left to the next tick that can write.
        if (!database_busy(e)) throw;
        return tick_result(false, counts.uploaded, counts.completed, counts.failures, counts.blocked, opted_out);
    }
}

}  // namespace

void define_uploader(py::module_& m) {
    const Annotations t(m, {"typing", "random"});
    py::object none = py::none();
    py::object any = t("typing.Any");
    py::object lease = t("tuple[int, str] | None");
    py::object pool_cls = py::module_::import("concurrent.futures").attr("ThreadPoolExecutor");
    std::string stopping_name = py::cast<std::string>(m.attr("__name__")) + "._ContributorUploaderStopping";
    stopping_type() = steal(PyErr_NewExceptionWithDoc(stopping_name.c_str(),
                                                      "A tick told to stop has reached a request boundary.",
                                                      PyExc_BaseException, nullptr));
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
                           kwonly("clock", m.attr("time").attr("time")).annotated(any),
                           kwonly("random_source", none).annotated(t("random.Random | None")),
                           kwonly("rejection_verifier", none).annotated(any)}
                     .returns(t("None")),
                 construct);
    uploader.def("tick", Signature{arg("self")}.returns(t("ContributorEventUploadTickResult")),
                 gated([pool_cls](Args& a) { return tick(pool_cls, a[0]); }),
                 "One pass: consent, lease, then every wallet lane (pending statuses, then new batches).");
    uploader.def("_resolve_pending_status_attempts",
                 Signature{arg("self"), kwonly("wallet").annotated(t("str")), kwonly("token").annotated(t("str")),
                           kwonly("now").annotated(t("datetime"))}
                     .returns(t("tuple[int, int]")),
                 gated([pool_cls](Args& a) { return resolve_pending(pool_cls, a[0], a[1], a[2], a[3]); }),
                 "Settles the wallet's pending status attempts: roots fetched in parallel, commits in order.");
    uploader.def("_send_upload_batch",
                 Signature{arg("self"), arg("batch").annotated(any), kwonly("token").annotated(t("str")),
                           kwonly("now").annotated(t("datetime"))}
                     .returns(t("tuple[int, int]")),
                 gated([](Args& a) { return send_upload_batch(a[0], a[1], a[2], a[3]); }),
                 "Sends one claimed batch and records its outcome.");
    uploader.def("_fetch_status_root",
                 Signature{arg("self"), arg("batch").annotated(any), kwonly("token").annotated(t("str"))}.returns(
                     t("typing.Mapping[str, typing.Any]")),
                 gated([](Args& a) { return fetch_status_root(a[0], a[1], a[2]); }),
                 "Fetches the status of one sequence range after re-testing the lease.");
    uploader.def("_finish_tick",
                 Signature{arg("self"), arg("result").annotated(t("ContributorEventUploadTickResult")),
                           kwonly("now").annotated(t("datetime"))}
                     .returns(t("ContributorEventUploadTickResult")),
                 gated([](Args& a) { return finish_tick(a[0], a[1], a[2]); }),
                 "Records the uploader's health for the tick and returns the result.");
    uploader.def("_token_for_wallet", Signature{arg("self"), arg("wallet").annotated(t("str"))}.returns(t("str | None")),
                 gated([](Args& a) { return token_for_wallet(a[0], a[1]); }),
                 "The bearer token for one wallet from the authentication provider.");
    uploader.def("_renew_lease", Signature{arg("self")}.returns(lease), gated([](Args& a) { return renew_lease(a[0]); }),
                 "Renews the durable uploader lease.");
    uploader.def("_current_lease", Signature{arg("self")}.returns(t("tuple[int, str]")),
                 gated([](Args& a) { return current_lease(a[0]); }),
                 "The lease held now, or ContributorUploaderLeaseLost.");
    uploader.def("_fence_batch", Signature{arg("self"), arg("batch").annotated(any)}.returns(t("None")),
                 gated([](Args& a) { return fence_batch(a[0], a[1]); }),
                 "Renews the lease and refuses with ContributorUploaderLeaseLost unless its epoch is\n"
                 "still the batch's.");
    uploader.def("_lease_is_held", Signature{arg("self"), arg("batch", none).annotated(any)}.returns(t("bool")),
                 gated([](Args& a) { return lease_is_held(a[0], a[1]); }),
                 "Renews the lease and tells whether it is held, with the batch's epoch when a batch\n"
                 "is given.");
    uploader.def("_retry_delay", Signature{arg("self"), arg("attempt_count").annotated(t("int"))}.returns(t("float")),
                 gated([](Args& a) { return retry_delay(a[0], a[1]); }),
                 "Randomised delay in seconds before the next attempt.");
    uploader.def("_now", Signature{arg("self")}.returns(t("datetime")), [](Args& a) { return now(a[0]); },
                 "The current UTC time from the clock.");
    uploader.def("close", Signature{arg("self")}.returns(t("None")), gated([](Args& a) { return close(a[0]); }),
                 "Closes the uploader: releases its lease in the outbox and closes its transport.");
    uploader.finish();
}

}  // namespace dulvance
