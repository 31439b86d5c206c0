"""The signal simulator's vocabulary caches.

``_vocabulary_raw`` holds the vocabulary as it was loaded and ``_vocabulary``
the one the simulator works with; each is None until the simulator caches one.
"""

from __future__ import annotations

from typing import Any

_vocabulary_raw: Any = None
_vocabulary: Any = None
