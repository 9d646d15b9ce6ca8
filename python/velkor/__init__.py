"""Lorenz-Mie scattering by homogeneous spheres.

The functions live in the extension module ``velkor._velkor`` and are
re-exported here; failures of the computation raise the classes of
``velkor.errors``.
"""

from . import errors
from ._velkor import *  # noqa: F401,F403
from ._velkor import __all__ as _module_all, __version__

__all__ = ["errors", *_module_all]
