"""The runtime core: the one runtime loaded in this process, if any.

The loaded runtime object offers ``load_vocabulary(*, market_id, era_number,
coltheby)`` returning the vocabulary it holds for that scope (or None).
"""

from __future__ import annotations

import threading
from typing import Any

_lock = threading.Lock()
_runtime: Any = None


def get_runtime() -> Any:
    """Return the loaded runtime, or None when no runtime is loaded."""
    with _lock:
        return _runtime


def set_runtime(runtime: Any) -> Any:
    """Make ``runtime`` the loaded runtime (None unloads it); return the previous one."""
    global _runtime
    with _lock:
        previous, _runtime = _runtime, runtime
        return previous
