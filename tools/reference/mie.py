#!/usr/bin/env python3
"""Reference Mie coefficients for the core's tests, at high precision.

Writes core/tests/fixtures/mie.txt: for a grid of size parameters x and
refractive indices m, the Lorenz-Mie coefficients a_n, b_n, the absorption
sum S_abs = sum (2n+1)(Re a_n - |a_n|^2 + Re b_n - |b_n|^2) and, for the
derivative cases, the derivatives of a_n, b_n with respect to x, m and Im m
and of S_abs with respect to x, Re m and Im m.

Independent of the solver's formulation: no continued fractions and no
logarithmic derivatives. The spherical Bessel functions j_n of x and of mx
come from Miller's downward recurrence (started far above both N and |mx|,
normalised by j_0 or j_1), y_n(x) from its upward recurrence, all in mpmath at
60 digits or more; a_n and b_n come from the textbook quotients of Bohren and
Huffman (1983, eq. 4.53) in psi_n, psi_n', xi_n, xi_n'. Derivatives are
central differences of the whole computation at step 1e-20 (truncation and
rounding both near 1e-40). Miller's values are checked against
mpmath.besselj at sample orders before anything is written.

Conventions: xi_n = psi_n - i chi_n, psi_n(x) = x j_n(x), chi_n(x) = -x y_n(x);
Im m > 0 absorbs; N = ceil(x + 6 cbrt(x) + 3) in float64 arithmetic. Every
order is written up to x = 30, every fourth up to x = 100 and, above, only a
selection (first, around the hand-over n = floor(x), middle, last); S_abs
always sums all orders.

Usage: python3 tools/reference/mie.py [output]   (under a minute on 3 cores)
"""

import math
import multiprocessing
import os
import sys

import mpmath as mp

BASE_DIGITS = 60
STEP_DIGITS = 20


def default_n_max(x):
    # cbrt as the platform computes it; pow(x, 1/3) can differ by an ulp.
    c = float(mp.cbrt(mp.mpf(x)))
    t = 6.0 * c
    t = t + x
    t = t + 3.0
    return int(math.ceil(t))


def miller_j(z, n_top):
    """j_0(z) .. j_{n_top}(z) by downward recurrence, normalised."""
    modulus = abs(z)
    start = max(n_top + 1, int(math.ceil(1.1 * float(modulus)))) + 40 + int(4 * float(modulus) ** (1.0 / 3.0))
    w = 1 / z
    upper = mp.mpc(0)
    current = mp.mpc(mp.mpf(10) ** -300)
    values = [None] * (n_top + 1)
    for n in range(start, 0, -1):
        # current is j_n, upper is j_{n+1}
        if n <= n_top:
            values[n] = current
        upper, current = current, (2 * n + 1) * w * current - upper
    values[0] = current
    j0 = mp.sin(z) / z
    j1 = mp.sin(z) / z ** 2 - mp.cos(z) / z
    if abs(j0) >= abs(j1):
        factor = j0 / values[0]
    else:
        factor = j1 / values[1]
    return [v * factor for v in values]


def upward_y(x, n_top):
    y = [None] * (n_top + 1)
    y[0] = -mp.cos(x) / x
    if n_top >= 1:
        y[1] = -mp.cos(x) / x ** 2 - mp.sin(x) / x
    for n in range(1, n_top):
        y[n + 1] = (2 * n + 1) / x * y[n] - y[n - 1]
    return y


def coefficients(x, m, n_terms):
    """a_n, b_n for n = 1..N, as lists of mpc (index n - 1)."""
    z = m * x
    jx = miller_j(mp.mpc(x), n_terms)
    jx = [v.real for v in jx]
    yx = upward_y(x, n_terms)
    jz = miller_j(z, n_terms)
    a, b = [], []
    for n in range(1, n_terms + 1):
        psi_x = x * jx[n]
        dpsi_x = x * jx[n - 1] - n * jx[n]
        xi_x = x * mp.mpc(jx[n], yx[n])
        dxi_x = x * mp.mpc(jx[n - 1], yx[n - 1]) - n * mp.mpc(jx[n], yx[n])
        psi_z = z * jz[n]
        dpsi_z = z * jz[n - 1] - n * jz[n]
        a.append((m * psi_z * dpsi_x - psi_x * dpsi_z) / (m * psi_z * dxi_x - xi_x * dpsi_z))
        b.append((psi_z * dpsi_x - m * psi_x * dpsi_z) / (psi_z * dxi_x - m * xi_x * dpsi_z))
    return a, b


