"""The native binder must answer every call exactly as an equivalent def."""

from __future__ import annotations

import inspect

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
}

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
]

# Calls that fit: the native function must bind them as Python would.
GOOD_CALLS = [
    ("f", (1,), {"label": "x"}),
    ("f", (), {"a": 1, "b": 5, "label": "x"}),
    ("g", (1, 2, 3, 4), {"k": 9, "z": 0, "a": 7}),
    ("g", (1,), {"b": 2}),
    ("p", (1, 2), {}),
    ("p", (1, 2), {"c": 0}),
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
