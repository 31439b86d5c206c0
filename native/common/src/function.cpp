/*
 * Gives C++ callables the calling behaviour of a Python `def`. A Signature checks and indexes its
 * parameters once, when it is built; make_function then joins it with an implementation in a
 * garbage-collected Python object. A call enters at nf_vectorcall, where bind sorts the arguments
 * into an Args in declaration order, and the implementation reads them from there. Binding
 * failures raise TypeErrors worded like CPython's. The getters and setters near the end expose the
 * same data as the attributes that introspection expects of a function.
 */
#include "zentrovel/function.hpp"

#include <new>
#include <stdexcept>

namespace zn {

// Ends by throwing, so control does not come back to the code that asked for the argument.
void Args::read_past_bound(size_t i, size_t size) {
    PyErr_Format(PyExc_SystemError, "bound argument %zu read, but the call bound %zu", i, size);
    throw py::error_already_set();
}

Param arg(std::string name) { return Param{std::move(name), ParamKind::PositionalOrKeyword, {}, {}}; }
Param arg(std::string name, py::object d) {
    return Param{std::move(name), ParamKind::PositionalOrKeyword, std::move(d), {}};
}
Param posonly(std::string name) { return Param{std::move(name), ParamKind::PositionalOnly, {}, {}}; }
Param posonly(std::string name, py::object d) {
    return Param{std::move(name), ParamKind::PositionalOnly, std::move(d), {}};
}
Param kwonly(std::string name) { return Param{std::move(name), ParamKind::KeywordOnly, {}, {}}; }
Param kwonly(std::string name, py::object d) {
    return Param{std::move(name), ParamKind::KeywordOnly, std::move(d), {}};
}
Param varargs(std::string name) { return Param{std::move(name), ParamKind::VarPositional, {}, {}}; }
Param varkwargs(std::string name) { return Param{std::move(name), ParamKind::VarKeyword, {}, {}}; }

// Both constructors finish with layout(), so a Signature built from a parameter list has its
// indexes ready or does not exist at all.
Signature::Signature(std::initializer_list<Param> p) : params(p) { layout(); }
Signature::Signature(std::vector<Param> p) : params(std::move(p)) { layout(); }

// One pass checks the order of kinds and derives the numbers that bind works from. For (a, /, b,
// c=1, *args, d) it adds up posonly_count 1, argcount 3, positional_default_count 1 and
// kwonly_count 1, with named_index {0, 1, 2, 4} and varargs_index 3.
void Signature::layout() {
    int stage = 0;  // 0 posonly, 1 pos-or-kw, 2 after *args, 3 kw-only, 4 after **kwargs
    bool seen_default = false;
    for (size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        switch (p.kind) {
        case ParamKind::PositionalOnly:
        case ParamKind::PositionalOrKeyword: {
            int want = p.kind == ParamKind::PositionalOnly ? 0 : 1;
            // The stage may stay or rise but not fall: a positional-only parameter after a
            // positional-or-keyword one gives 1 > 0 and throws, as does a positional parameter
            // after *args (2 > 1).
            if (stage > want) throw std::logic_error("signature: positional parameter out of order: " + p.name);
            stage = want;
            // Rejecting a non-default after a default keeps the defaulted parameters at the end of
            // the positional ones. bind and get_defaults rely on this when they take argcount -
            // positional_default_count as the first slot with a default.
            if (p.has_default()) {
                seen_default = true;
                ++positional_default_count;
            } else if (seen_default) {
                throw std::logic_error("signature: non-default parameter follows default: " + p.name);
            }
            if (p.kind == ParamKind::PositionalOnly) ++posonly_count;
            ++argcount;
            // Maps slot number to position in params. Positional parameters come before
            // keyword-only ones, so slots 0 to argcount - 1 are positional and the next
            // kwonly_count are keyword-only; *args and **kwargs get no slot.
            named_index.push_back(static_cast<int>(i));
            break;
        }
        case ParamKind::VarPositional:
            // A second *args finds stage 2 and is refused by the same test as one that follows a
            // keyword-only parameter.
            if (stage > 1) throw std::logic_error("signature: *args out of order");
            stage = 2;
            varargs_index = static_cast<int>(i);
            break;
        case ParamKind::KeywordOnly:
            // No check of defaults here: keyword-only parameters with and without defaults may be
            // mixed in whatever order, as in Python.
            if (stage > 3) throw std::logic_error("signature: keyword-only parameter after **kwargs");
            stage = 3;
            ++kwonly_count;
            named_index.push_back(static_cast<int>(i));
            break;
        case ParamKind::VarKeyword:
            if (stage > 3) throw std::logic_error("signature: two **kwargs");
            stage = 4;
            varkw_index = static_cast<int>(i);
            break;
        }
    }
}

namespace {

// The C++ half of a function object, kept behind a pointer so that new and delete run its
// constructors and destructors; names[i] belongs to the parameter at sig.named_index[i].
struct FunctionData {
    Signature sig;
    Impl impl;
    std::vector<py::object> names;  // interned names of the named slots
};

// The Python half. PyObject_GC_New runs no C++ constructors, so make_function must set each field
// by hand. The PyObject pointers are owned references, and data is owned too and deleted in
// nf_dealloc.
struct NativeFunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Null until attributes are first stored or __dict__ is read; the generic attribute code
    // creates it through tp_dictoffset.
    PyObject* dict;
    PyObject* weakreflist;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    // Null until __signature__ is first read or assigned; then it holds the built
    // inspect.Signature or the assigned object.
    PyObject* signature;
    FunctionData* data;
};

// --- CPython's binding messages -------------------------------------------

void format_missing(const char* kind, PyObject* names /* list of reprs */, PyObject* qualname) {
    // Taken before the list is shortened below, because the message needs the full count. The list
    // must not be empty: the last branch reads the two final items.
    Py_ssize_t len = PyList_GET_SIZE(names);
    PyObject* name_str = nullptr;
    if (len == 1) {
        name_str = Py_NewRef(PyList_GET_ITEM(names, 0));
    } else if (len == 2) {
        name_str = PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names, 0), PyList_GET_ITEM(names, 1));
    } else {
        // Three or more names get commas and a final "and". For 'a', 'b', 'c' the tail is ", 'b',
        // and 'c'", the list shrinks to 'a', and joining the two gives "'a', 'b', and 'c'".
        PyObject* tail = PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names, len - 2),
                                              PyList_GET_ITEM(names, len - 1));
        if (!tail) return;
        if (PyList_SetSlice(names, len - 2, len, nullptr) < 0) {
            Py_DECREF(tail);
            return;
        }
        PyObject* comma = PyUnicode_FromString(", ");
        PyObject* head = comma ? PyUnicode_Join(comma, names) : nullptr;
        Py_XDECREF(comma);
        if (head) name_str = PyUnicode_Concat(head, tail);
        Py_XDECREF(head);
        Py_DECREF(tail);
    }
    if (!name_str) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", qualname, len, kind,
                 len == 1 ? "" : "s", name_str);
    Py_DECREF(name_str);
}

