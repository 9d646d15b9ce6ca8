#!/usr/bin/env python3
"""Reference values of the unnormalised size densities and their derivatives.

For each case (kind, parameters, radius) this writes, computed with mpmath at
60 significant digits from the closed forms of the log-densities:

    kind p0 p1 p2 x0 w r rho d0 d1 d2 cond s0 s1 s2

x0 and w are the reference radius and log-width of the density (rounded to
double; the density is referred to that rounded x0, which is held fixed), rho
the density at r, d_k the derivative of rho with respect to the k-th
parameter, obtained by high-precision numerical differentiation of rho in
mpmath (independent of the closed-form derivative factors), 0 past the kind's
parameter count. cond and s_k are error scales for the double evaluation:
cond bounds the sum of magnitudes of the terms of ln rho (relative error of
rho is about cond * 2^-53), s_k the sum of magnitudes of the terms of
derivative k.

Run: python3 tools/reference/distribution.py  (writes
core/tests/fixtures/distribution.txt)
"""

import os

import mpmath as mp

mp.mp.dps = 60

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "core", "tests", "fixtures", "distribution.txt")


def d17(x):
    return mp.nstr(mp.mpf(x), 17, strip_zeros=False, min_fixed=-mp.inf, max_fixed=-mp.inf) if x != 0 else "0"


def f(x):
    """The double nearest to x, as an mpf."""
    return mp.mpf(float(x))


# Each kind: log-density, reference radius, log-width and error scales.
# Parameters p are mpf values of doubles.


def lognormal_log(p, x0, r):
    m, width = p
    s = mp.log(width)
    u = mp.log(r) - mp.log(m)
    return -u ** 2 / (2 * s ** 2) - mp.log(s) - mp.log(r / x0)


def lognormal_ref(p):
    return p[0], mp.log(p[1])


def lognormal_scales(p, x0, r, rho):
    m, width = p
    s = mp.log(width)
    u = mp.log(r) - mp.log(m)
    lu = abs(mp.log(r)) + abs(mp.log(m))
    cond = lu * abs(u) / s ** 2 + u ** 2 / (2 * s ** 2) + abs(mp.log(s)) + abs(mp.log(r / x0)) + 1
    s0 = abs(rho) * (lu + abs(u)) / (s ** 2 * m)
    s1 = abs(rho) * ((2 * abs(u) * lu + u ** 2) / s ** 3 + 1 / s) / width
    return cond, [s0, s1]


def gamma_log(p, x0, r):
    a, b = p
    return ((1 - 3 * b) / b) * mp.log(r / x0) - (r - x0) / (a * b)


def gamma_ref(p):
    a, b = p
    # The rule in double arithmetic decides whether the mode exists; the cases
    # below keep b away from 1/3, where that decision is a matter of rounding.
    k = (1 - 3 * b) / b
    x0 = a * (1 - 3 * b) if k > 0 else a
    return x0, mp.sqrt(b / (1 - 2 * b))


def gamma_scales(p, x0, r, rho):
    a, b = p
    lr = abs(mp.log(r / x0)) + 1  # ln of the rounded ratio r/x0 is off by up to 2^-53
    k = abs((1 - 3 * b) / b)
    cond = k * lr + lr / b + (r + x0) / (a * b) + 1
    s0 = abs(rho) * (r + x0) * b / (a * b) ** 2
    s1 = abs(rho) * ((r + x0) * a / (a * b) ** 2 + lr / b ** 2)
    return cond, [s0, s1]


def modified_gamma_log(p, x0, r):
    alpha, b, gamma = p
    return alpha * mp.log(r / x0) - b * (r ** gamma - x0 ** gamma)


def modified_gamma_ref(p):
    alpha, b, gamma = p
    x0 = (max(alpha, 1) / (b * gamma)) ** (1 / gamma)
    w = 1 / mp.sqrt(alpha * gamma) if alpha > 0 else 1 / gamma
    return x0, w


def modified_gamma_scales(p, x0, r, rho):
    alpha, b, gamma = p
    lr = abs(mp.log(r / x0)) + 1  # ln of the rounded ratio r/x0 is off by up to 2^-53
    rg, xg = r ** gamma, x0 ** gamma
    cond = abs(alpha) * lr + b * (rg + xg) * (1 + gamma * (abs(mp.log(r)) + abs(mp.log(x0)))) + 1
    s0 = abs(rho) * lr
    s1 = abs(rho) * (rg + xg) * (1 + gamma * (abs(mp.log(r)) + abs(mp.log(x0))))
    s2 = abs(rho) * b * (rg * abs(mp.log(r)) + xg * abs(mp.log(x0))) * (2 + gamma * (abs(mp.log(r)) + abs(mp.log(x0))))
    return cond, [s0, s1, s2]


