// The delivery status of uploaded batches: the pending status attempts of a
// wallet lane settled through the outbox's resolver, the root of each range
// fetched in parallel and the commits made in order.
#include "uploader.hpp"

namespace dulvance {
using namespace zn;

namespace {

// A missing keyword becomes a Python KeyError with its name; further keywords the resolver may
// pass are ignored.
py::object keyword(const py::kwargs& kw, const char* name) {
    py::str key(name);
    if (!kw.contains(key)) throw py::key_error(name);
    return kw[key];
}

// The clock is read anew for each write, so now_utc is the moment of settling and not the start of
// the tick.
void finish_status(py::handle kordwain, py::handle self, py::handle attempt, bool complete,
                   py::handle retry_at_utc, py::handle error_code) {
    kordwain.attr("finish_status_attempt")("repository"_a = self.attr("repository"), "batch"_a = attempt,
                                           "complete"_a = py::bool_(complete), "now_utc"_a = canonical_now(self),
                                           "retry_at_utc"_a = retry_at_utc, "error_code"_a = error_code);
}

// Settles one attempt through the outbox's resolver; true when its whole
// range was confirmed.
bool commit_status_attempt(py::handle kordwain, py::handle self, py::handle wallet, py::handle token,
                           py::handle tick_now, py::handle attempt, py::object root) {
    // The callbacks below hold their own references, because a handle only borrows and the
    // resolver may keep the callables longer than this call lasts.
    py::object self_ref = py::reinterpret_borrow<py::object>(self);
    py::object attempt_ref = py::reinterpret_borrow<py::object>(attempt);
    py::object token_ref = py::reinterpret_borrow<py::object>(token);
    py::cpp_function fetch_status([self_ref, attempt_ref, token_ref, root](py::kwargs kw) -> py::object {
        py::object start = keyword(kw, "sequence_start");
        py::object end = keyword(kw, "sequence_end");
        // Only the attempt's exact range is answered by the prefetched root. For an attempt over 1
        // to 8, a request for 1 to 8 waits for that future and raises here whatever its fetch
        // raised, while one for 1 to 4 goes to the transport after a new fence.
        if (py_equal(start, attempt_ref.attr("sequence_start")) && py_equal(end, attempt_ref.attr("sequence_end")))
            return root.attr("result")();
        boundary(self_ref);
        self_ref.attr("_fence_batch")(attempt_ref);
        return self_ref.attr("transport").attr("get_status")(self_ref.attr("status_url"), "token"_a = token_ref,
                                                             "instance_id"_a = attempt_ref.attr("instance_id"),
                                                             "sequence_start"_a = start, "sequence_end"_a = end);
    });
    py::cpp_function lease_fence([self_ref, attempt_ref]() -> py::object {
        return self_ref.attr("_fence_batch")(attempt_ref);
    });
    // This fence works on the cursor it is given, so the lease is checked within the caller's
    // transaction. It compares the owner and epoch recorded in the attempt, not those the uploader
    // holds by now.
    py::cpp_function transaction_lease_fence(
        [self_ref, attempt_ref](py::object cursor, py::object dialect) -> py::object {
            return outbox().attr("require_uploader_lease_epoch")(
                cursor, "dialect"_a = dialect, "data_directory_id"_a = attempt_ref.attr("data_directory_id"),
                "owner_id"_a = attempt_ref.attr("lease_owner_id"), "lease_epoch"_a = attempt_ref.attr("lease_epoch"),
                "now_utc"_a = canonical_now(self_ref));
        },
        py::arg("cursor"), py::arg("dialect"));
    py::object resolver = kordwain.attr("DeliveryStatusRangeResolver")(
        "repository"_a = self.attr("repository"), "wallet_address"_a = wallet,
        "instance_id"_a = attempt.attr("instance_id"), "fetch_status"_a = fetch_status,
        "rejection_verifier"_a = self.attr("rejection_verifier"),
        "transaction_rejection_verifier"_a = kordwain.attr("verify_rejected_status_item_in_transaction"),
        "lease_fence"_a = lease_fence, "transaction_lease_fence"_a = transaction_lease_fence);
    py::object resolution = resolver.attr("resolve")("sequence_start"_a = attempt.attr("sequence_start"),
                                                     "sequence_end"_a = attempt.attr("sequence_end"));
    // With a range of 1 to 8, confirmation through 8 completes the attempt and leaves no retry
    // time; confirmation through 5 leaves it incomplete with a computed one.
    bool complete = py_compare(resolution.attr("confirmed_through"), attempt.attr("sequence_end"), Py_GE);
    py::object retry = complete ? py::object(py::none()) : computed_retry_at(self, attempt, tick_now);
    finish_status(kordwain, self, attempt, complete, retry, resolution.attr("blocked_reason"));
    return complete;
}

}  // namespace

// Runs on a pool thread and asks for the batch's whole range. The boundary and the lease fence
// come first, so an error from either keeps the request from being sent.
py::object fetch_status_root(py::handle self, py::handle batch, py::handle token) {
    boundary(self);
    self.attr("_fence_batch")(batch);
    return self.attr("transport").attr("get_status")(
        self.attr("status_url"), "token"_a = token, "instance_id"_a = batch.attr("instance_id"),
        "sequence_start"_a = batch.attr("sequence_start"), "sequence_end"_a = batch.attr("sequence_end"));
}

// Returns the counts of completed and failed attempts. One that was settled without an error but
// only partly confirmed is in neither: if the first of three is confirmed, the second is partial
// and the third times out, the result is (1, 1).
py::object resolve_pending(py::handle pool_cls, py::handle self, py::handle wallet, py::handle token,
                           py::handle tick_now) {
    py::module_ kordwain = outbox();
    // The held lease is read before the clock: a lost lease ends the pass
    // without a reading.
    py::object lease_epoch = unpack_exact(self.attr("_current_lease")(), 2)[0];
    py::object now_text = canonical_now(self);
    py::list attempts(kordwain.attr("pending_status_attempts")(
        "repository"_a = self.attr("repository"), "data_directory_id"_a = self.attr("data_directory_id"),
        "owner_id"_a = self.attr("owner_id"), "lease_epoch"_a = lease_epoch, "wallet_address"_a = wallet,
        "now_utc"_a = now_text, "limit"_a = py::int_(LANE_BATCHES)));
    // Returning here also avoids a pool of zero workers, which Python's thread pool refuses.
    if (py::len(attempts) == 0) return py::make_tuple(0, 0);
    // They stay due as they were: nothing of them was asked yet.
    boundary(self);
    Py_ssize_t completed = 0;
    Py_ssize_t failures = 0;
    with_scope(pool_cls("max_workers"_a = py::int_(py::len(attempts)),
                        "thread_name_prefix"_a = py::str("contributor-status-http2")),
               [&](py::handle pool) -> py::object {
        py::dict prefetch;
        py::object fetch_root = self.attr("_fetch_status_root");
        // Every fetch is submitted before the first commit, so the requests overlap while the
        // commits below stay on this thread, in the order of the list.
        for (py::handle attempt : attempts) {
            prefetch[attempt.attr("attempt_id")] = pool.attr("submit")(fetch_root, attempt, "token"_a = token);
        }
        for (py::handle attempt : attempts) {
            boundary(self);
            // Once the lease is gone, this attempt and those after it are left unsettled, without
            // a retry time or a failure count.
            if (!truthy(self.attr("_lease_is_held")(attempt))) break;
            try {
                py::object root = prefetch[attempt.attr("attempt_id")];
                if (commit_status_attempt(kordwain, self, wallet, token, tick_now, attempt, root)) ++completed;
            } catch (py::error_already_set& e) {
                if (e.matches(current("ContributorUploaderLeaseLost"))) break;
                // Conflicting or unprovable evidence and interrupts are not turned into a retry:
                // they end the pass, while attempts settled earlier stay settled.
                if (e.matches(kordwain.attr("ContributorEventIntegrityConflict")) ||
                    e.matches(kordwain.attr("RejectionProofVerificationError")) ||
                    e.matches(kordwain.attr("RejectionTrustManifestError")) || !e.matches(PyExc_Exception))
                    throw;
                py::object error = e.value();
                Handling handling(error);
                ++failures;
                // The lease is checked again before the failure is written. An error raised here
                // leaves the loop, since this handler does not catch its own errors.
                self.attr("_fence_batch")(attempt);
                // The recorded code is the name of the exception's class, such as "TimeoutError",
                // without its message.
                finish_status(kordwain, self, attempt, false, computed_retry_at(self, attempt, tick_now),
                              py::type::handle_of(error).attr("__name__"));
            }
        }
        return py::none();
    });
    return py::make_tuple(completed, failures);
}

}  // namespace dulvance