// Collects the reprs of the empty slots that had to be filled. For positional parameters the range
// stops before the first default; for keyword-only ones it covers them all, which is right only
// because bind has already put their defaults into the slots.
void missing_arguments(const FunctionData& d, bool positional, PyObject* const* slots, PyObject* qualname) {
    Py_ssize_t start, end;
    if (positional) {
        start = 0;
        end = d.sig.argcount - d.sig.positional_default_count;
    } else {
        start = d.sig.argcount;
        end = start + d.sig.kwonly_count;
    }
    PyObject* names = PyList_New(0);
    if (!names) return;
    for (Py_ssize_t i = start; i < end; ++i) {
        if (slots[i] == nullptr) {
            PyObject* r = PyObject_Repr(d.names[i].ptr());
            if (!r || PyList_Append(names, r) < 0) {
                Py_XDECREF(r);
                Py_DECREF(names);
                return;
            }
            // PyList_Append took its own reference, so the one from PyObject_Repr is released
            // here.
            Py_DECREF(r);
        }
    }
    format_missing(positional ? "positional" : "keyword-only", names, qualname);
    Py_DECREF(names);
}

// For (a, b=1, *, c) called with three positionals and c=4 this gives "takes from 1 to 2
// positional arguments but 3 positional arguments (and 1 keyword-only argument) were given". The
// keyword-only count comes from the slots, so the keywords must be bound before this is called.
void too_many_positional(const FunctionData& d, Py_ssize_t given, PyObject* const* slots, PyObject* qualname) {
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = d.sig.argcount; i < d.sig.argcount + d.sig.kwonly_count; ++i)
        if (slots[i] != nullptr) ++kwonly_given;
    Py_ssize_t defcount = d.sig.positional_default_count;
    bool plural;
    PyObject* sig;
    if (defcount) {
        plural = true;
        sig = PyUnicode_FromFormat("from %zd to %zd", d.sig.argcount - defcount, d.sig.argcount);
    } else {
        plural = d.sig.argcount != 1;
        sig = PyUnicode_FromFormat("%zd", d.sig.argcount);
    }
    if (!sig) return;
    PyObject* kwonly_sig;
    if (kwonly_given) {
        kwonly_sig = PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                          given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : "");
    } else {
        // Without keyword-only arguments the middle part is empty, and the text reads like "takes
        // 1 positional argument but 2 were given".
        kwonly_sig = PyUnicode_FromString("");
    }
    if (!kwonly_sig) {
        Py_DECREF(sig);
        return;
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", qualname, sig,
                 plural ? "s" : "", given, kwonly_sig, given == 1 && !kwonly_given ? "was" : "were");
    Py_DECREF(sig);
    Py_DECREF(kwonly_sig);
}

