"""Exceptions raised by velkor for failures of the computation.

Argument errors of the usual kind (wrong types, shapes, overflows) raise the
built-in exceptions; these classes carry the refusals of the numerical core.
"""


class VelkorError(Exception):
    """Base class of the errors reported by velkor's numerical core."""


class InvalidInputError(VelkorError, ValueError):
    """An input, or a value computed from it, that the computation refuses."""


class OutsideValidatedDomainError(VelkorError, ValueError):
    """An input outside the domain where accuracy has been validated.

    Pass ``allow_unvalidated=True`` to compute anyway.
    """


class NotConvergedError(VelkorError):
    """An iteration that did not reach the accuracy it needs."""

    def __init__(self, message, achieved, requested):
        super().__init__(message, achieved, requested)
        self.message = message
        self.achieved = achieved
        self.requested = requested

    def __str__(self):
        return self.message


__all__ = ["VelkorError", "InvalidInputError", "OutsideValidatedDomainError", "NotConvergedError"]
