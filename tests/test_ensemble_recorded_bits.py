"""Ensemble results held bit for bit against digests recorded with an earlier
build: a change to how the engine stores or orders its work must not move a
single bit of any output (values, errors, derivatives, Greek coefficients,
phase matrix, panels, converged flags).

These are not reference values (the accuracy tests compare against
independent quadratures); they pin the arithmetic. The digests depend on the
compiler and its flags, and on the libm: glibc picks at run time, by the
processor, a variant of exp, log, pow, sin and cos (one using FMA where the
processor has FMA and AVX2), and the variants differ in the last bit at some
arguments. They do not depend on the number of threads, the processor's
cache sizes, or whether the Mie solver takes its AVX or SSE2 path. So the
digests were recorded on x86-64 Linux with glibc, next to a fingerprint of
the libm functions the engine calls; where either differs the test is skipped
and says why. To record them again after a deliberate change of results:
`python tests/test_ensemble_recorded_bits.py` prints both tables.
"""

import ctypes
import hashlib
import itertools
import math
import operator
import platform
import struct

import numpy as np
import pytest

from velkor import _velkor

from ensemble_support import digest

NONE = np.array([])
M2 = np.array([1.5 + 0.01j, 1.45 + 0.002j])
WL2 = np.array([0.45, 0.55])
M3 = np.array([1.5 + 0.01j, 1.33 + 1e-8j, 1.6 + 0.05j])
WL3 = np.array([0.4, 0.55, 1.0])
MU5 = np.array([-1.0, -0.5, 0.0, 0.5, 1.0])
TABULATED = ("tabulated", [0.1, 0.3, 0.6, 1.0, 1.5], [0.0, 2.0, 3.0, 1.0, 0.2])
MULTIMODAL = ("multimodal", [(0.6, ("lognormal", 0.2, 1.4)), (0.3, ("monodisperse", 0.9)),
                             (0.1, ("gamma", 1.0, 0.1))])


def compute(items, wavelengths, mixture=False, greek=None, all_orders=False, mu=NONE, derivatives=(), rtol=1e-6,
            max_panels=10000, refine_backscatter=False):
    return _velkor.ensemble_compute(items, wavelengths, mixture, greek, all_orders, mu, True, list(derivatives), rtol,
                                    max_panels, False, refine_backscatter)


def batch(specs, m, wavelengths, greek=None, mu=NONE, rtol=1e-6, max_panels=10000, refine_backscatter=False):
    return _velkor.ensemble_compute_batch(specs, m, wavelengths, greek, False, mu, True, rtol, max_panels, False,
                                          refine_backscatter)


def lognormals(count):
    # Plain float arithmetic: NumPy's geomspace and linspace may differ in
    # the last bit between its versions.
    steps = [i / (count - 1) for i in range(count)]
    return [("lognormal", 0.1 * 30.0 ** t, 2.2 - 0.9 * t) for t in steps]


# Each: what it exercises in a word, and the call.
CASES = {
    "single, every parameter": lambda: compute(
        [(("lognormal", 0.3, 1.5), M2, 1.0)], WL2, greek=8, mu=MU5, derivatives=range(4),
        rtol=1e-7),
    "single, every parameter, backscatter": lambda: compute(
        [(("lognormal", 0.3, 1.5), M2, 1.0)], WL2, greek=8, mu=MU5, derivatives=range(4),
        rtol=1e-7, refine_backscatter=True),
    "single, Re m only": lambda: compute(
        [(("gamma", 0.4, 0.15), M2, 1.0)], WL2, greek=3, derivatives=[2, 1], rtol=1e-8, refine_backscatter=True),
    "mixture, all orders": lambda: compute(
        [(("lognormal", 0.2, 1.6), M3, 1.0), (("gamma", 0.5, 0.2), M3, 2.0), (TABULATED, M3, 0.5),
         (("power_law", 3.0, 0.05, 1.5), M3, 0.25)],
        WL3, mixture=True, all_orders=True, mu=np.array([1.0, 0.0, -1.0]), derivatives=[0, 1, 3, 5, 9, 12, 15],
        rtol=1e-6, refine_backscatter=True),
    "multimodal, weights": lambda: compute(
        [(MULTIMODAL, M2, 1.0)], WL2, greek=4, derivatives=range(8), rtol=1e-9),
    "panel limit": lambda: compute(
        [(("lognormal", 2.0, 1.8), M3, 1.0)], WL3, greek=6, derivatives=[0, 3], rtol=1e-10, max_panels=40),
    "batch, interleaved": lambda: batch(
        [("monodisperse", 0.5), ("lognormal", 0.3, 1.5), MULTIMODAL, ("gamma", 0.4, 0.15), TABULATED,
         ("power_law", 3.0, 0.05, 1.5), ("lognormal", 0.3, 1.5)], M3, WL3, greek=6,
        mu=np.array([1.0, 0.2, -1.0]), rtol=1e-7, refine_backscatter=True),
    "batch, many lognormals": lambda: batch(lognormals(60), M2, WL2, rtol=1e-6),
    "batch, panel limit": lambda: batch(lognormals(12), M3, WL3, greek=2, rtol=1e-9, max_panels=60),
}