// Reports keywords that name positional-only parameters; returns true when
// it set an error.
bool positional_only_passed_as_keyword(const FunctionData& d, PyObject* kwnames, PyObject* qualname) {
    PyObject* conflicts = PyList_New(0);
    // A failure in here also returns true: an exception is then set, and the caller must not
    // replace it with its own message.
    if (!conflicts) return true;
    Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    // The outer loop runs over the parameters, so conflicts are listed in declaration order and
    // not in the order of the call.
    for (Py_ssize_t k = 0; k < d.sig.posonly_count; ++k) {
        PyObject* posonly_name = d.names[k].ptr();
        for (Py_ssize_t i = 0; i < n; ++i) {
            int cmp = PyObject_RichCompareBool(posonly_name, PyTuple_GET_ITEM(kwnames, i), Py_EQ);
            if (cmp < 0) {
                Py_DECREF(conflicts);
                return true;
            }
            if (cmp) {
                if (PyList_Append(conflicts, posonly_name) < 0) {
                    Py_DECREF(conflicts);
                    return true;
                }
                break;
            }
        }
    }
    if (PyList_GET_SIZE(conflicts) == 0) {
        Py_DECREF(conflicts);
        return false;
    }
    PyObject* comma = PyUnicode_FromString(", ");
    PyObject* joined = comma ? PyUnicode_Join(comma, conflicts) : nullptr;
    Py_XDECREF(comma);
    Py_DECREF(conflicts);
    if (!joined) return true;
    PyErr_Format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                 qualname, joined);
    Py_DECREF(joined);
    return true;
}

