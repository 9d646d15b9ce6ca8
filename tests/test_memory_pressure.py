"""An ensemble request with almost no memory left, in a child process: it
returns its result or raises MemoryError, and the process lives on. The
headrooms step finely where the allocations of pass 2 and of the Greek fast
path start to fail."""

import pytest

from child import under_memory_cap

REQUEST = """
wl = np.linspace(0.4, 1.0, 6)
m = np.full(6, 1.45 + 0.002j)
try:
    v.ensemble_compute([(("lognormal", 0.4, 1.7), m, 1.0)], wl, False, 8, False, np.linspace(-1, 1, 5), True,
                       [0], 1e-4, 1000, False, False)
    print("OK")
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.parametrize("workers", ["1", "8"])
@pytest.mark.parametrize("headroom_mb", [0, 0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 2.5, 3, 4, 6, 8])
def test_a_result_or_memory_error(headroom_mb, workers):
    out = under_memory_cap(REQUEST, headroom_mb, env={"VELKOR_NUM_THREADS": workers})
    assert (out.returncode, out.stdout.strip()) in {(0, "OK"), (0, "MemoryError")}, out.stderr[-2000:]
