"""Shapes of saved function state, and the error for a refused restore."""

from __future__ import annotations

from typing import Any


class InvalidFunctionStateError(ValueError):
    """A function's saved state was refused on restore."""

    def __init__(
        self,
        message: str,
        *,
        function_name: str,
        expected_function_version: Any,
        state_type: str,
        reason: str | None = None,
    ) -> None:
        super().__init__(message)
        self.function_name = function_name
        self.expected_function_version = expected_function_version
        self.state_type = state_type
        self.reason = reason
