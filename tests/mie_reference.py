"""Mie coefficients straight from spherical Bessel functions in mpmath, for
the small spheres the Python tests use (the full reference grid lives in
tools/reference/mie.py and is checked by the C++ tests)."""

import mpmath as mp

mp.mp.dps = 40


def _riccati(n, z):
    """psi_n(z) = z j_n(z), xi_n(z) = z h1_n(z) and their derivatives."""
    def psi(k):
        return z * mp.sqrt(mp.pi / (2 * z)) * mp.besselj(k + mp.mpf(1) / 2, z)

    def chi(k):
        return -z * mp.sqrt(mp.pi / (2 * z)) * mp.bessely(k + mp.mpf(1) / 2, z)

    p, dp = psi(n), psi(n - 1) - n * psi(n) / z
    c, dc = chi(n), chi(n - 1) - n * chi(n) / z
    return p, dp, c, dc


def coefficients(x, m, n_terms):
    """a_n and b_n, n = 1..n_terms, with xi = psi - i chi (Bohren and Huffman)."""
    x, m = mp.mpf(x), mp.mpc(m)
    a, b = [], []
    for n in range(1, n_terms + 1):
        px, dpx, cx, dcx = _riccati(n, x)
        pm, dpm, _, _ = _riccati(n, m * x)
        xi, dxi = px - 1j * cx, dpx - 1j * dcx
        a.append((m * pm * dpx - px * dpm) / (m * pm * dxi - xi * dpm))
        b.append((pm * dpx - m * px * dpm) / (pm * dxi - m * xi * dpm))
    return [complex(v) for v in a], [complex(v) for v in b]


def fixture_spheres(name, key, row):
    """The lines of core/tests/fixtures/<name> (written by tools/reference/),
    grouped by sphere: {key(fields): [row(fields), ...]} in file order, with
    fields the whitespace-split columns of a line."""
    import os

    path = os.path.join(os.path.dirname(__file__), "..", "core", "tests", "fixtures", name)
    spheres = {}
    with open(path) as lines:
        for line in lines:
            if line.startswith("#"):
                continue
            fields = line.split()
            spheres.setdefault(key(fields), []).append(row(fields))
    return spheres