def power_law_log(p, x0, r):
    e, lo, hi = p
    return -e * mp.log(r / x0)


def power_law_ref(p):
    e, lo, hi = p
    return (lo if e >= 0 else hi), mp.inf


def power_law_scales(p, x0, r, rho):
    e = p[0]
    lr = abs(mp.log(r / x0)) + 1  # ln of the rounded ratio r/x0 is off by up to 2^-53
    return abs(e) * lr + 1, [abs(rho) * lr]


KINDS = {
    "lognormal": (lognormal_log, lognormal_ref, lognormal_scales, 2),
    "gamma": (gamma_log, gamma_ref, gamma_scales, 2),
    "modified_gamma": (modified_gamma_log, modified_gamma_ref, modified_gamma_scales, 3),
    "power_law": (power_law_log, power_law_ref, power_law_scales, 1),
}

CASES = [
    ("lognormal", [0.5, 1.5], [0.05, 0.3, 0.5, 0.7, 1.2, 5.0]),
    ("lognormal", [1e-7, 2.5], [1e-9, 1e-7, 3e-6, 2.2e-7]),
    ("lognormal", [10.0, 1.05], [9.5, 10.0, 10.8, 11.3]),
    ("lognormal", [0.2, 10.0], [1e-3, 0.04, 0.2, 30.0, 1e3]),
    ("lognormal", [3e4, 1.0001], [2.9999e4, 3.00004e4]),
    ("gamma", [1.0, 0.1], [0.05, 0.7, 1.0, 2.5, 6.0]),
    ("gamma", [2e-6, 0.4], [1e-8, 1e-6, 2e-6, 3e-5]),
    ("gamma", [0.3, 0.01], [0.25, 0.291, 0.3, 0.36]),
    ("gamma", [50.0, 0.49], [0.01, 50.0, 2000.0]),
    ("modified_gamma", [2.0, 3.0, 0.5], [0.01, 0.2, 0.44, 1.0, 4.0]),
    ("modified_gamma", [-0.5, 1.0, 2.0], [0.05, 0.7, 1.5, 2.5]),
    ("modified_gamma", [6.0, 1e4, 1.0], [1e-4, 6e-4, 1e-3, 2e-3]),
    ("modified_gamma", [0.3, 0.2, 3.0], [0.3, 1.0, 2.2]),
    ("power_law", [3.0, 0.1, 10.0], [0.1, 0.35, 1.0, 10.0]),
    ("power_law", [-2.0, 1e-3, 2e-3], [1e-3, 1.5e-3, 2e-3]),
    ("power_law", [4.5, 0.02, 50.0], [0.02, 0.9, 49.0]),
]


def main():
    lines = []
    for kind, params, radii in CASES:
        log_rho, ref, scales, count = KINDS[kind]
        p = [f(v) for v in params]
        x0_exact, w_exact = ref(p)
        x0 = f(x0_exact)  # the density is referred to the rounded x0
        for r_value in radii:
            r = f(r_value)
            rho = mp.exp(log_rho(p, x0, r))
            derivatives = []
            for k in range(count):
                def rho_of(t, k=k):
                    q = list(p)
                    q[k] = t
                    return mp.exp(log_rho(q, x0, r))
                derivatives.append(mp.diff(rho_of, p[k]))
            cond, s = scales(p, x0, r, rho)
            derivatives += [mp.mpf(0)] * (3 - count)
            s += [mp.mpf(0)] * (3 - count)
            padded = params + [0.0] * (3 - len(params))
            fields = [kind] + [d17(v) for v in padded] + [d17(x0), d17(w_exact) if w_exact != mp.inf else "inf",
                                                          d17(r)]
            fields += [d17(rho)] + [d17(d) for d in derivatives] + [d17(cond)] + [d17(v) for v in s]
            lines.append(" ".join(fields))
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as out:
        out.write("# kind p0 p1 p2 x0 w r rho d0 d1 d2 cond s0 s1 s2 (tools/reference/distribution.py)\n")
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
