"""The native binder must answer every call exactly as an equivalent def."""

from __future__ import annotations

import gc
import inspect
import weakref

import pytest

from zentrovel import _binder_probe as probe

# (python source of the def, parameters for the native function)
SIGNATURES = {
    "f": ("def f(a, b=1, *, label): pass",
          [("a", "arg"), ("b", "arg", 1), ("label", "kwonly")]),
    "g": ("def g(a, /, b, *args, k=2, **kw): pass",
          [("a", "posonly"), ("b", "arg"), ("args", "varargs"), ("k", "kwonly", 2), ("kw", "varkw")]),
    "h": ("def h(): pass", []),
    "p": ("def p(a, b, /, c=3): pass",
          [("a", "posonly"), ("b", "posonly"), ("c", "arg", 3)]),
    "many": ("def many(a, b, c, d, *, x, y, z): pass",
             [("a", "arg"), ("b", "arg"), ("c", "arg"), ("d", "arg"),
              ("x", "kwonly"), ("y", "kwonly"), ("z", "kwonly")]),
    "one": ("def one(a): pass", [("a", "arg")]),
    # Below and above the sixteen named parameters the binder keeps on the
    # stack; beyond them it binds into a heap array.
    "wide13": ("def wide13(p0, p1, p2, p3, p4, p5, p6, p7, p8=8, *, k0, k1, k2=2, k3): pass",
               [(f"p{i}", "arg") for i in range(8)] + [("p8", "arg", 8), ("k0", "kwonly"), ("k1", "kwonly"),
                                                      ("k2", "kwonly", 2), ("k3", "kwonly")]),
    "wide17": ("def wide17(p0, /, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10=10, p11=11, *args,"
               " k0, k1, k2=2, k3, k4, **kw): pass",
               [("p0", "posonly")] + [(f"p{i}", "arg") for i in range(1, 10)] + [("p10", "arg", 10),
                ("p11", "arg", 11), ("args", "varargs"), ("k0", "kwonly"), ("k1", "kwonly"), ("k2", "kwonly", 2),
                ("k3", "kwonly"), ("k4", "kwonly"), ("kw", "varkw")]),
}

WIDE13_KW = {"k0": 0, "k1": 1, "k3": 3}
WIDE17_KW = {"k0": 0, "k1": 1, "k3": 3, "k4": 4}

CALLS = [
    ("f", (), {}),
    ("f", (1,), {}),
    ("f", (1, 2, 3), {"label": 1}),
    ("f", (1, 2, 3), {}),
    ("f", (1, 2, 3, 4), {"label": 5}),
    ("f", (1,), {"x": 2, "label": 3}),
    ("f", (1,), {"a": 2, "label": 1}),
    ("f", (1, 2, 3), {"x": 1}),
    ("g", (), {"a": 1, "b": 2}),
    ("g", (), {}),
    ("g", (1,), {}),
    ("h", (1,), {}),
    ("h", (1, 2), {}),
    ("h", (), {"x": 1}),
    ("p", (), {"a": 1, "b": 2}),
    ("p", (1,), {"b": 2}),
    ("p", (1, 2, 3, 4), {}),
    ("many", (), {}),
    ("many", (1,), {"y": 2}),
    ("many", (1, 2, 3, 4), {"y": 2}),
    ("one", (1, 2), {}),
    ("one", (), {"b": 1}),
    ("wide13", (), {}),
    ("wide13", tuple(range(8)), {"k0": 0}),
    ("wide13", tuple(range(10)), WIDE13_KW),
    ("wide13", tuple(range(8)), dict(WIDE13_KW, p0=0)),
    ("wide13", tuple(range(8)), dict(WIDE13_KW, z=1)),
    ("wide17", (), {}),
    ("wide17", (0,), {"k1": 1}),
    ("wide17", tuple(range(10)), {"k0": 0, "k3": 3}),
    ("wide17", tuple(range(10)), dict(WIDE17_KW, p1=1)),
    ("wide17", tuple(range(9)), WIDE17_KW),
]

# Calls that fit: the native function must bind them as Python would.
GOOD_CALLS = [
    ("f", (1,), {"label": "x"}),
    ("f", (), {"a": 1, "b": 5, "label": "x"}),
    ("g", (1, 2, 3, 4), {"k": 9, "z": 0, "a": 7}),
    ("g", (1,), {"b": 2}),
    ("p", (1, 2), {}),
    ("p", (1, 2), {"c": 0}),
    ("wide13", tuple(range(8)), WIDE13_KW),
    ("wide13", tuple(range(9)), dict(WIDE13_KW, k2=7)),
    ("wide13", (), dict(WIDE13_KW, **{f"p{i}": i for i in range(8)})),
    ("wide17", tuple(range(10)), WIDE17_KW),
    ("wide17", tuple(range(14)), dict(WIDE17_KW, k2=9, extra=1, p0=5)),
    ("wide17", (0,), dict(WIDE17_KW, **{f"p{i}": i for i in range(1, 12)})),
]


def python_def(name):
    ns: dict = {}
    exec(SIGNATURES[name][0], ns)
    return ns[name]


def native(name):
    return probe.make_function(name, SIGNATURES[name][1])


def python_binding(name, args, kwargs):
    sig = inspect.signature(python_def(name))
    bound = sig.bind(*args, **kwargs)
    bound.apply_defaults()
    return dict(bound.arguments)


