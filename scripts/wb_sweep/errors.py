"""The one error of the sweep's parts."""


class SweepError(Exception):
    """A failed run, an unreadable output or file, or a result that differs."""
