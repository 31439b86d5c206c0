"""A module's namespace is bound by its entry before its load runs; a read of
a namespace no load has bound is an internal error, never a crash."""

from __future__ import annotations

import pytest

from zentrovel import _binder_probe as probe

UNBOUND = "module namespace read before its module's load bound it"


@pytest.mark.parametrize("read, message", [
    ("name", UNBOUND + " (reading 'PinnedRoot')"),
    ("str", UNBOUND + " (reading 'PinnedRoot')"),
    ("module", UNBOUND),
])
def test_unbound_namespace_read_raises_system_error(read, message):
    with pytest.raises(SystemError) as caught:
        probe.read_unbound_namespace(read)
    assert str(caught.value) == message
    assert caught.value.__cause__ is None
    # The failed read leaves nothing behind: the next one fails the same way.
    with pytest.raises(SystemError, match="^module namespace read before"):
        probe.read_unbound_namespace(read)


def test_unbound_namespace_read_in_handler_keeps_context():
    try:
        try:
            raise KeyError("first")
        except KeyError:
            probe.read_unbound_namespace("module")
    except SystemError as error:
        assert isinstance(error.__context__, KeyError)
        assert error.__cause__ is None
    else:
        pytest.fail("the unbound read did not raise")

