"""Where the error bars of ensemble_compute hold: seeded random requests against a brute-force reference.

    python benchmarks/ensemble_error_bars.py [--seed 1 ...] [--size 40 ...] [--processes 3]
        [--save FILE] [--load FILE ...]

Each of five regimes gets `size` random requests (one wavelength each, no
derivatives), and each request is computed twice (and once more, see below):
with refine_backscatter=False, the usual setting, whose <C_ext>, <C_sca>,
<C_abs> and g are checked; and with refine_backscatter=True, whose <C_back> is
checked (the first pass tests <C_back> only then) and, to show what that
refinement does to them, again <C_ext>, <C_sca>, <C_abs> and g. The regimes:

- absorbing: Im m from 1e-2 to 1 (and sometimes m = 10+10i);
- weakly absorbing: 1e-4 <= Im m < 1e-2;
- nearly real, unbounded: Im m < 1e-4 (0 included), lognormal, gamma,
  modified-gamma or bimodal lognormal + gamma distributions;
- nearly real, bounded: Im m < 1e-4, a power law, a tabulated distribution or a
  lognormal with a power-law or tabulated second mode;
- cloud droplets: water (m = 1.332..1.338 + 5e-10..1e-8 i) at 0.4 to 0.7 um,
  gamma distributions of effective radius 5 to 20 um, effective variance 0.01 to 0.05.

The first four draw median, effective or modal radii from 0.02 to 2 um and
power-law and tabulated ranges within 0.01 to 5 um, wavelengths 0.3 to 2 um, Re
m 1.01 to 2.5; every regime draws rtol from 1e-10 to 1e-3 (log-uniform). A
request whose reference would reach beyond size parameter X_MAX is drawn again.
For every checked output it compares |value - reference| with the error bar, and
prints per regime and setting the fraction of honest bars (|value - reference|
<= bar), the median and largest true error / bar, and how often `converged` is
True while the true error exceeds rtol times the scale that `converged` promises
(the value itself; <C_ext> for <C_abs>; the larger of <C_back> and <C_sca> for
<C_back>; 1 + |g| for g, whose numerator g <C_sca> is measured against <C_sca>).
It also checks <C_back> of refine_backscatter=False, which `converged` does not
test. Then, for each setting, the largest true error / bar by decade of rtol;
the panels that refine_backscatter=True takes against those of
refine_backscatter=False, by decade of rtol; the bars that held without the
refinement and not with it; and what a user can do without a reference: the
true error against the difference from the same request at rtol / 10, and the
error at rtol / 10 against that at rtol.

Several seeds (`--seed 1 2 3`, with one `--size` for all or one per seed) are
pooled in every table, with the range over the seeds of the share of honest
bars and of the share of checks that `converged` misses, and a table by seed. `--save FILE` keeps
the runs; `--load FILE ...` reports on saved runs together (with new ones if
`--seed` is given too), so that runs made one at a time can be pooled.

Reference. For each mode, composite Gauss-Legendre in ln r (20 nodes a panel)
of velkor.mie_efficiencies against the number density, over the bounded range
or, for the unbounded kinds, over the ln r where the number density per unit
ln r times r^2 exceeds 1e-16 of its peak (no cross section exceeds a few times
the geometric one); the number of particles of the unbounded kinds is their
closed form, whose range reaches far below the radii that scatter. Panels are
at most dx in size parameter and dx/2 in ln r, and dx is halved from 0.2 until
no quantity moves by more than 1e-13 of its scale (or dx reaches 0.2/32).
Resonances narrower than 0.05 in size parameter would fall between such
panels, so they are located first: every sign change of Im a_n or Im b_n
(velkor.mie_coefficients, on a grid of step 0.02 in x) in the direction a
resonance takes is bisected, and its width is 2 Re(1/a_n) / |d Im(1/a_n)/dx|
(a_n = 1/(A + i s (x - x0)) near it). Around each one of width G
(1e-13 x0 <= G < 0.05) that can move a result by 1e-15 of its scale, panel
edges are put at x0 and x0 +- G 2^j up to 0.05, so the rule integrates the peak
on panels graded to its width. A check counts only when the reference decides
it: its uncertainty (the change of the last refinement plus 1e-14 of the scale)
must keep |value - reference| on one side of the bar.

    python benchmarks/ensemble_error_bars.py --check

checks the reference on one cloud-droplet case against the engine at rtol 1e-12
and against the same rule without the graded panels.
"""

import argparse
import math
import os
import sys
import time

os.environ.setdefault("VELKOR_NUM_THREADS", "1")

import numpy as np  # noqa: E402

