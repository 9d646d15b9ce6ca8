"""What ensemble_compute_batch costs per distribution when there is nothing
to integrate: the set-up of many monodisperse specs without any wavelength,
and many monodisperse specs at one wavelength against mie_efficiencies of
the same spheres.

    python benchmarks/bench_batch_setup.py                 everything below, in one process
    python benchmarks/bench_batch_setup.py setup N         one batch of N specs, no wavelength
    python benchmarks/bench_batch_setup.py batch N         one batch of N specs at one wavelength
    python benchmarks/bench_batch_setup.py efficiencies N  one mie_efficiencies call on the N spheres

The single modes run one call each, to time as whole processes, and print
that call's own time; the default times each call inside the process
(median of its runs) and prints:

- the set-up of 20,000, 80,000 and 320,000 specs with empty wavelength and
  refractive-index arrays (every check, the parts, the panel groups and the
  rows are built; no work item runs), with the ratios of neighbouring sizes,
  which a set-up linear in the number of distributions keeps near 4;
- 100,000 specs at one wavelength against one mie_efficiencies call on the
  same 100,000 spheres, in turn (A B A B), with the median of the paired
  ratios, and for scale 100,000 mie_efficiencies calls of one sphere each.

The spheres: radii log-spaced over 0.05 to 5 um at 0.55 um (size parameters
0.57 to 57), refractive index 1.53 + 0.003i; rtol 1e-6, values only.
"""

import os
import sys
import time

import numpy as np

WAVELENGTH = 0.55
M = 1.53 + 0.003j
RTOL = 1e-6


def radii(count):
    return np.geomspace(0.05, 5.0, count)


def specs(count):
    return [("monodisperse", float(r)) for r in radii(count)]


def batch(specs, wavelengths):
    from velkor import _velkor
    m = np.full(len(wavelengths), M)
    return _velkor.ensemble_compute_batch(specs, m, wavelengths, None, False, np.array([]), True, RTOL, 10000,
                                          False, False)


def efficiencies(x, m):
    from velkor import _velkor
    return _velkor.mie_efficiencies(x, m, None, False, False)


def one_by_one(x, m):
    from velkor import _velkor
    for i in range(len(x)):
        _velkor.mie_efficiencies(x[i:i + 1], m[i:i + 1], None, False, False)


def timed(call, *args):
    start = time.perf_counter()
    call(*args)
    return time.perf_counter() - start


def runs(label, times):
    return f"{label}: {np.median(times):.3f} s (runs {', '.join(f'{t:.3f}' for t in times)})"


def compare(repeats=9):
    sys.path.insert(0, os.path.dirname(__file__))
    from bench_python import machine

    print(f"machine: {machine()}; workers: {os.environ.get('VELKOR_NUM_THREADS', 'default')}")
    none = np.array([])
    medians = {}
    for count in (20000, 80000, 320000):
        given = specs(count)
        times = [timed(batch, given, none) for _ in range(repeats)]
        medians[count] = np.median(times)
        print(runs(f"set-up of {count:,} monodisperse specs, no wavelength", times))
    print(f"ratios: 80k / 20k {medians[80000] / medians[20000]:.1f}, 320k / 80k {medians[320000] / medians[80000]:.1f}")

    count = 100000
    given = specs(count)
    x = 2 * np.pi * radii(count) / WAVELENGTH
    m = np.full(count, M)
    one = np.array([WAVELENGTH])
    batch_times, solve_times, ratios = [], [], []
    for _ in range(repeats):  # A B A B: each ratio from two neighbouring runs
        batch_times.append(timed(batch, given, one))
        solve_times.append(timed(efficiencies, x, m))
        ratios.append(batch_times[-1] / solve_times[-1])
    print(runs(f"{count:,} monodisperse specs at one wavelength, one batch", batch_times))
    print(runs(f"the same {count:,} spheres, one mie_efficiencies call", solve_times))
    print(f"batch / mie_efficiencies, median of the pairs: {np.median(ratios):.1f}")
    print(runs(f"the same {count:,} spheres, one mie_efficiencies call each", [timed(one_by_one, x, m)]))


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "compare"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    if mode == "setup":
        seconds = timed(batch, specs(count), np.array([]))
    elif mode == "batch":
        seconds = timed(batch, specs(count), np.array([WAVELENGTH]))
    elif mode == "efficiencies":
        seconds = timed(efficiencies, 2 * np.pi * radii(count) / WAVELENGTH, np.full(count, M))
    else:
        return compare()
    print(f"{mode} {count}: {seconds:.3f} s")


if __name__ == "__main__":
    main()
