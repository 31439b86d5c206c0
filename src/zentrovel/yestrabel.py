"""The onboarding configuration.

``_config`` is the mapping that onboarding fills; its member ``"data_dir"``
names the contributor's data directory.
"""

from __future__ import annotations

from typing import Any

_config: dict[str, Any] = {}
