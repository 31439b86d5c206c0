// The consent gate: default-on only after a complete approval; the opt-out is
// read afresh and settled before anything else on every question.
#include "quenlow.hpp"

namespace quenlow {
namespace {

// Goes through the Python method, not the stored callable, so a subclass that overrides
// upload_enabled also changes the three questions below.
bool upload_enabled(py::handle self) { return zn::truthy(self.attr("upload_enabled")()); }

bool permits(py::handle self, py::handle occurred_at_utc) {
    return zn::truthy(self.attr("consent").attr("permits")(occurred_at_utc));
}

}  // namespace

void define_gate(py::module_& m) {
    zn::ClassBuilder gate(m, "QuenlowGate", py::tuple(),
                          "Default-on only after a complete contributor event approval; opt-out always wins.");
    // Checks that opted_out can be called but does not call it; the answer is fetched later, each
    // time it is needed.
    gate.def("__init__", zn::Signature{zn::arg("self"), zn::arg("consent"), zn::kwonly("opted_out")},
             [](zn::Args& a) -> py::object {
                 if (!zn::py_isinstance(a[1], current("Quenlow")))
                     zn::raise(py::handle(PyExc_TypeError), "consent must be Quenlow");
                 if (!zn::is_callable(a[2])) zn::raise(py::handle(PyExc_TypeError), "opted_out must be callable");
                 a[0].attr("consent") = a[1];
                 a[0].attr("_opted_out") = a[2];
                 return py::none();
             });
    gate.def("upload_enabled", zn::Signature{zn::arg("self")}, [](zn::Args& a) -> py::object {
        // A truthy answer means opted out, hence the negation. Nothing is cached, so a changed
        // choice takes effect at the next call.
        return py::bool_(!zn::truthy(a[0].attr("_opted_out")()));
    });
    gate.def("live_capture_enabled", zn::Signature{zn::arg("self"), zn::kwonly("occurred_at_utc")},
             [](zn::Args& a) -> py::object {
                 // Once opted out, the answer is false without consulting the consent object at
                 // all.
                 if (!upload_enabled(a[0])) return py::bool_(false);
                 return py::bool_(permits(a[0], a[1]));
             });
    // Applies the same two tests in the same order as live_capture_enabled, but refuses with the
    // reason where that one returns false.
    gate.def("require_live_capture", zn::Signature{zn::arg("self"), zn::kwonly("occurred_at_utc")},
             [](zn::Args& a) -> py::object {
                 if (!upload_enabled(a[0])) refuse("contributor event capture is opted out");
                 if (!permits(a[0], a[1])) refuse("contributor event predates the approved consent boundary");
                 return py::none();
             });
    // Returns the reason an event is not eligible, or None when it is, so callers must test for
    // None and not for truth. An event that is both opted out and too early reports "opted_out".
    gate.def("backfill_eligibility", zn::Signature{zn::arg("self"), zn::kwonly("occurred_at_utc")},
             [](zn::Args& a) -> py::object {
                 if (!upload_enabled(a[0])) return py::str("opted_out");
                 if (!permits(a[0], a[1])) return py::str("pre_consent");
                 return py::none();
             });
    gate.finish();
}

}  // namespace quenlow
