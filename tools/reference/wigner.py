#!/usr/bin/env python3
"""Reference values of the Wigner d-functions d^l_{mn}(x), x = cos(beta).

Writes core/tests/fixtures/wigner.txt, one value a line:

    m n x l d

x is the double the C++ test passes (shortest round-trip digits), d the
reference value with 17 significant digits.

Convention: first index m, d^1_{10}(x) = -sqrt((1 - x^2)/2),
d^1_{11}(x) = (1 + x)/2, d^l_{00} = P_l.

Two independent computations:

* Degrees up to a few hundred: the explicit Wigner sum (Wigner 1931;
  Edmonds 1957, ch. 4) evaluated exactly. The argument is a double, hence a dyadic
  rational, so cos^2(beta/2) = P / 2^K and sin^2(beta/2) = Q / 2^K with
  integers P, Q, and
      d = sqrt((l+m)!(l-m)! / ((l+n)!(l-n)!)) * T / 2^(K l)   [* sqrt(P Q)]
      T = sum_s (-1)^(m-n+s) C(l+n, s) C(l-n, l-m-s) P^a_s Q^b_s
  is an exact integer sum: no cancellation, whatever l and x. Only the final
  square roots and the quotient are taken in mpmath, at 50 digits.
* Degrees near 10^5 (and the row m = 0, n = 1000 at x = 0.999 up to
  l = 30000, whose first values lie far below the double range): the
  three-term recurrence in l run forward in 50-digit mpmath arithmetic from
  the closed-form start value. mpmath has no exponent range, so the tiny
  values need no scaling. The script checks this recurrence against the exact
  sum at moderate degree and, near x = 1, against the Jacobi-polynomial form
  (mpmath.jacobi) at l = 10^5; d^l_00(0) is also checked against the closed
  form P_l(0) = (-1)^(l/2) C(l, l/2) / 2^l.

Run: python3 tools/reference/wigner.py   (about a minute)
"""

from fractions import Fraction
from math import comb, factorial
import os
import sys

import mpmath

mpmath.mp.dps = 50

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "core", "tests", "fixtures", "wigner.txt")


def halves(x):
    """(P, Q, K) with (1+x)/2 = P/2^K and (1-x)/2 = Q/2^K, exactly."""
    f = Fraction(x)
    den = f.denominator  # a power of two for a double
    K = den.bit_length()  # 2^K = 2 den
    assert den == 1 << (K - 1)
    return den + f.numerator, den - f.numerator, K


