"""Reference efficiencies Q_ext, Q_sca, Q_abs, Q_back, g of single spheres,
and their Jacobian with respect to x, Re m and Im m, in mpmath.

The series coefficients follow Bohren and Huffman (1983), eq. 4.88: the
Riccati-Bessel functions psi_n(x) and chi_n(x) of the real size parameter
by their upward recurrence from the closed forms of orders -1 and 0, and the
logarithmic derivative D_n(mx) by downward recurrence from far above N.
Both recurrences are run at a working precision well above the digits that
the upward recurrence loses where n exceeds x; every value is computed
twice, at two precisions and two starting orders of D_n, and the two must
agree to far more digits than double precision holds. For x <= 30 the
coefficients are also checked against mpmath's Bessel functions of half-odd
order directly.

Efficiencies (van de Hulst 1957; Bohren and Huffman eqs. 4.61, 4.62):
Q_sca = 2/x^2 sum (2n+1)(|a_n|^2 + |b_n|^2), Q_ext = 2/x^2 sum (2n+1)
Re(a_n + b_n), Q_abs = Q_ext - Q_sca (no cancellation trouble at this
precision), Q_back = 1/x^2 |sum (2n+1)(-1)^n (a_n - b_n)|^2, and
g = 4/(x^2 Q_sca) sum [n(n+2)/(n+1) Re(a_n a_{n+1}* + b_n b_{n+1}*)
+ (2n+1)/(n(n+1)) Re(a_n b_n*)]. N is the truncation the solver uses,
ceil(x + 6 cbrt(x) + 3), kept fixed while differentiating.

The Jacobian is mpmath.diff of these sums at fixed N, for x <= 100.

Writes core/tests/fixtures/efficiencies.txt with lines
  q <x> <Re m> <Im m> <N> <Q_ext> <Q_sca> <Q_abs> <Q_back> <g>
  j <x> <Re m> <Im m> <N> <p> <dQ_ext> <dQ_sca> <dQ_abs> <dQ_back> <dg>
(p = 0 for x, 1 for Re m, 2 for Im m; numbers with 17 significant digits).
Run: python3 tools/reference/efficiencies.py
"""

import math
import os

import mpmath as mp


def n_terms(x):
    return math.ceil(x + 6 * x ** (1.0 / 3.0) + 3)


def coefficients(x, m, N, dps, extra_start):
    """a_n, b_n for n = 1..N at `dps` digits (Bohren and Huffman 4.88)."""
    with mp.workdps(dps):
        x, m = mp.mpf(x), mp.mpc(m)
        mx = m * x
        # Far enough above N and |mx| that the error of the start D = 0 has
        # died out well below the working precision.
        start = int(1.1 * max(N, abs(mx))) + 100 + extra_start
        D = [mp.mpc(0)] * (start + 1)
        for n in range(start, 0, -1):
            D[n - 1] = n / mx - 1 / (D[n] + n / mx)
        psi_prev, psi = mp.cos(x), mp.sin(x)  # psi_{-1}, psi_0
        chi_prev, chi = -mp.sin(x), mp.cos(x)  # chi_{-1}, chi_0
        a, b = [], []
        for n in range(1, N + 1):
            psi_prev, psi = psi, (2 * n - 1) / x * psi - psi_prev
            chi_prev, chi = chi, (2 * n - 1) / x * chi - chi_prev
            xi, xi_prev = mp.mpc(psi, -chi), mp.mpc(psi_prev, -chi_prev)
            ta = D[n] / m + n / x
            tb = m * D[n] + n / x
            a.append((ta * psi - psi_prev) / (ta * xi - xi_prev))
            b.append((tb * psi - psi_prev) / (tb * xi - xi_prev))
        return a, b


def bessel_coefficients(x, m, N):
    """a_n, b_n straight from J_{n+1/2} and Y_{n+1/2}, for small x."""
    x, m = mp.mpf(x), mp.mpc(m)

    def riccati(n, z):
        s = mp.sqrt(mp.pi * z / 2)
        psi = lambda k: s * mp.besselj(k + mp.mpf(1) / 2, z)
        chi = lambda k: -s * mp.bessely(k + mp.mpf(1) / 2, z)
        return psi(n), psi(n - 1) - n * psi(n) / z, chi(n), chi(n - 1) - n * chi(n) / z

    a, b = [], []
    for n in range(1, N + 1):
        px, dpx, cx, dcx = riccati(n, x)
        pm, dpm, _, _ = riccati(n, m * x)
        xi, dxi = px - 1j * cx, dpx - 1j * dcx
        a.append((m * pm * dpx - px * dpm) / (m * pm * dxi - xi * dpm))
        b.append((pm * dpx - m * px * dpm) / (pm * dxi - m * xi * dpm))
    return a, b


