"""The one error of the sweep's parts."""

from wb.core import ToolError


class SweepError(ToolError):
    """A failed run, an unreadable output or file, or a result that differs."""