def wigner_exact(m, n, l, x):
    """d^l_{mn}(x) from the explicit sum, exact until the last step."""
    if l < max(abs(m), abs(n)):
        return mpmath.mpf(0)
    P, Q, K = halves(x)
    odd = (m - n) % 2
    T = 0
    for s in range(0, l + n + 1):
        if m - n + s < 0 or l - m - s < 0:
            continue
        A = 2 * l + n - m - 2 * s  # power of cos(beta/2)
        B = m - n + 2 * s  # power of sin(beta/2)
        term = comb(l + n, s) * comb(l - n, l - m - s) * P ** ((A - odd) // 2) * Q ** ((B - odd) // 2)
        T += -term if (m - n + s) % 2 else term
    ratio = mpmath.mpf(factorial(l + m) * factorial(l - m)) / (factorial(l + n) * factorial(l - n))
    value = mpmath.sqrt(ratio) * mpmath.mpf(T) / mpmath.mpf(2) ** (K * l)
    if odd:
        value *= mpmath.sqrt(mpmath.mpf(P) * Q)
    return value


def wigner_jacobi(m, n, l, x):
    """d^l_{mn}(x) in Jacobi-polynomial form, evaluated by mpmath."""
    lmin = max(abs(m), abs(n))
    a, b, k = abs(m - n), abs(m + n), l - lmin
    x = mpmath.mpf(x)
    norm = mpmath.sqrt(mpmath.factorial(k) * mpmath.factorial(k + a + b) /
                       (mpmath.factorial(k + a) * mpmath.factorial(k + b)))
    sign = -1 if (m > n and (m - n) % 2) else 1
    return sign * norm * ((1 - x) / 2) ** (mpmath.mpf(a) / 2) * ((1 + x) / 2) ** (mpmath.mpf(b) / 2) * \
        mpmath.jacobi(k, a, b, x)


def start(m, n, x):
    """d^lmin_{mn}(x), lmin = max(|m|, |n|), in closed form."""
    p, q = abs(m - n), abs(m + n)
    x = mpmath.mpf(x)
    value = mpmath.sqrt(mpmath.binomial(p + q, p)) * ((1 - x) / 2) ** (mpmath.mpf(p) / 2) * \
        ((1 + x) / 2) ** (mpmath.mpf(q) / 2)
    return -value if (m > n and (m - n) % 2) else value


def wigner_recurrence(m, n, x, degrees):
    """{l: d^l_{mn}(x)} for the requested degrees, by the forward three-term
    recurrence in l at the working precision."""
    lmin = max(abs(m), abs(n))
    wanted = set(degrees)
    top = max(degrees)
    result = {l: mpmath.mpf(0) for l in wanted if l < lmin}
    x = mpmath.mpf(x)
    previous, current, A = mpmath.mpf(0), start(m, n, x), mpmath.mpf(0)
    for l in range(lmin, top + 1):
        if l in wanted:
            result[l] = current
        if l == top:
            break
        k = l + 1
        A_next = mpmath.sqrt(mpmath.mpf((k * k - m * m) * (k * k - n * n)))
        if l == 0:  # m = n = 0, where the recurrence degenerates: P_1 = x
            nxt = x
        else:
            nxt = ((2 * l + 1) * (l * k * x - m * n) * current - k * A * previous) / (l * A_next)
        previous, current, A = current, nxt, A_next
    return result


def text(v):
    return mpmath.nstr(v, 17, min_fixed=1, max_fixed=0)


def close(a, b, tol):
    return abs(a - b) <= tol * max(abs(a), abs(b), mpmath.mpf(10) ** -300)


def main():
    lines = ["# Wigner d^l_{mn}(x): m n x l d. Written by tools/reference/wigner.py; do not edit."]

    # Moderate degrees, exact sums.
    pairs = [(0, 0), (0, 1), (1, 0), (1, 1), (1, -1), (-1, 1), (-1, -1), (0, 2), (2, 0), (0, -2),
             (2, 2), (2, -2), (-2, 2), (-2, -2), (1, 2), (2, 1), (-1, 2), (2, -1), (3, -1), (5, 2),
             (-4, 7), (7, -4), (3, -3), (10, -10), (20, 13), (0, 30)]
    xs = [-1.0, -0.99999, -0.999, -0.95, -0.9, -0.6, -0.0, 0.0, 0.3, 0.7, 0.8999999999999999, 0.9,
          0.95, 0.999, 0.9999999, 1.0]
    L = 300
    degrees = sorted(set(range(0, 21)) | {25, 31, 32, 47, 50, 64, 99, 100, 101, 150, 199, 200, 256,
                                          299, 300})
    for m, n in pairs:
        for x in xs:
            for l in degrees:
                lines.append(f"{m} {n} {x!r} {l} {text(wigner_exact(m, n, l, x))}")
    print("exact table done", file=sys.stderr)

    # The recurrence reference agrees with the exact sum.
    for m, n, x in [(0, 0, 0.3), (2, -2, -0.95), (7, -4, 0.999), (0, 30, 0.9999999), (-4, 7, -0.6)]:
        rec = wigner_recurrence(m, n, x, [L])
        assert close(rec[L], wigner_exact(m, n, L, x), mpmath.mpf(10) ** -35), (m, n, x)

    # High degrees by the multiprecision recurrence.
    big = [100000, 99999, 77777, 50000, 12345]
    cases = [(0, 0, 0.0), (0, 0, 0.3), (0, 0, -0.7), (0, 0, 0.999999), (0, 0, -0.95),
             (2, 2, 0.5), (2, 2, 0.99), (2, -2, -0.99), (2, -2, 0.2), (0, 2, 0.95), (0, 2, -0.4),
             (7, -3, 0.9999), (-40, 25, -0.3), (1, 0, -0.999)]
    for m, n, x in cases:
        rec = wigner_recurrence(m, n, x, big)
        for l in big:
            lines.append(f"{m} {n} {x!r} {l} {text(rec[l])}")
        print("high degree", m, n, x, "done", file=sys.stderr)
        if (m, n, x) == (0, 0, 0.0):
            for l in big:
                closed = 0 if l % 2 else (-1) ** (l // 2) * mpmath.mpf(comb(l, l // 2)) / mpmath.mpf(2) ** l
                assert close(rec[l], closed, mpmath.mpf(10) ** -30), l
    # Near x = 1 the Jacobi form converges without heavy cancellation.
    for m, n, x in [(0, 0, 0.999999), (7, -3, 0.9999)]:
        with mpmath.workdps(120):
            jac = wigner_jacobi(m, n, 100000, x)
        rec = wigner_recurrence(m, n, x, [100000])[100000]
        assert close(rec, jac, mpmath.mpf(10) ** -30), (m, n, x, rec, jac)

    # Values below the double range that grow back into it.
    tiny = [1000, 1001, 2000, 5000, 10000, 14000, 16000, 18000, 20000, 21000, 22000, 25000, 30000]
    rec = wigner_recurrence(0, 1000, 0.999, tiny)
    for l in tiny:
        lines.append(f"0 1000 0.999 {l} {text(rec[l])}")
    with mpmath.workdps(80):
        assert close(rec[1000], start(0, 1000, 0.999), mpmath.mpf(10) ** -40)

    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"wrote {len(lines) - 1} values to {os.path.normpath(OUT)}", file=sys.stderr)


if __name__ == "__main__":
    main()