// Binds one vectorcall to the declared parameters, following the order of
// checks of CPython's own frame set-up so the first error reported is the
// same one a `def` would report.
bool bind(const FunctionData& d, PyObject* qualname, PyObject* const* args, size_t nargsf, PyObject* kwnames,
          Args& out) {
    // For (a, b=2, *args, c) called as f(1, c=5), the slots start as {1, null, 5}, the default
    // fills in 2, and named_index {0, 1, 3} spreads them over Args, whose index 2 receives an
    // empty tuple.
    const Signature& s = d.sig;
    // The vectorcall protocol may set a flag bit in nargsf, so the count has to be extracted and
    // not used raw.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t total = s.argcount + s.kwonly_count;
    // Borrowed references, one per named parameter.
    PyObject* inline_slots[16] = {};
    std::vector<PyObject*> heap_slots;
    PyObject** slots = inline_slots;
    // Up to 16 named parameters are bound without a heap allocation; the vector stays empty unless
    // it is needed.
    if (total > 16) {
        heap_slots.assign(static_cast<size_t>(total), nullptr);
        slots = heap_slots.data();
    }

    // Positionals beyond argcount get no slot. They go to *args just below, or are reported after
    // the keywords have been looked at.
    Py_ssize_t n = nargs < s.argcount ? nargs : s.argcount;
    for (Py_ssize_t i = 0; i < n; ++i) slots[i] = args[i];

    py::object star;
    if (s.varargs_index >= 0) {
        // With argcount 2 and five positionals the tuple holds 3; with no surplus it is an empty
        // tuple, so *args is present in both cases.
        PyObject* t = PyTuple_New(nargs > n ? nargs - n : 0);
        if (!t) return false;
        // PyTuple_SET_ITEM takes over a reference while the caller's array only lends them, hence
        // the Py_NewRef.
        for (Py_ssize_t i = n; i < nargs; ++i) PyTuple_SET_ITEM(t, i - n, Py_NewRef(args[i]));
        star = py::reinterpret_steal<py::object>(t);
    }
    py::object kwdict;
    if (s.varkw_index >= 0) {
        PyObject* dct = PyDict_New();
        if (!dct) return false;
        kwdict = py::reinterpret_steal<py::object>(dct);
    }

    if (kwnames) {
        Py_ssize_t kwcount = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < kwcount; ++i) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
            // Keyword values follow the positional ones in the same array, in the order of
            // kwnames.
            PyObject* value = args[nargs + i];
            if (!PyUnicode_Check(keyword)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", qualname);
                return false;
            }
            // The search starts past the positional-only names, so such a name used as a keyword
            // counts as unknown and may land in **kwargs, as Python allows. Comparing pointers
            // comes first because the names here are interned and keywords in calls usually are
            // too.
            Py_ssize_t j = s.posonly_count;
            for (; j < total; ++j)
                if (d.names[j].ptr() == keyword) break;
            if (j == total) {
                // Equal text can still sit in a different string object, for instance a key built
                // at run time and passed with **, so a miss by identity is followed by a
                // comparison by value.
                for (j = s.posonly_count; j < total; ++j) {
                    int cmp = PyObject_RichCompareBool(keyword, d.names[j].ptr(), Py_EQ);
                    if (cmp < 0) return false;
                    if (cmp) break;
                }
            }
            if (j == total) {
                if (!kwdict) {
                    // Tried first because it gives the more precise error; when it returns false,
                    // no conflict was found and no exception is set.
                    if (s.posonly_count && positional_only_passed_as_keyword(d, kwnames, qualname)) return false;
                    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname,
                                 keyword);
                    return false;
                }
                if (PyDict_SetItem(kwdict.ptr(), keyword, value) < 0) return false;
                continue;
            }
            // The slot was filled by a positional argument or an earlier equal keyword: f(1, a=2)
            // with a as the first parameter ends here.
            if (slots[j] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname, keyword);
                return false;
            }
            slots[j] = value;
        }
    }

    // Must follow the keyword loop: keyword errors are reported first, and the message counts the
    // keyword-only slots filled there.
    if (nargs > s.argcount && s.varargs_index < 0) {
        too_many_positional(d, nargs, slots, qualname);
        return false;
    }

    if (nargs < s.argcount) {
        // The number of positional parameters without a default. With argcount 3 and one default,
        // m is 2; a call with one positional must find slot 1 filled by keyword, while slot 2 may
        // fall back to its default.
        Py_ssize_t m = s.argcount - s.positional_default_count;
        Py_ssize_t missing = 0;
        for (Py_ssize_t i = nargs; i < m; ++i)
            if (slots[i] == nullptr) ++missing;
        if (missing) {
            missing_arguments(d, true, slots, qualname);
            return false;
        }
        // Slots already filled by position or keyword keep their value. Defaults are lent from the
        // signature, which the function object keeps alive.
        for (Py_ssize_t i = m; i < s.argcount; ++i)
            if (slots[i] == nullptr) slots[i] = s.params[s.named_index[i]].default_value.ptr();
    }

    if (s.kwonly_count > 0) {
        Py_ssize_t missing = 0;
        for (Py_ssize_t i = s.argcount; i < total; ++i) {
            // Defaults are stored even after a missing argument has been found, so that the slots
            // still null afterwards are exactly the ones missing_arguments should name.
            if (slots[i] != nullptr) continue;
            const Param& p = s.params[s.named_index[i]];
            if (p.has_default()) {
                slots[i] = p.default_value.ptr();
                continue;
            }
            ++missing;
        }
        if (missing) {
            missing_arguments(d, false, slots, qualname);
            return false;
        }
    }

    // Args is indexed by position in the declaration, not by slot number, so named_index
    // translates. The slots only borrow; from here on Args holds references of its own.
    out.reset(s.params.size());
    for (Py_ssize_t i = 0; i < total; ++i)
        out.slot(s.named_index[i]) = py::reinterpret_borrow<py::object>(slots[i]);
    if (s.varargs_index >= 0) out.slot(s.varargs_index) = std::move(star);
    if (s.varkw_index >= 0) out.slot(s.varkw_index) = std::move(kwdict);
    return true;
}

