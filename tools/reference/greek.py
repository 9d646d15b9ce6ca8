#!/usr/bin/env python3
"""Reference Greek coefficients of single spheres.

Writes core/tests/fixtures/greek.txt, one line per sphere and order:

    x m_re m_im N Q_sca l alpha1 alpha2 alpha3 alpha4 beta1 beta2

normalised (alpha1_0 = 1; efficiency units are these times Q_sca), for
l = 0..2N with N = ceil(x + 6 cbrt(x) + 3), 17 significant digits.

Computed in mpmath at 40 digits, independently of the solver:

* the normalised phase matrix F11, F12, F33, F34 of tools/reference/phase.py
  (Bessel-function coefficients, Legendre-polynomial angular functions);
* a Gauss-Legendre rule of 2N + 1 points (exact for degree 4N + 1, enough
  for an element of degree 2N times a function of degree 2N), its roots by
  Newton's method on P_K from the recurrence at 40 digits, weights
  2 / ((1 - x^2) P_K'(x)^2);
* Wigner functions from Wigner's explicit sum (Varshalovich et al. 1988,
  eq. 4.3.1(2)), with cos(beta/2) = sqrt((1 + x)/2), sin(beta/2) = sqrt((1 - x)/2):
      d^l_{mn} = sum_s (-1)^(m-n+s) sqrt((l+m)! (l-m)! (l+n)! (l-n)!)
                 / ((l+n-s)! s! (m-n+s)! (l-m-s)!) cos^(2l+n-m-2s) sin^(m-n+2s);
* the projection alpha1_l = (2l+1)/2 sum_i w_i F11_i d^l_00(x_i), alpha4 the
  same with F33, alpha2 +- alpha3 with F11 +- F33 against d^l_{2,+-2},
  beta1 and beta2 with F12 and F34 against d^l_02.

Run: python3 tools/reference/greek.py   (about a minute)
"""

import math
import os
import sys

import mpmath as mp

sys.path.insert(0, os.path.dirname(__file__))
import phase  # noqa: E402  (the phase-matrix reference beside this script)

mp.mp.dps = 40

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "core", "tests", "fixtures", "greek.txt")

SPHERES = [(0.5, 1.33 + 0j), (2.0, 1.5 + 0.01j), (8.0, 2.0 + 1.0j), (20.0, 1.33 + 0.001j)]


def legendre_and_derivative(k, x):
    p_previous, p = mp.mpf(1), x
    for j in range(2, k + 1):
        p_previous, p = p, ((2 * j - 1) * x * p - (j - 1) * p_previous) / j
    return p, k * (x * p - p_previous) / (x * x - 1)


def rule(k):
    nodes, weights = [], []
    for i in range(k):
        x = mp.cos(mp.pi * (i + mp.mpf(3) / 4) / (k + mp.mpf(1) / 2))
        for _ in range(100):
            p, dp = legendre_and_derivative(k, x)
            step = p / dp
            x -= step
            if abs(step) < mp.mpf(10) ** (-38):
                break
        _, dp = legendre_and_derivative(k, x)
        nodes.append(x)
        weights.append(2 / ((1 - x * x) * dp * dp))
    return nodes, weights


def wigner(l, m, n, x):
    if l < max(abs(m), abs(n)):
        return mp.mpf(0)
    c, s_ = mp.sqrt((1 + x) / 2), mp.sqrt((1 - x) / 2)
    f = mp.factorial
    root = mp.sqrt(f(l + m) * f(l - m) * f(l + n) * f(l - n))
    total = mp.mpf(0)
    for s in range(0, 2 * l + 1):
        a, b, e, g = l + n - s, s, m - n + s, l - m - s
        if min(a, b, e, g) < 0:
            continue
        total += (-1) ** (m - n + s) / (f(a) * f(b) * f(e) * f(g)) * c ** (2 * l + n - m - 2 * s) * s_ ** (m - n + 2 * s)
    return root * total


def greek(x, m, n):
    a, b = phase.coefficients(x, m, n)
    q_sca = 2 / mp.mpf(x) ** 2 * sum((2 * k + 1) * (abs(a[k - 1]) ** 2 + abs(b[k - 1]) ** 2) for k in range(1, n + 1))
    nodes, weights = rule(2 * n + 1)
    rows = []
    for mu in nodes:
        s1 = s2 = mp.mpc(0)
        for k in range(1, n + 1):
            p_k, p_previous = mp.legendre(k, mu), mp.legendre(k - 1, mu)
            pi = k * (p_previous - mu * p_k) / (1 - mu * mu)
            tau = k * (k + 1) * p_k - mu * pi
            c = mp.mpf(2 * k + 1) / (k * (k + 1))
            s1 += c * (a[k - 1] * pi + b[k - 1] * tau)
            s2 += c * (a[k - 1] * tau + b[k - 1] * pi)
        scale = 4 / (mp.mpf(x) ** 2 * q_sca)
        n1, n2 = abs(s1) ** 2, abs(s2) ** 2
        rows.append([scale * (n1 + n2) / 2, scale * (n2 - n1) / 2, scale * mp.re(s1 * mp.conj(s2)),
                     scale * mp.im(s2 * mp.conj(s1))])
    out = []
    for l in range(2 * n + 1):
        sums = [mp.mpf(0)] * 6
        for mu, w, (f11, f12, f33, f34) in zip(nodes, weights, rows):
            d00, d22, d2m2, d02 = (wigner(l, 0, 0, mu), wigner(l, 2, 2, mu), wigner(l, 2, -2, mu),
                                   wigner(l, 0, 2, mu))
            plus, minus = w * (f11 + f33) * d22, w * (f11 - f33) * d2m2
            terms = [w * f11 * d00, (plus + minus) / 2, (plus - minus) / 2, w * f33 * d00, w * f12 * d02,
                     w * f34 * d02]
            sums = [s + t for s, t in zip(sums, terms)]
        out.append([(2 * l + 1) * v / 2 for v in sums])
    return q_sca, out


def main():
    lines = ["# x m_re m_im N Q_sca l alpha1 alpha2 alpha3 alpha4 beta1 beta2 (normalised; tools/reference/greek.py)"]
    for x, m in SPHERES:
        n = phase.n_terms(x)
        q_sca, table = greek(x, m, n)
        for l, row in enumerate(table):
            fields = [repr(x), repr(m.real), repr(m.imag), str(n), mp.nstr(q_sca, 17, min_fixed=1, max_fixed=0),
                      str(l)] + [mp.nstr(v, 17, min_fixed=1, max_fixed=0) for v in row]
            lines.append(" ".join(fields))
    with open(OUT, "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