def efficiencies(x, a, b, absorbing=True):
    x = mp.mpf(x)
    N = len(a)
    ext = sca = T = mp.mpf(0)
    B = mp.mpc(0)
    for k in range(N):
        n = k + 1
        ext += (2 * n + 1) * mp.re(a[k] + b[k])
        sca += (2 * n + 1) * (abs(a[k]) ** 2 + abs(b[k]) ** 2)
        B += (2 * n + 1) * (-1) ** n * (a[k] - b[k])
        if k + 1 < N:
            T += mp.mpf(n * (n + 2)) / (n + 1) * mp.re(a[k] * mp.conj(a[k + 1]) + b[k] * mp.conj(b[k + 1]))
        T += mp.mpf(2 * n + 1) / (n * (n + 1)) * mp.re(a[k] * mp.conj(b[k]))
    q_ext, q_sca = 2 * ext / x ** 2, 2 * sca / x ** 2
    g = 2 * T / sca if sca != 0 else mp.mpf(0)
    # A non-absorbing sphere absorbs nothing; the difference would leave
    # only the working precision's rounding.
    q_abs = q_ext - q_sca if absorbing else mp.mpf(0)
    return [q_ext, q_sca, q_abs, abs(B) ** 2 / x ** 2, g]


def working_dps(x, N):
    # Digits lost by the upward recurrences where n > x, plus a margin.
    lost = 0.0
    for n in range(1, N + 1):
        if n > x:
            lost = max(lost, 2 * sum(math.log10(max(1.0, (2 * k - 1) / x)) for k in range(int(x) + 1, n + 1)))
    return int(40 + lost)


def values(x, m, N, dps):
    a, b = coefficients(x, m, N, dps, 0)
    with mp.workdps(dps):
        return efficiencies(x, a, b, m.imag != 0)


def checked_values(x, m, N):
    dps = working_dps(x, N)
    with mp.workdps(dps + 25):
        return _checked_values(x, m, N, dps)


def _checked_values(x, m, N, dps):
    first = values(x, m, N, dps)
    a, b = coefficients(x, m, N, dps + 25, 200)
    with mp.workdps(dps + 25):
        second = efficiencies(x, a, b, m.imag != 0)
    for u, v in zip(first, second):
        assert abs(u - v) <= mp.mpf(10) ** -25 * max(abs(v), mp.mpf(10) ** -300), (x, m, u, v)
    if x <= 30:
        with mp.workdps(dps):
            ab = bessel_coefficients(x, m, N)
            direct = efficiencies(x, *ab, m.imag != 0)
        for u, v in zip(first, direct):
            assert abs(u - v) <= mp.mpf(10) ** -25 * max(abs(v), mp.mpf(10) ** -300), (x, m, u, v)
    return first


def jacobian(x, m, N):
    dps = working_dps(x, N) + 20
    rows = []
    with mp.workdps(dps):
        x0, re0, im0 = mp.mpf(x), mp.mpf(m.real), mp.mpf(m.imag)

        # mp.diff raises the precision around its evaluations; they must
        # not run below it, or rounding swamps the tiny steps.
        def at(xv, rv, iv):
            inner = mp.mp.dps + 20
            a, b = coefficients(xv, mp.mpc(rv, iv), N, inner, 0)
            with mp.workdps(inner):
                return efficiencies(xv, a, b, iv != 0)

        cache = {}

        def component(k, p):
            def f(t):
                args = [x0, re0, im0]
                args[p] = t
                key = (p, t)
                if key not in cache:
                    cache[key] = at(*args)
                return cache[key][k]
            return f

        for p, t in enumerate((x0, re0, im0)):
            rows.append([mp.diff(component(k, p), t) for k in range(5)])
    return rows


GRID_X = [1e-3, 0.1, 0.5, 1.0, 2.5, 7.0, 10.0, 31.0, 100.0, 300.0, 1000.0]
GRID_M = [1.33 + 0j, 1.5 + 0.01j, 1.05 + 1e-6j, 0.2 + 0.05j, 2.0 + 1.0j, 8.0 + 6.0j, 0.75 + 0j]
LARGE = [(2e4, 1.33 + 0j), (2e4, 1.5 + 0.01j), (5e3, 2.0 + 1.0j)]
JACOBIAN_X = [0.1, 1.0, 7.0, 31.0, 100.0]


def fmt(v):
    return "%.17g" % float(v)


def main():
    mp.mp.dps = 40
    out = os.path.join(os.path.dirname(__file__), "..", "..", "core", "tests", "fixtures", "efficiencies.txt")
    lines = ["# Efficiencies and their Jacobian from tools/reference/efficiencies.py",
             "# q x re_m im_m N Q_ext Q_sca Q_abs Q_back g",
             "# j x re_m im_m N p dQ_ext dQ_sca dQ_abs dQ_back dg"]
    cases = [(x, m) for x in GRID_X for m in GRID_M] + LARGE
    for x, m in cases:
        N = n_terms(x)
        q = checked_values(x, m, N)
        lines.append(" ".join(["q", fmt(x), fmt(m.real), fmt(m.imag), str(N)] + [fmt(v) for v in q]))
        print("q", x, m, flush=True)
    for x in JACOBIAN_X:
        for m in GRID_M:
            N = n_terms(x)
            for p, row in enumerate(jacobian(x, m, N)):
                lines.append(" ".join(["j", fmt(x), fmt(m.real), fmt(m.imag), str(N), str(p)] + [fmt(v) for v in row]))
            print("j", x, m, flush=True)
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