QUANTITIES = ("<C_ext>", "<C_sca>", "<C_abs>", "<C_back>", "g")
ROWS = (0, 1, 2, 3, 5)  # rows of "values"
BACK = 3  # index of <C_back> in QUANTITIES
OTHERS = (0, 1, 2, 4)  # <C_ext>, <C_sca>, <C_abs>, g: tested by converged with either setting
RTOL_BANDS = ((-4, -3), (-6, -4), (-8, -6), (-10, -8))  # decades lo <= log10(rtol) < hi
# (title, refine_backscatter, checked quantities, whether converged tests them) of each table
TABLES = (("refine_backscatter=False: <C_ext>, <C_sca>, <C_abs>, g", False, OTHERS, True),
          ("refine_backscatter=True: <C_back>", True, (BACK,), True),
          ("refine_backscatter=True: <C_ext>, <C_sca>, <C_abs>, g", True, OTHERS, True),
          ("refine_backscatter=False: <C_back>", False, (BACK,), False))
REGIMES = ("Im m >= 1e-2", "1e-4 <= Im m < 1e-2", "Im m < 1e-4, lognormal, gamma, modified gamma",
           "Im m < 1e-4, a power-law or tabulated part", "cloud droplets")
ORDER = 20
NODES, WEIGHTS = np.polynomial.legendre.leggauss(ORDER)
NARROW = 0.05  # resonances narrower than this, in size parameter, get graded panels
GRID = 0.02  # step of the resonance search in size parameter
CHUNK = 2000  # spheres per call of mie_coefficients (memory)
X_MAX = (300.0, 450.0)  # the largest size parameter a reference reaches, cloud droplets second


# ---------------------------------------------------------------- draws

def log_uniform(rng, lo, hi):
    return math.exp(rng.uniform(math.log(lo), math.log(hi)))


def unbounded_spec(rng, lo=0.02, hi=2.0):
    kind = rng.choice(["lognormal", "gamma", "modified_gamma"])
    if kind == "lognormal":
        return ("lognormal", log_uniform(rng, lo, hi), rng.uniform(1.1, 2.0))
    if kind == "gamma":
        return ("gamma", log_uniform(rng, lo, hi), rng.uniform(0.01, 0.3))
    alpha, gamma, mode = rng.uniform(1.0, 8.0), rng.uniform(0.5, 2.0), log_uniform(rng, lo, hi)
    return ("modified_gamma", alpha, alpha / (gamma * mode**gamma), gamma)


def bounded_spec(rng):
    if rng.uniform() < 0.5:
        lo = log_uniform(rng, 0.01, 1.0)
        return ("power_law", rng.uniform(-1.0, 4.5), lo, min(5.0, lo * rng.uniform(2.0, 20.0)))
    lo = log_uniform(rng, 0.01, 1.0)
    radii = np.sort(np.exp(rng.uniform(math.log(lo), math.log(min(5.0, lo * rng.uniform(2.0, 20.0))),
                                       rng.integers(3, 8))))
    densities = rng.uniform(0.0, 1.0, radii.size)
    densities[rng.integers(radii.size)] = 1.0
    return ("tabulated", radii.tolist(), densities.tolist())


def mixed_spec(rng, bounded):
    if rng.uniform() < 0.75:
        return bounded_spec(rng) if bounded else unbounded_spec(rng)
    first = ("lognormal", log_uniform(rng, 0.02, 0.5), rng.uniform(1.2, 1.8))
    second = bounded_spec(rng) if bounded else ("gamma", log_uniform(rng, 0.3, 2.0), rng.uniform(0.02, 0.2))
    return ("multimodal", [(rng.uniform(0.2, 1.0), first), (rng.uniform(0.2, 1.0), second)])


def reach(spec, wavelength):
    """The largest size parameter the reference integrates over."""
    top = -math.inf
    for _, mode in modes(spec):
        ln_density, pieces, _ = log_density(mode)
        top = max(top, (pieces or [support(ln_density)])[-1][1])
    return 2 * math.pi * math.exp(top) / wavelength


def draw(rng, regime):
    """One request, (spec, wavelength, m, rtol), redrawn until the reference's
    range ends below size parameter X_MAX (the cost of the reference grows
    with its square)."""
    while True:
        request = draw_any(rng, regime)
        if reach(request[0], request[1]) <= X_MAX[regime == 4]:
            return request


def draw_any(rng, regime):
    if regime == 4:
        spec = ("gamma", log_uniform(rng, 5.0, 20.0), rng.uniform(0.01, 0.05))
        m = complex(rng.uniform(1.332, 1.338), log_uniform(rng, 5e-10, 1e-8))
        return spec, rng.uniform(0.4, 0.7), m, 10 ** rng.uniform(-10.0, -3.0)
    wavelength = log_uniform(rng, 0.3, 2.0)
    re = rng.uniform(1.01, 2.5)
    if regime == 0:
        m = complex(10.0, 10.0) if rng.uniform() < 0.15 else complex(re, log_uniform(rng, 1e-2, 1.0))
    elif regime == 1:
        m = complex(re, log_uniform(rng, 1e-4, 1e-2 * (1 - 1e-12)))
    else:
        m = complex(re, 0.0 if rng.uniform() < 0.25 else log_uniform(rng, 1e-10, 1e-4 * (1 - 1e-12)))
    spec = mixed_spec(rng, bounded=regime == 3) if regime >= 2 else mixed_spec(rng, bounded=rng.uniform() < 0.4)
    return spec, wavelength, m, 10 ** rng.uniform(-10.0, -3.0)