@pytest.mark.parametrize("name,args,kwargs", CALLS)
def test_wrong_calls_raise_cpythons_own_text(name, args, kwargs):
    with pytest.raises(TypeError) as expected:
        python_def(name)(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        native(name)(*args, **kwargs)
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("name,args,kwargs", GOOD_CALLS)
def test_fitting_calls_bind_like_python(name, args, kwargs):
    got = native(name)(*args, **kwargs)
    want = python_binding(name, args, kwargs)
    # *args arrive as a tuple and **kwargs as a dict, as in a def.
    assert got == want


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_inspect_sees_the_declared_signature(name):
    assert inspect.signature(native(name)) == inspect.signature(python_def(name))


class Box:
    def put(self, item, *, label=None):
        pass


def test_methods_bind_self_and_report_the_qualified_name():
    cls = probe.make_class("Box", "put", [("self", "arg"), ("item", "arg"), ("label", "kwonly", None)])
    obj, ref = cls(), Box()
    assert obj.put(5) == {"self": obj, "item": 5, "label": None}
    for args in [(), (1, 2)]:
        with pytest.raises(TypeError) as expected:
            ref.put(*args)
        with pytest.raises(TypeError) as got:
            obj.put(*args)
        assert str(got.value) == str(expected.value)
    assert str(inspect.signature(obj.put)) == "(item, *, label=None)"
    assert cls.put.__qualname__ == "Box.put"
    assert cls.__module__ == "zentrovel._binder_probe"


def test_a_subclass_override_and_instance_attributes_behave_as_in_python():
    cls = probe.make_class("Box", "put", [("self", "arg"), ("item", "arg")])

    class Sub(cls):
        def put(self, item):
            return ("sub", item)

    assert Sub().put(1) == ("sub", 1)
    obj = cls.__new__(cls)
    obj.anything = 3
    assert obj.anything == 3
    assert obj.put(2)["item"] == 2


def test_keywords_must_be_strings():
    fn = native("f")
    with pytest.raises(TypeError, match="keywords must be strings"):
        fn(1, **{1: 2})


def test_a_default_that_holds_its_function_is_collected():
    cycle = []
    fn = probe.make_function("f", [("a", "arg", cycle)])
    cycle.append(fn)
    ref = weakref.ref(fn)
    del fn, cycle
    gc.collect()
    assert ref() is None


def test_a_read_past_the_bound_arguments_raises_system_error():
    with pytest.raises(SystemError, match=r"^bound argument 1 read, but the call bound 1$"):
        probe.read_past_bound(0)


# def named(a, /, b, c=3, *rest, k, m=5, **extra), as the native reads it by name
NAMED_PARAMS = [("a", "posonly"), ("b", "arg"), ("c", "arg", 3), ("rest", "varargs"), ("k", "kwonly"),
                ("m", "kwonly", 5), ("extra", "varkw")]


def named_def(a, /, b, c=3, *rest, k, m=5, **extra):
    return {"a": a, "b": b, "c": c, "rest": rest, "k": k, "m": m, "extra": extra}


NAMED_CALLS = [
    ((1, 2), {"k": 4}),
    ((1,), {"b": 2, "k": 4, "m": 6}),
    ((1, 2, 3, 7, 8), {"k": 4, "x": 9, "a": 10}),
    ((1, 2, 3), {"c_": 0, "k": None}),
]


@pytest.mark.parametrize("args,kwargs", NAMED_CALLS)
@pytest.mark.parametrize("make", ["def", "make_function", "operation table"])
def test_named_reads_return_each_parameters_argument(make, args, kwargs):
    if make == "def":
        fn = probe.named
    elif make == "make_function":
        fn = probe.make_named_function("named", NAMED_PARAMS)
    else:
        fn = probe.make_named_class("Named", "named", NAMED_PARAMS).named
    assert fn(*args, **kwargs) == named_def(*args, **kwargs)


READ_AS = "(a, b, c, rest, k, m, extra)"

MISMATCHES = [
    ("renamed", [("a", "posonly"), ("b", "arg"), ("c", "arg", 3), ("rest", "varargs"), ("key", "kwonly"),
                 ("m", "kwonly", 5), ("extra", "varkw")], "(a, b, c, rest, key, m, extra)"),
    ("reordered", [("b", "arg"), ("a", "arg"), ("c", "arg", 3), ("rest", "varargs"), ("k", "kwonly"),
                   ("m", "kwonly", 5), ("extra", "varkw")], "(b, a, c, rest, k, m, extra)"),
    ("one fewer", NAMED_PARAMS[:-1], "(a, b, c, rest, k, m)"),
    ("inserted", NAMED_PARAMS[:2] + [("x", "arg", 0)] + NAMED_PARAMS[2:], "(a, b, x, c, rest, k, m, extra)"),
]


@pytest.mark.parametrize("params,declared", [m[1:] for m in MISMATCHES], ids=[m[0] for m in MISMATCHES])
def test_a_name_list_that_disagrees_with_the_signature_fails_when_made(params, declared):
    with pytest.raises(SystemError) as made:
        probe.make_named_function("f", params)
    assert str(made.value) == f"f() reads its arguments as {READ_AS}, but its signature declares {declared}"
    with pytest.raises(SystemError) as defined:
        probe.make_named_class("Box", "put", params)
    assert str(defined.value) == (
        f"Box.put() reads its arguments as {READ_AS}, but its signature declares {declared}")
