#!/usr/bin/env python3
"""Reference values of the 15-point Gauss-Kronrod rule, of the size moments
of the unnormalised densities, and of their tail masses.

Everything here is computed with mpmath from first principles, independently
of the C++ code:

qk15 lines: the abscissae and weights of the 7-point Gauss rule and of its
15-point Kronrod extension, correctly rounded to double and printed as hex
floats. The Gauss nodes are the roots of P7; the Kronrod-only nodes are the
roots of the Stieltjes polynomial E8 (the monic even polynomial of degree 8
orthogonal to P7 * x^k, k < 8); the weights make each rule interpolatory
(exact on 1, x, ..., x^(n-1) for its n nodes). QUADPACK's 33-digit table
(Piessens et al. 1983, qk15) is checked against them before anything is
written (its fifth abscissa, 0.586...845693013, is off from the 26th digit
on; its double is the same).

    qk15 xgk|wgk|wg index hex decimal

moment lines: the number N = int rho dr, <r^2> = int r^2 rho dr / N,
<r^3> likewise and the effective radius <r^3>/<r^2> of a density, from the
closed forms, and their derivatives with respect to the kind's parameters
(x0 held fixed, as the densities hold it), by differentiating the closed forms
in mpmath. For each derivative a scale is given as well: int |d rho / d theta|
dr for dN, and (int r^k |d rho| dr + <r^k> int |d rho| dr) / N for d<r^k>,
the size of the integrals that the derivative is a difference of.

    moment kind p0 p1 p2 x0 N r2 r3 reff  (dN dr2 dr3 sN s2 s3) x 3

    The closed forms (s = ln width, c = (1 - 3b)/b, t = a b):
      lognormal       int r^k rho dr = x0 sqrt(2 pi) m^k exp(k^2 s^2 / 2)
      gamma           int r^k rho dr = x0^-c exp(x0 / t) Gamma(c + k + 1) t^(c + k + 1)
      modified gamma  int r^k rho dr = x0^-alpha exp(b x0^gamma) Gamma(v) / (gamma b^v), v = (alpha + k + 1)/gamma
      power law       int r^k rho dr = x0^e lo^q expm1(q ln(hi/lo)) / q, q = k - e + 1 (x0^e ln(hi/lo) at q = 0)
      tabulated       exact integrals of the linear pieces

tail lines: for the densities that extend over all radii, the fraction of
int r^p rho dr that lies beyond the radius exp(ln start + side * n * h), for
n = 1, 2, ..., h = min(0.5 w, 0.5) the cutoff step (erfc for the lognormal,
regularised incomplete gamma functions for the two gamma kinds). A cutoff
range that ends n_lo steps below and n_hi steps above the start leaves the
fraction f_lo(n_lo) + f_hi(n_hi) of the moment outside.

    tail case power side count f_1 ... f_count

Run: python3 tools/reference/moments.py  (writes core/tests/fixtures/moments.txt)
"""

import os

import mpmath as mp

mp.mp.dps = 50

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "core", "tests", "fixtures", "moments.txt")


def d17(x):
    x = mp.mpf(x)
    return mp.nstr(x, 17, strip_zeros=False, min_fixed=-mp.inf, max_fixed=-mp.inf) if x != 0 else "0"


def f(x):
    """The double nearest to x, as an mpf."""
    return mp.mpf(float(x))


# ---------------------------------------------------------------- qk15 rule

QUADPACK_XGK = ["0.991455371120812639206854697526329", "0.949107912342758524526189684047851",
                "0.864864423359769072789712788640926", "0.741531185599394439863864773280788",
                "0.586087235467691130294144845693013", "0.405845151377397166906606412076961",
                "0.207784955007898467600689403773245", "0.000000000000000000000000000000000"]
QUADPACK_WGK = ["0.022935322010529224963732008058970", "0.063092092629978553290700663189204",
                "0.104790010322250183839876322541518", "0.140653259715525918745189590510238",
                "0.169004726639267902826583426598550", "0.190350578064785409913256402421014",
                "0.204432940075298892414161999234649", "0.209482141084727828012999174891714"]
QUADPACK_WG = ["0.129484966168869693270611432679082", "0.279705391489276667901467771423780",
               "0.381830050505118944950369775488975", "0.417959183673469387755102040816327"]