def absorption(a, b):
    total = mp.mpf(0)
    for k in range(len(a)):
        n = k + 1
        total += (2 * n + 1) * (a[k].real - abs(a[k]) ** 2 + b[k].real - abs(b[k]) ** 2)
    return total


def check_miller():
    """Miller's values against mpmath.besselj at sample points."""
    worst = mp.mpf(0)
    for z, orders in [(mp.mpc(0.3, 0), [1, 5, 8]), (mp.mpc(15, 0.2), [1, 14, 30, 60]),
                      (mp.mpc(150, 150), [1, 100, 250]), (mp.mpc(1e-6 * 1.5, 1e-8), [1, 4]),
                      (mp.mpc(1200, 12), [3, 1100, 1300]), (mp.mpc(7, 70), [2, 40, 90])]:
        values = miller_j(z, max(orders))
        for n in orders:
            exact = mp.sqrt(mp.pi / (2 * z)) * mp.besselj(n + mp.mpf(1) / 2, z)
            worst = max(worst, abs(values[n] - exact) / abs(exact))
    return worst


def case(spec):
    x, m_re, m_im, derivs, selection = spec
    n_terms = default_n_max(x)
    m0 = mp.mpc(m_re, m_im)
    closeness = abs(m0 - 1)
    extra = int(max(0, -mp.log10(closeness))) if closeness != 0 else 0
    mp.mp.dps = BASE_DIGITS + extra + (2 * STEP_DIGITS if derivs else 0)
    x0 = mp.mpf(x)
    a, b = coefficients(x0, m0, n_terms)
    s = absorption(a, b)
    orders = select(n_terms, x, selection)
    rows = []
    if not derivs:
        for n in orders:
            rows.append([a[n - 1], b[n - 1]])
        return (x, m_re, m_im, n_terms, 0, orders, rows, [s])
    h = mp.mpf(10) ** -STEP_DIGITS
    shifts = {}
    for name, dx, dm in [("x", h, 0), ("re", 0, h), ("im", 0, mp.mpc(0, h))]:
        plus = coefficients(x0 + dx, m0 + dm, n_terms)
        minus = coefficients(x0 - dx, m0 - dm, n_terms)
        shifts[name] = (plus, minus)
    def central(name, which, k):
        plus, minus = shifts[name]
        return (plus[which][k] - minus[which][k]) / (2 * h)
    for n in orders:
        k = n - 1
        rows.append([a[k], b[k], central("x", 0, k), central("re", 0, k), central("x", 1, k), central("re", 1, k),
                     central("im", 0, k), central("im", 1, k)])
    sums = [s]
    for name in ("x", "re", "im"):
        plus, minus = shifts[name]
        sums.append((absorption(*plus) - absorption(*minus)) / (2 * h))
    return (x, m_re, m_im, n_terms, 1, orders, rows, sums)


