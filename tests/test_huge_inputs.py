"""Broadcast inputs that claim more elements than memory holds.

A zero-stride view of one value costs nothing to make but can have 2^40
elements. Every copy the module makes of an input must then fail with
MemoryError, never end the interpreter. Each case runs in a child process
under an address-space limit, so that the refusal is certain and quick.
"""

import subprocess
import sys
import textwrap

import pytest

HUGE = 2**40

CASES = {
    "mie_amplitudes": "_velkor.mie_amplitudes(x, m, big(0.5), None, False, False)",
    "mie_amplitudes, empty x": "_velkor.mie_amplitudes(x[:0], m[:0], big(0.5), None, False, False)",
    "mie_phase_matrix": "_velkor.mie_phase_matrix(x, m, big(0.5), None, False, False, True)",
    "mie_default_n_max": "_velkor.mie_default_n_max(big(1.0))",
    "ensemble_parameters": "_velkor.ensemble_parameters([(('monodisperse', 0.5), big(1.5 + 0j), 1.0)], False)",
}

EXPECTED = {
    "mie_amplitudes": "the cosines",
    "mie_amplitudes, empty x": "the cosines",
    "mie_phase_matrix": "the cosines",
    "mie_default_n_max": "the numbers of terms",
    "ensemble_parameters": "the refractive indices",
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_huge_broadcast_input_raises_memory_error(case):
    function = CASES[case].split("(")[0].split(".")[1]
    script = textwrap.dedent(
        f"""
        import resource
        import numpy as np
        from velkor import _velkor
        if not hasattr(_velkor, {function!r}):
            print("absent")
            raise SystemExit
        def big(value):
            return np.broadcast_to(np.array(value), ({HUGE},))
        x = np.array([1.0])
        m = np.array([1.5 + 0j])
        limit = 2 * 2**30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            {CASES[case]}
        except MemoryError as e:
            print(e)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    if out.stdout.strip() == "absent":
        pytest.skip(f"{function} is not in this build")
    assert out.stdout.strip() == (
        f"cannot allocate {HUGE} values for {EXPECTED[case]}: "
        "memory allocation failed because the memory allocator returned an error"
    )
