#!/usr/bin/env python3
"""Reference values of the Mie amplitude functions S1(mu), S2(mu).

Writes core/tests/fixtures/amplitudes.txt with two kinds of lines:

    S x m_re m_im N mu S1_re S1_im S2_re S2_im
    Q x m_re m_im N Q_ext Q_back

x, m and mu are the doubles the C++ test passes (shortest round-trip
digits); the values have 17 significant digits. N = ceil(x + 6 cbrt(x) + 3)
is the number of terms the reference sums (the solver's default).

Everything is computed in mpmath at 40 digits, independently of the solver:

* Coefficients (Bohren and Huffman 1983, eq. 4.88):
      a_n = ((D_n/m + n/x) psi_n - psi_{n-1}) / ((D_n/m + n/x) xi_n - xi_{n-1}),
      b_n = ((m D_n + n/x) psi_n - psi_{n-1}) / ((m D_n + n/x) xi_n - xi_{n-1}),
  with psi_n(x) = x j_n(x), xi_n = x (j_n(x) + i y_n(x)) = x h1_n(x) from mpmath's
  Bessel functions of half-integer order at every n, and D_n(mx) the
  logarithmic derivative by the downward recurrence
  D_{n-1} = n/z - 1/(D_n + n/z) started from 0 far above N and |z|.
* Angular functions from mpmath's Legendre functions (hypergeometric
  series, not a recurrence), P_n(0) in closed form:
      pi_n = P_n'(mu) = n (P_{n-1}(mu) - mu P_n(mu)) / (1 - mu^2),
      tau_n = mu pi_n - sin^2(theta) pi_n' = n (n + 1) P_n(mu) - mu pi_n
  (the second form is Legendre's equation); checked at low order against
  -legenp(n, 1, mu) / sin(theta), too slow for a thousand orders. At
  mu = +-1 the limits
  pi_n(1) = tau_n(1) = n(n+1)/2, pi_n(-1) = -tau_n(-1) = (-1)^(n+1) n(n+1)/2.
* Efficiencies from the coefficients, not from the amplitudes:
      Q_ext = (2/x^2) sum (2n+1) Re(a_n + b_n),
      Q_back = (1/x^2) |sum (2n+1) (-1)^n (a_n - b_n)|^2.

Run: python3 tools/reference/amplitudes.py   (about a minute)
"""

import math
import os

import mpmath as mp

mp.mp.dps = 40

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "core", "tests", "fixtures", "amplitudes.txt")

XS = [1e-3, 0.1, 1.0, 5.0, 30.0, 200.0, 1000.0]
# Real and absorbing, |m| from 0.1 to 10.
MS = [1.33 + 0j, 1.5 + 0.01j, 0.06 + 0.08j, 2.0 + 1.0j, 10.0 + 0j, 6.0 + 8.0j]
MUS = [1.0, -1.0, 0.0, 0.5, -0.7, 0.99, -0.3]


def n_terms(x):
    return math.ceil(x + 6.0 * x ** (1.0 / 3.0) + 3.0)


def coefficients(x, m, n):
    x, m = mp.mpf(x), mp.mpc(m)
    z = m * x
    top = n + int(abs(z)) + 200
    d = mp.mpc(0)
    logd = [None] * (n + 1)
    for k in range(top, 0, -1):
        d = k / z - 1 / (d + k / z)  # d is now D_{k-1}
        if k - 1 <= n:
            logd[k - 1] = d

    def psi(k):
        return x * mp.sqrt(mp.pi / (2 * x)) * mp.besselj(k + mp.mpf(1) / 2, x)

    def xi(k):
        return x * mp.sqrt(mp.pi / (2 * x)) * (mp.besselj(k + mp.mpf(1) / 2, x) + 1j * mp.bessely(k + mp.mpf(1) / 2, x))

    a, b = [], []
    psi_prev, xi_prev = psi(0), xi(0)
    for k in range(1, n + 1):
        psi_k, xi_k = psi(k), xi(k)
        ta = logd[k] / m + k / x
        tb = m * logd[k] + k / x
        a.append((ta * psi_k - psi_prev) / (ta * xi_k - xi_prev))
        b.append((tb * psi_k - psi_prev) / (tb * xi_k - xi_prev))
        psi_prev, xi_prev = psi_k, xi_k
    return a, b