// --- the function type ----------------------------------------------------

PyObject* nf_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // C++ exceptions must not unwind into the interpreter, so the handlers turn them into a
    // pending Python exception and a null result. std::exception comes last because the other
    // caught types derive from it and would lose their Python type there.
    auto* f = reinterpret_cast<NativeFunctionObject*>(self);
    try {
        Args a;
        if (!bind(*f->data, f->qualname, args, nargsf, kwnames, a)) return nullptr;
        py::object r = f->data->impl(a);
        // An implementation that returns an empty object means None; a null result without an
        // exception set would be an error to the interpreter.
        if (!r) return Py_NewRef(Py_None);
        return r.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// The collector sees every object the function holds that can lead back to
// it: its attributes, and in FunctionData the parameters' defaults and
// annotations (a default may be a mutable container that comes to hold the
// function). Not visited: the parameter names (interned texts, which hold
// nothing) and the implementation, a closure whose captures cannot be
// enumerated. Closures capture module-lifetime state (a module's context or
// its classes), which lives as long as the module anyway; a cycle through a
// closure is therefore never collected, but it holds nothing a running
// process would release earlier. tp_clear leaves FunctionData alone, so a
// function that survives a collection still binds its arguments: clearing
// the other members of a cycle breaks it.
int nf_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<NativeFunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->signature);
    if (const FunctionData* d = f->data) {
        for (const Param& p : d->sig.params) {
            Py_VISIT(p.default_value.ptr());
            Py_VISIT(p.annotation.ptr());
        }
        Py_VISIT(d->sig.return_annotation.ptr());
    }
    return 0;
}

// Leaves name and qualname in place, since get_name and bind's messages use them without a null
// check. The cleared fields may be null: their getters give None or, for the signature, build it
// again.
int nf_clear(PyObject* self) {
    auto* f = reinterpret_cast<NativeFunctionObject*>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->signature);
    return 0;
}

void nf_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<NativeFunctionObject*>(self);
    // Has to come before fields are released: dropping them can run arbitrary code and start a
    // collection, which must not traverse a half-destroyed object.
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    nf_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    // Runs the destructors of the defaults, annotations, names and the implementation's captures.
    delete f->data;
    f->data = nullptr;
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
}

// Makes the function usable as a method: read through an instance it yields a bound method, read
// through the class (no obj) it yields itself.
PyObject* nf_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* nf_repr(PyObject* self) {
    auto* f = reinterpret_cast<NativeFunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<NativeFunctionObject*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<NativeFunctionObject*>(self)->qualname);
}

// A null value is how Python asks for deletion. Refusing it, along with non-strings, keeps both
// texts non-null for the code that formats them with %U.
int set_text(PyObject** slot, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}
int set_name(PyObject* self, PyObject* v, void*) {
    return set_text(&reinterpret_cast<NativeFunctionObject*>(self)->name, v, "__name__");
}
int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_text(&reinterpret_cast<NativeFunctionObject*>(self)->qualname, v, "__qualname__");
}

// Turns an unset field into None, so a deleted __doc__ or __module__ reads as None.
PyObject* get_slot(PyObject* v) { return Py_NewRef(v ? v : Py_None); }
PyObject* get_doc(PyObject* self, void*) { return get_slot(reinterpret_cast<NativeFunctionObject*>(self)->doc); }
int set_doc(PyObject* self, PyObject* v, void*) {
    Py_XSETREF(reinterpret_cast<NativeFunctionObject*>(self)->doc, Py_XNewRef(v));
    return 0;
}
PyObject* get_module(PyObject* self, void*) {
    return get_slot(reinterpret_cast<NativeFunctionObject*>(self)->module);
}
int set_module(PyObject* self, PyObject* v, void*) {
    Py_XSETREF(reinterpret_cast<NativeFunctionObject*>(self)->module, Py_XNewRef(v));
    return 0;
}