RECORDED = {
    'single, every parameter': '812110506477be5c8839e1f6c9f59cabfee3999fcf193babc7a64da8a5686682',
    'single, every parameter, backscatter': '335602609741577e541d3d26a333c50749b5b981e946e1979d43261382ee288e',
    'single, Re m only': '3aa02b1239d8fecf9f929c1ae08588a5d114b62131f6ec737592ea39dc988b69',
    'mixture, all orders': '1045433a99882cef125efbbaec679b4411b715233b36a06505d9b845c4574c6e',
    'multimodal, weights': '58031aeab583f3b05003a9f8565898044ddf9a67aa7bc9d29b5eebfe2ad07de1',
    'panel limit': 'c0c05f4999148edf0ecf8c11d3ba056a211c8205aa19a85ba79a6cd4f619d258',
    'batch, interleaved': '489dc663c366f3979ce32d66979c1f9ee76c884f155ddd958c4c14e194c0a3b6',
    'batch, many lognormals': 'b08b6ca46997032a7b5266a7d8d4d1a7d0d9bbd7d8470de9d488af3af1b476c3',
    'batch, panel limit': '9fa0228a3c097362dc9cc03a2d70ae9fcc5eff0d3732ba6539bd58806c0be4e5',
}


# The libm the digests were recorded with.
RECORDED_LIBM = {
    'exp': 'ce0e8e682b9ef52155b8596c9453ec58ec7b3d2d968a604e46312902d11a73bb',
    'log': 'f2bd3426fdd499f82cd89a34919b779b1cd32b8dfcb19687d8a9f71743b82bbd',
    'pow': 'cedb3f4f2031fa8a5fecc274ef21d1a2650d062461bc471fe8ae66b4f5e07847',
    'sin': '0ea2e62eea8e32ae0c140249b42d2d1edb84d0135e1ac2309ab682b7265f7ba6',
    'cos': '32d41197bde957bd7bc423b282752f9649c6761610ed064b021b6fc590b7c968',
    'cbrt': 'eb7da0611d24e9890fa27f45483bcd146d4ea7b3ab42e750e686fc30930a7e8a',
    'hypot': 'c55bf1ed75875f20ae1f4d24ba7683e752fab2a1d7dc993e2cea38c89e4cc811',
}

# Arguments at which glibc 2.36's FMA and plain variants round differently,
# found by calling both (GLIBC_TUNABLES=glibc.cpu.hwcaps=-FMA,-AVX2 selects the
# plain one) at random arguments in the ranges below. Such arguments are rare,
# about one in a thousand for exp, pow, sin and cos and fewer for log, so the
# spread alone would not tell the variants apart.
LIBM_PROBES = {
    "exp": [(-28.54484774005001,), (-12.777626083712555,)],
    "log": [(2.6239825696647547,), (0.5089284486122411,)],
    "pow": [(0.333631665921252, 2.0), (1090.838439563334, 0.3)],
    "sin": [(447.32093752497417,), (879.8455672774793,)],
    "cos": [(378.4206239486135,), (1321.5429193815455,)],
}


def recorded_platform():
    return platform.system() == "Linux" and platform.machine() == "x86_64" and platform.libc_ver()[0] == "glibc"


def libm_fingerprint():
    """A sha256 per libm function the engine calls, of its results at fixed
    arguments: a spread over the ranges the engine calls it in, then the
    probes. The engine's sin and cos of one argument reach libm as sincos,
    which gives sin's and cos's bits. Left out: sqrt, floor, ceil, round,
    ldexp, ilogb and fma, which are exact or correctly rounded in any libm."""
    libm = ctypes.CDLL("libm.so.6")
    # math.hypot is CPython's own algorithm, not libm's.
    libm.hypot.restype = ctypes.c_double
    libm.hypot.argtypes = (ctypes.c_double, ctypes.c_double)
    # Only basic arithmetic here: the arguments must not depend on the libm.
    n = 64
    steps = [(i + 0.5) / n for i in range(n)]
    radii = list(itertools.accumulate(itertools.repeat(1.34, n - 1), operator.mul, initial=1e-4))  # to 1e4
    sizes = [3000.0 * t for t in steps]  # 2 pi r / wavelength
    calls = {
        "exp": (math.exp, [(-40.0 + 50.0 * t,) for t in steps]),  # log radii, log densities
        "log": (math.log, [(r,) for r in radii]),
        "pow": (math.pow, [(r, p) for r, p in zip(radii, itertools.cycle((2.0, 3.0, 4.0, 0.3, 1.7)))]),
        "sin": (math.sin, [(x,) for x in sizes]),
        "cos": (math.cos, [(x,) for x in sizes]),
        "cbrt": (math.cbrt, [(x,) for x in sizes]),
        "hypot": (libm.hypot, [(x, 0.37 * y) for x, y in zip(sizes, reversed(sizes))]),
    }
    fingerprint = {}
    for name, (function, arguments) in calls.items():
        arguments = arguments + LIBM_PROBES.get(name, [])
        values = struct.pack(f"<{len(arguments)}d", *(function(*a) for a in arguments))
        fingerprint[name] = hashlib.sha256(values).hexdigest()
    return fingerprint


# The functions whose bits here differ from the recorded libm's.
OTHER_LIBM = [name for name, value in libm_fingerprint().items()
              if value != RECORDED_LIBM.get(name)] if recorded_platform() else []


@pytest.mark.skipif(not recorded_platform(), reason="digests recorded on x86-64 Linux with glibc")
@pytest.mark.skipif(bool(OTHER_LIBM), reason=(
    f"this machine's libm gives other last bits of {', '.join(OTHER_LIBM)} than the libm the digests were "
    "recorded with (its fingerprint differs): glibc picks a variant of these by the processor, one using FMA "
    "where it has FMA and AVX2"))
@pytest.mark.parametrize("name", CASES)
def test_results_keep_their_bits(name):
    assert digest(CASES[name]()) == RECORDED[name]


if __name__ == "__main__":
    print("RECORDED = {")
    for name, call in CASES.items():
        print(f"    {name!r}: {digest(call())!r},")
    print("}")
    print("RECORDED_LIBM = {")
    for name, value in libm_fingerprint().items():
        print(f"    {name!r}: {value!r},")
    print("}")