def interpolatory_weights(nodes):
    n = len(nodes)
    A = mp.matrix(n, n)
    rhs = mp.matrix(n, 1)
    for k in range(n):
        for i, x in enumerate(nodes):
            A[k, i] = x ** k
        rhs[k] = mp.mpf(2) / (k + 1) if k % 2 == 0 else 0
    return list(mp.lu_solve(A, rhs))


def qk15():
    # Gauss nodes: the positive roots of P7, and 0.
    gauss = sorted((mp.findroot(lambda x: mp.legendre(7, x), mp.cos(mp.pi * (k - mp.mpf(1) / 4) / (7 + mp.mpf(1) / 2)))
                    for k in range(1, 4)), reverse=True)
    # Stieltjes polynomial E8 = x^8 + c6 x^6 + c4 x^4 + c2 x^2 + c0, orthogonal to P7 x^k.
    p7 = mp.taylor(lambda x: mp.legendre(7, x), 0, 7)

    def moment_with_p7(power):
        # int_{-1}^{1} x^power P7(x) dx
        return sum(c * (mp.mpf(2) / (power + j + 1) if (power + j) % 2 == 0 else 0) for j, c in enumerate(p7))

    A = mp.matrix(4, 4)
    rhs = mp.matrix(4, 1)
    for row, k in enumerate([1, 3, 5, 7]):
        for col, e in enumerate([6, 4, 2, 0]):
            A[row, col] = moment_with_p7(e + k)
        rhs[row] = -moment_with_p7(8 + k)
    c6, c4, c2, c0 = mp.lu_solve(A, rhs)
    # E8 in y = x^2 is a quartic; its four positive roots in x are the extra nodes.
    ys = mp.polyroots([1, c6, c4, c2, c0], maxsteps=200, extraprec=200)
    extra = sorted((mp.sqrt(mp.re(y)) for y in ys), reverse=True)
    xgk = [extra[0], gauss[0], extra[1], gauss[1], extra[2], gauss[2], extra[3], mp.mpf(0)]
    full = [-x for x in xgk[:-1]] + [mp.mpf(0)] + list(reversed(xgk[:-1]))
    wk_full = interpolatory_weights(full)
    wgk = wk_full[:8]
    gauss_full = [-x for x in gauss] + [mp.mpf(0)] + list(reversed(gauss))
    wg_full = interpolatory_weights(gauss_full)
    wg = wg_full[:4]
    for mine, quadpack in ((xgk, QUADPACK_XGK), (wgk, QUADPACK_WGK), (wg, QUADPACK_WG)):
        for a, b in zip(mine, quadpack):
            # QUADPACK's xgk(5) is off in its 26th digit; doubles are not affected.
            assert abs(a - mp.mpf(b)) < mp.mpf("1e-25"), (a, b)
            assert float(a) == float(mp.mpf(b)), (a, b)
    return xgk, wgk, wg


# ------------------------------------------------------- closed-form moments

def lognormal_ref(p):
    return p[0], mp.log(p[1])


def lognormal_moment(p, x0, k):
    m, width = p
    s = mp.log(width)
    return x0 * mp.sqrt(2 * mp.pi) * m ** k * mp.exp(k * k * s * s / 2)


def lognormal_rho(p, x0, r):
    m, width = p
    s = mp.log(width)
    u = mp.log(r) - mp.log(m)
    return mp.exp(-u ** 2 / (2 * s ** 2) - mp.log(s) - mp.log(r / x0))


def gamma_ref(p):
    a, b = p
    k = (1 - 3 * b) / b
    return (a * (1 - 3 * b) if k > 0 else a), mp.sqrt(b / (1 - 2 * b))


def gamma_moment(p, x0, k):
    a, b = p
    c = (1 - 3 * b) / b
    t = a * b
    return x0 ** (-c) * mp.exp(x0 / t) * mp.gamma(c + k + 1) * t ** (c + k + 1)


def gamma_rho(p, x0, r):
    a, b = p
    return mp.exp(((1 - 3 * b) / b) * mp.log(r / x0) - (r - x0) / (a * b))


def modified_gamma_ref(p):
    alpha, b, gamma = p
    x0 = (max(alpha, 1) / (b * gamma)) ** (1 / gamma)
    return x0, (1 / mp.sqrt(alpha * gamma) if alpha > 0 else 1 / gamma)


