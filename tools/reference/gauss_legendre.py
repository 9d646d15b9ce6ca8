"""Reference Gauss-Legendre nodes and weights for core/tests/test_gauss_legendre.cpp.

Each root of P_n is found independently of the code under test: a start from
Tricomi's estimate, a few Newton steps in float64 and then Newton steps in
mpmath at 50 significant digits on the three-term recurrence
    j P_j = (2j - 1) x P_{j-1} - (j - 1) P_{j-2},
until the step is below 1e-45. The weight is 2 / ((1 - x^2) P_n'(x)^2) with
(1 - x^2) P_n' = n (P_{n-1} - x P_n). Every root is checked to lie within a
fraction of the local spacing of its start, so no root is found twice.

Output: core/tests/fixtures/gauss_legendre.txt, one line per node
    n i x_hi x_lo w_hi w_lo
with i the index in the ascending rule (only nodes >= 0 are listed; the rest
follow by symmetry) and each reference value written as the float64 pair
hi + lo of its nearest double-double, in hex floats.

    python3 tools/reference/gauss_legendre.py
"""
import math
import os

import mpmath
from mpmath import mp

mp.dps = 50

# Whole positive halves of these rules.
FULL = [1, 2, 3, 4, 5, 10, 50, 99, 100, 101, 150, 500, 1000]
# Larger rules: roots k = 1, 2, ... counted from the largest.
SPOT = [5000, 20001, 131072]
SPOT_K = [1, 2, 3, 5, 9, 10, 11, 12, 19, 20, 21, 22, 50, 100, 1000, 10000]

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "core", "tests", "fixtures", "gauss_legendre.txt")


def legendre_float(n, x):
    p0, p1 = 1.0, x
    for j in range(2, n + 1):
        p0, p1 = p1, ((2 * j - 1) * x * p1 - (j - 1) * p0) / j
    return p1, p0  # P_n, P_{n-1}


def legendre_mp(n, x):
    p0, p1 = mp.mpf(1), x
    for j in range(2, n + 1):
        p0, p1 = p1, ((2 * j - 1) * x * p1 - (j - 1) * p0) / j
    return p1, p0


def root(n, k):
    """k-th largest root of P_n (k = 1 the largest) and its weight."""
    if n % 2 == 1 and k == (n + 1) // 2:
        x = mp.mpf(0)
    else:
        theta = math.pi * (4 * k - 1) / (4 * n + 2)
        start = (1 - (n - 1) / (8 * n**3)) * math.cos(theta)
        x = start
        for _ in range(30):
            p, q = legendre_float(n, x)
            dx = p * (1 - x * x) / (n * (q - x * p))
            x -= dx
            if abs(dx) < 1e-15:
                break
        x = mp.mpf(x)
        for _ in range(20):
            p, q = legendre_mp(n, x)
            dx = p * (1 - x * x) / (n * (q - x * p))
            x -= dx
            if abs(dx) < mp.mpf(10) ** -45:
                break
        else:
            raise RuntimeError(f"no convergence for n={n}, k={k}")
        # The root must be the one near its start: the spacing of the angles
        # is about pi/n, so a quarter of it in theta is safe.
        if abs(float(mp.acos(x)) - math.acos(min(start, 1.0))) > 0.25 * math.pi / n:
            raise RuntimeError(f"root n={n}, k={k} drifted from its start")
    p, q = legendre_mp(n, x)
    derivative = n * (q - x * p) / (1 - x * x)
    w = 2 / ((1 - x * x) * derivative**2)
    return x, w


def split(value):
    hi = float(value)
    lo = float(value - mp.mpf(hi))
    return hi, lo


def line(n, k, x, w):
    i = n - k  # index of the positive node in the ascending rule
    xh, xl = split(x)
    wh, wl = split(w)
    return f"{n} {i} {xh.hex()} {xl.hex()} {wh.hex()} {wl.hex()}"


def main():
    lines = []
    for n in FULL:
        previous = None
        for k in range(1, (n + 1) // 2 + 1):
            x, w = root(n, k)
            if previous is not None and not x < previous:
                raise RuntimeError(f"roots of n={n} not descending at k={k}")
            previous = x
            lines.append(line(n, k, x, w))
        print("full", n, flush=True)
    for n in SPOT:
        ks = sorted({k for k in SPOT_K if k <= (n + 1) // 2} | {n // 4, (n + 1) // 2 - 1, (n + 1) // 2})
        for k in ks:
            x, w = root(n, k)
            lines.append(line(n, k, x, w))
        print("spot", n, flush=True)
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        f.write("# n i x_hi x_lo w_hi w_lo (tools/reference/gauss_legendre.py, mpmath "
                f"{mpmath.__version__}, {mp.dps} digits)\n")
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
