// The binding object of the Windows native seam: a capsule holding a shared
// owner of the implementation.
#include "windows_native.hpp"

#include "zentrovel/native.hpp"

namespace kestrane::windows {
namespace {

// Carries a shared owner of the native calls through Python inside a named capsule. make_binding
// puts a heap-allocated shared_ptr behind the capsule, and binding_of copies it back out of a
// boundary's attribute, so a caller's copy keeps the calls alive even after the capsule is
// collected.
constexpr const char* kCapsuleName = "zentrovel.distribution.kestrane.native_binding";

void release(PyObject* capsule) {
    delete static_cast<std::shared_ptr<NativeCalls>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

}  // namespace

pybind11::object make_binding(std::shared_ptr<NativeCalls> calls) {
    auto* owner = new std::shared_ptr<NativeCalls>(std::move(calls));
    PyObject* capsule = PyCapsule_New(owner, kCapsuleName, release);
    // The destructor runs only for a capsule that exists, so a failed creation must free the owner
    // here.
    if (capsule == nullptr) {
        delete owner;
        throw pybind11::error_already_set();
    }
    return pybind11::reinterpret_steal<pybind11::object>(capsule);
}

std::shared_ptr<NativeCalls> binding_of(pybind11::handle boundary) {
    pybind11::object binding = zn::getattr_or(boundary, kBindingAttribute, pybind11::none());
    // An absent attribute reads as None; a non-capsule or a capsule of another name fails the
    // check before any cast.
    if (binding.is_none() || !PyCapsule_IsValid(binding.ptr(), kCapsuleName))
        zn::raise(PyExc_TypeError, "Windows handle file system is not bound to a native interface");
    return *static_cast<std::shared_ptr<NativeCalls>*>(PyCapsule_GetPointer(binding.ptr(), kCapsuleName));
}

}  // namespace kestrane::windows
