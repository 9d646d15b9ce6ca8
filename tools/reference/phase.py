#!/usr/bin/env python3
"""Reference values of the phase-matrix elements F11, F12, F33, F34.

Writes core/tests/fixtures/phase.txt, one line per sphere and cosine:

    x m_re m_im N Q_sca mu F11 F12 F33 F34

x, m and mu are the doubles the tests pass (shortest round-trip digits); the
values have 17 significant digits and are normalised so that half the
integral of F11 over mu is 1 (efficiency units are these times Q_sca).
N = ceil(x + 6 cbrt(x) + 3) is the number of terms summed (the default).

Everything is computed in mpmath at 40 digits, independently of the solver:

* Coefficients and angular functions as in amplitudes.py (imported from
  there): Bohren and Huffman 1983, eq. 4.88, from mpmath's Bessel functions
  and the downward recurrence for D_n(mx); mpmath's Legendre polynomials
  (not a recurrence in the solver's form):
      pi_n = n (P_{n-1}(mu) - mu P_n(mu)) / (1 - mu^2),
      tau_n = n (n + 1) P_n(mu) - mu pi_n,
  with the limits pi_n(1) = tau_n(1) = n(n+1)/2 and
  pi_n(-1) = -tau_n(-1) = (-1)^(n+1) n(n+1)/2.
* S1 = sum c_n (a_n pi_n + b_n tau_n), S2 = sum c_n (a_n tau_n + b_n pi_n),
  c_n = (2n+1)/(n(n+1)); then F11 = (|S1|^2 + |S2|^2)/2, F12 = (|S2|^2 - |S1|^2)/2,
  F33 = Re(S1 S2*), F34 = Im(S2 S1*), each times 4/(x^2 Q_sca) with
  Q_sca = (2/x^2) sum (2n+1)(|a_n|^2 + |b_n|^2).

Run: python3 tools/reference/phase.py   (a few seconds)
"""

import os

import mpmath as mp

# The coefficients and angular functions of the amplitude reference; it sets
# the working precision too.
from amplitudes import angular, coefficients, n_terms

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "core", "tests", "fixtures", "phase.txt")

SPHERES = [(0.5, 1.33 + 0j), (1.0, 1.5 + 0.1j), (3.0, 2.0 + 1.0j), (12.0, 1.33 + 0.001j), (40.0, 1.5 + 0.01j)]
MUS = [1.0, 0.93, 0.5, 0.0, -0.31, -0.8, -1.0]


def phase(x, m, mu, n):
    a, b = coefficients(x, m, n)
    q_sca = 2 / mp.mpf(x) ** 2 * sum((2 * k + 1) * (abs(a[k - 1]) ** 2 + abs(b[k - 1]) ** 2) for k in range(1, n + 1))
    pis, taus = angular(mu, n)
    s1 = s2 = mp.mpc(0)
    for k in range(1, n + 1):
        pi, tau = pis[k - 1], taus[k - 1]
        c = mp.mpf(2 * k + 1) / (k * (k + 1))
        s1 += c * (a[k - 1] * pi + b[k - 1] * tau)
        s2 += c * (a[k - 1] * tau + b[k - 1] * pi)
    scale = 4 / (mp.mpf(x) ** 2 * q_sca)
    n1, n2 = abs(s1) ** 2, abs(s2) ** 2
    f = [(n1 + n2) / 2, (n2 - n1) / 2, mp.re(s1 * mp.conj(s2)), mp.im(s2 * mp.conj(s1))]
    return q_sca, [scale * v for v in f]


def main():
    lines = ["# x m_re m_im N Q_sca mu F11 F12 F33 F34 (normalised; tools/reference/phase.py)"]
    for x, m in SPHERES:
        n = n_terms(x)
        for mu in MUS:
            q_sca, f = phase(x, m, mu, n)
            fields = [repr(x), repr(m.real), repr(m.imag), str(n), mp.nstr(q_sca, 17, min_fixed=1, max_fixed=0),
                      repr(mu)] + [mp.nstr(v, 17, min_fixed=1, max_fixed=0) for v in f]
            lines.append(" ".join(fields))
    with open(OUT, "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