// Translates the parameters into inspect.Parameter objects. Parameter.empty stands for a default
// or annotation that is absent, which keeps it distinct from one that is None.
PyObject* build_signature(const Signature& s) {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list params;
    for (const Param& p : s.params) {
        const char* kind = "POSITIONAL_OR_KEYWORD";
        switch (p.kind) {
        case ParamKind::PositionalOnly: kind = "POSITIONAL_ONLY"; break;
        case ParamKind::PositionalOrKeyword: kind = "POSITIONAL_OR_KEYWORD"; break;
        case ParamKind::VarPositional: kind = "VAR_POSITIONAL"; break;
        case ParamKind::KeywordOnly: kind = "KEYWORD_ONLY"; break;
        case ParamKind::VarKeyword: kind = "VAR_KEYWORD"; break;
        }
        params.append(Parameter(p.name, Parameter.attr(kind),
                                py::arg("default") = p.has_default() ? p.default_value : empty,
                                py::arg("annotation") = p.annotation ? p.annotation : empty));
    }
    py::object sig = inspect.attr("Signature")(
        params, py::arg("return_annotation") = s.return_annotation ? s.return_annotation : empty);
    return sig.release().ptr();
}

// Built on first read, so importing inspect is put off until somebody asks. A failed build leaves
// the field null and the next read tries again; deleting __signature__ also brings the built one
// back.
PyObject* get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<NativeFunctionObject*>(self);
    if (!f->signature) {
        try {
            f->signature = build_signature(f->data->sig);
        } catch (py::error_already_set& e) {
            e.restore();
            return nullptr;
        }
    }
    return Py_NewRef(f->signature);
}
int set_signature(PyObject* self, PyObject* v, void*) {
    Py_XSETREF(reinterpret_cast<NativeFunctionObject*>(self)->signature, Py_XNewRef(v));
    return 0;
}

// Makes a new tuple on each read from the trailing defaults: for (a, b=1, c=2) the loop runs over
// slots 1 and 2 and gives (1, 2).
PyObject* get_defaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<NativeFunctionObject*>(self);
    const Signature& s = f->data->sig;
    if (s.positional_default_count == 0) Py_RETURN_NONE;
    PyObject* t = PyTuple_New(s.positional_default_count);
    if (!t) return nullptr;
    Py_ssize_t k = 0;
    for (Py_ssize_t i = s.argcount - s.positional_default_count; i < s.argcount; ++i)
        PyTuple_SET_ITEM(t, k++, Py_NewRef(s.params[s.named_index[i]].default_value.ptr()));
    return t;
}