def modified_gamma_moment(p, x0, k):
    alpha, b, gamma = p
    v = (alpha + k + 1) / gamma
    return x0 ** (-alpha) * mp.exp(b * x0 ** gamma) * mp.gamma(v) / (gamma * b ** v)


def modified_gamma_rho(p, x0, r):
    alpha, b, gamma = p
    return mp.exp(alpha * mp.log(r / x0) - b * (r ** gamma - x0 ** gamma))


def power_law_ref(p):
    e, lo, hi = p
    return (lo if e >= 0 else hi), mp.inf


def power_law_moment(p, x0, k):
    e, lo, hi = p
    q = k - e + 1
    L = mp.log(hi) - mp.log(lo)
    # lo^q (exp(q L) - 1) / q, written so that it stays accurate (and smooth
    # for the numerical derivative) as q passes through 0.
    if q == 0:
        return x0 ** e * L
    return x0 ** e * lo ** q * mp.expm1(q * L) / q


def power_law_rho(p, x0, r):
    e, lo, hi = p
    return (r / x0) ** (-e) if lo <= r <= hi else mp.mpf(0)


KINDS = {
    "lognormal": (lognormal_ref, lognormal_moment, lognormal_rho, 2),
    "gamma": (gamma_ref, gamma_moment, gamma_rho, 2),
    "modified_gamma": (modified_gamma_ref, modified_gamma_moment, modified_gamma_rho, 3),
    "power_law": (power_law_ref, power_law_moment, power_law_rho, 1),
}

UNBOUNDED = [
    ("lognormal", [1.0, 1.5]),
    ("lognormal", [0.1, 2.0]),
    ("lognormal", [10.0, 1.2]),
    ("lognormal", [1e-3, 3.0]),
    ("gamma", [1.0, 0.1]),
    ("gamma", [2.0, 0.4]),
    ("gamma", [0.5, 0.01]),
    ("gamma", [1e-6, 0.2]),
    ("modified_gamma", [2.0, 3.0, 1.0]),
    ("modified_gamma", [-0.5, 1.0, 2.0]),
    ("modified_gamma", [6.0, 0.5, 0.5]),
    ("modified_gamma", [1.0, 1e3, 1.0]),
]

BOUNDED = [
    ("power_law", [3.0, 0.1, 10.0]),
    ("power_law", [-1.0, 0.5, 2.0]),
    ("power_law", [1.0, 0.1, 10.0]),
    ("power_law", [4.0, 1e-3, 1.0]),
]

TABULATED = [
    ([0.1, 0.5, 1.0, 2.0, 5.0], [0.0, 3.0, 1.0, 0.5, 0.0]),
    ([1e-6, 3e-6], [2.0, 1.0]),
]


def log_integral(func, centre, width):
    """int func(r) dr over 40 widths either side of the centre in ln r: enough
    for a scale to two digits (the moments themselves are closed forms)."""
    points = [centre + j * width for j in range(-40, 41)]
    return mp.quad(lambda y: func(mp.exp(y)) * mp.exp(y), points)


def moment_line(kind, params):
    ref, moment, rho, count = KINDS[kind]
    p = [f(v) for v in params]
    x0 = f(ref(p)[0])  # the density is referred to the rounded x0, held fixed
    N = moment(p, x0, 0)
    r2 = moment(p, x0, 2) / N
    r3 = moment(p, x0, 3) / N
    fields = ["moment", kind] + [d17(v) for v in params + [0.0] * (3 - len(params))]
    fields += [d17(x0), d17(N), d17(r2), d17(r3), d17(r3 / r2)]
    w = ref(p)[1]
    width = min(w, mp.mpf(1)) if w != mp.inf else mp.mpf(1)
    for j in range(3):
        if j >= count:
            fields += ["0"] * 6
            continue

        def at(t, k, j=j):
            q = list(p)
            q[j] = t
            return moment(q, x0, k)

        dN = mp.diff(lambda t: at(t, 0), p[j])
        dr2 = mp.diff(lambda t: at(t, 2) / at(t, 0), p[j])
        dr3 = mp.diff(lambda t: at(t, 3) / at(t, 0), p[j])
        # Scales, to two or three digits: integrals of |d rho / d theta| r^k,
        # with a central difference for the derivative.
        mp.mp.dps = 20

        def drho(r, j=j):
            step = abs(p[j]) * mp.mpf("1e-8")
            up, down = list(p), list(p)
            up[j] += step
            down[j] -= step
            return abs(rho(up, x0, r) - rho(down, x0, r)) / (2 * step)

        if kind == "power_law":
            lo, hi = p[1], p[2]
            absolute = [mp.quad(lambda y, k=k: drho(mp.exp(y)) * mp.exp((k + 1) * y), mp.linspace(mp.log(lo), mp.log(hi), 5))
                        for k in (0, 2, 3)]
        else:
            centre = mp.log(x0)
            absolute = [log_integral(lambda r, k=k: drho(r) * r ** k, centre, width) for k in (0, 2, 3)]
        mp.mp.dps = 50
        sN = absolute[0]
        s2 = (absolute[1] + r2 * absolute[0]) / N
        s3 = (absolute[2] + r3 * absolute[0]) / N
        fields += [d17(dN), d17(dr2), d17(dr3), d17(sN), d17(s2), d17(s3)]
    return " ".join(fields)


