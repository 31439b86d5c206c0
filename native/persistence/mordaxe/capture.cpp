// Event preparation (the stable identifier, the thirteen metadata fields and
// the outside call), the live-capture question, and the host conversions the
// adapters share.
#include "mordaxe.hpp"
#include "zentrovel/imports.hpp"

namespace mordaxe {

py::object int_form(py::handle value) { return zn::py_int(value); }

py::object float_form(py::handle value) { return zn::py_float(value); }

// Brings a number of seconds into 0.0 to 31536000.0. Both tests are negated so that NaN, for which
// each comparison is false, is caught by the first and becomes 0.0. For example -3 gives 0.0, 12
// gives 12.0 and infinity gives 31536000.0.
py::object bounded_seconds(py::handle value) {
    double v = PyFloat_AS_DOUBLE(float_form(value).ptr());
    if (!(v > 0.0)) v = 0.0;
    if (!(31536000.0 > v)) v = 31536000.0;
    return zn::steal(PyFloat_FromDouble(v));
}

// str(value) when it is true, else the fallback text.
py::object text_or(py::handle value, py::handle fallback) {
    // The fallback goes back as the object it is, without a conversion to text, and it also
    // replaces false values such as 0.
    if (zn::truthy(value)) return zn::py_str(value);
    return py::reinterpret_borrow<py::object>(fallback);
}

// None when the value is None or equals the empty text, else str(value).
py::object optional_text(py::handle value) {
    // Unlike text_or, this keeps other false values: 0 becomes the text "0".
    if (value.is_none() || zn::py_equal(value, zn::interned<"">())) return py::none();
    return zn::py_str(value);
}

// max(int(value), floor): the integer form unless floor is greater.
py::object int_at_least(py::handle value, long floor) {
    // With a floor of 1, 0 gives 1 and 7.9 gives 7. On a tie the converted value itself is
    // returned.
    py::object v = int_form(value);
    py::int_ low(floor);
    return zn::py_compare(low, v, Py_GT) ? py::object(low) : v;
}

// Calls the dict type itself, so the result is a new plain dict even for a dict subclass, and an
// iterable of pairs works too. The copy is shallow: nested values stay shared with the source.
py::object dict_copy(py::handle value) {
    return zn::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value.ptr()));
}

