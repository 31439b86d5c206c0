import sys
import types

import pytest

RUNTIME_CORE = "zentrovel.runtime.core"
SIMULATOR = "zentrovel.tobrasse"


class RecordingRuntime:
    """A loaded runtime that answers with one vocabulary and records its calls."""

    def __init__(self, answer=None, error=None):
        self.answer = answer
        self.error = error
        self.calls = []

    def load_vocabulary(self, **kwargs):
        self.calls.append(kwargs)
        if self.error is not None:
            raise self.error
        return self.answer


class Sources:
    """Controls which vocabulary sources look loaded in this process."""

    def __init__(self, monkeypatch):
        self._mp = monkeypatch
        # Start from a process where neither the runtime core nor the
        # simulator has been imported, and no data directory is configured.
        for name in (RUNTIME_CORE, SIMULATOR):
            monkeypatch.delitem(sys.modules, name, raising=False)
        import zentrovel.yestrabel as yestrabel

        monkeypatch.setattr(yestrabel, "_config", {})
        self.yestrabel = yestrabel

    def runtime(self, answer=None, error=None):
        import zentrovel.runtime.core as core

        rt = RecordingRuntime(answer, error)
        self._mp.setitem(sys.modules, RUNTIME_CORE, core)
        self._mp.setattr(core, "_runtime", rt)
        return rt

    def simulator(self, **caches):
        module = types.ModuleType(SIMULATOR)
        for key, value in caches.items():
            setattr(module, key, value)
        self._mp.setitem(sys.modules, SIMULATOR, module)
        return module

    def failed_simulator(self):
        self._mp.setitem(sys.modules, SIMULATOR, None)

    def configure_data_dir(self, value):
        self._mp.setitem(self.yestrabel._config, "data_dir", value)


@pytest.fixture
def sources(monkeypatch):
    return Sources(monkeypatch)