# ---------------------------------------------------------------- densities

def log_density(spec):
    """ln of the unnormalised number density per unit radius; the ln r pieces
    of a bounded kind (None for the unbounded kinds); and, for the unbounded
    kinds, ln of the density's integral over (0, inf) in closed form (None for
    the bounded ones, whose quadrature covers them whole)."""
    kind = spec[0]
    if kind == "lognormal":
        _, median, width = spec
        s = math.log(width)
        return (lambda r: -np.log(r / median) ** 2 / (2 * s * s) - np.log(r)), None, math.log(s * math.sqrt(2 * math.pi))
    if kind == "gamma":
        _, a, b = spec
        k = (1 - 3 * b) / b
        # a b^(k+1) Gamma(k+1)
        return (lambda r: k * np.log(r / a) - r / (a * b)), None, math.log(a) + (k + 1) * math.log(b) + math.lgamma(k + 1)
    if kind == "modified_gamma":
        _, alpha, b, gamma = spec
        mode = (alpha / (b * gamma)) ** (1 / gamma)
        p = (alpha + 1) / gamma
        # mode^-alpha exp(b mode^gamma) Gamma(p) / (gamma b^p)
        return ((lambda r: alpha * np.log(r / mode) - b * (r**gamma - mode**gamma)), None,
                -alpha * math.log(mode) + b * mode**gamma + math.lgamma(p) - math.log(gamma) - p * math.log(b))
    if kind == "power_law":
        _, exponent, lo, hi = spec
        return (lambda r: -exponent * np.log(r)), [(math.log(lo), math.log(hi))], None
    if kind == "tabulated":
        _, radii, densities = spec
        ln = np.log(radii)
        return (lambda r: np.log(np.interp(r, radii, densities))), list(zip(ln[:-1], ln[1:])), None
    raise ValueError(kind)


def support(ln_density):
    """The ln r where the number density per unit ln r times r^2 exceeds 1e-16
    of its peak: every cross section is below a few times the geometric one,
    and the number of particles comes from the closed form."""
    t = np.linspace(-40.0, 8.0, 480001)
    with np.errstate(divide="ignore", over="ignore", invalid="ignore"):
        weight = ln_density(np.exp(t)) + 3 * t
    keep = t[weight >= np.max(weight) - math.log(1e16)]
    return keep[0] - 0.01, keep[-1] + 0.01


def modes(spec):
    """(number fraction, spec) of every mode."""
    if spec[0] != "multimodal":
        return [(1.0, spec)]
    total = sum(w for w, _ in spec[1])
    return [(w / total, s) for w, s in spec[1]]


# ---------------------------------------------------------------- resonances

def coefficients(x, m):
    import velkor
    n, a, b, _ = velkor.mie_coefficients(x, np.full(x.shape, m), None, False, True)
    return n, a, b


def picked(x, m, which, k):
    """Coefficient k of kind `which` (0: a_n, 1: b_n) of the sphere at each x."""
    out = np.empty(x.size, complex)
    for s in range(0, x.size, CHUNK):
        n, a, b = coefficients(x[s:s + CHUNK], m)
        c = a if which == 0 else b
        kk = k[s:s + CHUNK]
        ok = kk < n
        out[s:s + CHUNK] = np.where(ok, c[np.arange(len(kk)), np.minimum(kk, c.shape[1] - 1)], np.nan)
    return out