// Entries are turned into text before duplicates are dropped, and sorted as text: 10, 2 and "2"
// give ["10", "2"]. Sorting is what makes the result repeatable, as a set has no dependable order.
py::object sorted_distinct_texts(py::handle items) {
    py::object distinct = zn::steal(PySet_New(nullptr));
    py::object it = zn::steal(PyObject_GetIter(items.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object entry = py::reinterpret_steal<py::object>(raw);
        if (PySet_Add(distinct.ptr(), zn::py_str(entry).ptr()) < 0) throw py::error_already_set();
    }
    // PyIter_Next returns null both at the end and on an error, so only this check keeps a failed
    // iteration from passing as a shorter list.
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object out = zn::steal(PySequence_List(distinct.ptr()));
    if (PyList_Sort(out.ptr()) < 0) throw py::error_already_set();
    return out;
}

// Goes through the general subscript protocol, so it serves mappings and sequences alike and
// honours a type's own __getitem__.
py::object item(py::handle values, py::handle key) { return zn::steal(PyObject_GetItem(values.ptr(), key.ptr())); }

namespace {

// "contributor_event." + format(event_type, "") + ".v" + format(version, "").
// The texts of plain event types at the default version are kept once made:
// only event types of the table get here, so there are at most nineteen.
py::object schema_version_text(py::handle event_type, py::handle version) {
    // A raw pointer that is never released, so no static destructor touches a Python object once
    // the interpreter is gone.
    static PyObject* defaults = nullptr;
    int overflow = 0;
    // Exact types only: a subclass could format itself differently, and True is not taken for an
    // integer here. An integer too large for a long sets the overflow flag instead of raising, and
    // so counts as not plain.
    bool plain = PyUnicode_CheckExact(event_type.ptr()) &&
                 (!version || (PyLong_CheckExact(version.ptr()) &&
                               PyLong_AsLongAndOverflow(version.ptr(), &overflow) == 2 && !overflow));
    if (plain) {
        if (!defaults) defaults = zn::steal(PyDict_New()).release().ptr();
        // The reference is borrowed from the dict. Null means either a miss or an error, which the
        // check below tells apart.
        PyObject* known = PyDict_GetItemWithError(defaults, event_type.ptr());
        if (known) return py::reinterpret_borrow<py::object>(known);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // A null version means 2, so an event type "x" without one gives "contributor_event.x.v2";
    // version 3 gives ".v3" and is not kept.
    py::object number = version ? py::reinterpret_borrow<py::object>(version) : py::int_(2);
    py::object text = zn::steal(PyUnicode_FromFormat("contributor_event.%U.v%U", zn::py_format(event_type).ptr(),
                                                     zn::py_format(number).ptr()));
    if (plain && PyDict_SetItem(defaults, event_type.ptr(), text.ptr()) < 0) throw py::error_already_set();
    return text;
}

// The wide adapters' parameters, in their signatures' order.
using SourceEventArgs = zn::Named<"context", "event_type", "source_record_id", "occurred_at_utc", "payload",
                                  "semantic_revision", "lineage", "event_schema_version">;

}  // namespace

py::object prepare_event(const EventSpec& s) {
    // 1. The identifier, before anything else.
    py::object wallet = lower_text(zn::py_str(s.context.attr(zn::interned<"wallet_address">())));
    py::object instance = s.context.attr(zn::interned<"instance_id">());
    // These parts alone feed the identifier: time, payload, lineage and schema version do not
    // alter it, while a new semantic revision does. The array only borrows its objects, which the
    // locals and the spec keep alive during the call.
    PyObject* parts[5] = {wallet.ptr(), instance.ptr(), s.event_type.ptr(), s.source_record_id.ptr(),
                          s.semantic_revision.ptr()};
    py::object event_id = stable_id(parts, 5);

    // 2. The source record type; only a failed lookup becomes the refusal.
    py::object table = current(zn::interned<"_SOURCE_RECORD_TYPE_BY_EVENT">());
    PyObject* found = PyObject_GetItem(table.ptr(), s.event_type.ptr());
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        // Takes the pending KeyError off the interpreter, so that %R can run the event type's repr
        // with no error set.
        py::error_already_set lookup;
        zn::Handling handling(lookup.value());
        py::object message = zn::steal(
            PyUnicode_FromFormat("event type %R has no local-source adapter", s.event_type.ptr()));
        zn::raise_from(PyExc_ValueError, message, lookup.value());
    }
    py::object record_type = py::reinterpret_steal<py::object>(found);

    // 3. The thirteen keys, in order.
    py::object schema_text = schema_version_text(s.event_type, s.schema_version);
    py::object library = s.context.attr(zn::interned<"library_version">());
    if (!zn::truthy(library)) library = py::reinterpret_borrow<py::object>(zn::interned<"unknown">());
    py::dict metadata;
    put(metadata, zn::interned<"event_id">(), event_id);
    put(metadata, zn::interned<"event_type">(), s.event_type);
    put(metadata, zn::interned<"event_schema_version">(), schema_text);
    put(metadata, zn::interned<"wallet_address">(), wallet);
    put(metadata, zn::interned<"instance_id">(), instance);
    put(metadata, zn::interned<"occurred_at_utc">(), s.occurred_at_utc);
    // The same value as the occurrence time: no clock is read here, so the moment of preparation
    // leaves no trace in the metadata.
    put(metadata, zn::interned<"observed_at_utc">(), s.occurred_at_utc);
    put(metadata, zn::interned<"source_record_type">(), record_type);
    // The metadata carries the text form, while the identifier was given the record id
    // unconverted.
    put(metadata, zn::interned<"source_record_id">(), zn::py_str(s.source_record_id));
    put(metadata, zn::interned<"taxonomy_version">(), zn::interned<"zentrovel-contributor-taxonomy.v1">());
    put(metadata, zn::interned<"status_vocabulary_version">(), zn::interned<"zentrovel-contributor-status.v1">());
    put(metadata, zn::interned<"library_version">(), library);
    put(metadata, zn::interned<"producer_version">(), zn::interned<"zentrovel-library-contributor-capture.v2">());

    // 4. A lineage, as dict.update applies it.
    if (s.lineage && zn::truthy(s.lineage)) {
        // A lineage key equal to one already present replaces its value but keeps its place; new
        // keys follow at the end. The direct call is for plain dicts only, since dict.update also
        // accepts iterables of pairs and PyDict_Update does not.
        if (PyDict_CheckExact(s.lineage.ptr())) {
            if (PyDict_Update(metadata.ptr(), s.lineage.ptr()) < 0) throw py::error_already_set();
        } else {
            zn::steal(PyObject_CallMethodOneArg(metadata.ptr(), zn::interned<"update">().ptr(), s.lineage.ptr()));
        }
    }

    // 5. The event module's preparation, as bound on this module now.
    static PyObject* kwnames = nullptr;
    // Built once and reused. A failed build leaves the pointer null, so the next call tries again.
    if (!kwnames) {
        kwnames = PyTuple_Pack(2, zn::interned<"metadata">().ptr(), zn::interned<"payload">().ptr());
        if (!kwnames) throw py::error_already_set();
    }
    py::object prepare = current(zn::interned<"prepare_contributor_event">());
    // Both values are passed by keyword, hence the positional count of 0 below; their order must
    // match the names in kwnames.
    PyObject* args[2] = {metadata.ptr(), s.payload.ptr()};
    return zn::steal(PyObject_Vectorcall(prepare.ptr(), args, 0, kwnames));
}

void define_capture(py::module_& m) {
    zn::def(m, "live_capture_enabled", zn::Signature{zn::arg("data_dir"), zn::kwonly("occurred_at_utc")},
            [](zn::Args& a) -> py::object {
                // Resolved afresh on every question; nothing is cached.
                py::object loader = zn::from_import("zentrovel.persistence.dulvance", "quenlow_gate");
                py::object gate = loader(a[0]);
                // Without a gate the answer is False, whereas an exception from the loader or the
                // gate reaches the caller.
                if (gate.is_none()) return py::bool_(false);
                py::object answer = gate.attr("live_capture_enabled")(py::arg("occurred_at_utc") = a[1]);
                return py::bool_(zn::truthy(answer));
            },
            "Whether the consent gate of `data_dir` admits a live fact that occurred at `occurred_at_utc`.");

    // The default schema version is read from the module while this definition runs, so
    // _EVENT_SCHEMA_VERSION must be set on it beforehand, and rebinding it later does not change
    // the default.
    zn::def(m, "prepare_source_event",
            zn::Signature{zn::kwonly("context"), zn::kwonly("event_type"), zn::kwonly("source_record_id"),
                          zn::kwonly("occurred_at_utc"), zn::kwonly("payload"), zn::kwonly("semantic_revision"),
                          zn::kwonly("lineage", py::none()),
                          zn::kwonly("event_schema_version", m.attr("_EVENT_SCHEMA_VERSION"))},
            [](const SourceEventArgs& a) -> py::object {
                // Values are matched to EventSpec by position, so this order must follow any
                // change to the struct. An omitted lineage arrives as None, which prepare_event
                // treats like a null handle.
                return prepare_event(EventSpec{a.get<"context">(), a.get<"event_type">(), a.get<"source_record_id">(),
                                               a.get<"occurred_at_utc">(), a.get<"payload">(),
                                               a.get<"semantic_revision">(), a.get<"lineage">(),
                                               a.get<"event_schema_version">()});
            },
            "The prepared event of one local fact: its stable identifier and metadata, handed with the payload "
            "to the event preparation.");
}

}  // namespace mordaxe
