// start_dulvance: the one entry point through which a host starts delivery
// for a data directory. It starts nothing without a verified approval and
// uploading enabled; otherwise it assembles the runtime, hands it to a
// DulvanceService and starts that.
#include "dulvance.hpp"

#include "zentrovel/sha256.hpp"

namespace dulvance {
using namespace zn;

namespace {

bool is_callable(py::handle obj) { return PyCallable_Check(obj.ptr()) != 0; }

// The SHA-256 of the UTF-8 text of the resolved data directory, so that two
// spellings of one directory give one identifier.
py::str data_directory_id(py::handle mod, py::handle data_dir) {
    py::object resolved = mod.attr("Path")(data_dir).attr("expanduser")().attr("resolve")();
    py::str text = py_str(resolved);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    return py::str(sha256_hex(utf8, static_cast<size_t>(size)));
}

// The wallet identity, resolved and stored only when the store has none.
void ensure_identity(py::handle mod, py::handle store, py::handle auth_manager) {
    if (!getattr_or(store, "current_identity", py::none()).is_none()) return;
    py::object get_wallet = getattr_or(auth_manager, "get_wallet_address", py::none());
    if (get_wallet.is_none() || !is_callable(get_wallet)) refuse(mod, "dulvance requires a wallet identity");
    py::object wallet = get_wallet();
    if (!truthy(wallet)) refuse(mod, "dulvance requires a wallet identity");
    py::module_ identity_module = py::module_::import("zentrovel.auth_onboarding.identity");
    py::dict kw;
    kw["wallet_address"] = py_str(wallet);
    py::object identity = identity_module.attr("resolve_identity")(store, **kw);
    store.attr("set_identity")(identity);
}

// The first present, non-false base: the setting, the manager's server URL,
// the default endpoint.
py::object api_base_url(py::handle mod, py::handle auth_manager) {
    py::object base = mod.attr("_setting_value")(mod.attr("_CONTRIBUTOR_STATS_API_URL_SETTING"));
    if (!truthy(base)) base = getattr_or(auth_manager, "_server_url", py::none());
    if (!truthy(base)) base = py::str(kDefaultStatsApiUrl);
    return mod.attr("_validate_stats_api_url")(py_str(base));
}

// The rejection verifier handed to the uploader: it holds the store, the
// receipt-trust store and the outbox module for as long as the uploader
// keeps it, and looks the outbox operation up on every call.
py::object rejection_verifier(py::handle mod, py::object store, py::object trust_store, py::module_ kordwain) {
    return make_function(
        FunctionInfo{"verify_rejected_status_item", "start_dulvance.<locals>.verify_rejected_status_item",
                     py::str(mod.attr("__name__")).cast<std::string>(), ""},
        Signature{arg("item")},
        [store, trust_store, kordwain](Args& a) -> py::object {
            py::dict kw;
            kw["repository"] = store;
            kw["item"] = a[0];
            kw["trust_store"] = trust_store;
            return kordwain.attr("verify_rejected_status_item_against_local_event")(**kw);
        });
}

// The guarded part of a start: everything from the migration of an owned
// store to the service object, which starts nothing yet.
py::object assemble(py::handle mod, py::handle data_dir, py::handle auth_manager, py::handle store, bool owns_store,
                    py::handle transport, py::handle gate) {
    if (owns_store) store.attr("migrate")();
    ensure_identity(mod, store, auth_manager);
    py::str base = api_base_url(mod, auth_manager);
    py::str directory_id = data_directory_id(mod, data_dir);
    py::module_ kordwain = py::module_::import("zentrovel.persistence.kordwain");
    py::tuple trust(mod.attr("_initialize_rejection_trust")(data_dir, store));
    py::object trust_store = trust[0];
    py::object source = trust[1];

    py::module_ wendacor = py::module_::import("zentrovel.persistence.wendacor");
    py::dict runners_kw;
    runners_kw["repository"] = store;
    runners_kw["consent_gate"] = gate;
    py::object runners = wendacor.attr("build_default_contributor_backfill_runners")(**runners_kw);
    py::object backfill_worker = wendacor.attr("ContributorEventBackfillWorker")(runners);

    py::object trimmed = base.attr("rstrip")("/");
    py::dict uploader_kw;
    uploader_kw["repository"] = store;
    uploader_kw["data_directory_id"] = directory_id;
    uploader_kw["auth_provider"] = auth_manager;
    uploader_kw["upload_url"] = concat({trimmed, py::str("/contributors/stats/uploads")});
    uploader_kw["status_url"] = concat({trimmed, py::str("/contributors/stats/status")});
    uploader_kw["upload_enabled"] = gate.attr("upload_enabled");
    uploader_kw["transport"] = transport;
    uploader_kw["rejection_verifier"] =
        rejection_verifier(mod, py::reinterpret_borrow<py::object>(store), trust_store, kordwain);
    py::object uploader = mod.attr("ContributorEventUploader")(**uploader_kw);
    py::object uploader_thread = mod.attr("ContributorEventUploaderThread")(uploader);

    py::dict refresh_kw;
    refresh_kw["trust_store"] = trust_store;
    refresh_kw["source"] = source;
    py::object trust_refresh_worker = mod.attr("ReceiptTrustManifestRefreshWorker")(**refresh_kw);

    py::dict service_kw;
    service_kw["store"] = store;
    service_kw["uploader_thread"] = uploader_thread;
    service_kw["backfill_worker"] = backfill_worker;
    service_kw["trust_refresh_worker"] = trust_refresh_worker;
    service_kw["owns_store"] = py::bool_(owns_store);
    return mod.attr("DulvanceService")(**service_kw);
}

py::object start_dulvance(py::handle mod, Args& a) {
    py::handle data_dir = a[0];
    py::handle auth_manager = a[1];
    py::handle transport = a[3];
    py::object gate = mod.attr("quenlow_gate")(data_dir);
    if (gate.is_none()) return py::none();
    if (!truthy(gate.attr("upload_enabled")())) return py::none();
    // Up to here nothing is open. The start owns the store exactly when the
    // host gave none.
    bool owns_store = a[2].is_none();
    py::object store = owns_store ? py::object(mod.attr("make_store")(data_dir))
                                  : py::reinterpret_borrow<py::object>(a[2]);
    // Until the service exists every failure, interrupts included, closes
    // only a store this start opened and propagates unchanged; a failing
    // close propagates instead, with the first failure as its context.
    py::object service = on_error(
        [&]() { return assemble(mod, data_dir, auth_manager, store, owns_store, transport, gate); },
        [&]() {
            if (owns_store) store.attr("close")();
        });
    // Outside the guard: the service's start drains what it began itself.
    service.attr("start")();
    return service;
}

}  // namespace

void define_start(py::module_& m) {
    py::object mod = m;
    const Annotations t(m, {"typing"});
    py::object any = t("typing.Any");
    def(m, "start_dulvance",
        Signature{kwonly("data_dir").annotated(t("str")), kwonly("auth_manager").annotated(any),
                  kwonly("store", py::none()).annotated(any), kwonly("transport", py::none()).annotated(any)}
            .returns(t("DulvanceService | None")),
        [mod](Args& a) { return start_dulvance(mod, a); },
        "Starts contributor statistics delivery for a command-line, agent or local-interface\n"
        "host, only when consent is valid; None when delivery is not to run.");
}

}  // namespace dulvance