def resonances(x_lo, x_hi, m, weight):
    """Centres and widths (in size parameter) of the resonances of a_n and b_n
    narrower than NARROW in [x_lo, x_hi] that can move a result by more than
    1e-15 of its scale: weight(x0, n) bounds a peak's height times the
    normalised weight of the averages at x0, so that width times it bounds
    the peak's share."""
    grid = np.arange(max(x_lo - GRID, GRID), x_hi + 2 * GRID, GRID)
    found = [[], []]
    for s in range(0, grid.size - 1, CHUNK):
        x = grid[s:s + CHUNK + 1]
        n, a, b = coefficients(x, m)
        valid = np.arange(a.shape[1])[None, :] < n[:, None]
        for which, c in enumerate((a, b)):
            im = c.imag
            with np.errstate(divide="ignore", invalid="ignore"):
                d = (1 / c).imag
            # A resonance turns Im a_n from negative to positive as x grows;
            # the zeros of a_n, between resonances, turn it the other way.
            i, k = np.nonzero((im[:-1] < 0) & (im[1:] >= 0) & valid[:-1] & valid[1:])
            # Im(1/a_n) is linear across a resonance, with slope 2 Re(1/a_n) / width
            # and Re(1/a_n) >= 1: this slope estimate bounds the width from below.
            slope = (np.abs(d[i, k]) + np.abs(d[i + 1, k])) / GRID
            rough = 2 / slope
            keep = (rough < NARROW) & (1e3 * rough * weight(x[i], k + 1) >= 1e-15)
            found[which].append((x[i][keep], x[i + 1][keep], k[keep]))
    centres, widths = [], []
    for which in (0, 1):
        lo = np.concatenate([f[0] for f in found[which]])
        hi = np.concatenate([f[1] for f in found[which]])
        k = np.concatenate([f[2] for f in found[which]])
        for _ in range(80):
            active = hi - lo > 1e-15 * hi
            if not active.any():
                break
            mid = 0.5 * (lo[active] + hi[active])
            right = picked(mid, m, which, k[active]).imag >= 0  # the crossing lies left of mid
            lo[active] = np.where(right, lo[active], mid)
            hi[active] = np.where(right, mid, hi[active])
        x0 = 0.5 * (lo + hi)
        h = 1e-6 * np.maximum(x0, 1.0)
        slope = ((1 / picked(x0 + h, m, which, k)).imag - (1 / picked(x0 - h, m, which, k)).imag) / (2 * h)
        width = 2 * (1 / picked(x0, m, which, k)).real / np.abs(slope)
        keep = (np.isfinite(width) & (width < NARROW) & (width >= 1e-13 * x0)
                & (width * weight(x0, k + 1) >= 1e-15))
        centres.append(x0[keep])
        widths.append(width[keep])
    return np.concatenate(centres), np.concatenate(widths)


def graded_edges(centres, widths):
    """Size-parameter edges around each resonance, graded by 2 from its width to NARROW."""
    out = [centres]
    for j in range(-1, 60):
        step = widths * 2.0**j
        use = step <= NARROW
        if not use.any():
            break
        out += [centres[use] - step[use], centres[use] + step[use]]
    return np.concatenate(out)


# ---------------------------------------------------------------- reference

def panels(pieces, wavelength, dx, extra):
    """Panel edges in ln r: at most dx in size parameter and dx/2 in ln r on
    each piece, cut also at the ln r of `extra`."""
    out = []
    for lo, hi in pieces:
        edges = [lo]
        while edges[-1] < hi:
            x = 2 * math.pi * math.exp(edges[-1]) / wavelength
            edges.append(min(hi, edges[-1] + min(0.5 * dx, math.log1p(dx / x))))
        edges = np.unique(np.concatenate([edges, extra[(extra > lo) & (extra < hi)]]))
        out += list(zip(edges[:-1].tolist(), edges[1:].tolist()))
    return out


class Member:
    """One mode: its number fraction, density and pieces, and the Gauss-Legendre
    sums of every panel met so far (refinement levels share most panels)."""

    def __init__(self, fraction, ln_density, pieces, ln_number):
        self.fraction, self.ln_density, self.pieces = fraction, ln_density, pieces
        t = np.linspace(pieces[0][0], pieces[-1][1], 200001)
        with np.errstate(divide="ignore"):
            ln_n = ln_density(np.exp(t))
        self.shift = np.max(ln_n)  # keeps the density near 1 at its peak
        # The number of particles (scaled by exp(-shift)): exact for the unbounded
        # kinds, whose number reaches far below the radii that scatter; otherwise
        # from the quadrature (here only roughly, for the resonance weights).
        self.number = None if ln_number is None else math.exp(ln_number - self.shift)
        self.norm = self.number or np.trapezoid(np.exp(ln_n - self.shift + t), t)
        self.sums = {}

    def averages(self, wavelength, m, dx, extra):
        """<C_ext>, <C_sca>, <C_abs>, <C_back>, <g C_sca> per particle of this mode."""
        import velkor
        edges = panels(self.pieces, wavelength, dx, extra)
        new = [p for p in edges if p not in self.sums]
        for s in range(0, len(new), 10000):
            chunk = np.array(new[s:s + 10000])
            a, b = chunk[:, :1], chunk[:, 1:]
            t = 0.5 * (a + b) + 0.5 * (b - a) * NODES
            w = 0.5 * (b - a) * WEIGHTS
            r = np.exp(t)
            x = 2 * math.pi * r / wavelength
            q, _ = velkor.mie_efficiencies(x.ravel(), np.full(x.size, m), None, False, True)
            q = q.reshape(5, *x.shape)
            with np.errstate(divide="ignore"):
                u = w * np.exp(self.ln_density(r) - self.shift) * r  # dr = r d(ln r)
            area = math.pi * r * r
            f = np.stack([u, u * area * q[0], u * area * q[1], u * area * q[2], u * area * q[3],
                          u * area * q[1] * q[4]])
            for p, row in zip(new[s:s + 10000], f.sum(axis=2).T):
                self.sums[p] = row
        rows = np.array([self.sums[p] for p in edges])
        totals = [math.fsum(rows[:, j]) for j in range(6)]
        return np.array(totals[1:]) / (self.number or totals[0])


