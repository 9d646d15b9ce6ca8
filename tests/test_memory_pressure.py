"""Ensemble requests with almost no memory left, in a child process: each
call returns its result or raises MemoryError, and the process lives on,
whether the worker pool starts under the pressure, meets it after it started,
or is asked for more threads than the system can give; and, under an
address-space cap, the pool's threads leave room for the computation."""

import pytest

from child import under_memory_cap

CALLS = """
wl = np.linspace(0.4, 1.0, 6)
m = np.full(6, 1.45 + 0.002j)
for _ in range({calls}):
    try:
        v.ensemble_compute([(("lognormal", 0.4, 1.7), m, 1.0)], wl, False, 8, False, np.linspace(-1, 1, 5), True,
                           [0], 1e-4, 1000, False, False)
        print("OK")
    except MemoryError:
        print("MemoryError")
"""

BATCH = """
wl = np.linspace(0.4, 1.0, 6)
m = np.full(6, 1.45 + 0.002j)
specs = [("lognormal", 0.1 + 0.02 * i, 1.5) for i in range(200)]
specs += [("multimodal", [(0.5, ("gamma", 0.3, 0.1)), (0.5, ("monodisperse", 0.2))])] * 20
for _ in range(2):
    try:
        v.ensemble_compute_batch(specs, m, wl, 8, False, np.linspace(-1, 1, 10), True, 1e-3, 2000, False, False)
        print("OK")
    except MemoryError:
        print("MemoryError")
"""

# Starts the pool while memory is plentiful but gives its threads nothing to
# do (one sphere, one wavelength): they meet the pressure at their first
# task, first exception and first use of per-thread state.
START_POOL = """
v.ensemble_compute([(("monodisperse", 0.5), np.full(1, 1.45 + 0.002j), 1.0)], np.array([0.5]), False, None,
                   False, np.array([]), False, [], 1e-3, 1000, False, False)
"""


def outcomes(out):
    assert out.returncode == 0, out.stderr[-2000:]
    lines = out.stdout.split()
    assert set(lines) <= {"OK", "MemoryError"}, out.stdout + out.stderr[-2000:]
    return lines


# The headrooms step finely where the allocations of pass 2 and of the Greek
# fast path start to fail; with 8 workers the pool starts under the pressure.
@pytest.mark.parametrize("workers", ["1", "8"])
@pytest.mark.parametrize("headroom_mb", [0, 0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 2.5, 3, 4, 6, 8])
def test_a_result_or_memory_error(headroom_mb, workers):
    out = under_memory_cap(CALLS.format(calls=1), headroom_mb, env={"VELKOR_NUM_THREADS": workers})
    assert len(outcomes(out)) == 1


@pytest.mark.parametrize("headroom_mb", [1, 3])
def test_pool_threads_that_meet_the_pressure_after_they_started(headroom_mb):
    out = under_memory_cap(CALLS.format(calls=1), headroom_mb, env={"VELKOR_NUM_THREADS": "8"}, before=START_POOL)
    assert len(outcomes(out)) == 1


def test_more_threads_than_the_system_gives_leave_room_for_later_calls():
    # About a thousand 2 MiB stacks would fill the 2 GiB; nothing else is held.
    out = under_memory_cap(CALLS.format(calls=3), 2048, env={"VELKOR_NUM_THREADS": "65535"})
    lines = outcomes(out)
    assert len(lines) == 3 and lines[-1] == "OK", out.stdout


# Every thread that allocates may get a malloc arena of its own, 64 MiB of
# address space: counting only their stacks, 32 or more workers reserved
# nearly all of the 2 GiB and every call of this batch failed.
@pytest.mark.parametrize("workers", ["32", "64"])
def test_many_workers_under_an_address_space_cap_leave_room_for_a_batch(workers):
    out = under_memory_cap(BATCH, 2048, env={"VELKOR_NUM_THREADS": workers})
    assert outcomes(out) == ["OK", "OK"], out.stdout
