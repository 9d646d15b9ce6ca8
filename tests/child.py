"""Runs a script in a fresh interpreter, for cases whose failure would end
the process that runs the tests."""

import os
import subprocess
import sys
import textwrap


def run(script, timeout=120):
    """The script's standard output, stripped; its exit status must be 0."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                         timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


# Caps the child's address space, fills it with Python objects until nothing
# more fits, then frees `headroom_mb` MB of them: what follows runs with about
# that much memory left. The Python statements of `body` follow; `np` and `v`
# (the extension module) are imported before the fill, and the statements of
# `before` run between the imports and the fill.
_FILL = """
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, ({cap}, {cap}))
import numpy as np, velkor._velkor as v
{before}
hold, c = [], 16 << 20
while True:
    try:
        hold.append(bytearray(c))
    except MemoryError:
        if c <= 4096:
            break
        c //= 4
freed = 0
while hold and freed < {headroom_mb} * 2**20:
    freed += len(hold.pop())
"""


def under_memory_cap(body, headroom_mb, env=None, cap=2 << 30, timeout=300, before=""):
    """Runs `body` with about `headroom_mb` MB of address space left under a
    cap of `cap` bytes; returns the finished process (exit status, outputs)."""
    script = _FILL.format(cap=cap, headroom_mb=headroom_mb, before=textwrap.dedent(before)) + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout,
                          env=None if env is None else {**os.environ, **env})