def tabulated_line(radii, densities):
    rs = [f(v) for v in radii]
    ds = [f(v) for v in densities]
    totals = []
    for k in (0, 2, 3):
        total = mp.mpf(0)
        for i in range(len(rs) - 1):
            r0, r1, d0, d1 = rs[i], rs[i + 1], ds[i], ds[i + 1]
            slope = (d1 - d0) / (r1 - r0)
            # int (d0 + slope (r - r0)) r^k dr, exactly
            F = lambda r: (d0 - slope * r0) * r ** (k + 1) / (k + 1) + slope * r ** (k + 2) / (k + 2)
            total += F(r1) - F(r0)
        totals.append(total)
    N, A, V = totals
    fields = ["tabulated", str(len(rs))] + [d17(v) for v in rs] + [d17(v) for v in ds]
    fields += [d17(N), d17(A / N), d17(V / N), d17(V / A)]
    return " ".join(fields)


# ---------------------------------------------------------------- tail mass

def tail_fraction(kind, p, power, R, side):
    """The fraction of int r^power rho dr that lies above R (side +1) or below R (side -1)."""
    if kind == "lognormal":
        m, width = p
        s = mp.log(width)
        z = (mp.log(R) - mp.log(m) - power * s * s) / (s * mp.sqrt(2))
        return mp.erfc(z) / 2 if side > 0 else mp.erfc(-z) / 2
    if kind == "gamma":
        a, b = p
        v = (1 - 3 * b) / b + power + 1
        y = R / (a * b)
    else:
        alpha, b, gamma = p
        v = (alpha + power + 1) / gamma
        y = b * R ** gamma
    if side > 0:
        return mp.gammainc(v, y, mp.inf, regularized=True)
    return mp.gammainc(v, 0, y, regularized=True)


def start_radius(kind, p):
    if kind == "lognormal":
        return p[0]
    if kind == "gamma":
        return p[0]
    alpha, b, gamma = p
    return (max(alpha, 1) / (b * gamma)) ** (1 / gamma)


def tail_lines(case, kind, params):
    ref = KINDS[kind][0]
    p = [f(v) for v in params]
    w = ref(p)[1]
    h = min(w / 2, mp.mpf(1) / 2)
    start = mp.log(f(start_radius(kind, p)))
    lines = []
    for power in (0, 2, 3):
        for side in (-1, 1):
            fractions = []
            for n in range(1, 401):
                fraction = tail_fraction(kind, p, power, mp.exp(start + side * n * h), side)
                fractions.append(fraction)
                if fraction < mp.mpf("1e-60"):
                    break
            lines.append(" ".join(["tail", str(case), str(power), str(side), str(len(fractions))]
                                  + [d17(v) for v in fractions]))
    return lines


def main():
    xgk, wgk, wg = qk15()
    lines = []
    for name, values in (("xgk", xgk), ("wgk", wgk), ("wg", wg)):
        for i, v in enumerate(values):
            lines.append(f"qk15 {name} {i} {float(v).hex()} {d17(v)}")
    for kind, params in UNBOUNDED + BOUNDED:
        lines.append(moment_line(kind, params))
    for radii, densities in TABULATED:
        lines.append(tabulated_line(radii, densities))
    for case, (kind, params) in enumerate(UNBOUNDED):
        lines += tail_lines(case, kind, params)
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as out:
        out.write("# qk15 / moment / tabulated / tail lines; see tools/reference/moments.py\n")
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