def select(n_terms, x, stride):
    """Every stride-th order (none for stride 0), the first, the last and those around the hand-over."""
    handover = min(n_terms, int(math.floor(x))) if x >= 1 else 1
    picks = {1, 2, 3, n_terms // 2, n_terms - 2, n_terms - 1, n_terms}
    if stride:
        picks.update(range(1, n_terms + 1, stride))
    for n in (handover - 1, handover, handover + 1, handover + 2):
        if 1 <= n <= n_terms:
            picks.add(n)
    return sorted(p for p in picks if 1 <= p <= n_terms)


def grid():
    cases = []
    # all orders up to x = 30, every fourth up to x = 100, a selection above
    add = lambda x, re, im, derivs=False: cases.append((x, re, im, derivs, 1 if x <= 30 else 4 if x <= 100 else 0))
    # small x, both coefficients far below one
    for x in (1e-6, 1e-4, 1e-2, 0.1):
        for re, im in ((1.5, 0.01), (1.33, 1e-8), (2.0, 1.0), (0.1, 0.0)):
            add(x, re, im)
    # one region only, the hand-over, and just around x = 1
    for x, re, im in ((0.3, 1.5, 0.1), (0.3, 1.5, 0.0), (0.9999999999999999, 1.5, 0.01), (1.0, 1.5, 0.01),
                      (1.5, 1.33, 0.01), (2.5, 0.75, 0.3), (5.0, 2.0, 1.0)):
        add(x, re, im)
    # moderate x over the range of m
    for x in (10.0, 25.3, 100.0):
        for re, im in ((1.5, 0.0), (1.33, 1e-8), (1.33, 0.002), (1.5, 0.01), (1.5, 1.0), (0.1, 0.0),
                       (0.071, 0.071), (0.75, 0.0), (10.0, 0.0), (10.0, 10.0), (0.2, 10.0), (3.0, 4.0)):
            add(x, re, im)
    # m close to 1 (the loss there is of order 1e-16/|m - 1|)
    for x in (10.0, 100.0):
        for re, im in ((1.0001, 0.0), (1.000001, 1e-6), (1.00000001, 0.0), (1.0, 1e-8)):
            add(x, re, im)
    # large x
    for x in (1e3, 5e3, 2e4):
        for re, im in ((1.33, 1e-8), (1.5, 0.01), (1.5, 1.0), (0.75, 0.0), (10.0, 10.0), (0.1, 0.0)):
            add(x, re, im)
    add(2e4, 1.0001, 0.0)
    # derivatives
    for x, re, im in ((1e-4, 1.5, 0.01), (0.3, 1.5, 0.1), (1.0, 1.5, 0.01), (1.5, 1.33, 0.01), (5.0, 2.0, 1.0),
                      (10.0, 1.5, 0.0), (10.0, 1.33, 1e-8), (25.3, 1.33, 0.002), (100.0, 1.5, 0.01),
                      (100.0, 0.75, 0.3), (30.0, 10.0, 10.0), (20.0, 0.1, 0.0), (1e3, 1.5, 0.01)):
        add(x, re, im, True)
    return cases


def fmt(value):
    return repr(float(value))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "..", "core", "tests", "fixtures", "mie.txt")
    mp.mp.dps = BASE_DIGITS
    worst = check_miller()
    if worst > mp.mpf(10) ** -40:
        raise SystemExit(f"Miller's recurrence disagrees with mpmath.besselj: {mp.nstr(worst, 3)}")
    cases = sorted(grid(), key=lambda c: -c[0])
    with multiprocessing.Pool(3) as pool:
        results = pool.map(case, cases, chunksize=1)
    results.sort(key=lambda r: (r[4], r[0], r[1], r[2]))
    lines = [
        "# Mie coefficients at high precision, written by tools/reference/mie.py; do not edit.",
        f"# Miller's j_n checked against mpmath.besselj: worst relative difference {mp.nstr(worst, 3)}",
        "# case x re_m im_m N derivatives rows",
        "# row: n a b (value rows) or n a b da/dx da/dm db/dx db/dm da/dIm db/dIm (derivative rows), complex as re im",
        "# absorption S_abs (and dS/dx dS/dRe dS/dIm for derivative cases)",
    ]
    for x, re, im, n_terms, derivs, orders, rows, sums in results:
        lines.append(f"case {fmt(x)} {fmt(re)} {fmt(im)} {n_terms} {derivs} {len(orders)}")
        for n, row in zip(orders, rows):
            lines.append(" ".join([str(n)] + [f"{fmt(v.real)} {fmt(v.imag)}" for v in row]))
        lines.append("absorption " + " ".join(fmt(v) for v in sums))
    with open(out, "w") as handle:
        handle.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
