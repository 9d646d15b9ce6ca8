"""The worker pool when memory is short: its threads start under pressure,
meet it after they started, or are asked for in numbers that the system
cannot give; every call ends in a result or MemoryError, and the process
lives on."""

import pytest

import child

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

# Starts the pool while memory is plentiful but gives its threads nothing to
# do (one sphere, one wavelength): they meet the pressure at their first
# task, first exception and first use of per-thread state.
START_POOL = """
v.ensemble_compute([(("monodisperse", 0.5), np.full(1, 1.45 + 0.002j), 1.0)], np.array([0.5]), False, None,
                   False, np.array([]), False, [], 1e-3, 1000, False, False)
"""


@pytest.mark.parametrize("headroom_mb, pool_started", [(3, False), (4, False), (1, True), (3, True)])
def test_a_call_under_pressure_ends_in_a_result_or_memory_error(headroom_mb, pool_started):
    out = child.under_memory_cap(CALLS.format(calls=1), headroom_mb, env={"VELKOR_NUM_THREADS": "8"},
                                 before=START_POOL if pool_started else "")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() in ("OK", "MemoryError"), out.stdout + out.stderr


def test_more_threads_than_the_system_gives_leave_room_for_later_calls():
    # About a thousand 2 MiB stacks would fill the 2 GiB; nothing else is held.
    out = child.under_memory_cap(CALLS.format(calls=3), 2048, env={"VELKOR_NUM_THREADS": "65535"})
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split()
    assert set(lines) <= {"OK", "MemoryError"} and len(lines) == 3, out.stdout + out.stderr
    assert lines[-1] == "OK", out.stdout
