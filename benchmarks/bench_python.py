"""Throughput of the module's functions as a user calls them from NumPy.

    python benchmarks/bench_python.py

Each case runs a few times and reports the best wall-clock time.
"""

import os
import platform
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


def main():
    rng = np.random.default_rng(20261212)
    print(f"velkor {velkor.__version__}, numpy {np.__version__}, python {platform.python_version()}")
    print(f"machine: {machine()}")
    print("each single-sphere call runs on one thread")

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
