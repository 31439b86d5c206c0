import inspect
import json
import os
import sys

import pytest

import zentrovel.obfuscation as obfuscation
from zentrovel.runtime import vocabulary

NOT_POSITIVE = "must be a positive integer"


def vocab(market=7, era=3, universe="US", **extra):
    return {"market_id": market, "era_number": era, "coltheby": universe, **extra}


def store(data_dir, document, *, market=7, era=3, universe="US"):
    path = obfuscation.vocabulary_path(data_dir, universe, market_id=market, era_number=era)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as handle:
        json.dump(document, handle)
    return path


class RecordingLoader:
    def __init__(self, answer=None):
        self.answer = answer
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer


@pytest.fixture
def loader(monkeypatch):
    fake = RecordingLoader()
    monkeypatch.setattr(obfuscation, "load_vocabulary", fake)
    return fake


def test_public_signature_and_module_state():
    assert str(inspect.signature(vocabulary.loaded_runtime_vocabulary_for_scope)) == (
        "(market_id, era_number, coltheby, data_dir=None)"
    )
    assert str(inspect.signature(vocabulary._disk_vocabulary_for_scope)) == (
        "(market_id, era_number, coltheby, data_dir=None)"
    )
    assert type(vocabulary._NOT_IMPORTED) is object
    assert vocabulary.sys is sys and vocabulary.os is os


class _Num:
    def __int__(self):
        return 5


@pytest.mark.parametrize(
    "value, expected",
    [(True, 1), (7, 7), ("7", 7), (" 7\n", 7), (2.9, 2), (_Num(), 5), (10**30, 10**30)],
)
def test_positive_int_accepts(value, expected):
    result = vocabulary._positive_int(value, "market_id")
    assert result == expected and type(result) is int


@pytest.mark.parametrize(
    "value, chained",
    [(False, False), (0, False), (-1, False), (0.5, False), ("2.5", True), (None, True), ("", True), ([], True)],
)
def test_positive_int_refuses(value, chained):
    with pytest.raises(ValueError) as info:
        vocabulary._positive_int(value, "era_number")
    assert str(info.value) == "era_number must be a positive integer"
    if chained:
        assert isinstance(info.value.__cause__, (TypeError, ValueError))
        assert info.value.__context__ is info.value.__cause__
    else:
        assert info.value.__cause__ is None and info.value.__context__ is None


def test_positive_int_lets_overflow_through():
    with pytest.raises(OverflowError):
        vocabulary._positive_int(float("inf"), "market_id")


@pytest.mark.parametrize("field, args", [("market_id", (0, 3, "US")), ("era_number", (7, "x", "US"))])
def test_lookup_refuses_bad_scope(sources, field, args):
    with pytest.raises(ValueError, match=f"^{field} {NOT_POSITIVE}$"):
        vocabulary.loaded_runtime_vocabulary_for_scope(*args)


class _Dict(dict):
    pass


@pytest.mark.parametrize(
    "candidate, matches",
    [
        (vocab(), True),
        (_Dict(vocab()), True),
        (vocab(market="7"), True),
        (vocab(market=True, era=3), False),
        (vocab(market=8), False),
        (vocab(era=4), False),
        ({"market_id": 7, "coltheby": "US"}, False),
        (vocab(market="seven"), False),
        (vocab(market=[7]), False),
        (vocab(universe="US "), False),
        (vocab(universe="us"), False),
        (vocab(universe=None), False),
        ({"market_id": 7, "era_number": 3}, False),
        (vocab(universe="B", metadata={"coltheby": "US"}), True),
        (vocab(universe="US", metadata={"coltheby": "B"}), False),
        (vocab(universe="US", metadata={"coltheby": None}), True),
        (vocab(universe="US", metadata=[("coltheby", "B")]), True),
        (vocab(universe=None, metadata={"other": 1}), False),
        (None, False),
        ([("market_id", 7)], False),
    ],
)
def test_scope_test(candidate, matches):
    assert vocabulary._vocabulary_scope_matches(candidate, 7, 3, "US") is matches


def test_scope_test_compares_text_forms():
    assert vocabulary._vocabulary_scope_matches(vocab(universe=500), 7, 3, "500") is True
    assert vocabulary._vocabulary_scope_matches(vocab(universe="500"), "7", 3.2, 500) is True


def test_runtime_source_wins(sources, loader, tmp_path):
    answer = vocab()
    runtime = sources.runtime(answer)
    sources.failed_simulator()  # never consulted, so never reported

    result = vocabulary.loaded_runtime_vocabulary_for_scope("7", True + 2, "US", tmp_path)
    assert result is answer
    assert runtime.calls == [{"market_id": 7, "era_number": 3, "coltheby": "US"}]
    assert loader.calls == []


def test_runtime_gets_universe_as_text_and_loader_unconverted(sources, loader, tmp_path):
    class Universe:
        def __str__(self):
            return "US"

    universe = Universe()
    runtime = sources.runtime(vocab(era=9))
    loader.answer = vocab()
    assert vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, universe, str(tmp_path)) is loader.answer
    assert runtime.calls == [{"market_id": 7, "era_number": 3, "coltheby": "US"}]
    assert loader.calls == [((str(tmp_path), universe), {"market_id": 7, "era_number": 3})]


def test_runtime_core_is_not_imported(sources, loader, tmp_path):
    loader.answer = vocab()
    assert vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "US", tmp_path) is loader.answer
    assert "zentrovel.runtime.core" not in sys.modules


