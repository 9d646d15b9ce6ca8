"""Runs a script in a fresh interpreter, for cases whose failure would end
the process that runs the tests."""

import subprocess
import sys
import textwrap


def run(script, timeout=120):
    """The script's standard output, stripped; its exit status must be 0."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                         timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()
