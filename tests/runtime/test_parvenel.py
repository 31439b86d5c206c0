import inspect

import pytest

from zentrovel.runtime import parvenel


def test_constants():
    assert parvenel.RUNTIME_MODULE_KIND_SUFFIX == "_module"
    assert list(parvenel.RUNTIME_MODULE_KIND_TO_NAME.items()) == [
        ("era_data_module", "era_data"),
        ("vault_module", "era_data"),
    ]


def test_signatures():
    assert str(inspect.signature(parvenel.runtime_module_name_from_kind)) == "(kind, relative_path=None)"
    assert str(inspect.signature(parvenel.is_runtime_module_kind)) == "(kind)"


class _Kind(str):
    pass


@pytest.mark.parametrize(
    "kind, name",
    [
        ("era_data_module", "era_data"),
        ("vault_module", "era_data"),
        (_Kind("vault_module"), "era_data"),
        ("ERA_DATA_MODULE", None),
        ("era_data", None),
        ("other_module", None),
        ("", None),
    ],
)
@pytest.mark.parametrize("relative_path", [None, "lib/era_data.so", 5, b"x"])
def test_kind_lookup(kind, name, relative_path):
    assert parvenel.runtime_module_name_from_kind(kind, relative_path) == name
    assert parvenel.runtime_module_name_from_kind(kind=kind, relative_path=relative_path) == name
    assert parvenel.is_runtime_module_kind(kind) is (name is not None)


@pytest.mark.parametrize("kind", [None, b"vault_module", 3])
def test_non_text_kind_is_refused(kind):
    with pytest.raises(TypeError, match="^runtime module kind must be a string$"):
        parvenel.runtime_module_name_from_kind(kind)
    with pytest.raises(TypeError, match="^runtime module kind must be a string$"):
        parvenel.is_runtime_module_kind(kind)


def test_table_and_lookup_are_read_at_call_time(monkeypatch):
    monkeypatch.setattr(parvenel, "RUNTIME_MODULE_KIND_TO_NAME", {"tool_module": "tool"})
    assert parvenel.runtime_module_name_from_kind("tool_module") == "tool"
    assert parvenel.is_runtime_module_kind("vault_module") is False
    monkeypatch.setattr(parvenel, "runtime_module_name_from_kind", lambda kind: "always")
    assert parvenel.is_runtime_module_kind("anything") is True


def test_argument_binding_errors():
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        parvenel.is_runtime_module_kind("a", "b")
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'kind'"):
        parvenel.runtime_module_name_from_kind()
