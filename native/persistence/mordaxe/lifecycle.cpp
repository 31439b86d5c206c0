// The instance, worker, data readiness, heartbeat, uploader-health and retry
// adapters: each builds its payload with the host's conversions, chooses the
// event type and semantic revision, and prepares one event.
#include "mordaxe.hpp"

namespace mordaxe {
namespace {

// prefix + format(value, "")
py::object revision(const char* prefix, py::handle value) {
    // The formatted text is a temporary that lives until the call returns, which is as long as %U
    // needs its pointer. The value goes through format() and not str(), so a type with its own
    // __format__ decides the text. With the prefix "scheduled:" and the integer 3 the result is
    // "scheduled:3".
    return zn::steal(PyUnicode_FromFormat("%s%U", prefix, zn::py_format(value).ptr()));
}

// Builds a keyword-only signature with the required names first and the optional ones after them.
// This order is also the order of the bound arguments, so the Named lists below and the a[0] to
// a[3] indexes of the uploader adapter have to change together with the names given here.
zn::Signature keywords(std::initializer_list<const char*> required,
                       std::initializer_list<const char*> optional = {}) {
    std::vector<zn::Param> params;
    for (const char* n : required) params.push_back(zn::kwonly(n));
    // The default is None, so an adapter sees no difference between an optional argument left out
    // and one passed as None.
    for (const char* n : optional) params.push_back(zn::kwonly(n, py::none()));
    return zn::Signature(std::move(params));
}

// The wide adapters' parameters, in their signatures' order (define_lifecycle).
using InstanceRegisteredArgs = zn::Named<"context", "created_at_utc", "display_name", "os_family", "os_version",
                                         "worker_version", "cpu_architecture", "logical_core_count",
                                         "memory_capacity_class", "runtime_container_class">;
using WorkerLifecycleArgs = zn::Named<"context", "lifecycle_source_id", "lifecycle_state", "changed_at_utc",
                                      "restart_count", "reason_code">;
using DataReadinessArgs = zn::Named<"context", "readiness_source_id", "data_kind", "changed_at_utc", "ready",
                                    "data_version", "reason_code", "transition_ordinal", "affected_product_type">;
using InstanceHeartbeatArgs = zn::Named<"context", "heartbeat_source_id", "heartbeat_bucket_utc", "worker_state",
                                        "restart_count", "uptime_seconds">;
using RetryEventArgs = zn::Named<"context", "retry_source_id", "evaluation_source_id", "submission_lineage_id",
                                 "product_type", "retry_count", "reason_code", "happened_at_utc", "era_number",
                                 "exhausted", "scheduled_for_utc">;

}  // namespace

// Registers the adapters on the module. In each, the payload's keys are inserted in the order of
// the put calls, and the conversions run in that same order, so the first bad argument decides
// which exception the caller sees. EventSpec holds only borrowed handles: the payload, the
// revision text and the lineage have to be locals, or temporaries of the return statement, to stay
// alive until prepare_event returns.
void define_lifecycle(py::module_& m) {
    zn::def(m, "prepare_instance_registered",
            keywords({"context", "created_at_utc", "display_name", "os_family", "os_version", "worker_version",
                      "cpu_architecture", "logical_core_count"},
                     {"memory_capacity_class", "runtime_container_class"}),
            [](const InstanceRegisteredArgs& a) -> py::object {
                py::dict payload;
                // The caller's object is stored without conversion, and the same object is later
                // passed as the time of occurrence, so the payload and the event cannot disagree
                // about it.
                put(payload, zn::interned<"created_at_utc">(), a.get<"created_at_utc">());
                put(payload, zn::interned<"display_name">(), a.get<"display_name">());
                // The test is on truth and not on None alone, so None and other false values both
                // turn into "unknown". The two version fields below follow the same rule.
                put(payload, zn::interned<"os_family">(), text_or(a.get<"os_family">(), zn::interned<"unknown">()));
                put(payload, zn::interned<"os_version">(), text_or(a.get<"os_version">(), zn::interned<"unknown">()));
                put(payload, zn::interned<"worker_version">(), text_or(a.get<"worker_version">(),
                                                                       zn::interned<"unknown">()));
                // A missing architecture stays None in the payload, where the fields above would
                // say "unknown".
                put(payload, zn::interned<"cpu_architecture">(), optional_text(a.get<"cpu_architecture">()));
                // None is kept as None for a count that is not known. Other values are converted
                // and raised to at least 1, so 0 becomes 1 and 8 stays 8.
                put(payload, zn::interned<"logical_core_count">(),
                    a.get<"logical_core_count">().is_none() ? py::none() : int_at_least(a.get<"logical_core_count">(),
                                                                                        1));
                put(payload, zn::interned<"memory_capacity_class">(), a.get<"memory_capacity_class">());
                put(payload, zn::interned<"runtime_container_class">(), a.get<"runtime_container_class">());
                // The record behind this event is the instance itself, so its identifier comes
                // from the context and not from an argument. The local owns the attribute's value,
                // because the spec below would not keep it alive.
                py::object instance = a.get<"context">().attr(zn::interned<"instance_id">());
                // The revision is a constant, so two registrations of one instance do not differ
                // in their source record or revision, whatever their payloads hold.
                return prepare_event(EventSpec{a.get<"context">(), zn::interned<"instance_registered">(), instance,
                                               a.get<"created_at_utc">(), payload, zn::interned<"registration">(),
                                               {}, {}});
            },
            "The event of an instance's registration.");

    zn::def(m, "prepare_worker_lifecycle",
            keywords({"context", "lifecycle_source_id", "lifecycle_state", "changed_at_utc", "restart_count",
                      "reason_code"}),
            [](const WorkerLifecycleArgs& a) -> py::object {
                py::dict payload;
                // The payload holds str() of the state, while the revision below formats the
                // original argument. For a plain string both give the same text.
                put(payload, zn::interned<"lifecycle_state">(), zn::py_str(a.get<"lifecycle_state">()));
                put(payload, zn::interned<"changed_at_utc">(), a.get<"changed_at_utc">());
                // Negative counts are raised to 0, so -2 is stored as 0 and 3 stays 3.
                put(payload, zn::interned<"restart_count">(), int_at_least(a.get<"restart_count">(), 0));
                put(payload, zn::interned<"reason_code">(), optional_text(a.get<"reason_code">()));
                // The state is part of the revision, so one source id can carry several changes
                // with distinct revisions: the state "running" gives "lifecycle:running". The time
                // and the restart count do not enter the revision.
                return prepare_event(EventSpec{a.get<"context">(), zn::interned<"worker_lifecycle_changed">(),
                                               a.get<"lifecycle_source_id">(), a.get<"changed_at_utc">(), payload,
                                               revision("lifecycle:", a.get<"lifecycle_state">()), {}, {}});
            },
            "The event of a worker's lifecycle change.");

    // Readiness decides three things here: the event type, which detail key the payload carries,
    // and the first part of the revision. The first two share one stored truth value, and the
    // third tests the argument again.
    zn::def(m, "prepare_data_readiness",
            keywords({"context", "readiness_source_id", "data_kind", "changed_at_utc", "ready", "data_version",
                      "reason_code", "transition_ordinal"},
                     {"affected_product_type"}),
            [](const DataReadinessArgs& a) -> py::object {
                py::handle ready = a.get<"ready">(), data_version = a.get<"data_version">(),
                           reason_code = a.get<"reason_code">(), ordinal = a.get<"transition_ordinal">(),
                           affected = a.get<"affected_product_type">();
                py::dict payload;
                put(payload, zn::interned<"data_kind">(), zn::py_str(a.get<"data_kind">()));
                put(payload, zn::interned<"changed_at_utc">(), a.get<"changed_at_utc">());
                // The key is written even when the argument was left out, in which case its value
                // is None.
                put(payload, zn::interned<"affected_product_type">(), affected);
                // The ordinal is converted without a lower limit, so a negative one is kept.
                put(payload, zn::interned<"transition_ordinal">(), int_form(ordinal));
                // The first truth test: the event type and the fifth key.
                bool is_ready = zn::truthy(ready);
                // The payload gets exactly one of the two keys: the version when the data is
                // ready, the reason when it is not. The argument left out of the payload still
                // takes part in the revision below.
                if (is_ready)
                    put(payload, zn::interned<"data_version">(), text_or(data_version, zn::interned<"unknown">()));
                else
                    put(payload, zn::interned<"reason_code">(), text_or(reason_code, zn::interned<"unavailable">()));
                // The second: the revision's first part.
                py::list pieces;
                // The revision has five parts in a fixed order: state, version, reason, product
                // type and ordinal. A false version, reason or product type is replaced by a
                // fallback and not skipped, so the later parts keep their places. For data that is
                // not ready, with version "v7", reason "stale", product type "alpha" and ordinal
                // 4, the text is "unavailable:v7:stale:alpha:4".
                pieces.append(zn::truthy(ready) ? zn::interned<"ready">() : zn::interned<"unavailable">());
                pieces.append(text_or(data_version, zn::interned<"">()));
                pieces.append(text_or(reason_code, zn::interned<"">()));
                pieces.append(text_or(affected, zn::interned<"">()));
                // This is the text of the argument as passed, not of the integer stored in the
                // payload. An ordinal of 4.0 therefore reads "4.0" here.
                pieces.append(zn::py_str(ordinal));
                py::object rev = zn::join(zn::interned<":">(), pieces);
                // The event type follows the same stored truth value as the payload's detail key,
                // so the two agree even if the argument's truth test would answer differently a
                // second time.
                return prepare_event(EventSpec{a.get<"context">(),
                                               is_ready ? zn::interned<"data_ready">() : zn::interned<"data_unavailable">(),
                                               a.get<"readiness_source_id">(), a.get<"changed_at_utc">(), payload, rev,
                                               {}, {}});
            },
            "The event of data becoming ready or unavailable.");

    zn::def(m, "prepare_instance_heartbeat",
            keywords({"context", "heartbeat_source_id", "heartbeat_bucket_utc", "worker_state", "restart_count",
                      "uptime_seconds"}),
            [](const InstanceHeartbeatArgs& a) -> py::object {
                py::dict payload;
                // The bucket's time is stored as the heartbeat time and is also the time of
                // occurrence below. The adapter does no rounding of its own, so the caller has to
                // pass the start of the bucket it means.
                put(payload, zn::interned<"heartbeat_at_utc">(), a.get<"heartbeat_bucket_utc">());
                put(payload, zn::interned<"worker_state">(), zn::py_str(a.get<"worker_state">()));
                put(payload, zn::interned<"restart_count">(), int_form(a.get<"restart_count">()));
                // None stays None. A number is clamped, so -5 becomes 0.0 and 40000000 becomes
                // 31536000.0.
                put(payload, zn::interned<"uptime_seconds">(),
                    a.get<"uptime_seconds">().is_none() ? py::none() : bounded_seconds(a.get<"uptime_seconds">()));
                // The revision is the same for every heartbeat, so heartbeats are told apart by
                // their source id and time, which the caller supplies.
                return prepare_event(EventSpec{a.get<"context">(), zn::interned<"instance_heartbeat">(),
                                               a.get<"heartbeat_source_id">(), a.get<"heartbeat_bucket_utc">(), payload,
                                               zn::interned<"minute">(), {}, {}});
            },
            "The event of one heartbeat.");

    // This adapter reads its arguments by position: context, source id, observation time, then
    // values. Reordering the names in the signature would silently shift what a[0] to a[3] mean.
    zn::def(m, "prepare_uploader_health",
            keywords({"context", "health_source_id", "observed_at_utc", "values"}),
            [](zn::Args& a) -> py::object {
                py::handle values = a[3];
                py::dict payload;
                // Fields read through item are required: a dict without the key raises, and no
                // event is prepared. The fields read through py_get go into the payload without
                // conversion.
                put(payload, zn::interned<"outbox_row_count">(), int_form(item(values, zn::interned<"outbox_row_count">())));
                put(payload, zn::interned<"outbox_byte_count">(), int_form(item(values, zn::interned<"outbox_byte_count">())));
                put(payload, zn::interned<"oldest_pending_age_seconds">(),
                    bounded_seconds(item(values, zn::interned<"oldest_pending_age_seconds">())));
                put(payload, zn::interned<"last_attempted_sequence">(), zn::py_get(values, zn::interned<"last_attempted_sequence">()));
                put(payload, zn::interned<"last_acknowledged_sequence">(),
                    zn::py_get(values, zn::interned<"last_acknowledged_sequence">()));
                put(payload, zn::interned<"retry_state">(), zn::py_str(item(values, zn::interned<"retry_state">())));
                put(payload, zn::interned<"quarantine_count">(), int_form(item(values, zn::interned<"quarantine_count">())));
                // The payload receives a real True or False, not the caller's object, so 1 is
                // stored as True.
                put(payload, zn::interned<"paused">(), py::bool_(zn::truthy(item(values, zn::interned<"paused">()))));
                put(payload, zn::interned<"last_success_at_utc">(), zn::py_get(values, zn::interned<"last_success_at_utc">()));
                put(payload, zn::interned<"last_error_class">(), zn::py_get(values, zn::interned<"last_error_class">()));
                return prepare_event(EventSpec{a[0], zn::interned<"uploader_health">(), a[1], a[2], payload,
                                               zn::interned<"snapshot">(), {}, {}});
            },
            "The event of one snapshot of the uploader's health.");

    zn::def(m, "prepare_retry_event",
            keywords({"context", "retry_source_id", "evaluation_source_id", "submission_lineage_id", "product_type",
                      "retry_count", "reason_code", "happened_at_utc", "era_number", "exhausted"},
                     {"scheduled_for_utc"}),
            [](const RetryEventArgs& a) -> py::object {
                // The time of the happening is the event's time in both outcomes. A later
                // scheduled time appears only in the payload.
                py::handle happened = a.get<"happened_at_utc">(), scheduled = a.get<"scheduled_for_utc">();
                py::dict payload;
                put(payload, zn::interned<"retry_id">(), a.get<"retry_source_id">());
                put(payload, zn::interned<"retry_count">(), int_form(a.get<"retry_count">()));
                put(payload, zn::interned<"reason_code">(), zn::py_str(a.get<"reason_code">()));
                put(payload, zn::interned<"product_type">(), a.get<"product_type">());
                // The one truth test of `exhausted`.
                bool exhausted = zn::truthy(a.get<"exhausted">());
                // The key's name tells the outcome. An exhausted retry ignores the scheduled time,
                // and a scheduled one falls back to the time of the happening when no true
                // scheduled time was given, so one of the two keys is present in each payload.
                if (exhausted)
                    put(payload, zn::interned<"exhausted_at_utc">(), happened);
                else
                    put(payload, zn::interned<"retry_at_utc">(), zn::truthy(scheduled) ? scheduled : happened);
                // The two identifiers are passed on as given, None included. Only the era number
                // is converted.
                py::dict lineage;
                put(lineage, zn::interned<"evaluation_id">(), a.get<"evaluation_source_id">());
                put(lineage, zn::interned<"submission_id">(), a.get<"submission_lineage_id">());
                put(lineage, zn::interned<"era_number">(), int_form(a.get<"era_number">()));
                // The outcome and the count together form the revision, so retry 3 gives
                // "scheduled:3" or "exhausted:3". The two events of one source id stay distinct
                // even at the same count. The count is formatted from the argument, not from the
                // converted payload value.
                return prepare_event(EventSpec{a.get<"context">(),
                                               exhausted ? zn::interned<"retry_exhausted">() : zn::interned<"retry_scheduled">(),
                                               a.get<"retry_source_id">(), happened, payload,
                                               revision(exhausted ? "exhausted:" : "scheduled:", a.get<"retry_count">()),
                                               lineage, {}});
            },
            "The event of a submission retry that is scheduled or exhausted.");
}

}  // namespace mordaxe