// The dict is created at the first default found, so a function without keyword-only defaults
// gives None. It is a new dict each time; changing it does not alter how calls bind.
PyObject* get_kwdefaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<NativeFunctionObject*>(self);
    const Signature& s = f->data->sig;
    PyObject* d = nullptr;
    for (Py_ssize_t i = s.argcount; i < s.argcount + s.kwonly_count; ++i) {
        const Param& p = s.params[s.named_index[i]];
        if (!p.has_default()) continue;
        if (!d && !(d = PyDict_New())) return nullptr;
        if (PyDict_SetItem(d, f->data->names[i].ptr(), p.default_value.ptr()) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    if (!d) Py_RETURN_NONE;
    return d;
}

// A null setter makes the attribute read-only: __defaults__ and __kwdefaults__ can be read but not
// replaced.
PyGetSetDef nf_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type is set up on first use. If PyType_Ready fails, the exception leaves the outer static
// uninitialised, so the next call runs the set-up again.
PyTypeObject* function_type() {
    static PyTypeObject* type = [] {
        static PyTypeObject t{};
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
        t.tp_name = "zentrovel.native_function";
        t.tp_basicsize = sizeof(NativeFunctionObject);
        // The method-descriptor flag lets the interpreter skip the bound method and pass the
        // instance as first positional argument, which gives the same result as nf_descr_get
        // followed by a call. Without a base-type flag, Python code cannot subclass the type.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_vectorcall_offset = offsetof(NativeFunctionObject, vectorcall);
        t.tp_call = PyVectorcall_Call;
        t.tp_dealloc = nf_dealloc;
        t.tp_traverse = nf_traverse;
        t.tp_clear = nf_clear;
        t.tp_descr_get = nf_descr_get;
        t.tp_repr = nf_repr;
        t.tp_getset = nf_getset;
        t.tp_dictoffset = offsetof(NativeFunctionObject, dict);
        t.tp_weaklistoffset = offsetof(NativeFunctionObject, weakreflist);
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        return &t;
    }();
    return type;
}

// {"a", "b"} becomes "(a, b)" and an empty list "()".
std::string joined_names(const std::vector<std::string>& names) {
    std::string out = "(";
    for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    return out + ")";
}

// An implementation that reads its arguments by name must read exactly the
// parameters of its signature, in their order.
void check_names(const FunctionInfo& info, const Signature& sig, const ParamNames& names) {
    // Compares whole ordered lists, *args and **kwargs included, so a swapped pair is caught as
    // well as a missing name.
    std::vector<std::string> declared, read;
    for (const Param& p : sig.params) declared.push_back(p.name);
    for (size_t i = 0; i < names.count; ++i) read.push_back(names.names[i]);
    if (declared == read) return;
    const std::string& qualname = info.qualname.empty() ? info.name : info.qualname;
    PyErr_Format(PyExc_SystemError, "%s() reads its arguments as %s, but its signature declares %s", qualname.c_str(),
                 joined_names(read).c_str(), joined_names(declared).c_str());
    throw py::error_already_set();
}

}  // namespace

py::object make_function(FunctionInfo info, Signature sig, Impl impl) {
    // A null result means the implementation gives no names to compare, and the check is skipped.
    if (const ParamNames* names = impl.names()) check_names(info, sig, *names);
    PyTypeObject* tp = function_type();
    auto data = std::make_unique<FunctionData>();
    // Follows named_index so that names[k] matches slot k, and interns the texts so that bind's
    // pointer comparison can hit. Must run before sig is moved from.
    for (int idx : sig.named_index) {
        PyObject* s = PyUnicode_InternFromString(sig.params[idx].name.c_str());
        if (!s) throw py::error_already_set();
        data->names.push_back(py::reinterpret_steal<py::object>(s));
    }
    data->sig = std::move(sig);
    data->impl = std::move(impl);

    // The steps that can throw come before the object is allocated. After that, the fields only
    // take over finished references, so no half-filled object can be left behind.
    py::str name(info.name);
    py::str qualname(info.qualname.empty() ? info.name : info.qualname);
    py::object module = info.module.empty() ? py::object(py::none()) : py::object(py::str(info.module));
    py::object doc = info.doc.empty() ? py::object(py::none()) : py::object(py::str(info.doc));

    auto* f = PyObject_GC_New(NativeFunctionObject, tp);
    if (!f) throw py::error_already_set();
    f->vectorcall = nf_vectorcall;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->name = name.release().ptr();
    f->qualname = qualname.release().ptr();
    f->module = module.release().ptr();
    f->doc = doc.release().ptr();
    f->signature = nullptr;
    f->data = data.release();
    // Tracking waits until all fields are set, because a collection may traverse the object from
    // this point on.
    PyObject_GC_Track(f);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

// Creates a module-level function: the qualified name equals the plain one and __module__ is the
// module's own name. The result is bound in the module and also returned.
py::object def(py::module_& m, const std::string& name, Signature sig, Impl impl, const std::string& doc) {
    FunctionInfo info{name, name, py::cast<std::string>(m.attr("__name__")), doc};
    py::object fn = make_function(std::move(info), std::move(sig), std::move(impl));
    m.attr(name.c_str()) = fn;
    return fn;
}

// Only sets a mark that inspect.iscoroutinefunction recognises; how the function runs is
// unchanged. The mark is stored as an attribute, so fn must accept attributes.
py::object mark_coroutine_function(py::object fn) {
    return py::module_::import("inspect").attr("markcoroutinefunction")(fn);
}

}  // namespace zn
