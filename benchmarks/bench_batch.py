"""One ensemble_compute_batch call against one ensemble_compute call per
distribution, for many lognormals at several wavelengths.

    python benchmarks/bench_batch.py              both sides, A B A B, wall times and their ratio
    python benchmarks/bench_batch.py batch        one batch call (to time as a whole command)
    python benchmarks/bench_batch.py separate     the separate calls
    python benchmarks/bench_batch.py solves       Mie solves of each side, counted with callgrind
    python benchmarks/bench_batch.py memory       peak memory of one batch against specs and wavelengths
    python benchmarks/bench_batch.py greek-memory peak memory of batches with Greek coefficients

The distributions: 100 lognormals with median radii log-spaced over 0.1 to
3 um and widths spread over 1.3 to 2.2 (paired at random, fixed seed), at 8
wavelengths from 0.34 to 2.13 um with one refractive index per wavelength;
rtol 1e-6, values only. `--small` takes 10 lognormals at 0.55 um, for
counting under callgrind, which runs some fifty times slower.

`memory` runs one batch call in a fresh interpreter per configuration and
reads its peak resident memory (VmHWM): 100 to 1,600 lognormals at the
shortest wavelength on one worker, with the index above and with the weakly
absorbing 1.55+0.001i, which needs twice the panels; then 400 lognormals at
1, 2, 4 and 8 wavelengths on one worker and on the default pool. The
lognormals are those above, drawn for each count. Last, few panels: 1,000
to 8,000 lognormals of median radius 0.1 to 1 um (widths 1.3 to 1.9) at
0.55 um, m = 1.45+0.002i, rtol 1e-3 (about 120 panels), on one worker, as
the rise of the peak over the call.

`greek-memory` runs batches with Greek coefficients at one wavelength on one
worker, each in a fresh interpreter, and reads the rise of its peak resident
memory over the call: 200 lognormals of median radius 0.1 to 1 um (width
1.5) beside one of 3 um (width 2), then the two apart, and 400 lognormals of
median radius 0.05 to 1 um (widths 1.3 to 1.9), each also without Greek
coefficients. `--dust` adds the 100 lognormals above at 0.34 um with
greek=16 and rtol 1e-6, which takes a quarter of an hour.

The solves are the calls of velkor::mie::Mie::solve, which needs the module
built with its symbols (pip install -C install.strip=false ...). `solves`
counts them in the callgrind profile of each side run alone on one worker.
For the full configuration, too slow under callgrind, a uprobe counts them at
full speed (as root; ADDRESS from `nm _velkor.abi3.so | grep Mie5solve`):

    perf probe -x .../_velkor.abi3.so -a solve=0xADDRESS
    perf stat -e probe__velkor:solve -- python benchmarks/bench_batch.py batch
    perf stat -e probe__velkor:solve -- python benchmarks/bench_batch.py separate

Both ways give the same counts on `--small`. Pass 1 now solves the nodes of
a panel in lockstep lanes, which neither way sees: on such a build they count
the pass-2 solves only.
"""

import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

RTOL = 1e-6
WAVELENGTHS = np.array([0.34, 0.44, 0.55, 0.675, 0.87, 1.02, 1.64, 2.13])
# A mineral dust-like index, slightly absorbing in the blue.
REFRACTIVE_INDEX = np.array([1.55 + 0.006j, 1.54 + 0.004j, 1.53 + 0.003j, 1.53 + 0.002j,
                             1.52 + 0.0015j, 1.52 + 0.0012j, 1.50 + 0.001j, 1.49 + 0.001j])


# Twice the panels at 0.34 um: the resonances of the larger spheres damp less.
WEAKLY_ABSORBING = 1.55 + 0.001j


def configuration(small, count=None):
    default, wavelengths = (10, [2]) if small else (100, list(range(8)))
    count = default if count is None else count
    rng = np.random.default_rng(20261212)
    radii = np.geomspace(0.1, 3.0, count)
    widths = rng.permutation(np.linspace(1.3, 2.2, count))
    specs = [("lognormal", float(r), float(w)) for r, w in zip(radii, widths)]
    return specs, REFRACTIVE_INDEX[wavelengths], WAVELENGTHS[wavelengths]


def batch(specs, m, wavelengths):
    from velkor import _velkor
    return _velkor.ensemble_compute_batch(specs, m, wavelengths, None, False, np.array([]), True, RTOL, 10000,
                                          False, False)


def separate(specs, m, wavelengths):
    from velkor import _velkor
    return [_velkor.ensemble_compute([(spec, m, 1.0)], wavelengths, False, None, False, np.array([]), True, [], RTOL,
                                     10000, False, False) for spec in specs]


def timed(call, *args):
    start = time.perf_counter()
    result = call(*args)
    return time.perf_counter() - start, result