def averages(members, wavelength, m, dx, extra):
    return sum(member.fraction * member.averages(wavelength, m, dx, extra) for member in members)


def outputs(s):
    """The five checked outputs from the averages, and their scales."""
    ext, sca, absorption, back, gsca = s
    g = gsca / sca
    return np.array([ext, sca, absorption, back, g]), np.array([abs(ext), abs(sca), abs(ext), max(abs(back), abs(sca)),
                                                                1 + abs(g)])


def reference(spec, wavelength, m):
    """The five outputs, the uncertainty of each, their scales, and the number of graded resonances."""
    members = []
    for fraction, mode in modes(spec):
        ln_density, pieces, ln_number = log_density(mode)
        members.append(Member(fraction, ln_density, pieces or [support(ln_density)], ln_number))
    k = 2 * math.pi / wavelength
    lo_t = min(member.pieces[0][0] for member in members)
    hi_t = max(member.pieces[-1][1] for member in members)

    # The weight of a peak at x0: its height, at most 4 (2n + 1)^2 / x0^2 + 16 (2n + 1) / x0
    # (Q_back's cross term included), times pi/2 (a Lorentzian's area per width),
    # times the normalised cross-section weight per unit x, over the smallest scale.
    coarse, scale = outputs(averages(members, wavelength, m, 0.2, np.array([])))
    smallest = min(scale[0], scale[1])

    def weight(x0, n):
        r = x0 / k
        w = np.zeros_like(x0)
        for member in members:
            inside = (r >= math.exp(member.pieces[0][0])) & (r <= math.exp(member.pieces[-1][1]))
            with np.errstate(divide="ignore", invalid="ignore"):
                density = np.exp(member.ln_density(r) - member.shift) / member.norm
            w += np.where(inside, member.fraction * density, 0.0)
        peak = 4 * (2 * n + 1) ** 2 / x0**2 + 16 * (2 * n + 1) / x0
        return math.pi / 2 * peak * w * math.pi * r * r / k / smallest

    centres, widths = resonances(k * math.exp(lo_t), k * math.exp(hi_t), m, weight)
    extra = np.log(graded_edges(centres, widths) / k)
    dx = 0.2
    coarse, _ = outputs(averages(members, wavelength, m, dx, extra))
    while True:
        dx /= 2
        fine, scale = outputs(averages(members, wavelength, m, dx, extra))
        change = np.abs(fine - coarse)
        if np.all(change <= 1e-13 * scale) or dx <= 0.2 / 32:
            return fine, change + 1e-14 * scale, scale, centres.size
        coarse = fine


# ---------------------------------------------------------------- one request

def engine(spec, wavelength, m, rtol, refine_backscatter, max_panels=200000):
    import velkor
    return velkor.ensemble_compute([(spec, np.array([m]), 1.0)], np.array([wavelength]), False, None, False,
                                   np.array([]), True, [], rtol, max_panels, True, refine_backscatter)


def one(args):
    spec, wavelength, m, rtol = args
    start = time.perf_counter()
    runs = {}
    for refine in (False, True):
        result = engine(spec, wavelength, m, rtol, refine)
        runs[refine] = dict(value=result["values"][ROWS, 0], bar=result["errors"][ROWS, 0],
                            converged=bool(result["converged"][0]), panels=int(result["panels"][0]))
    # What a user can do without a reference: compare with the result at rtol / 10.
    tenth = engine(spec, wavelength, m, rtol / 10, False)["values"][ROWS, 0]
    spent = time.perf_counter() - start
    ref, uncertainty, scale, narrow = reference(spec, wavelength, m)
    return dict(runs=runs, tenth=tenth, ref=ref, uncertainty=uncertainty, scale=scale, narrow=narrow,
                engine=spent, reference=time.perf_counter() - start - spent)


def indexed(item):
    return item[0], one(item[1])


def progress(i, request, r):
    regime, (spec, wavelength, m, rtol) = request
    print(f"request {i} ({REGIMES[regime]}): {describe(spec)}, wavelength {wavelength:.3g}, m {m:.4g}, rtol {rtol:.2g}: "
          f"engine {r['engine']:.1f} s, reference {r['reference']:.1f} s, {r['narrow']} graded resonances",
          file=sys.stderr, flush=True)


def describe(spec):
    if spec[0] == "multimodal":
        return "multimodal[" + ", ".join(f"{w:.2g}*{describe(s)}" for w, s in spec[1]) + "]"
    if spec[0] == "tabulated":
        return f"tabulated({len(spec[1])} radii {spec[1][0]:.3g}..{spec[1][-1]:.3g})"
    return spec[0] + "(" + ", ".join(f"{v:.3g}" for v in spec[1:]) + ")"


