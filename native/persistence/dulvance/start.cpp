// start_dulvance: the one entry point through which a host starts delivery
// for a data directory. It starts nothing without a verified approval and
// uploading enabled; otherwise it assembles the runtime, hands it to a
// DulvanceService and starts that.
#include "dulvance.hpp"

#include "zentrovel/sha256.hpp"

namespace dulvance {
using namespace zn;

namespace {

// The SHA-256 of the UTF-8 text of the resolved data directory, so that two
// spellings of one directory give one identifier.
py::str data_directory_id(py::handle data_dir) {
    py::object resolved = current("Path")(data_dir).attr("expanduser")().attr("resolve")();
    py::str text = py_str(resolved);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    return py::str(sha256_hex(utf8, static_cast<size_t>(size)));
}

// The wallet identity, resolved and stored only when the store has none.
void ensure_identity(py::handle store, py::handle auth_manager) {
    if (!getattr_or(store, "current_identity", py::none()).is_none()) return;
    py::object get_wallet = getattr_or(auth_manager, "get_wallet_address", py::none());
    if (get_wallet.is_none() || !is_callable(get_wallet)) refuse("dulvance requires a wallet identity");
    py::object wallet = get_wallet();
    if (!truthy(wallet)) refuse("dulvance requires a wallet identity");
    py::module_ identity_module = py::module_::import("zentrovel.auth_onboarding.identity");
    py::object identity = identity_module.attr("resolve_identity")(store, "wallet_address"_a = py_str(wallet));
    store.attr("set_identity")(identity);
}

// The first present, non-false base: the setting, the manager's server URL,
// the default endpoint.
py::object api_base_url(py::handle auth_manager) {
    py::object base = current("_setting_value")(current("_CONTRIBUTOR_STATS_API_URL_SETTING"));
    if (!truthy(base)) base = getattr_or(auth_manager, "_server_url", py::none());
    if (!truthy(base)) base = py::str(kDefaultStatsApiUrl);
    return current("_validate_stats_api_url")(py_str(base));
}

// The rejection verifier handed to the uploader: it holds the store, the
// receipt-trust store and the outbox module for as long as the uploader
// keeps it, and looks the outbox operation up on every call.
py::object rejection_verifier(py::object store, py::object trust_store, py::module_ kordwain) {
    return make_function(
        FunctionInfo{"verify_rejected_status_item", "start_dulvance.<locals>.verify_rejected_status_item",
                     py::str(current("__name__")).cast<std::string>(), ""},
        Signature{arg("item")},
        [store, trust_store, kordwain](Args& a) -> py::object {
            return kordwain.attr("verify_rejected_status_item_against_local_event")(
                "repository"_a = store, "item"_a = a[0], "trust_store"_a = trust_store);
        });
}

// The guarded part of a start: everything from the migration of an owned
// store to the service object, which starts nothing yet.
py::object assemble(py::handle data_dir, py::handle auth_manager, py::handle store, bool owns_store,
                    py::handle transport, py::handle gate) {
    if (owns_store) store.attr("migrate")();
    ensure_identity(store, auth_manager);
    py::str base = api_base_url(auth_manager);
    py::str directory_id = data_directory_id(data_dir);
    py::module_ kordwain = py::module_::import("zentrovel.persistence.kordwain");
    py::tuple trust(current("_initialize_rejection_trust")(data_dir, store));
    py::object trust_store = trust[0];
    py::object source = trust[1];

    py::module_ wendacor = py::module_::import("zentrovel.persistence.wendacor");
    py::object runners =
        wendacor.attr("build_default_contributor_backfill_runners")("repository"_a = store, "consent_gate"_a = gate);
    py::object backfill_worker = wendacor.attr("ContributorEventBackfillWorker")(runners);

    py::object trimmed = base.attr("rstrip")("/");
    py::object uploader = current("ContributorEventUploader")(
        "repository"_a = store, "data_directory_id"_a = directory_id, "auth_provider"_a = auth_manager,
        "upload_url"_a = concat({trimmed, py::str("/contributors/stats/uploads")}),
        "status_url"_a = concat({trimmed, py::str("/contributors/stats/status")}),
        "upload_enabled"_a = gate.attr("upload_enabled"), "transport"_a = transport,
        "rejection_verifier"_a =
            rejection_verifier(py::reinterpret_borrow<py::object>(store), trust_store, kordwain));
    py::object uploader_thread = current("ContributorEventUploaderThread")(uploader);

    py::object trust_refresh_worker =
        current("ReceiptTrustManifestRefreshWorker")("trust_store"_a = trust_store, "source"_a = source);

    return current("DulvanceService")("store"_a = store, "uploader_thread"_a = uploader_thread,
                                      "backfill_worker"_a = backfill_worker,
                                      "trust_refresh_worker"_a = trust_refresh_worker,
                                      "owns_store"_a = py::bool_(owns_store));
}

py::object start_dulvance(Args& a) {
    py::handle data_dir = a[0];
    py::handle auth_manager = a[1];
    py::handle transport = a[3];
    py::object gate = current("quenlow_gate")(data_dir);
    if (gate.is_none()) return py::none();
    if (!truthy(gate.attr("upload_enabled")())) return py::none();
    // Up to here nothing is open. The start owns the store exactly when the
    // host gave none.
    bool owns_store = a[2].is_none();
    py::object store = owns_store ? py::object(current("make_store")(data_dir))
                                  : py::reinterpret_borrow<py::object>(a[2]);
    // Until the service exists every failure, interrupts included, closes
    // only a store this start opened and propagates unchanged; a failing
    // close propagates instead, with the first failure as its context.
    py::object service = on_error(
        [&]() { return assemble(data_dir, auth_manager, store, owns_store, transport, gate); },
        [&]() {
            if (owns_store) store.attr("close")();
        });
    // Outside the guard: the service's start drains what it began itself.
    service.attr("start")();
    return service;
}

}  // namespace

void define_start(py::module_& m) {
    const Annotations t(m, {"typing"});
    py::object any = t("typing.Any");
    def(m, "start_dulvance",
        Signature{kwonly("data_dir").annotated(t("str")), kwonly("auth_manager").annotated(any),
                  kwonly("store", py::none()).annotated(any), kwonly("transport", py::none()).annotated(any)}
            .returns(t("DulvanceService | None")),
        gated([](Args& a) { return start_dulvance(a); }),
        "Starts contributor statistics delivery for a command-line, agent or local-interface\n"
        "host, only when consent is valid; None when delivery is not to run.");
}

}  // namespace dulvance
