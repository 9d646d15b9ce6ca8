import sys
import types

import pytest


@pytest.fixture
def fake_errors(monkeypatch):
    """Installs a replacement velkor.errors module and returns it."""
    import velkor  # the package entry must exist beside the replacement

    module = types.ModuleType("velkor.errors")
    monkeypatch.setitem(sys.modules, "velkor", velkor)
    monkeypatch.setitem(sys.modules, "velkor.errors", module)
    return module
