// What the uploader's tick (uploader.cpp) and its status resolution
// (status.cpp) share.
#pragma once

#include "dulvance.hpp"

namespace dulvance {

// A tick bounds the work of one wallet lane to this many claimed batches;
// status resolution takes at most as many pending attempts per wallet.
inline constexpr int LANE_BATCHES = 8;

// The outbox module, imported now.
py::module_ outbox();
// The uploader's clock now, as canonical text.
py::object canonical_now(py::handle self);
// When `batch` is tried again after a failure: `tick_now` plus the uploader's
// retry delay for its attempt count, as canonical text.
py::object computed_retry_at(py::handle self, py::handle batch, py::handle tick_now);
// A request boundary of a tick: one told to stop ends here.
void boundary(py::handle self);

// _fetch_status_root: the status of one batch's sequence range, after the
// boundary and a re-test of the lease (status.cpp).
py::object fetch_status_root(py::handle self, py::handle batch, py::handle token);
// _resolve_pending_status_attempts: settles the wallet's pending status
// attempts, their roots fetched in parallel on a pool of `pool_cls`; returns
// (completed, failures) (status.cpp).
py::object resolve_pending(py::handle pool_cls, py::handle self, py::handle wallet, py::handle token,
                           py::handle tick_now);

}  // namespace dulvance