CHECK = (("gamma", 8.0, 0.03), 0.55, 1.333 + 1e-9j)


def check():
    """The reference against the engine at rtol 1e-12, and against the same rule
    without the graded panels, on one cloud-droplet case."""
    spec, wavelength, m = CHECK
    ref, uncertainty, scale, narrow = reference(spec, wavelength, m)
    print(f"{describe(spec)}, wavelength {wavelength}, m {m}: {narrow} graded resonances; "
          f"its uncertainty (last change + 1e-14 of the scale) is at most {np.max(uncertainty / scale):.1e} of the scales")
    print("| | " + " | ".join(QUANTITIES) + " |\n|" + " --- |" * (len(QUANTITIES) + 1))
    for refine in (False, True):
        result = engine(spec, wavelength, m, 1e-12, refine, 2000000)
        print(f"| engine at rtol 1e-12, refine_backscatter={refine} | "
              + " | ".join(f"{v:.1e}" for v in np.abs(result["values"][ROWS, 0] - ref) / scale) + " |")
    ln_density, _, ln_number = log_density(spec)
    plain = [Member(1.0, ln_density, [support(ln_density)], ln_number)]
    for dx in (0.05, 0.025, 0.0125):
        v, _ = outputs(averages(plain, wavelength, m, dx, np.array([])))
        print(f"| without the graded panels, dx {dx} | " + " | ".join(f"{e:.1e}" for e in np.abs(v - ref) / scale)
              + " |")


def run(seed, size, processes):
    """Draw and compute one seed's requests: a dict for report()."""
    rng = np.random.default_rng(seed)
    requests = [(regime, draw(rng, regime)) for regime in range(len(REGIMES)) for _ in range(size)]
    start = time.perf_counter()
    results = [None] * len(requests)
    if processes > 1:
        from multiprocessing import Pool
        with Pool(processes) as pool:
            for i, r in pool.imap_unordered(indexed, enumerate(r for _, r in requests)):
                results[i] = r
                progress(i, requests[i], r)
    else:
        for i, (_, request) in enumerate(requests):
            _, results[i] = indexed((i, request))
            progress(i, requests[i], results[i])
    return dict(seed=seed, size=size, processes=processes, wall=time.perf_counter() - start,
                requests=requests, results=results)


class Check:
    """One checked output of one request with one setting."""

    def __init__(self, seed, regime, request, r, refine, q):
        self.seed, self.regime, self.request, self.r, self.refine, self.q = seed, regime, request, r, refine, q
        self.spec, self.wavelength, self.m, self.rtol = request
        self.run = r["runs"][refine]
        self.error = abs(self.run["value"][q] - r["ref"][q])
        self.u, self.bar = r["uncertainty"][q], self.run["bar"][q]
        # Decided: the reference's uncertainty keeps the error on one side of
        # the bar. A real m absorbs nothing: both are then exactly 0.
        self.honest = self.error == 0 or self.error + self.u <= self.bar
        self.decided = self.honest or self.error - self.u > self.bar
        self.ratio = 0.0 if self.error == 0 else self.error / self.bar if self.bar > 0 else math.inf
        # converged True while the error surely exceeds rtol times the scale it promises
        self.missed = self.run["converged"] and self.error - self.u > self.rtol * r["scale"][q]
        self.of_scale = self.error / (self.rtol * r["scale"][q])

    def describe(self):
        return (f"seed {self.seed}, {QUANTITIES[self.q]} {REGIMES[self.regime]}: {describe(self.spec)}, wavelength "
                f"{self.wavelength:.5g}, m {self.m:.6g}, rtol {self.rtol:.3g}, converged {self.run['converged']}, "
                f"{self.run['panels']} panels, error {self.error:.3g} = {self.ratio:.3g} bar = {self.of_scale:.3g} "
                f"rtol scale, {self.r['narrow']} graded resonances")


def band(rtol):
    for lo, hi in RTOL_BANDS:
        if 10.0**lo <= rtol < 10.0**hi:
            return lo, hi
    return None


def span(values, fmt="{}"):
    """'a to b' of per-seed values (one value alone)."""
    lo, hi = min(values), max(values)
    return fmt.format(lo) if lo == hi else fmt.format(lo) + " to " + fmt.format(hi)


