// Contributor statistics delivery: shared declarations of the module's files.
#pragma once

#include "zentrovel/exit_gate.hpp"
#include "zentrovel/native.hpp"

#include <string>

namespace dulvance {
namespace py = pybind11;
// Keyword arguments are passed as "name"_a = value.
using namespace pybind11::literals;

// Release configuration: the host name of the service's production API
// endpoint. It lies under the reserved ".invalid" domain until a release
// supplies the real host, so nothing built from this tree reaches a real
// service. The default API endpoint is built from it here as well.
inline constexpr const char* kProductionStatsHost = "contributor-stats.zentrovel.invalid";
inline constexpr const char* kDefaultStatsApiUrl = "https://contributor-stats.zentrovel.invalid";

// The module's namespace, bound first thing in the load: current(name) is
// dulvance.<name> as it is bound at this moment, so a rebinding by a host or
// a test takes effect on the next call.
extern zn::ModuleNamespace current;

// The builtin `name` (str, int, tuple, ...), for annotations and calls.
inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// Raises ContributorEventUploadError, read from the module now, with `message`.
[[noreturn]] void refuse(const char* message);
// The same as `raise ContributorEventUploadError(message) from cause`.
[[noreturn]] void refuse_from(const char* message, py::handle cause);
// `raise ContributorEventUploadError(message) from cause` outside any handler:
// the cause is set and no context.
[[noreturn]] void refuse_caused_by(const char* message, py::handle cause);

// "database is locked": another connection held the tracking database's
// write lock for longer than the store's busy time-out. A transient state,
// where other database errors are not (errors.cpp).
bool database_busy(const py::error_already_set& e);

// MAX_MANIFEST_BYTES, read from the module now.
size_t manifest_limit();
// The bytes of a local receipt-trust file (a manifest or its signature), at
// most MAX_MANIFEST_BYTES: the open never waits and anything but a regular
// file is an OSError; a larger file is a ValueError (gate.cpp).
std::string read_trust_artifact(py::handle path);

// trust_store.install_manifest(canonical_manifest_bytes=..., root_signature=...)
// with the two fields of one manifest record, read in that order (refresh.cpp).
void install_manifest(py::handle trust_store, py::handle record);

// Sharing one HTTP/2 connection among threads (connection_sharing.cpp): the
// protocol state's outgoing buffer drained in place (once per process), and
// one TLS stream's reads and writes taken one thread at a time.
void mend_outgoing_drain();
void serialize_tls_stream(py::handle stream);

// The shape of the two background workers (worker.cpp). Their fields are
// instance attributes: `_stop` (a threading.Event), `_thread`,
// `_shutdown_complete`, and the operations `check_health` and `_run`.
// Starts the daemon thread `thread_name` after the health check, unless it
// runs; refuses with `refusal` once the worker was stopped.
void start_worker_thread(py::handle self, const char* thread_name, const char* refusal);
// Sets the stop event and joins the thread for at most `drain_timeout`;
// raises TimeoutError(`timeout_message`) while it still lives.
void stop_worker_thread(py::handle self, py::handle drain_timeout, const char* timeout_message);
// The thread ended although the stop event is not set.
bool worker_ended_unexpectedly(py::handle self);

// One of the module's calls that may wait (a join, a lock, the network, a
// host's code), in progress for the guard's life: the interpreter's exit
// lets it finish before it ends the threads (worker.cpp). Make it first
// thing in the call.
class NativeCall {
public:
    NativeCall();

private:
    zn::ExitGate::Call call_;
};
// `impl` run as such a call.
zn::Impl gated(zn::Impl impl);
// The interpreter's exit has begun stopping delivery.
bool delivery_exiting();
// A tick of `uploader` is to stop at its next request boundary: the
// interpreter exits, or the uploader thread driving it was told to stop.
bool uploader_stop_requested(py::handle uploader);

// The module's load, in the order the module's names appear.
void define_tick_record(py::module_& m);       // UploadTickResult
void define_errors(py::module_& m);            // ContributorEventUploadError, ...CleanupPendingError
void define_urls(py::module_& m);              // _is_loopback_hostname, _validate_stats_api_url
void define_constants(py::module_& m);         // settings keys, production host, file names
void define_settings(py::module_& m);          // _iso_timestamp, _setting_value
void define_gate(py::module_& m);              // quenlow_gate, approval candidates, artifact paths
void define_artifact_record(py::module_& m);   // ReceiptTrustManifestArtifact
void define_trust_source(py::module_& m);      // LocalReceiptTrustManifestSource
void define_refresh_worker(py::module_& m);    // ReceiptTrustManifestRefreshWorker
void define_trust_startup(py::module_& m);     // _initialize_rejection_trust
void define_bounds(py::module_& m);            // MAX_UPLOAD_EVENTS ... UPLOADER_INTERVAL_SECONDS
void define_http_errors(py::module_& m);       // ContributorEventUploadHttpError, ContributorUploaderLeaseLost
void define_tick_result(py::module_& m);       // ContributorEventUploadTickResult
void define_encoding(py::module_& m);          // encode_/compress_contributor_event_request
void define_transport(py::module_& m);         // ContributorEventHttpTransport
void define_uploader(py::module_& m);          // ContributorEventUploader (construction, lease, tokens, retry)
void define_uploader_thread(py::module_& m);   // ContributorEventUploaderThread
void define_service(py::module_& m);           // DulvanceService
void define_start(py::module_& m);             // start_dulvance
void define_timestamps(py::module_& m);        // _canonical_utc_datetime

}  // namespace dulvance
