// The submission adapters: queued, attempted, status changes and the final
// state, with the statistics and payment evidence they carry.
#include "mordaxe.hpp"

namespace mordaxe {
namespace {

// A mapping is returned as the same object, not a copy, so callers must only read it. Other values
// are turned into text and parsed: '{"margin": 1}' gives a dict, while "[1]" and "null" parse but
// raise ValueError because they are not objects. Malformed text raises the json module's own
// error.
py::object json_mapping(py::handle value) {
    if (value.is_none() || zn::py_equal(value, zn::interned<"">())) return py::none();
    if (zn::is_mapping(value)) return py::reinterpret_borrow<py::object>(value);
    py::object decoded = zn::import_attr("json", "loads")(zn::py_str(value));
    if (!zn::is_mapping(decoded)) zn::raise(PyExc_ValueError, "submission evidence must decode to an object");
    return decoded;
}

// Retired keys raise, but other unknown keys are skipped in silence, unlike in
// validate_statistic_keys. Once evidence is present the record has the same members whatever it
// contains, with None for those it lacks.
py::object submission_is_stats(py::handle value) {
    py::object decoded = json_mapping(value);
    if (decoded.is_none()) return py::none();
    py::object retired = current(zn::interned<"_RETIRED_SUBMISSION_STATISTIC_REPLACEMENTS">());
    // The whole mapping is checked before a value is read, so a retired key raises even when its
    // replacement is present too.
    for (py::handle key : decoded) {
        py::object replacement = zn::steal(PyObject_CallMethodOneArg(retired.ptr(), zn::interned<"get">().ptr(), key.ptr()));
        if (!replacement.is_none())
            zn::raise(PyExc_ValueError, zn::steal(PyUnicode_FromFormat("submission statistic key %R is retired; use %R",
                                                                         key.ptr(), replacement.ptr())));
    }
    py::dict record;
    // Names are tried in order and the first one present decides, even if its value is None. The
    // result is stored under target, whatever name it was found by.
    auto take = [&](py::handle target, std::initializer_list<py::handle> names) {
        py::object found = py::none();
        for (py::handle name : names) {
            if (zn::py_contains(decoded, name)) {
                found = item(decoded, name);
                break;
            }
        }
        put(record, target, number(found));
    };
    take(zn::interned<"sharpe">(), {zn::interned<"sharpe">()});
    take(zn::interned<"annualized_returns">(), {zn::interned<"annualized_returns">()});
    take(zn::interned<"turnover">(), {zn::interned<"turnover">()});
    // The only statistic with a second spelling. {"max_drawdown": 0.1} is stored as drawdown 0.1
    // unless the retired table has refused that key; with both keys present, "drawdown" is the one
    // read.
    take(zn::interned<"drawdown">(), {zn::interned<"drawdown">(), zn::interned<"max_drawdown">()});
    take(zn::interned<"margin">(), {zn::interned<"margin">()});
    return record;
}

// The value of the first key present in the mapping, or None.
py::object first_present(py::handle mapping, py::handle first, py::handle second) {
    // Presence decides, not the value: a first key that holds None hides the second.
    if (zn::py_contains(mapping, first)) return item(mapping, first);
    if (zn::py_contains(mapping, second)) return item(mapping, second);
    return py::none();
}

// The amount is what makes a payment. Without one the result is None, even if the evidence carries
// a reference. Given {"amount": 5, "reference": "r1"} and no payment_usdc, the record holds USDC,
// 5.0 and "r1".
py::object local_payment(py::handle payment, py::handle payment_usdc) {
    // Decoding comes first, so malformed evidence raises even when payment_usdc already supplies
    // the amount.
    py::object decoded = json_mapping(payment);
    py::object amount = py::reinterpret_borrow<py::object>(payment_usdc);
    // An explicit payment_usdc takes precedence over the evidence. Only None counts as not given,
    // so an explicit 0 is kept and yields a record with a zero amount.
    if (amount.is_none() && !decoded.is_none())
        amount = first_present(decoded, zn::interned<"amount">(), zn::interned<"payment_usdc">());
    if (amount.is_none()) return py::none();
    py::object reference =
        decoded.is_none() ? py::none() : first_present(decoded, zn::interned<"payment_reference">(), zn::interned<"reference">());
    py::dict record;
    put(record, zn::interned<"asset">(), zn::interned<"USDC">());
    put(record, zn::interned<"amount">(), float_form(amount));
    put(record, zn::interned<"payment_reference">(), optional_text(reference));
    return record;
}

// Every product type other than "strategy" selects the signal key; no unknown type is refused
// here.
py::handle pool_key(py::handle product_type) {
    return zn::py_equal(product_type, zn::interned<"strategy">()) ? zn::interned<"strategy_pool_name">() : zn::interned<"signal_pool_name">();
}

// None stays None, so "not yet known" remains distinct from False in the payload.
py::object usefulness(py::handle useful) {
    if (useful.is_none()) return py::none();
    return py::bool_(zn::truthy(useful));
}

// An absent simulation leaves the member out of the lineage altogether, where other optional
// values are written as None.
void put_simulation(py::dict& lineage, py::handle simulation_id) {
    if (!simulation_id.is_none() && !zn::py_equal(simulation_id, zn::interned<"">()))
        put(lineage, zn::interned<"simulation_id">(), zn::py_str(simulation_id));
}

// Arguments of the finalized adapter, in its order.
struct Finalized {
    // These are borrowed handles, so the objects behind them must outlive the struct. Since they
    // all share one type, the compiler cannot notice two values swapped in an initialiser; its
    // order has to match this list.
    py::handle context, evaluation_source_id, submission_id, simulation_id, status, finalized_at_utc, era_number,
        useful, rejection_code, is_stats, payment, payment_usdc;
};

// Shared by the finalized adapter and by the status adapter when it is asked to finalize. The
// status may be local or canonical text, because canonical words map to themselves.
py::object prepare_finalized(const Finalized& f) {
    // Both checks run before anything is built. "paid" becomes "accepted" and goes on; "pending"
    // maps to itself and is then refused as not an end state.
    py::object terminal = terminal_status(canonical_status(f.status));
    py::object submission_text = zn::py_str(f.submission_id);
    py::dict lineage;
    put(lineage, zn::interned<"evaluation_id">(), f.evaluation_source_id);
    put(lineage, zn::interned<"submission_id">(), submission_text);
    put(lineage, zn::interned<"era_number">(), int_form(f.era_number));
    put_simulation(lineage, f.simulation_id);
    py::dict payload;
    put(payload, zn::interned<"status">(), terminal);
    put(payload, zn::interned<"finalized_at_utc">(), f.finalized_at_utc);
    put(payload, zn::interned<"useful">(), usefulness(f.useful));
    put(payload, zn::interned<"rejection_code">(), optional_text(f.rejection_code));
    put(payload, zn::interned<"is_stats">(), submission_is_stats(f.is_stats));
    put(payload, zn::interned<"local_payment">(), local_payment(f.payment, f.payment_usdc));
    // The end state is part of the revision, for example "final:accepted", so the same submission
    // finalized as "rejected" carries a different revision.
    py::object revision = zn::concat({zn::interned<"final:">(), zn::py_str(terminal)});
    // The submission's text serves as the event's source id, and the finalization time is both the
    // event time and a payload member.
    return prepare_event(EventSpec{f.context, zn::interned<"submission_finalized">(), submission_text, f.finalized_at_utc,
                                   payload, revision, lineage, {}});
}

py::object derive_transition_id(py::handle wallet, py::handle instance, py::handle submission, py::handle ordinal,
                                py::handle prior, py::handle status) {
    // The tuple of keyword names is built on the first call and kept for the life of the process,
    // so later calls reuse it.
    static PyObject* kwnames = nullptr;
    if (!kwnames) {
        kwnames = PyTuple_Pack(6, zn::interned<"wallet_address">().ptr(), zn::interned<"instance_id">().ptr(),
                               zn::interned<"submission_id">().ptr(), zn::interned<"transition_ordinal">().ptr(),
                               zn::interned<"prior_status">().ptr(), zn::interned<"status">().ptr());
        if (!kwnames) throw py::error_already_set();
    }
    // The derivation function is looked up by name on each call and not held in a static, unlike
    // the keyword names.
    py::object fn = current(zn::interned<"derive_submission_transition_id">());
    // Values pair with kwnames by position, so the two lists must change together. A swap would
    // raise no error here and would give a different id for the same transition.
    PyObject* args[6] = {wallet.ptr(), instance.ptr(), submission.ptr(), ordinal.ptr(), prior.ptr(), status.ptr()};
    // The zero is the number of positional arguments: all six values go by keyword, so the Python
    // function's own parameter order does not matter.
    return zn::steal(PyObject_Vectorcall(fn.ptr(), args, 0, kwnames));
}

// The wide adapters' parameters, in their signatures' order.
using SubmissionQueuedArgs = zn::Named<"context", "queue_source_id", "evaluation_source_id", "submission_lineage_id",
                                       "product_type", "pool_name", "priority", "queued_at_utc", "era_number">;
using SubmissionAttemptedArgs = zn::Named<"context", "attempt_source_id", "evaluation_source_id",
                                          "submission_lineage_id", "product_type", "pool_name", "idempotency_key",
                                          "started_at_utc", "era_number">;
using SubmissionStatusArgs = zn::Named<"context", "evaluation_source_id", "submission_id", "simulation_id", "status",
                                       "transition_ordinal", "prior_status", "observed_at_utc", "era_number", "useful",
                                       "rejection_code", "is_stats", "payment", "payment_usdc", "finalized">;
using SubmissionFinalizedArgs = zn::Named<"context", "evaluation_source_id", "submission_id", "simulation_id", "status",
                                          "finalized_at_utc", "era_number", "useful", "rejection_code", "is_stats",
                                          "payment", "payment_usdc">;

}  // namespace

void define_submission(py::module_& m) {
    // As a def in this module would state them.
    const zn::Annotations t(m, {"collections.abc", "typing"});
    // The annotation objects are made once here and shared by the signatures below.
    py::object ctx = t("ContributorSourceContext");
    py::object text = t("str");
    py::object any_object = t("object");
    py::object integer = t("int");
    py::object optional_text_type = t("str | None");
    py::object optional_bool = t("bool | None");
    py::object evidence = t("collections.abc.Mapping[str, typing.Any] | str | None");
    py::object optional_float = t("float | None");
    py::object boolean = t("bool");
    // kw declares a keyword the caller must pass; kwd declares one with a default. The defaults
    // are created once, at definition, and are None or False, so sharing them between calls has no
    // effect.
    auto kw = [](const char* name, py::object ann) { return zn::kwonly(name).annotated(std::move(ann)); };
    auto kwd = [](const char* name, py::object d, py::object ann) { return zn::kwonly(name, std::move(d)).annotated(std::move(ann)); };

    zn::def(m, "_json_mapping", zn::Signature{zn::arg("value").annotated(evidence)},
            [](zn::Args& a) { return json_mapping(a[0]); },
            "Submission evidence as a mapping: a given mapping itself, or JSON text decoded.");
    zn::def(m, "_submission_is_stats",
            zn::Signature{zn::arg("value").annotated(evidence)}.returns(t("dict[str, float | None] | None")),
            [](zn::Args& a) { return submission_is_stats(a[0]); },
            "The five canonical submission statistics of the evidence, or None.");
    zn::def(m, "_local_payment",
            zn::Signature{zn::arg("payment").annotated(evidence), zn::arg("payment_usdc").annotated(optional_float)}
                .returns(t("dict[str, typing.Any] | None")),
            [](zn::Args& a) { return local_payment(a[0], a[1]); },
            "The payment record of the payment evidence, or None.");

    // The keywords here and the names in SubmissionQueuedArgs describe the same arguments in the
    // same order, so a parameter added to one has to be added to the other at the same place.
    zn::def(m, "prepare_submission_queued",
            zn::Signature{kw("context", ctx), kw("queue_source_id", text), kw("evaluation_source_id", text),
                          kw("submission_lineage_id", text), kw("product_type", text), kw("pool_name", any_object),
                          kw("priority", integer), kw("queued_at_utc", text), kw("era_number", integer)},
            [](const SubmissionQueuedArgs& a) -> py::object {
                py::dict payload;
                put(payload, zn::interned<"queue_id">(), a.get<"queue_source_id">());
                // The pool's key, named by the product type, comes before the
                // product type itself in the payload's member order.
                py::handle key = pool_key(a.get<"product_type">());
                // With product type "strategy" and pool "A", the payload holds strategy_pool_name
                // "A"; with "signal" the same value goes under signal_pool_name. The pool may be
                // any object, since only its text is stored.
                put(payload, key, zn::py_str(a.get<"pool_name">()));
                put(payload, zn::interned<"product_type">(), a.get<"product_type">());
                put(payload, zn::interned<"priority">(), int_form(a.get<"priority">()));
                put(payload, zn::interned<"queued_at_utc">(), a.get<"queued_at_utc">());
                py::dict lineage;
                put(lineage, zn::interned<"evaluation_id">(), a.get<"evaluation_source_id">());
                // The lineage names this submission_id although the argument is the lineage id, so
                // queued and attempted events carry it under the member that later events use.
                put(lineage, zn::interned<"submission_id">(), a.get<"submission_lineage_id">());
                put(lineage, zn::interned<"era_number">(), int_form(a.get<"era_number">()));
                // The queue entry is the event's source, and the revision is the fixed word
                // "queued", so it does not vary with priority or pool.
                return prepare_event(EventSpec{a.get<"context">(), zn::interned<"submission_queued">(),
                                               a.get<"queue_source_id">(), a.get<"queued_at_utc">(), payload,
                                               zn::interned<"queued">(), lineage, {}});
            },
            "The event of a submission entering the local queue.");

    // Follows the shape of the queued adapter, but the attempt is the source, so two attempts with
    // different ids for one submission are events with different sources.
    zn::def(m, "prepare_submission_attempted",
            zn::Signature{kw("context", ctx), kw("attempt_source_id", text), kw("evaluation_source_id", text),
                          kw("submission_lineage_id", text), kw("product_type", text), kw("pool_name", any_object),
                          kw("idempotency_key", text), kw("started_at_utc", text), kw("era_number", integer)},
            [](const SubmissionAttemptedArgs& a) -> py::object {
                py::dict payload;
                put(payload, zn::interned<"attempt_id">(), a.get<"attempt_source_id">());
                // The pool's key, named by the product type, comes before the
                // product type itself in the payload's member order.
                py::handle key = pool_key(a.get<"product_type">());
                put(payload, key, zn::py_str(a.get<"pool_name">()));
                put(payload, zn::interned<"product_type">(), a.get<"product_type">());
                // Only the digest of the idempotency key enters the payload, never the key itself.
                // Equal keys still give equal digests, so attempts can be matched by it.
                put(payload, zn::interned<"idempotency_reference_sha256">(),
                    text_sha256(zn::py_str(a.get<"idempotency_key">())));
                put(payload, zn::interned<"started_at_utc">(), a.get<"started_at_utc">());
                py::dict lineage;
                put(lineage, zn::interned<"evaluation_id">(), a.get<"evaluation_source_id">());
                put(lineage, zn::interned<"submission_id">(), a.get<"submission_lineage_id">());
                put(lineage, zn::interned<"era_number">(), int_form(a.get<"era_number">()));
                // The start time serves as the event time as well as a payload member, and the
                // revision is the fixed word "attempted".
                return prepare_event(EventSpec{a.get<"context">(), zn::interned<"submission_attempted">(),
                                               a.get<"attempt_source_id">(), a.get<"started_at_utc">(), payload,
                                               zn::interned<"attempted">(), lineage, {}});
            },
            "The event of an attempt to submit.");

    // Returns a tuple in both cases, with one event or two, so callers can iterate over the result
    // without looking at finalized.
    zn::def(m, "prepare_submission_status",
            zn::Signature{kw("context", ctx), kw("evaluation_source_id", text), kw("submission_id", text),
                          kw("simulation_id", optional_text_type), kw("status", text),
                          kw("transition_ordinal", integer), kw("prior_status", optional_text_type),
                          kw("observed_at_utc", text), kw("era_number", integer),
                          kwd("useful", py::none(), optional_bool), kwd("rejection_code", py::none(), optional_text_type),
                          kwd("is_stats", py::none(), evidence), kwd("payment", py::none(), evidence),
                          kwd("payment_usdc", py::none(), optional_float), kwd("finalized", py::bool_(false), boolean)},
            [](const SubmissionStatusArgs& a) -> py::object {
                py::handle context = a.get<"context">(), evaluation = a.get<"evaluation_source_id">(),
                           submission = a.get<"submission_id">(), simulation = a.get<"simulation_id">(),
                           status = a.get<"status">(), ordinal = a.get<"transition_ordinal">(),
                           prior = a.get<"prior_status">(), observed = a.get<"observed_at_utc">(),
                           era = a.get<"era_number">(), useful = a.get<"useful">(),
                           rejection = a.get<"rejection_code">(), is_stats = a.get<"is_stats">(),
                           payment = a.get<"payment">(), payment_usdc = a.get<"payment_usdc">();
                // Statuses are made canonical before the transition id is derived. Two local texts
                // with one meaning, such as "signal_is_passed" and "accepted", therefore feed the
                // same status into the id.
                py::object canonical = canonical_status(status);
                // None marks a transition with no earlier status and must skip the mapping,
                // because its text "None" matches no rule and would raise.
                py::object canonical_prior = prior.is_none() ? py::none() : canonical_status(prior);
                py::object submission_text = zn::py_str(submission);
                // Converted once and used for both the id and the payload, so the ordinal that was
                // hashed or otherwise derived from is the one a reader sees.
                py::object ordinal_value = int_form(ordinal);
                // The wallet as the event's identity fixes it, lower-cased, so a
                // transition captured through either letter case is one fact.
                py::object wallet = lower_text(zn::py_str(context.attr(zn::interned<"wallet_address">())));
                // The id depends on wallet, instance, submission, ordinal and both statuses, but
                // not on the observation time or the evidence. Seeing the same transition again at
                // a later time gives the derivation the same inputs.
                py::object transition_id =
                    derive_transition_id(wallet, context.attr(zn::interned<"instance_id">()), submission_text, ordinal_value,
                                         canonical_prior, canonical);
                py::dict lineage;
                put(lineage, zn::interned<"evaluation_id">(), evaluation);
                put(lineage, zn::interned<"submission_id">(), submission_text);
                // One transition id appears in the lineage, in the payload and as the event's
                // source id; all three must stay the same object or value.
                put(lineage, zn::interned<"transition_id">(), transition_id);
                put(lineage, zn::interned<"era_number">(), int_form(era));
                put_simulation(lineage, simulation);
                py::dict payload;
                put(payload, zn::interned<"transition_id">(), transition_id);
                put(payload, zn::interned<"transition_ordinal">(), ordinal_value);
                put(payload, zn::interned<"prior_status">(), canonical_prior);
                put(payload, zn::interned<"status">(), canonical);
                put(payload, zn::interned<"status_observed_at_utc">(), observed);
                put(payload, zn::interned<"useful">(), usefulness(useful));
                put(payload, zn::interned<"rejection_code">(), optional_text(rejection));
                // Evidence is decoded while the payload is built, so bad statistics or payment
                // data raise before prepare_event is called for either event.
                put(payload, zn::interned<"is_stats">(), submission_is_stats(is_stats));
                put(payload, zn::interned<"local_payment">(), local_payment(payment, payment_usdc));
                // The source is the transition, not the submission, so each status change of one
                // submission is its own event. The finalized event below uses the submission
                // instead.
                py::object first = prepare_event(EventSpec{context, zn::interned<"submission_status_changed">(),
                                                           transition_id, observed, payload,
                                                           zn::interned<"transition">(), lineage, {}});
                // The flag is tested by truth value, after the first event has been prepared.
                if (!zn::truthy(a.get<"finalized">())) return py::make_tuple(first);
                // The canonical status is passed on, and the observation time doubles as the
                // finalization time. The raw evidence is handed over too and is decoded a second
                // time there. If the status is not an end state, this call raises and the caller
                // receives neither event, not even the first.
                py::object second = prepare_finalized(Finalized{context, evaluation, submission, simulation, canonical,
                                                                observed, era, useful, rejection, is_stats, payment,
                                                                payment_usdc});
                return py::make_tuple(first, second);
            },
            "The event of a submission status change, and its finalized event when asked.");

    // Builds the final event alone, for callers that have no transition to report. It takes no
    // ordinal or prior status, and its lineage has no transition id.
    zn::def(m, "prepare_submission_finalized",
            zn::Signature{kw("context", ctx), kw("evaluation_source_id", text), kw("submission_id", text),
                          kw("simulation_id", optional_text_type), kw("status", text), kw("finalized_at_utc", text),
                          kw("era_number", integer), kwd("useful", py::none(), optional_bool),
                          kwd("rejection_code", py::none(), optional_text_type), kwd("is_stats", py::none(), evidence),
                          kwd("payment", py::none(), evidence), kwd("payment_usdc", py::none(), optional_float)},
            [](const SubmissionFinalizedArgs& a) -> py::object {
                // Each value is fetched by name but placed by position, in the field order of
                // Finalized. Checks and conversions are left to prepare_finalized, so both routes
                // to a final event apply the same rules.
                return prepare_finalized(
                    Finalized{a.get<"context">(), a.get<"evaluation_source_id">(), a.get<"submission_id">(),
                              a.get<"simulation_id">(), a.get<"status">(), a.get<"finalized_at_utc">(),
                              a.get<"era_number">(), a.get<"useful">(), a.get<"rejection_code">(), a.get<"is_stats">(),
                              a.get<"payment">(), a.get<"payment_usdc">()});
            },
            "The event of a submission reaching its end state.");
}

}  // namespace mordaxe