def legendre(k, mu):
    """P_k(mu), with P_k(-mu) = (-1)^k P_k(mu) and the closed form at 0."""
    if mu == 0:
        return mp.mpf(0) if k % 2 else mp.mpf((-1) ** (k // 2) * math.comb(k, k // 2)) / 2**k
    value = mp.legendre(k, abs(mu))
    return -value if mu < 0 and k % 2 else value


def angular(mu, n):
    """pi_k, tau_k for k = 1..n."""
    mu = mp.mpf(mu)
    pis, taus = [], []
    p_previous = mp.mpf(1)  # P_0
    for k in range(1, n + 1):
        e = mp.mpf(k * (k + 1)) / 2
        if mu == 1:
            pi, tau = e, e
        elif mu == -1:
            pi = e if k % 2 == 1 else -e
            tau = -pi
        else:
            p = legendre(k, mu)
            # (1 - mu^2) P_k' = k (P_{k-1} - mu P_k), and Legendre's equation
            # (1 - mu^2) P_k'' = 2 mu P_k' - k (k + 1) P_k for tau.
            pi = k * (p_previous - mu * p) / (1 - mu * mu)
            tau = k * (k + 1) * p - mu * pi
            p_previous = p
        pis.append(pi)
        taus.append(tau)
    return pis, taus


def check_angular():
    """pi_n, tau_n against closed forms and mpmath's associated Legendre
    functions, pi_n = -legenp(n, 1, mu) / sin(theta) (Condon-Shortley sign)."""
    tiny = mp.mpf(10) ** -30
    for mu in (mp.mpf("0.3"), mp.mpf("-0.8"), mp.mpf(0)):
        pis, taus = angular(mu, 40)
        assert abs(pis[1] - 3 * mu) < tiny
        assert abs(pis[2] - (15 * mu * mu - 3) / 2) < tiny
        assert abs(taus[0] - mu) < tiny
        assert abs(taus[1] - 3 * (2 * mu * mu - 1)) < tiny
        for k in (5, 17, 40):
            legenp = -mp.legenp(k, 1, mu, zeroprec=200) / mp.sqrt(1 - mu * mu)
            assert abs(pis[k - 1] - legenp) < tiny * max(1, abs(legenp))


def g17(v):
    """The nearest double, 17 significant digits."""
    return f"{float(v):.17g}"


def main():
    check_angular()
    angles = {mu: angular(mu, n_terms(max(XS))) for mu in MUS}
    lines = ["# Mie amplitudes: S x m_re m_im N mu S1_re S1_im S2_re S2_im; Q x m_re m_im N Q_ext Q_back.",
             "# Written by tools/reference/amplitudes.py; do not edit."]
    for x in XS:
        n = n_terms(x)
        for m in MS:
            a, b = coefficients(x, m, n)
            head = f"{x!r} {m.real!r} {m.imag!r} {n}"
            ext = sum((2 * k + 1) * mp.re(a[k - 1] + b[k - 1]) for k in range(1, n + 1))
            back = sum((2 * k + 1) * (-1) ** k * (a[k - 1] - b[k - 1]) for k in range(1, n + 1))
            q_ext = 2 * ext / mp.mpf(x) ** 2
            q_back = abs(back) ** 2 / mp.mpf(x) ** 2
            lines.append(f"Q {head} {g17(q_ext)} {g17(q_back)}")
            for mu in MUS:
                pis, taus = angles[mu]
                s1 = mp.mpc(0)
                s2 = mp.mpc(0)
                for k in range(1, n + 1):
                    c = mp.mpf(2 * k + 1) / (k * (k + 1))
                    s1 += c * (a[k - 1] * pis[k - 1] + b[k - 1] * taus[k - 1])
                    s2 += c * (a[k - 1] * taus[k - 1] + b[k - 1] * pis[k - 1])
                lines.append(f"S {head} {mu!r} {g17(s1.real)} {g17(s1.imag)} {g17(s2.real)} {g17(s2.imag)}")
            print(f"x = {x}, m = {m}: N = {n}", flush=True)
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
