"""Throughput of the module's functions as a user calls them from NumPy.

    python benchmarks/bench_python.py [--baseline path/to/_velkor.abi3.so]

Each case runs a few times and reports the best wall-clock time. With
--baseline, a build of the extension from before a change is loaded beside
the installed one, and mie_efficiencies runs on the same inputs in both, in
turn (new, old, new, old, ...): the speed-up is the median of the paired
ratios, so a drift of the machine's speed cancels; the results must agree
bit for bit.
"""

import argparse
import importlib.util
import os
import platform
import statistics
import time

import numpy as np

import velkor


def best_of(repeats, call):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def machine():
    """The processor's model name, the processors available and the system."""
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {len(os.sched_getaffinity(0))} processors available, {platform.system()} {platform.release()}"


def load_baseline(path):
    """A second copy of the extension, from another build, under the same module name."""
    spec = importlib.util.spec_from_file_location("velkor._velkor", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def side_by_side(baseline, rng):
    """mie_efficiencies of this build against the baseline on the same spheres."""
    cases = [
        ("x log-uniform in [0.1, 100], m = 1.5+0.01i", 200_000,
         lambda n: np.exp(rng.uniform(np.log(0.1), np.log(100.0), n)), 1.5 + 0.01j, False),
        ("same, with the Jacobian", 200_000,
         lambda n: np.exp(rng.uniform(np.log(0.1), np.log(100.0), n)), 1.5 + 0.01j, True),
        ("x = 0.1, m = 1.5+0.01i", 200_000, lambda n: np.full(n, 0.1), 1.5 + 0.01j, False),
        ("x = 1e3, m = 10+10i", 400, lambda n: np.full(n, 1e3), 10 + 10j, False),
        ("x = 1e4, m = 10+10i", 40, lambda n: np.full(n, 1e4), 10 + 10j, False),
    ]
    print("mie_efficiencies, this build against the baseline, same inputs, one thread, 7 pairs:")
    for title, n, draw, index, derivatives in cases:
        x = draw(n)
        m = np.full(n, index)
        new = lambda: velkor.mie_efficiencies(x, m, None, derivatives, False)
        old = lambda: baseline.mie_efficiencies(x, m, None, derivatives, False)
        ours, theirs = new(), old()
        same = all(a is None and b is None or a.tobytes() == b.tobytes() for a, b in zip(ours, theirs))
        times_new, times_old = [], []
        for _ in range(7):
            times_new.append(best_of(1, new))
            times_old.append(best_of(1, old))
        ratio = statistics.median(o / t for o, t in zip(times_old, times_new))
        print(f"  {title}, {n} spheres: {n / min(times_new):,.0f} spheres/s against {n / min(times_old):,.0f}, "
              f"speed-up {ratio:.2f} (pairs {min(o / t for o, t in zip(times_old, times_new)):.2f} to "
              f"{max(o / t for o, t in zip(times_old, times_new)):.2f}), "
              f"{'bit for bit the same' if same else 'RESULTS DIFFER'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", help="a _velkor shared object built before a change, to compare with")
    arguments = parser.parse_args()
    rng = np.random.default_rng(20261212)
    print(f"velkor {velkor.__version__}, numpy {np.__version__}, python {platform.python_version()}")
    print(f"machine: {machine()}")
    print("each single-sphere call runs on one thread")
    if arguments.baseline:
        side_by_side(load_baseline(arguments.baseline), rng)

    n = 1_000_000
    x = np.exp(rng.uniform(np.log(0.1), np.log(100.0), n))
    m = np.full(n, 1.5 + 0.01j)
    seconds = best_of(3, lambda: velkor.mie_efficiencies(x, m, None, False, False))
    print(f"mie_efficiencies, {n} spheres, x log-uniform in [0.1, 100], m = 1.5+0.01i: "
          f"{seconds:.2f} s, {n / seconds:,.0f} spheres/s")
    seconds = best_of(3, lambda: velkor.mie_efficiencies(x, m, None, True, False))
    print(f"mie_efficiencies with the Jacobian, same spheres: {seconds:.2f} s, {n / seconds:,.0f} spheres/s")

    if hasattr(velkor, "mie_phase_matrix"):
        n = 10_000
        x = np.exp(rng.uniform(np.log(0.1), np.log(100.0), n))
        m = np.full(n, 1.5 + 0.01j)
        mu = np.cos(np.radians(np.arange(181.0)))
        seconds = best_of(3, lambda: velkor.mie_phase_matrix(x, m, mu, None, False, False, True))
        print(f"mie_phase_matrix, {n} spheres (x log-uniform in [0.1, 100], m = 1.5+0.01i) at 181 angles: "
              f"{seconds:.2f} s, {n / seconds:,.0f} spheres/s, {n * 181 / seconds:,.0f} sphere-angles/s")
    else:
        print("mie_phase_matrix: not in this build")

    if hasattr(velkor, "mie_greek"):
        for size, repeats in ((1e3, 5), (1e4, 2)):
            x = np.array([size])
            m = np.array([1.5 + 0.01j])
            seconds = best_of(repeats, lambda: velkor.mie_greek(x, m, None, None, False, False, True))
            print(f"mie_greek, one sphere at x = {size:g}, m = 1.5+0.01i, full order: {seconds * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
