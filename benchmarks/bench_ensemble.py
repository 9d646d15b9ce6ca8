"""Cost and accuracy of one wavelength of ensemble_compute.

    python benchmarks/bench_ensemble.py                # time, compare, print the tables
    python benchmarks/bench_ensemble.py --reference    # recompute the brute-force reference first
    python benchmarks/bench_ensemble.py --count DRIVER # recount the Mie solves under callgrind first
    python benchmarks/bench_ensemble.py --large        # also the 2 um / width 2 all-orders case (~40 s)
    python benchmarks/bench_ensemble.py --max-panels   # also time and memory against max_panels at rtol 1e-13

The distribution: a lognormal of median radius 0.5 um and width e^0.5 at
wavelength 0.55 um, m = 1.45 + 0.001i. Everything runs on one core
(VELKOR_NUM_THREADS=1 is set before velkor is imported).

Reference. <C_ext>, <C_sca>, <C_abs> come from a brute-force composite
Gauss-Legendre rule in ln r over velkor.mie_efficiencies (24 nodes a panel,
panels at most 0.05 wide in ln r and at most dx wide in size parameter, ln r
from 8 widths below the median to 10 above it, where the cross-section
weighted density has fallen below 1e-17 of its peak), with dx halved until
no value moves by more than 1e-13 relative to itself. The levels are cached
in benchmarks/ensemble_reference.txt.

Mie solves. Pass 2 solves 15 spheres a final panel (`panels` of the result);
pass 1 solves 15 for every panel it ever creates, which the result does not
show. Both passes solve the 15 nodes of a panel together, in lockstep
groups of `lanes` spheres (ceil(15 / lanes) calls of velkor::mie::Lockstep::solve
a panel), so the total is counted exactly from the calls of
Lockstep::solve under valgrind --tool=callgrind, running the C++ driver
benchmarks/ensemble_driver.cpp (built with the benchmarks:
cmake -DVELKOR_BUILD_MODULE=OFF -DVELKOR_BUILD_BENCHMARKS=ON), which prints
the group size. (Valgrind 3.19 stops at an AVX instruction of the lockstep
solve, so on a processor with AVX the cached counts stand: they were taken
when pass 1 and pass 2 called Mie::solve for every node, and the engine
solves the same spheres now, its results being the same bits.) The counts, and the engine's first optical radius range (r_min, r_max) at each
rtol, are cached in benchmarks/ensemble_solves.txt.
"""

import argparse
import math
import os
import re
import subprocess
import sys
import tempfile
import time