def compare(small, pairs=3):
    sys.path.insert(0, os.path.dirname(__file__))
    from bench_python import machine

    specs, m, wavelengths = configuration(small)
    print(f"machine: {machine()}; workers: {os.environ.get('VELKOR_NUM_THREADS', 'default')}")
    print(f"{len(specs)} lognormals at {len(wavelengths)} wavelengths, rtol {RTOL}")
    ratios, batch_times, separate_times = [], [], []
    for _ in range(pairs):  # A B A B: each ratio from two neighbouring runs
        t_batch, shared = timed(batch, specs, m, wavelengths)
        t_separate, alone = timed(separate, specs, m, wavelengths)
        batch_times.append(t_batch)
        separate_times.append(t_separate)
        ratios.append(t_separate / t_batch)
    print(f"batch: {np.median(batch_times):.3f} s (runs {', '.join(f'{t:.3f}' for t in batch_times)})")
    print(f"separate calls: {np.median(separate_times):.3f} s (runs {', '.join(f'{t:.3f}' for t in separate_times)})")
    print(f"separate / batch, median of the pairs: {np.median(ratios):.1f}")
    panels_alone = sum(int(r["panels"].sum()) for r in alone)
    print(f"panels: batch {int(shared['panels'].reshape(len(specs), -1)[0].sum())} (one shared set per wavelength), "
          f"separate {panels_alone} (summed over the calls)")


def solves(side, small):
    """Calls of velkor::mie::Mie::solve in a callgrind run of one side."""
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "callgrind.out")
        env = dict(os.environ, VELKOR_NUM_THREADS="1")
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, __file__, side]
        subprocess.run(command + (["--small"] if small else []), env=env, check=True, capture_output=True)
        return calls_of(out, "velkor::mie::Mie::solve(")


def calls_of(profile, prefix):
    """The calls of every function whose name starts with `prefix`, summed
    over the call edges of a callgrind profile (names compressed as "(id) name")."""
    names, callee, total = {}, None, 0
    with open(profile) as f:
        for line in f:
            match = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line)
            if match:
                if match.group(2):
                    names[match.group(1)] = match.group(2).strip()
                if line.startswith("cfn="):
                    callee = names[match.group(1)]
            elif line.startswith("calls=") and callee and callee.startswith(prefix):
                total += int(line.split("=")[1].split()[0])
    return total


PEAK_CALL = """
import sys, numpy as np
sys.path.insert(0, {here!r})
from bench_batch import configuration, batch, WAVELENGTHS, REFRACTIVE_INDEX
specs = configuration(False, {count})[0]
m = REFRACTIVE_INDEX[:{n_wl}] if {m!r} is None else np.array([{m!r}])
panels = batch(specs, m, WAVELENGTHS[:{n_wl}])["panels"][:{n_wl}].sum()
peak = [int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:")][0]
print(int(panels), peak)
"""


def peak_memory(count, n_wl, workers, m=None):
    """Final panels summed over wavelengths and peak resident memory (MB) of
    one batch in a fresh interpreter; m replaces the index at 0.34 um."""
    code = PEAK_CALL.format(here=os.path.dirname(os.path.abspath(__file__)), count=count, n_wl=n_wl, m=m)
    env = dict(os.environ)
    if workers is None:
        env.pop("VELKOR_NUM_THREADS", None)
    else:
        env["VELKOR_NUM_THREADS"] = str(workers)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env)
    panels, peak = run.stdout.split()
    return int(panels), int(peak) / 1024


RISE_CALL = """
import sys, numpy as np
sys.path.insert(0, {here!r})
from bench_batch import configuration
from velkor import _velkor
specs = {specs}
def peak():
    return [int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:")][0]
before = peak()
r = _velkor.ensemble_compute_batch(specs, np.array([{m!r}]), np.array([{wavelength!r}]), {greek!r}, False,
                                   np.array([]), True, {rtol!r}, 100000, False, False)
print(int(r["panels"][0]), peak() - before)
"""


def rise(specs, m, wavelength, greek, rtol):
    """Final panels and the rise of the peak resident memory (kB) over one
    batch call at one wavelength on one worker, in a fresh interpreter;
    `specs` is the Python expression of the distributions."""
    code = RISE_CALL.format(here=os.path.dirname(os.path.abspath(__file__)), specs=specs, m=m,
                            wavelength=wavelength, greek=greek, rtol=rtol)
    env = dict(os.environ, VELKOR_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env)
    panels, kb = run.stdout.split()
    return int(panels), int(kb)


