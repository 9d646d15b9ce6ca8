"""The single-sphere functions under concurrent use, and their memory and
reference counts over many calls, on success and failure paths alike."""

import gc
import sys
import threading
import time

import numpy as np
import pytest

from velkor import _velkor, errors

_testing = _velkor._testing

rng = np.random.default_rng(7)
X = np.exp(rng.uniform(np.log(0.1), np.log(60.0), 400))
M = np.where(rng.uniform(size=400) < 0.5, 1.33 + 0j, 1.5 + 0.01j) + rng.uniform(0, 0.5, 400)
MU = np.cos(np.radians(np.linspace(0.0, 180.0, 19)))


def calls(x, m, mu):
    """The single-sphere functions that this build has, with derivatives."""
    table = {
        "mie_efficiencies": lambda: _velkor.mie_efficiencies(x, m, None, True, False),
        "mie_coefficients": lambda: _velkor.mie_coefficients(x, m, None, True, False),
        "mie_amplitudes": lambda: _velkor.mie_amplitudes(x, m, mu, None, True, False),
        "mie_phase_matrix": lambda: _velkor.mie_phase_matrix(x, m, mu, None, True, False, True),
        "mie_greek": lambda: _velkor.mie_greek(x[:40], m[:40], None, None, True, False, True),
    }
    return {name: f for name, f in table.items() if hasattr(_velkor, name)}


def as_bytes(result):
    return [None if a is None else (a.shape, a.dtype.str, a.tobytes()) for a in result]


def test_eight_threads_give_the_single_thread_results_bit_for_bit():
    single = {name: as_bytes(f()) for name, f in calls(X, M, MU).items()}
    barrier = threading.Barrier(8)
    outcomes = [None] * 8

    def worker(k):
        try:
            barrier.wait()
            got = {}
            # Different threads run the functions in different orders, so that
            # different functions overlap too.
            names = list(single)
            for name in names[k % len(names):] + names[:k % len(names)]:
                got[name] = as_bytes(calls(X, M, MU)[name]())
            outcomes[k] = got
        except BaseException as e:  # reported below
            outcomes[k] = e

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k, got in enumerate(outcomes):
        assert not isinstance(got, BaseException), f"thread {k}: {got!r}"
        for name in single:
            assert got[name] == single[name], f"thread {k}, {name}"
    # Every shared borrow is gone.
    assert _testing.with_write_borrow(X, lambda: "free") == "free"


@pytest.mark.parametrize("name", ["mie_efficiencies", "mie_coefficients", "mie_amplitudes", "mie_phase_matrix",
                                  "mie_greek"])
def test_the_interpreter_lock_is_released_during_the_computation(name):
    if not hasattr(_velkor, name):
        pytest.skip(f"{name} is not in this build")
    every = {
        "mie_efficiencies": lambda x, m: _velkor.mie_efficiencies(x, m, None, True, False),
        "mie_coefficients": lambda x, m: _velkor.mie_coefficients(x, m, None, True, False),
        "mie_amplitudes": lambda x, m: _velkor.mie_amplitudes(x, m, MU, None, True, False),
        "mie_phase_matrix": lambda x, m: _velkor.mie_phase_matrix(x, m, MU, None, True, False, True),
        "mie_greek": lambda x, m: _velkor.mie_greek(x, m, None, None, True, False, True),
    }
    ticks = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks[0] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        # The spinner's pace while this thread sleeps, then its share of a call
        # of at least 0.3 s. Holding the lock throughout would leave it one
        # switch interval (5 ms) at most.
        start, t0 = ticks[0], time.perf_counter()
        time.sleep(0.2)
        rate = (ticks[0] - start) / (time.perf_counter() - t0)
        n = 256
        while True:
            x = np.full(n, 30.0)
            m = np.full(n, 1.5 + 0.01j)
            start, t0 = ticks[0], time.perf_counter()
            every[name](x, m)
            seconds = time.perf_counter() - t0
            during = ticks[0] - start
            if seconds >= 0.3 or n >= 2**20:
                break
            n *= 4
    finally:
        stop.set()
        spinner.join()
    assert during > 0.3 * rate * seconds, (during, rate, seconds)


# ------------------------------------------------------------------ leaks