def report(runs, worst):
    seeds = [r["seed"] for r in runs]
    several = len(runs) > 1
    entries = [(run["seed"], regime, request, r) for run in runs
               for (regime, request), r in zip(run["requests"], run["results"])]
    for run in runs:
        print(f"seed {run['seed']}, {run['size']} requests per regime, {run['processes']} processes, "
              f"{run['wall']:.0f} s (engine {sum(r['engine'] for r in run['results']):.0f} s, reference "
              f"{sum(r['reference'] for r in run['results']):.0f} s of processor time)")
    if several:
        print(f"\nThe tables pool all {len(runs)} runs (seeds {', '.join(map(str, seeds))}); "
              "'a seed' gives the range over the runs (of the "
              "share of the decided bars that are honest, and of the checks with converged True that it misses).")
    print()

    def checks(refine, quantities, regime=None, seed=None):
        return [Check(s, reg, request, r, refine, q) for s, reg, request, r in entries
                if (regime is None or reg == regime) and (seed is None or s == seed) for q in quantities]

    undecided = []
    for title, refine, quantities, tested in TABLES:
        print(f"{title}\n")
        print("| regime | checks decided | honest bars | median error / bar | largest error / bar"
              + (" (" + ", ".join(QUANTITIES[q] for q in quantities) + ")" if len(quantities) > 1 else "")
              + (" | seed of the largest" if several else "")
              + " | converged, error > rtol scale |")
        print("| --- |" + " --- |" * (5 + several))
        everything = []
        for regime, name in enumerate(REGIMES):
            cs = checks(refine, quantities, regime)
            everything += cs
            undecided += [(title, c) for c in cs if not c.decided]
            decided = [c for c in cs if c.decided]
            ratios = np.array([c.ratio for c in decided])
            not_honest = sum(not c.honest for c in decided)
            largest = {q: max([c.ratio for c in decided if c.q == q], default=math.nan) for q in quantities}
            top = max(decided, key=lambda c: c.ratio, default=None)
            converged = [c for c in cs if c.run["converged"]]
            missed = sum(c.missed for c in converged)
            per_seed = ""
            if several:
                shares = [np.mean([c.honest for c in decided if c.seed == s]) for s in seeds]
                per_seed = f"; {span(shares, '{:.1%}')} a seed"
            each = " (" + ", ".join(f"{largest[q]:.2g}" for q in quantities) + ")" if len(quantities) > 1 else ""
            if tested:
                misses = f"{missed} of {len(converged)}"
                if several:
                    shares = [np.mean([c.missed for c in converged if c.seed == s]) for s in seeds]
                    misses += f" ({span(shares, '{:.1%}')} a seed)"
            else:
                misses = "not tested"
            print(f"| {name} | {len(decided)} of {len(cs)} | {1 - not_honest / max(len(decided), 1):.1%} "
                  f"({not_honest} not{per_seed}) | {np.median(ratios) if ratios.size else math.nan:.1e} | "
                  f"{ratios.max() if ratios.size else math.nan:.2g}{each}"
                  + (f" | {top.seed if top else '-'}" if several else "") + f" | {misses} |")

        print(f"\nthe {worst} largest error / bar ratios:")
        for c in sorted((c for c in everything if c.decided), key=lambda c: -c.ratio)[:worst]:
            print("  " + c.describe())
        if tested:
            missed = sorted((c for c in everything if c.missed), key=lambda c: -c.of_scale)
            print(f"\n{len(missed)} checks with converged True and an error above rtol times the scale"
                  + (f", the {worst} largest:" if len(missed) > worst else ":"))
            for c in missed[:worst]:
                print("  " + c.describe())
        print()

    if several:
        print("By seed: bars too small of those decided, and the largest error / bar\n")
        print("| setting, outputs | regime | " + " | ".join(f"seed {s}" for s in seeds) + " |")
        print("| --- | --- |" + " --- |" * len(seeds))
        for title, refine, quantities, _ in TABLES:
            for regime, name in enumerate(REGIMES):
                cells = []
                for s in seeds:
                    decided = [c for c in checks(refine, quantities, regime, s) if c.decided]
                    cells.append(f"{sum(not c.honest for c in decided)} of {len(decided)}, "
                                 f"{max((c.ratio for c in decided), default=math.nan):.2g}")
                print(f"| {title} | {name} | " + " | ".join(cells) + " |")
        print()

    for title, refine, quantities, _ in TABLES:
        print(f"{title}: largest error / bar by rtol (number of requests)\n")
        print("| regime | " + " | ".join(f"rtol 1e{lo} to 1e{hi}" for lo, hi in RTOL_BANDS) + " |")
        print("| --- |" + " --- |" * len(RTOL_BANDS))
        for regime, name in enumerate(REGIMES):
            cs = checks(refine, quantities, regime)
            cells = []
            for b in RTOL_BANDS:
                inside = [c for c in cs if band(c.rtol) == b]
                count = len(inside) // len(quantities)
                # decided and not a real m's 0
                largest = max((c.ratio for c in inside if c.decided and c.error > 0), default=0.0)
                cells.append(f"{largest:.2g} ({count})" if count else "-")
            print(f"| {name} | " + " | ".join(cells) + " |")
        print()

    print("Panels with refine_backscatter=True / panels with refine_backscatter=False by rtol, median (largest); "
          "then the median panels without and with it\n")
    print("| regime | all | " + " | ".join(f"rtol 1e{lo} to 1e{hi}" for lo, hi in RTOL_BANDS) + " |")
    print("| --- | --- |" + " --- |" * len(RTOL_BANDS))
    for regime, name in enumerate(REGIMES):
        cells = []
        for b in (None,) + RTOL_BANDS:
            inside = [r["runs"] for _, reg, request, r in entries
                      if reg == regime and (b is None or band(request[3]) == b)]
            growth = [runs[True]["panels"] / runs[False]["panels"] for runs in inside]
            cells.append(f"{np.median(growth):.2g} ({max(growth):.2g}); "
                         f"{np.median([runs[False]['panels'] for runs in inside]):.0f} and "
                         f"{np.median([runs[True]['panels'] for runs in inside]):.0f}" if inside else "-")
        print(f"| {name} | " + " | ".join(cells) + " |")
    print("\nthe largest panel ratios:")
    for seed, regime, (spec, wavelength, m, rtol), r in sorted(
            entries, key=lambda e: -e[3]["runs"][True]["panels"] / e[3]["runs"][False]["panels"])[:worst]:
        print(f"  {r['runs'][True]['panels'] / r['runs'][False]['panels']:.3g}: seed {seed}, {REGIMES[regime]}: "
              f"{describe(spec)}, wavelength {wavelength:.5g}, m {m:.6g}, rtol {rtol:.3g}, panels "
              f"{r['runs'][False]['panels']} and {r['runs'][True]['panels']}")
    print()

    print("Bars that held with refine_backscatter=False and were too small with refine_backscatter=True:")
    for q in range(len(QUANTITIES)):
        for without, with_ in zip(checks(False, (q,)), checks(True, (q,))):
            if without.decided and without.honest and with_.decided and not with_.honest:
                print(f"  without: {without.describe()}\n     with: error {with_.error:.3g} = {with_.ratio:.3g} bar "
                      f"(bar {with_.bar:.3g}, without {without.bar:.3g}), {with_.run['panels']} panels")
    print()

    print("refine_backscatter=False, <C_ext>, <C_sca>, <C_abs>, g: the true error against the difference from the "
          "result at rtol / 10 (checks whose error exceeds the reference's uncertainty)\n")
    print("| regime | checks | median error / difference | largest error / difference | the same where the bar is too "
          "small | difference below the error | median error at rtol / 10 / error |")
    print("| --- | --- | --- | --- | --- | --- | --- |")
    for regime, name in enumerate(REGIMES):
        ratios, below, gain, short = [], 0, [], [0.0]
        for c in checks(False, OTHERS, regime):
            if c.error <= c.u:
                continue
            tenth = c.r["tenth"][c.q]
            difference = abs(c.run["value"][c.q] - tenth)
            ratios.append(c.error / difference if difference > 0 else math.inf)
            if c.error - c.u > c.bar:
                short.append(ratios[-1])
            gain.append(abs(tenth - c.r["ref"][c.q]) / c.error)
            below += c.error - c.u > difference
        ratios = np.array(ratios)
        print(f"| {name} | {ratios.size} | {np.median(ratios) if ratios.size else math.nan:.2g} | "
              f"{ratios.max() if ratios.size else math.nan:.2g} | {max(short):.2g} | {below} | "
              f"{np.median(gain) if gain else math.nan:.2g} |")
    print()

    if undecided:
        print("undecided (the reference's uncertainty reaches across the bar):")
    for title, c in undecided:
        print(f"  {title}: {c.describe()}, reference uncertainty / bar {c.u / c.bar:.3g}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, nargs="+", help="one run for each seed (default 1, unless --load)")
    parser.add_argument("--size", type=int, nargs="+", default=[40],
                        help="requests per regime: one for every seed, or one per seed (default 40)")
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument("--worst", type=int, default=8, help="list this many of the largest ratios")
    parser.add_argument("--check", action="store_true",
                        help="only check the reference on one cloud-droplet case (relative differences)")
    parser.add_argument("--save", help="also write the runs (requests and results) to this file, for --load")
    parser.add_argument("--load", nargs="+", metavar="FILE",
                        help="report on runs saved with --save (pooled with those of --seed only if --seed is given)")
    args = parser.parse_args()
    if args.check:
        check()
        return

    runs = []
    if args.load:
        import pickle
        for name in args.load:
            with open(name, "rb") as f:
                runs += pickle.load(f)
    if args.seed is None and not args.load:
        args.seed = [1]
    if args.seed:
        if len(args.size) not in (1, len(args.seed)):
            parser.error("--size takes one value, or one for each seed")
        sizes = args.size * len(args.seed) if len(args.size) == 1 else args.size
        fresh = [run(seed, size, args.processes) for seed, size in zip(args.seed, sizes)]
        if args.save:
            import pickle
            with open(args.save, "wb") as f:
                pickle.dump(fresh, f)
        runs += fresh
    report(runs, args.worst)


if __name__ == "__main__":
    main()
