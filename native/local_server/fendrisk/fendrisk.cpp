// The local server's web application, built on its first request.
#include "zentrovel/native.hpp"

namespace py = pybind11;
using namespace zn;

ZN_MODULE(fendrisk, m) {
    ClassBuilder app(m, "_FendriskApp");
    app.def("__init__", Signature{arg("self"), arg("app_factory")}, [](Args& a) {
        py::handle self = a[0];
        self.attr("_app_factory") = a[1];
        self.attr("_app") = py::none();
        return py::none();
    });
    app.def("_load", Signature{arg("self")}, [](Args& a) -> py::object {
        py::handle self = a[0];
        // No suspension point between the test and the assignment: on one
        // event loop the factory runs once per successful build.
        if (self.attr("_app").is_none()) self.attr("_app") = self.attr("_app_factory")();
        return self.attr("_app");
    });
    app.def_coroutine("__call__", Signature{arg("self"), arg("scope"), arg("receive"), arg("send")}, [](Args& a) {
        py::object self = py::reinterpret_borrow<py::object>(a[0]);
        py::object scope = py::reinterpret_borrow<py::object>(a[1]);
        py::object receive = py::reinterpret_borrow<py::object>(a[2]);
        py::object send = py::reinterpret_borrow<py::object>(a[3]);
        return make_deferred_awaitable([self, scope, receive, send]() -> py::object {
            py::object application = self.attr("_load")();
            return application(scope, receive, send);
        });
    });
    app.finish();
}
