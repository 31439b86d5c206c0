"""The identity of the running platform, as manifest file entries name it."""

from __future__ import annotations

import platform
import sys

CURRENT_PLATFORM = f"{sys.platform}-{platform.machine().lower()}"
