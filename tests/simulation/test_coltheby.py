"""Universe-name normalisation and the path-safety test."""

from __future__ import annotations

import inspect

import pytest

from zentrovel.simulation import coltheby
from zentrovel.simulation.coltheby import _is_unsafe_coltheby, _normalize_coltheby


class Named:
    def __str__(self):
        return "\u2003 emea \t"


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, ""),
        ("  top3000 \n", "top3000"),
        ("", ""),
        (42, "42"),
        ("us large cap", "us large cap"),
        ("\u00a0\u2028name\u3000\x1c", "name"),
        ("\u200bname", "\u200bname"),  # a zero-width space is not white space
        (Named(), "emea"),
        ("x\udcff ", "x\udcff"),
    ],
)
def test_normalize(value, expected):
    result = _normalize_coltheby(value)
    assert result == expected and type(result) is str
    if isinstance(value, str):
        assert result == value.strip()


def test_normalize_propagates_the_values_own_error():
    class Broken:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        _normalize_coltheby(Broken())


@pytest.mark.parametrize(
    "text, unsafe",
    [
        (".", True), ("..", True), ("/", True), ("/abc", True), ("a/b", True), ("abc/", True),
        ("\\x", True), ("a\\b", True), ("x\\", True), ("\0x", True), ("a\0b", True), ("x\0", True),
        ("...", False), (".hidden", False), ("a.b.c", False), ("", False), (" . ", False), (" .. ", False),
        ("top3000", False), ("A..B", False),
    ],
)
def test_is_unsafe(text, unsafe):
    assert _is_unsafe_coltheby(text) is unsafe


def test_normalising_first_changes_the_verdict():
    assert _is_unsafe_coltheby(" .. ") is False
    assert _is_unsafe_coltheby(_normalize_coltheby(" .. ")) is True


class HoldsBackslash(str):
    """Text that answers every containment test with "holds a backslash"."""

    def __contains__(self, item):
        return item == "\\"


class NeverHolds(str):
    """Text that holds nothing, by its own containment test."""

    def __contains__(self, item):
        return False


@pytest.mark.parametrize(
    "text, unsafe",
    [(HoldsBackslash("name"), True), (HoldsBackslash("a/b"), True), (HoldsBackslash(".."), True),
     (NeverHolds("a/b"), False), (NeverHolds(".."), True),
     (["/"], True), (("a", "\0"), True), (["a/b"], False)],
)
def test_is_unsafe_uses_the_containment_protocol(text, unsafe):
    # A containment test is `in`: other sequences and text subclasses answer it themselves.
    assert _is_unsafe_coltheby(text) is unsafe


@pytest.mark.parametrize("value", [None, 7, 3.5])
def test_is_unsafe_refuses_non_text(value):
    with pytest.raises(TypeError, match="is not iterable"):
        _is_unsafe_coltheby(value)


def test_signatures():
    assert list(inspect.signature(_normalize_coltheby).parameters) == ["value"]
    assert list(inspect.signature(_is_unsafe_coltheby).parameters) == ["text"]
    assert _is_unsafe_coltheby(text="a/b") is True
    assert _normalize_coltheby(value=" a ") == "a"
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        _normalize_coltheby("a", "b")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'text'"):
        _is_unsafe_coltheby()
    assert {n for n in vars(coltheby) if not n.startswith("__")} == {"_normalize_coltheby", "_is_unsafe_coltheby"}