def memory():
    sys.path.insert(0, os.path.dirname(__file__))
    from bench_python import machine

    print(f"machine: {machine()}; rtol {RTOL}, values only; peak resident memory of a fresh interpreter")
    panels, idle = peak_memory(1, 1, 1)
    print(f"one lognormal at 0.34 um ({panels} panels), with the imports of this benchmark's interpreter "
          f"(numpy, numpy.random, velkor, subprocess): {idle:.0f} MB")
    print("\nat 0.34 um, one worker:")
    print("| m | specs | panels | peak | peak - previous, per added spec |")
    print("| --- | --- | --- | --- | --- |")
    for m in (None, WEAKLY_ABSORBING):
        previous = None
        for count in (100, 400, 1600):
            panels, peak = peak_memory(count, 1, 1, m)
            step = "" if previous is None else f"{(peak - previous[1]) / (count - previous[0]) * 1024:.0f} kB"
            print(f"| {REFRACTIVE_INDEX[0] if m is None else m} | {count} | {panels} | {peak:.0f} MB | {step} |")
            previous = (count, peak)
    print("\n400 specs against wavelengths (0.34 um first):")
    print("| wavelengths | panels | peak, 1 worker | peak, default workers |")
    print("| --- | --- | --- | --- |")
    for n_wl in (1, 2, 4, 8):
        panels, one = peak_memory(400, n_wl, 1)
        _, pool = peak_memory(400, n_wl, None)
        print(f"| {n_wl} | {panels} | {one:.0f} MB | {pool:.0f} MB |")
    print("\nfew panels: lognormals of 0.1 to 1 um at 0.55 um, m = 1.45+0.002i, rtol 1e-3, one worker, "
          "rise of the peak over the call:")
    print("| specs | panels | rise | per spec |")
    print("| --- | --- | --- | --- |")
    for n in (1000, 2000, 4000, 8000):
        specs = f"[('lognormal', 0.1 * 10 ** (i / {n - 1}), 1.3 + 0.6 * ((37 * i) % {n}) / {n - 1}) for i in range({n})]"
        panels, kb = rise(specs, 1.45 + 0.002j, 0.55, None, 1e-3)
        print(f"| {n} | {panels} | {kb / 1024:.0f} MB | {kb / n:.1f} kB |")


def greek_memory(dust):
    sys.path.insert(0, os.path.dirname(__file__))
    from bench_python import machine

    small = "[('lognormal', 0.1 * 10 ** (i / 199), 1.5) for i in range(200)]"
    large = "[('lognormal', 3.0, 2.0)]"
    many = "[('lognormal', 0.05 * 20 ** (i / 399), 1.3 + 0.6 * i / 399) for i in range(400)]"
    cases = [
        ("200 lognormals of 0.1 to 1 um and one of 3 um", f"{small} + {large}", 1.45 + 0.002j, 0.4, 8, 1e-4),
        ("the 200 alone", small, 1.45 + 0.002j, 0.4, 8, 1e-4),
        ("the one of 3 um alone", large, 1.45 + 0.002j, 0.4, 8, 1e-4),
        ("400 lognormals of 0.05 to 1 um", many, 1.45 + 0.002j, 0.87, 8, 1e-4),
    ]
    if dust:
        cases.append(("100 lognormals of this benchmark", "configuration(False, 100)[0]", 1.55 + 0.006j, 0.34, 16,
                      1e-6))
    print(f"machine: {machine()}; one wavelength, one worker; rise of the peak resident memory over the call")
    print("| specs | m, wavelength, greek, rtol | panels | with Greek coefficients | values only |")
    print("| --- | --- | --- | --- | --- |")
    for name, specs, m, wavelength, greek, rtol in cases:
        rises = []
        for order in (greek, None):
            panels, kb = rise(specs, m, wavelength, order, rtol)
            rises.append(kb / 1024)
        print(f"| {name} | {m}, {wavelength} um, {greek}, {rtol} | {panels} | {rises[0]:.0f} MB | {rises[1]:.0f} MB |")


def main():
    small = "--small" in sys.argv
    mode = next((a for a in sys.argv[1:] if not a.startswith("--")), "both")
    if mode == "batch":
        batch(*configuration(small))
    elif mode == "separate":
        separate(*configuration(small))
    elif mode == "memory":
        memory()
    elif mode == "greek-memory":
        greek_memory("--dust" in sys.argv)
    elif mode == "solves":
        specs, _, wavelengths = configuration(small)
        counted = {side: solves(side, small) for side in ("batch", "separate")}
        print(f"{len(specs)} lognormals at {len(wavelengths)} wavelengths, rtol {RTOL}: Mie solves "
              f"(calls of velkor::mie::Mie::solve under callgrind)")
        print(f"batch {counted['batch']:,}, separate {counted['separate']:,}, "
              f"ratio {counted['separate'] / counted['batch']:.1f}")
    else:
        compare(small)


if __name__ == "__main__":
    main()