def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def leak_cases():
    x = X[:60].copy()
    m = M[:60].copy()
    mu = MU.copy()
    bad_x = x.copy()
    bad_x[-1] = -1.0
    bad_mu = mu.copy()
    bad_mu[3] = 1.5
    big = 10**3 + 7  # not a cached small int, so its reference count is ours
    cases = []
    for name, f in calls(x, m, mu).items():
        cases.append((name + " ok", f, None))
    c = {
        "mie_efficiencies": lambda x, m, n: _velkor.mie_efficiencies(x, m, n, True, False),
        "mie_coefficients": lambda x, m, n: _velkor.mie_coefficients(x, m, n, True, False),
        "mie_amplitudes": lambda x, m, n, mu=mu: _velkor.mie_amplitudes(x, m, mu, n, True, False),
        "mie_phase_matrix": lambda x, m, n, mu=mu: _velkor.mie_phase_matrix(x, m, mu, n, True, False, True),
        "mie_greek": lambda x, m, n: _velkor.mie_greek(x, m, None, n, True, False, True),
    }
    for name, f in c.items():
        if not hasattr(_velkor, name):
            continue
        cases += [
            (name + " bad element", lambda f=f: f(bad_x, m, None), errors.InvalidInputError),
            (name + " n_max too large", lambda f=f: f(x, m, big * 2**20), errors.InvalidInputError),
            (name + " shapes", lambda f=f: f(x, m[:-1], None), ValueError),
            (name + " dtype", lambda f=f: f(x, x, None), TypeError),
            (name + " write-borrowed",
             lambda f=f: _testing.with_write_borrow(x, lambda: f(x, m, None)), BufferError),
        ]
    if hasattr(_velkor, "mie_amplitudes"):
        cases.append(("mie_amplitudes bad mu",
                      lambda: _velkor.mie_amplitudes(x, m, bad_mu, None, True, False), errors.InvalidInputError))
    cases += [
        ("mie_default_n_max ok", lambda: _velkor.mie_default_n_max(x), None),
        ("mie_default_n_max bad", lambda: _velkor.mie_default_n_max(bad_x), errors.InvalidInputError),
        ("gauss_legendre ok", lambda: _velkor.gauss_legendre(big), None),
        ("gauss_legendre bad", lambda: _velkor.gauss_legendre(0), errors.InvalidInputError),
        ("wigner_d ok", lambda: _velkor.wigner_d(0, 2, 30, mu), None),
        ("wigner_d bad", lambda: _velkor.wigner_d(0, 2, 30, bad_mu), errors.InvalidInputError),
        ("raise_core_error", lambda: _testing.raise_core_error("NotConverged", "", 1.0, 2.0),
         errors.NotConvergedError),
    ]
    return cases, (x, m, mu, bad_x, bad_mu, big)


def run(case, repeats):
    _, f, raises = case
    for _ in range(repeats):
        if raises is None:
            f()
        else:
            try:
                f()
            except raises:
                pass
            else:
                pytest.fail(f"{case[0]} did not raise")


def test_many_calls_grow_neither_memory_nor_reference_counts():
    cases, inputs = leak_cases()
    for case in cases:
        run(case, 30)  # warm up allocator pools and lazily made objects
    gc.collect()
    counts = [sys.getrefcount(a) for a in inputs]
    before = resident_bytes()
    for case in cases:
        run(case, 600)
    gc.collect()
    grown = resident_bytes() - before
    assert [sys.getrefcount(a) for a in inputs] == counts
    # Leaking even one small result per call would add several megabytes here.
    assert grown < 3 * 2**20, f"resident memory grew by {grown} bytes"
    for a in inputs[:5]:
        if isinstance(a, np.ndarray) and a.ndim == 1 and a.dtype == np.float64:
            assert _testing.with_write_borrow(a, lambda: "free") == "free"


@pytest.mark.parametrize("index", range(len(leak_cases()[0])))
def test_each_call_path_alone_does_not_grow_memory(index):
    """Per path, so that a leak names its function and path."""
    cases, _ = leak_cases()
    case = cases[index]
    run(case, 30)
    gc.collect()
    before = resident_bytes()
    run(case, 400)
    gc.collect()
    grown = resident_bytes() - before
    assert grown < 2**20, f"{case[0]}: resident memory grew by {grown} bytes"


# ------------------------------------------------------------------ racing writers

def test_inputs_changed_by_a_thread_that_ignores_borrows_never_corrupt_memory():
    """NumPy's own writes do not consult the borrow table: a thread flipping x
    between small and large spheres during the calls must produce either
    consistent results or the documented refusal, never a write out of bounds."""
    n = 2000
    x = np.full(n, 0.5)
    m = np.full(n, 1.5 + 0.01j)
    small, large = np.full(n, 0.5), np.full(n, 150.0)
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            x[:] = large
            x[:] = small

    table = {
        "mie_coefficients": lambda: _velkor.mie_coefficients(x, m, None, True, False),
        "mie_greek": lambda: _velkor.mie_greek(x, m, None, None, False, False, True),
        "mie_efficiencies": lambda: _velkor.mie_efficiencies(x, m, None, True, False),
        "mie_amplitudes": lambda: _velkor.mie_amplitudes(x, m, MU, None, True, False),
        "mie_phase_matrix": lambda: _velkor.mie_phase_matrix(x, m, MU, None, True, False, True),
    }
    outcomes = {}
    writer = threading.Thread(target=flip)
    writer.start()
    try:
        for name, f in table.items():
            if not hasattr(_velkor, name):
                continue
            for _ in range(30):
                try:
                    result = f()
                except errors.InvalidInputError as e:
                    assert str(e).endswith("x or m changed during the call"), str(e)
                    outcomes[(name, "refused")] = outcomes.get((name, "refused"), 0) + 1
                    continue
                if name in ("mie_coefficients", "mie_greek"):
                    counts = result[0]
                    width = result[1].shape[-1]
                    assert counts.max() <= (width if name == "mie_coefficients" else width // 2)
                outcomes[(name, "ok")] = outcomes.get((name, "ok"), 0) + 1
    finally:
        stop.set()
        writer.join()
    assert outcomes, outcomes