os.environ["VELKOR_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "ensemble_reference.txt")
SOLVES = os.path.join(HERE, "ensemble_solves.txt")

MEDIAN, WIDTH, WAVELENGTH, M = 0.5, math.exp(0.5), 0.55, 1.45 + 0.001j
SPEC = ("lognormal", MEDIAN, WIDTH)
RTOLS = (1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9, 1e-10)
MAX_PANELS = 100000


def ensemble(rtol, all_orders=False, spec=SPEC, m=M, normalized=True, max_panels=MAX_PANELS):
    import velkor
    return velkor.ensemble_compute([(spec, np.array([m]), 1.0)], np.array([WAVELENGTH]), False, None, all_orders,
                                   np.array([]), normalized, [], rtol, max_panels, False, False)


# ---------------------------------------------------------------- reference

def composite(lo, hi, panels, order):
    """Nodes and weights of `panels` equal Gauss-Legendre panels of `order` nodes on [lo, hi]."""
    g, w = np.polynomial.legendre.leggauss(order)
    edges = np.linspace(lo, hi, panels + 1)
    a, b = edges[:-1, None], edges[1:, None]
    return (0.5 * (a + b) + 0.5 * (b - a) * g).ravel(), (0.5 * (b - a) * w).ravel()


def lognormal_weights(t):
    """The lognormal's number density per unit ln r at t = ln r (unit number)."""
    s = math.log(WIDTH)
    return np.exp(-0.5 * ((t - math.log(MEDIAN)) / s) ** 2) / (s * math.sqrt(2 * math.pi))


def cross_sections(t, w):
    """<C_ext>, <C_sca>, <C_abs> of the rule (t: ln r nodes, w: weights in ln r)."""
    import velkor
    r = np.exp(t)
    x = 2 * math.pi * r / WAVELENGTH
    q, _ = velkor.mie_efficiencies(x, np.full(x.shape, M), None, False, False)
    weight = w * lognormal_weights(t) * math.pi * r * r
    return [math.fsum(weight * q[k]) for k in range(3)]


def reference_rule(dx, order=24):
    s = math.log(WIDTH)
    lo, hi = math.log(MEDIAN) - 8 * s, math.log(MEDIAN) + 10 * s
    edges = [lo]
    while edges[-1] < hi:
        x = 2 * math.pi * math.exp(edges[-1]) / WAVELENGTH
        edges.append(min(hi, edges[-1] + min(0.05, math.log1p(dx / x))))
    g, gw = np.polynomial.legendre.leggauss(order)
    a, b = np.array(edges[:-1])[:, None], np.array(edges[1:])[:, None]
    return (0.5 * (a + b) + 0.5 * (b - a) * g).ravel(), (0.5 * (b - a) * gw).ravel()


def generate_reference():
    levels = []
    dx = 0.4
    while True:
        t, w = reference_rule(dx)
        values = cross_sections(t, w)
        levels.append((dx, len(t), values))
        print(f"dx {dx:g}: {len(t)} nodes, C_ext C_sca C_abs = " + " ".join(f"{v:.17g}" for v in values), flush=True)
        if len(levels) >= 2:
            change = max(abs(u - v) / abs(v) for u, v in zip(levels[-2][2], values))
            print(f"  largest change {change:.1e}", flush=True)
            if change < 1e-13:
                break
        dx /= 2
    with open(REFERENCE, "w") as f:
        f.write("# Reference for benchmarks/bench_ensemble.py: composite Gauss-Legendre in ln r (24 nodes a panel)\n"
                "# over mie_efficiencies; lognormal median 0.5, width e^0.5, wavelength 0.55, m = 1.45+0.001i.\n"
                "# One refinement level a line: dx nodes C_ext C_sca C_abs; the last line is the reference.\n")
        for dx, n, values in levels:
            f.write(f"{dx!r} {n} " + " ".join(f"{v:.17g}" for v in values) + "\n")


def load_reference():
    rows = np.loadtxt(REFERENCE, ndmin=2)
    return rows, rows[-1, 2:5]


# ---------------------------------------------------------------- Mie solves

def count_solves(driver, rtol, median=MEDIAN, width=WIDTH, m=M, greek=0):
    """(panels, pass-1 solves, pass-2 solves, r_min, r_max) of one wavelength, under callgrind."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        run = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", driver,
                              repr(median), repr(width), repr(m.real), repr(m.imag), repr(WAVELENGTH), repr(rtol),
                              str(MAX_PANELS), str(greek), "1"], capture_output=True, text=True, check=True)
        text = open(out).read()
    printed = run.stdout
    panels = int(re.search(r"panels (\d+)", printed).group(1))
    r_min = float(re.search(r"r_min (\S+)", printed).group(1))
    r_max = float(re.search(r"r_max (\S+)", printed).group(1))
    lanes = int(re.search(r"lanes (\d+)", printed).group(1))
    per_panel = -(-15 // lanes)
    # Callgrind compresses names: "fn=(id) name" or "cfn=(id) name" the first time, the id alone after.
    ident = re.search(r"c?fn=\((\d+)\) velkor::mie::Lockstep::solve\(", text).group(1)
    calls = sum(int(c) for c in re.findall(r"cfn=\(" + ident + r"\)[^\n]*\ncalls=(\d+)", text))
    assert calls % per_panel == 0, (calls, per_panel)
    total = 15 * (calls // per_panel)
    pass2 = 15 * panels
    return panels, total - pass2, pass2, r_min, r_max


def generate_counts(driver):
    from multiprocessing import Pool
    with Pool(4) as pool:
        counts = pool.starmap(count_solves, [(driver, rtol) for rtol in RTOLS])
    with open(SOLVES, "w") as f:
        f.write("# Mie solves of one wavelength (from the calls of velkor::mie::Lockstep::solve under callgrind), lognormal median\n"
                "# 0.5, width e^0.5, wavelength 0.55, m = 1.45+0.001i: rtol panels pass1 pass2 r_min r_max\n")
        for rtol, (panels, p1, p2, lo, hi) in zip(RTOLS, counts):
            f.write(f"{rtol!r} {panels} {p1} {p2} {lo!r} {hi!r}\n")


def load_counts():
    rows = np.loadtxt(SOLVES, ndmin=2)
    return {float(row[0]): (int(row[1]), int(row[2]), int(row[3]), row[4], row[5]) for row in rows}


# ---------------------------------------------------------------- timing

def best(f, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


PEAK = ("\nprint([int(line.split()[1]) for line in open('/proc/self/status') if line.startswith('VmHWM:')][0])\n")


def subprocess_run(code):
    """Wall time, peak resident memory (MB; VmHWM of the fresh interpreter, which an rusage taken
    across fork and exec would overstate by the parent's size) and output of a fresh interpreter."""
    start = time.perf_counter()
    run = subprocess.run([sys.executable, "-c", code + PEAK], capture_output=True, text=True, check=True,
                         env=dict(os.environ, VELKOR_NUM_THREADS="1"))
    wall = time.perf_counter() - start
    out, peak = run.stdout.strip().rsplit("\n", 1) if "\n" in run.stdout.strip() else ("", run.stdout)
    return wall, int(peak) / 1024, out.strip()


CALL = ("import numpy as np, math, time, velkor\n"
        "t = time.perf_counter()\n"
        "r = velkor.ensemble_compute([(('lognormal', {median!r}, {width!r}), np.array([{m!r}]), 1.0)], np.array([0.55]),"
        " False, None, {all_orders}, np.array([]), True, [], {rtol!r}, {max_panels}, False, False)\n"
        "print(time.perf_counter() - t, int(r['panels'][0]), bool(r['converged'][0]), repr(float(r['values'][0, 0])))\n")


def one_call(median, width, m, rtol, max_panels, all_orders):
    wall, rss, out = subprocess_run(CALL.format(median=median, width=width, m=m, rtol=rtol, max_panels=max_panels,
                                                all_orders=all_orders))
    seconds, panels, converged, c_ext = out.split()
    return float(seconds), rss, int(panels), converged == "True", float(c_ext)


def naive(t, w, order):
    """Unnormalised Greek coefficients (6, order + 1) by projecting every node's sphere through mie_greek."""
    import velkor
    r = np.exp(t)
    x = 2 * math.pi * r / WAVELENGTH
    _, coefficients, _ = velkor.mie_greek(x, np.full(x.shape, M), order, None, False, False, False)
    weight = w * lognormal_weights(t) * math.pi * r * r
    return np.tensordot(coefficients, weight, axes=([1], [0]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reference", action="store_true", help="recompute the brute-force reference first")
    parser.add_argument("--count", metavar="DRIVER", help="recount the Mie solves under callgrind with this driver")
    parser.add_argument("--large", action="store_true", help="also the 2 um / width 2 all-orders case")
    parser.add_argument("--max-panels", action="store_true", help="also the max_panels growth at rtol 1e-13")
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    if args.reference or not os.path.exists(REFERENCE):
        generate_reference()
    if args.count:
        generate_counts(args.count)
    import velkor
    levels, ref = load_reference()
    counts = load_counts()
    print(f"reference: {int(levels[-1, 1])} nodes, C_ext {ref[0]:.15g}, C_sca {ref[1]:.15g}, C_abs {ref[2]:.15g}; "
          f"last refinement moved it by {np.max(np.abs(levels[-1, 2:] - levels[-2, 2:]) / np.abs(ref)):.1e}")

    print("\n| rtol | time (best of %d) | panels | solves pass 1 | solves pass 2 | rel. error C_ext | "
          "rel. error C_sca | error C_abs / C_ext | converged |" % args.repeat)
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for rtol in (1e-4, 1e-6, 1e-8):
        seconds = best(lambda: ensemble(rtol), args.repeat)
        result = ensemble(rtol)
        v = result["values"][:3, 0]
        panels, p1, p2, _, _ = counts[rtol]
        assert panels == int(result["panels"][0]), (panels, result["panels"])
        print(f"| {rtol:g} | {seconds * 1e3:.1f} ms | {panels} | {p1} | {p2} | {abs(v[0] - ref[0]) / ref[0]:.1e} | "
              f"{abs(v[1] - ref[1]) / ref[1]:.1e} | {abs(v[2] - ref[2]) / ref[0]:.1e} | "
              f"{bool(result['converged'][0])} |")

    # All Greek orders at rtol 1e-6 against the naive road, in one run.
    engine = ensemble(1e-6, all_orders=True, normalized=False)
    panels = int(engine["panels"][0])
    _, _, _, r_min, r_max = counts[1e-6]
    t, w = composite(math.log(r_min), math.log(r_max), panels, 15)
    x_max = 2 * math.pi * r_max / WAVELENGTH
    order = 2 * int(velkor.mie_default_n_max(np.array([x_max]))[0])
    engine_times, naive_times = [], []
    for _ in range(3):
        engine_times.append(best(lambda: ensemble(1e-6, all_orders=True, normalized=False), 1))
        naive_times.append(best(lambda: naive(t, w, order), 1))
    alpha = naive(t, w, order)[0]
    own = engine["greek"][0, 0]
    k = min(len(own), len(alpha), 21)
    print(f"\nall orders, rtol 1e-6: engine {min(engine_times):.3f} s ({panels} panels, {own.size} orders); naive road "
          f"({len(t)} nodes, mie_greek to order {order}) {min(naive_times):.3f} s; ratio naive / engine "
          f"{min(naive_times) / min(engine_times):.1f}; largest relative difference of alpha1[0..{k - 1}] "
          f"{np.max(np.abs(alpha[:k] - own[:k]) / np.abs(own[:k])):.1e}; alpha1[0] = <C_sca> against the reference: "
          f"engine {abs(own[0] - ref[1]) / ref[1]:.1e}, naive road {abs(alpha[0] - ref[1]) / ref[1]:.1e}")

    cases = [(MEDIAN, WIDTH, "0.5 um, width e^0.5")]
    if args.large:
        cases.append((2.0, 2.0, "2 um, width 2"))
    _, idle, _ = subprocess_run("import numpy, velkor")
    print(f"\nfresh interpreters (peak RSS of importing numpy and velkor alone: {idle:.0f} MB):")
    for median, width, name in cases:
        seconds, rss, panels, converged, _ = one_call(median, width, M, 1e-6, MAX_PANELS, True)
        print(f"all orders, rtol 1e-6, {name}: {seconds:.2f} s, peak RSS {rss:.0f} MB, {panels} panels, "
              f"converged {converged}")

    if args.max_panels:
        print("\nrtol 1e-13 against max_panels (fresh interpreter each; time of the call, peak RSS of the process):")
        print("| distribution | max_panels | time | peak RSS | panels | converged | C_ext |")
        print("| --- | --- | --- | --- | --- | --- | --- |")
        for median, width, m, name in ((MEDIAN, WIDTH, M, "0.5 um, width e^0.5, m = 1.45+0.001i"),
                                       (2.0, 1.5, 1.33 + 0j, "2 um, width 1.5, m = 1.33")):
            for max_panels in (1000, 10000, 100000, 1000000):
                seconds, rss, panels, converged, c_ext = one_call(median, width, m, 1e-13, max_panels, False)
                print(f"| {name} | {max_panels:.0e} | {seconds:.2f} s | {rss:.0f} MB | {panels} | {converged} | "
                      f"{c_ext:.15g} |", flush=True)


if __name__ == "__main__":
    main()