@pytest.mark.parametrize("shape", ["no_runtime", "no_get_runtime", "get_runtime_not_callable", "no_loader"])
def test_runtime_without_a_loader_is_passed_over(sources, monkeypatch, loader, tmp_path, shape):
    import zentrovel.runtime.core as core

    monkeypatch.setitem(sys.modules, "zentrovel.runtime.core", core)
    if shape == "no_runtime":
        monkeypatch.setattr(core, "_runtime", None)
    elif shape == "no_get_runtime":
        monkeypatch.delattr(core, "get_runtime")
    elif shape == "get_runtime_not_callable":
        monkeypatch.setattr(core, "get_runtime", "not callable")
    else:
        monkeypatch.setattr(core, "_runtime", object())
    loader.answer = vocab()
    assert vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "US", tmp_path) is loader.answer


def test_runtime_error_ends_the_lookup(sources, loader, tmp_path):
    sources.runtime(error=KeyError("boom"))
    sources.simulator(_vocabulary=vocab())
    with pytest.raises(KeyError, match="boom"):
        vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "US", tmp_path)
    assert loader.calls == []


def test_simulator_source_prefers_raw_then_cached(sources, loader, tmp_path):
    sources.runtime(vocab(market=8))  # another scope: passed over
    raw_other, cached = vocab(market=9), vocab()
    sources.simulator(_vocabulary_raw=raw_other, _vocabulary=cached)
    assert vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "US", tmp_path) is cached

    raw = vocab()
    sources.simulator(_vocabulary_raw=raw, _vocabulary=vocab())
    assert vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "US", tmp_path) is raw
    assert loader.calls == []


def test_simulator_without_caches_falls_through(sources, loader, tmp_path):
    sources.simulator()
    loader.answer = vocab()
    assert vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "US", tmp_path) is loader.answer


def test_failed_simulator_import_is_reported(sources, loader, tmp_path):
    sources.failed_simulator()
    with pytest.raises(ImportError) as info:
        vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "US", tmp_path)
    assert str(info.value) == (
        "zentrovel.tobrasse is unavailable; the compiled extension failed to import, "
        "so this is a broken library rather than a scope with no cached vocabulary"
    )
    assert loader.calls == []


def test_simulator_is_not_imported(sources, loader, tmp_path):
    vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "US", tmp_path)
    assert "zentrovel.tobrasse" not in sys.modules
    assert len(loader.calls) == 1


def test_stored_source_reads_the_real_file(sources, tmp_path):
    document = vocab(metadata={"coltheby": "US"}, tokens=["a", "b"])
    store(tmp_path, document)
    assert vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "US", tmp_path) == document
    assert vocabulary.loaded_runtime_vocabulary_for_scope(7, 4, "US", tmp_path) is None
    assert vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "EU", tmp_path) is None


def test_stored_vocabulary_of_another_scope_is_passed_over(sources, tmp_path):
    store(tmp_path, vocab(era=2), era=3)
    assert vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "US", tmp_path) is None


def test_stored_source_refuses_an_escaping_universe(sources, tmp_path):
    outside = tmp_path / "outside"
    data = tmp_path / "data"
    data.mkdir()
    store(outside, vocab(universe="x"), universe="x")
    with pytest.raises(ValueError, match="universe name is not a safe file name"):
        vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "../../../../outside/vocabularies/market-7/era-3/x", data)


def test_no_data_directory_means_no_stored_source(sources, monkeypatch):
    monkeypatch.delitem(sys.modules, "zentrovel.obfuscation")
    assert vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "US") is None
    sources.configure_data_dir("")
    assert vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "US", data_dir=0) is None
    assert "zentrovel.obfuscation" not in sys.modules


def test_configured_data_dir_is_expanded_and_resolved(sources, loader, monkeypatch, tmp_path):
    home = tmp_path / "home"
    real = tmp_path / "real"
    home.mkdir()
    real.mkdir()
    (home / "data").symlink_to(real)
    monkeypatch.setenv("HOME", str(home))
    sources.configure_data_dir("~/data")
    assert vocabulary._configured_data_dir() == str(real)

    loader.answer = vocab()
    assert vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "US") is loader.answer
    assert loader.calls[-1][0] == (str(real), "US")

    # An explicit directory reaches the loader exactly as given.
    vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "US", "~/data")
    assert loader.calls[-1][0] == ("~/data", "US")


def test_configured_data_dir_reads_the_real_store(sources, tmp_path):
    store(tmp_path, vocab())
    sources.configure_data_dir(tmp_path)
    assert vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "US") == vocab()


def test_configuration_import_errors_propagate(sources, monkeypatch):
    import zentrovel.yestrabel as yestrabel

    monkeypatch.delattr(yestrabel, "_config")
    with pytest.raises(ImportError) as info:
        vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "US")
    assert str(info.value).startswith("cannot import name '_config' from 'zentrovel.yestrabel' (")
    assert info.value.name == "zentrovel.yestrabel"

    monkeypatch.setitem(sys.modules, "zentrovel.yestrabel", None)
    with pytest.raises(ImportError):
        vocabulary._configured_data_dir()


def test_loader_errors_propagate(sources, monkeypatch, tmp_path):
    def broken(*args, **kwargs):
        raise OSError("disk")

    monkeypatch.setattr(obfuscation, "load_vocabulary", broken)
    with pytest.raises(OSError, match="disk"):
        vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "US", tmp_path)


def test_internal_sources_are_looked_up_at_call_time(sources, monkeypatch, tmp_path):
    answer = vocab()
    monkeypatch.setattr(vocabulary, "_runtime_vocabulary_for_scope", lambda *a: answer)
    assert vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "US", tmp_path) is answer
    monkeypatch.setattr(vocabulary, "_vocabulary_scope_matches", lambda *a: False)
    assert vocabulary.loaded_runtime_vocabulary_for_scope(7, 3, "US", tmp_path) is None
