"""ensemble_compute: argument conversion and the order of its refusals, the
output-size guard, the result dict, and the averages checked against an
independent quadrature, identities, central differences and repeat runs."""

import math
import threading

import numpy as np
import pytest

from velkor import _velkor, errors
from velkor._velkor import _testing

from ensemble_support import assert_conversion_failure, digest, digests_by_workers, free, spread

compute = _velkor.ensemble_compute
parameters = _velkor.ensemble_parameters

# The eleven outputs, in their row order.
C_EXT, C_SCA, C_ABS, C_BACK, ALBEDO, G, LIDAR, ZERO, R_EFF, AREA, VOLUME = range(11)
# Outputs that average linearly over the members of a mixture.
ADDITIVE = [C_EXT, C_SCA, C_ABS, C_BACK, AREA, VOLUME]

LOGNORMAL = ("lognormal", 0.3, 1.5)
GAMMA = ("gamma", 0.4, 0.15)
M1 = np.array([1.5 + 0.01j])
WL1 = np.array([0.55])
NONE = np.array([])
ONE = [(LOGNORMAL, M1, 1.0)]
TWO = [(LOGNORMAL, M1, 1.0), (GAMMA, M1, 2.0)]


def run(items, wavelengths=WL1, mixture=False, greek=None, all_orders=False, mu=NONE, normalized=True,
        derivatives=(), rtol=1e-6, max_panels=10000, allow_unvalidated=False, refine_backscatter=False):
    return compute(items, wavelengths, mixture, greek, all_orders, mu, normalized, derivatives, rtol,
                   max_panels, allow_unvalidated, refine_backscatter)




# ================================================================== the call, without the engine

def test_signature_and_docstring():
    assert compute.__text_signature__ == (
        "(items, wavelengths, mixture, greek, all_orders, mu, normalized, derivatives, rtol, max_panels, "
        "allow_unvalidated, refine_backscatter)")
    assert compute.__doc__ == (
        "The ensemble outputs at each wavelength: a dict of arrays `values`/`errors` (11, n),\n"
        "`d`/`d_errors` (P, 11, n), with the Greek coefficients (`greek`\u2026 (6, n, L + 1), zero-padded\n"
        "to the longest) and the phase matrix (`phase`\u2026 (4, n, n_mu)) when requested, `converged`\n"
        "(n) and `panels` (n). The Greek coefficients go up to `greek`, or every order with\n"
        "`all_orders`, or are not computed.")


def test_place_among_the_module_attributes():
    names = _velkor.__all__
    assert names.index("ensemble_compute") == names.index("ensemble_parameters") + 1


OUTPUTS = "invalid input: the ensemble outputs would exceed 2 * MAX_MIE_VALUES = 268435456 real values"

# Every row also asks for rtol 0.5, which the engine's validation refuses:
# each refusal below comes first, before the interpreter lock is released.
REFUSALS = [
    ("no items", dict(items=[]), "invalid input: a mixture needs a component"),
    ("no items, mixture", dict(items=[], mixture=True), "invalid input: a mixture needs a component"),
    ("two items, single", dict(items=TWO), "invalid input: a single distribution needs exactly one component, got 2"),
    ("index past the list", dict(derivatives=[7]), "invalid input: no parameter 7"),
    ("first offender", dict(derivatives=[5, 0, 0]), "invalid input: no parameter 5"),
    ("repeat", dict(derivatives=[1, 0, 1]), "invalid input: parameter width requested twice"),
    ("repeat, mixture", dict(items=TWO, mixture=True, derivatives=[6, 0, 6]),
     "invalid input: parameter c1.effective_variance requested twice"),
    ("Greek order", dict(greek=2097153), "invalid input: the Greek order must be at most 2097152, got 2097153"),
    ("Greek order checked before the guard", dict(greek=2097153, wavelengths=np.full(100, 0.5), derivatives=[0]),
     "invalid input: the Greek order must be at most 2097152, got 2097153"),
    # 100 rows of 6 * 111846 + 17 values, one derivative: 100 * 671093 * 4 = 268437200.
    ("guard, Greek", dict(wavelengths=np.full(100, 0.5), derivatives=[0], greek=111846), OUTPUTS),
    # One derivative: 6100806 rows of 11 values, 4 sets: 268435464.
    ("guard, rows", dict(wavelengths=spread(0.5, 6100806), derivatives=[0]), OUTPUTS),
    # 10^6 rows of 11 + 4 * 31 values, 2 sets: 270000000.
    ("guard, cosines", dict(wavelengths=spread(0.5, 10**6), mu=np.zeros(31)), OUTPUTS),
    ("guard after the parameters", dict(wavelengths=np.full(100, 0.5), derivatives=[9], greek=111846),
     "invalid input: no parameter 9"),
]


@pytest.mark.parametrize("overrides, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals_before_the_engine(overrides, message):
    args = dict(items=ONE, rtol=0.5) | overrides
    with pytest.raises(errors.InvalidInputError) as raised:
        run(**args)
    assert raised.value.args == (message,)
    arrays = [item[1] for item in args["items"]]
    assert free(*arrays, np.asarray(args.get("wavelengths", WL1)), args.get("mu", NONE))


# The largest requests that the guard lets through; they fail later, in the
# engine's validation (rtol 0.5), or on the Greek coefficients of ensembles,
# which are not computed yet.
PASSING = [
    # 100 * (6 * 111845 + 17) * 4 = 268434800.
    ("Greek", dict(wavelengths=np.full(100, 0.5), derivatives=[0], greek=111845)),
    ("rows", dict(wavelengths=spread(0.5, 6100805), derivatives=[0])),
    ("cosines", dict(wavelengths=spread(0.5, 10**6), mu=np.zeros(30))),
    ("all orders ignore the order", dict(greek=2097153, all_orders=True)),
]


@pytest.mark.parametrize("overrides", [r[1] for r in PASSING], ids=[r[0] for r in PASSING])
def test_largest_requests_pass_the_guard(overrides):
    with pytest.raises(errors.InvalidInputError, match="rtol must be in") as raised:
        run(**(dict(items=ONE, rtol=0.5) | overrides))
    assert "would exceed" not in str(raised.value)
    assert "Greek order" not in str(raised.value)


CONVERSIONS = [
    # parameter, value, exception, message (None: the interpreter's own)
    ("items", "abc", TypeError, "a str cannot be converted to a sequence"),
    ("items", 3, TypeError, "'int' object is not an instance of 'Sequence'"),
    ("items", [[LOGNORMAL, M1, 1.0]], TypeError, "'list' object is not an instance of 'tuple'"),
    ("items", [(LOGNORMAL, M1)], ValueError, "expected tuple of length 3, but got tuple of length 2"),
    ("items", [(LOGNORMAL, M1.astype(np.complex64), 1.0)], TypeError,
     "'ndarray' object is not an instance of 'ndarray'"),
    ("items", [(LOGNORMAL, M1, "1")], TypeError, None),
    ("wavelengths", [0.5], TypeError, "'list' object is not an instance of 'ndarray'"),
    ("wavelengths", None, TypeError, "'None' is not an instance of 'ndarray'"),
    ("mixture", 1, TypeError, "'int' object is not an instance of 'bool'"),
    ("greek", -1, OverflowError, None),
    ("greek", 2.0, TypeError, None),
    ("all_orders", None, TypeError, "'None' is not an instance of 'bool'"),
    ("mu", np.array([1, 0]), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    ("normalized", "yes", TypeError, "'str' object is not an instance of 'bool'"),
    ("derivatives", "01", TypeError, "a str cannot be converted to a sequence"),
    ("derivatives", 5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ("derivatives", [0, -1], OverflowError, None),
    ("derivatives", [0.0], TypeError, None),
    ("rtol", "r", TypeError, None),
    ("max_panels", -1, OverflowError, None),
    ("max_panels", 1.5, TypeError, None),
    ("allow_unvalidated", None, TypeError, "'None' is not an instance of 'bool'"),
    ("refine_backscatter", 0, TypeError, "'int' object is not an instance of 'bool'"),
]


@pytest.mark.parametrize("name, value, kind, message", CONVERSIONS,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CONVERSIONS)])
def test_conversion_failures_name_the_parameter(name, value, kind, message):
    # A malformed spec and a bad rtol wait behind any conversion failure:
    # every argument converts before the first spec does.
    args = dict(items=[(("lognormal", 0.1), M1, 1.0)], rtol=0.5)
    if name == "items":
        args["rtol"] = "r"  # the first parameter in signature order is reported
    args[name] = value
    with pytest.raises(kind) as raised:
        run(**args)
    assert_conversion_failure(raised, kind, message, name)


def test_specs_convert_before_the_arrays_are_read():
    # IndexError of the malformed spec, although the wavelengths cannot be
    # borrowed and no derivative index fits.
    wavelengths = np.array([0.5, 0.6])
    with pytest.raises(IndexError):
        _testing.with_write_borrow(wavelengths, lambda: run([(("lognormal", 0.1), M1, 1.0)], wavelengths,
                                                            derivatives=[9]))


@pytest.mark.parametrize("which, name", [("m", "refractive_index"), ("wavelengths", "wavelength"), ("mu", "mu")])
def test_arrays_held_by_a_writer(which, name):
    m, wavelengths, mu = np.array([1.5 + 0.01j]), np.array([0.5]), np.array([0.5, -0.5])
    target = {"m": m.view(np.float64), "wavelengths": wavelengths, "mu": mu}[which]
    with pytest.raises(BufferError) as raised:
        _testing.with_write_borrow(target, lambda: run([(LOGNORMAL, m, 1.0)], wavelengths, mu=mu))
    assert str(raised.value) == f"{name} cannot be read: The given array is already borrowed"
    assert free(m, wavelengths, mu)


@pytest.mark.parametrize("which, name", [("wavelengths", "wavelength"), ("mu", "mu")])
def test_misaligned_arrays(which, name):
    raw = np.zeros(17, dtype=np.uint8)
    misaligned = raw[1:].view(np.float64)
    misaligned[0] = 0.5
    args = dict(items=ONE, **{which: misaligned})
    with pytest.raises(TypeError) as raised:
        run(**args)
    assert str(raised.value) == f"{name} must be an aligned array"


# ================================================================== results, with the engine

def test_keys_and_shapes():
    wavelengths = np.array([[0.5, 0.6, 0.7]])  # any shape, read in C order
    mu = np.array([[1.0, 0.0], [-0.5, -1.0]])
    items = [(LOGNORMAL, np.array([[1.5 + 0.01j], [1.5 + 0.02j], [1.4 + 0.01j]]), 1.0)]
    result = run(items, wavelengths=wavelengths, mu=mu, derivatives=[3, 0], rtol=1e-4)
    assert list(result) == ["values", "errors", "d", "d_errors", "phase", "phase_errors", "phase_d",
                            "phase_d_errors", "converged", "panels"]
    shapes = {key: value.shape for key, value in result.items()}
    assert shapes == {"values": (11, 3), "errors": (11, 3), "d": (2, 11, 3), "d_errors": (2, 11, 3),
                      "phase": (4, 3, 4), "phase_errors": (4, 3, 4), "phase_d": (2, 4, 3, 4),
                      "phase_d_errors": (2, 4, 3, 4), "converged": (3,), "panels": (3,)}
    for key, value in result.items():
        expected = {"converged": np.bool_, "panels": np.uint64}.get(key, np.float64)
        assert value.dtype == expected and value.flags.c_contiguous and value.flags.writeable
    bare = run([(LOGNORMAL, np.array([], complex), 1.0)], np.array([]))
    assert list(bare) == ["values", "errors", "d", "d_errors", "converged", "panels"]
    assert [bare[k].shape for k in bare] == [(11, 0), (11, 0), (0, 11, 0), (0, 11, 0), (0,), (0,)]


def test_derivative_rows_follow_the_request_order():
    both = run(ONE, derivatives=[3, 0], rtol=1e-6)
    alone = [run(ONE, derivatives=[k], rtol=1e-6) for k in (3, 0)]
    for row, single in enumerate(alone):
        slack = both["d_errors"][row] + single["d_errors"][0] + 1e-12 * np.abs(single["d"][0])
        assert np.all(np.abs(both["d"][row] - single["d"][0]) <= slack), row


def test_monodisperse_item_is_one_sphere():
    radius, wavelengths = 0.7, np.array([0.5, 0.8])
    m = np.array([1.5 + 0.01j, 1.33 + 0.0j])
    mu = np.array([1.0, 0.3, -0.4, -1.0])
    result = run([(("monodisperse", radius), m, 1.0)], wavelengths, mu=mu, derivatives=[0, 1, 2])
    x = 2 * np.pi * radius / wavelengths
    q, jacobian = _velkor.mie_efficiencies(x, m, None, True, False)
    area = np.pi * radius**2
    expected = np.empty((11, 2))
    expected[:4] = area * q[:4]
    expected[ALBEDO] = q[1] / q[0]
    expected[G] = q[4]
    expected[LIDAR] = 4 * np.pi * q[0] / q[3]
    expected[ZERO] = 0.0
    expected[R_EFF] = radius
    expected[AREA] = area
    expected[VOLUME] = 4 * np.pi / 3 * radius**3
    np.testing.assert_allclose(result["values"], expected, rtol=1e-13, atol=0)
    # radius (chain rule through x), Re m, Im m
    d = np.stack([2 * np.pi * radius * q[:4] + area * jacobian[0, :4] * 2 * np.pi / wavelengths,
                  area * jacobian[1, :4], area * jacobian[2, :4]])
    np.testing.assert_allclose(result["d"][:, :4], d, rtol=1e-12, atol=1e-15 * area)
    np.testing.assert_allclose(result["d"][0, [R_EFF, AREA, VOLUME]],
                               [[1.0, 1.0], [2 * np.pi * radius] * 2, [4 * np.pi * radius**2] * 2], rtol=1e-13)
    for k in range(2):
        f, _ = _velkor.mie_phase_matrix(x[k:k + 1], m[k:k + 1], mu, None, False, False, True)
        np.testing.assert_allclose(result["phase"][:, k], f[:, 0], rtol=1e-12, atol=1e-14)
    for key in ("errors", "d_errors", "phase_errors", "phase_d_errors"):
        assert not result[key].any(), key
    assert result["converged"].tolist() == [True, True]
    assert result["panels"].tolist() == [0, 0]


# ---- an independent average: composite Gauss-Legendre in ln r ----------------

LEGENDRE_NODES, LEGENDRE_WEIGHTS = np.polynomial.legendre.leggauss(24)


def log_density(spec):
    """ln of the unnormalised number density per unit radius, and the pieces
    of ln r to integrate over (None: find them from the density)."""
    kind = spec[0]
    if kind == "lognormal":
        _, median, width = spec
        s = math.log(width)
        return (lambda r: -np.log(r / median) ** 2 / (2 * s * s) - np.log(r)), None
    if kind == "gamma":
        _, a, b = spec
        return (lambda r: (1 - 3 * b) / b * np.log(r) - r / (a * b)), None
    if kind == "modified_gamma":
        _, alpha, b, gamma = spec
        return (lambda r: alpha * np.log(r) - b * r**gamma), None
    if kind == "power_law":
        _, exponent, lo, hi = spec
        return (lambda r: -exponent * np.log(r)), [(math.log(lo), math.log(hi))]
    if kind == "tabulated":
        _, radii, densities = spec
        density = (lambda r: np.log(np.interp(r, radii, densities)))
        ln = np.log(radii)
        return density, list(zip(ln[:-1], ln[1:]))
    raise ValueError(kind)


def support(ln_density):
    """Where the number density, and the volume-weighted one above its peak,
    exceed 1e-18 of their peak in ln r."""
    t = np.linspace(-25.0, 12.0, 37001)
    r = np.exp(t)
    with np.errstate(divide="ignore", over="ignore", invalid="ignore"):
        weight = ln_density(r) + t  # the number density per unit ln r
    peak = t[np.argmax(weight)]
    weight = weight + 3 * np.maximum(t - peak, 0.0)
    keep = t[weight >= np.max(weight) - 41.5]
    return [(keep[0] - 0.1, keep[-1] + 0.1)]


def nodes(pieces, wavelength, dx):
    """Gauss-Legendre nodes and weights in ln r on panels at most dx/2 wide
    in ln r and at most dx wide in size parameter."""
    t, w = [], []
    for lo, hi in pieces:
        edges = [lo]
        while edges[-1] < hi:
            x = 2 * math.pi * math.exp(edges[-1]) / wavelength
            edges.append(min(hi, edges[-1] + min(0.5 * dx, math.log1p(dx / x))))
        a, b = np.array(edges[:-1])[:, None], np.array(edges[1:])[:, None]
        t.append((0.5 * (a + b) + 0.5 * (b - a) * LEGENDRE_NODES).ravel())
        w.append((0.5 * (b - a) * LEGENDRE_WEIGHTS).ravel())
    return np.concatenate(t), np.concatenate(w)


def sums(spec, wavelength, m, dx):
    """<C_ext>, <C_sca>, <C_abs>, <C_back>, <g C_sca>, <r^2>, <r^3> per particle."""
    ln_density, pieces = log_density(spec)
    pieces = pieces or support(ln_density)
    t, w = nodes(pieces, wavelength, dx)
    r = np.exp(t)
    x = 2 * np.pi * r / wavelength
    q, _ = _velkor.mie_efficiencies(x, np.full(x.shape, m), None, False, True)
    with np.errstate(divide="ignore"):
        ln_n = ln_density(r)
    u = w * np.exp(ln_n - ln_n.max()) * r  # dr = r d(ln r)
    area = np.pi * r * r
    f = np.stack([area * q[0], area * q[1], area * q[2], area * q[3], area * q[1] * q[4], r * r, r**3])
    return f @ u / u.sum()


def member_sums(spec, wavelength, m, dx):
    if spec[0] != "multimodal":
        return sums(spec, wavelength, m, dx)
    total = sum(weight for weight, _ in spec[1])
    return sum(weight / total * sums(mode, wavelength, m, dx) for weight, mode in spec[1])


def outputs(s):
    ext, sca, absorption, back, gsca, r2, r3 = s
    return np.array([ext, sca, absorption, back, sca / ext, gsca / sca, 4 * np.pi * ext / back, 0.0, r3 / r2,
                     np.pi * r2, 4 * np.pi / 3 * r3])


def brute_force(spec, wavelength, m, rtol):
    """The eleven outputs and the uncertainty of each, from two rules, the
    second with twice the nodes; the rule must have converged far below rtol."""
    dx = 0.5
    coarse = outputs(member_sums(spec, wavelength, m, dx))
    while True:
        fine = outputs(member_sums(spec, wavelength, m, dx / 2))
        uncertainty = np.abs(fine - coarse) + 1e-14 * np.abs(fine)
        if uncertainty[C_EXT] < 1e-3 * rtol * fine[C_EXT] and uncertainty[C_ABS] < 1e-3 * rtol * fine[C_EXT]:
            return fine, uncertainty
        assert dx > 0.01, f"the reference does not converge for {spec}"
        dx, coarse = dx / 2, fine


@pytest.mark.parametrize("spec, r_eff", [
    (LOGNORMAL, 0.3 * math.exp(2.5 * math.log(1.5) ** 2)),
    (GAMMA, 0.4),
    (("power_law", 3.0, 0.05, 1.5), (1.5 - 0.05) / math.log(1.5 / 0.05)),
], ids=["lognormal", "gamma", "power law"])
def test_the_reference_quadrature_has_the_closed_form_moments(spec, r_eff):
    reference, _ = brute_force(spec, 0.55, 1.5 + 0.01j, 1e-8)
    assert reference[R_EFF] == pytest.approx(r_eff, rel=1e-11)


def scale(reference):
    """The size against which each output's error is judged: <C_abs> against <C_ext>."""
    s = np.abs(reference).copy()
    s[C_ABS] = reference[C_EXT]
    s[ZERO] = 1.0
    return s


CASES = [
    ("lognormal", LOGNORMAL, 1.5 + 0.01j),
    ("gamma", GAMMA, 1.33 + 0.005j),
    ("modified gamma", ("modified_gamma", 4.0, 8.0, 1.0), 1.5 + 0.02j),
    ("power law", ("power_law", 3.0, 0.05, 1.5), 1.55 + 0.003j),
    ("tabulated", ("tabulated", [0.1, 0.3, 0.6, 1.0, 1.5], [0.0, 2.0, 3.0, 1.0, 0.2]), 1.4 + 0.01j),
    ("bimodal", ("multimodal", [(0.7, ("lognormal", 0.15, 1.4)), (0.3, ("lognormal", 0.8, 1.3))]), 1.5 + 0.01j),
]


@pytest.mark.parametrize("rtol", [1e-4, 1e-8])
@pytest.mark.parametrize("spec, m", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_against_an_independent_quadrature(spec, m, rtol):
    wavelength = 0.55
    # Wide tails may reach below x = 1e-6, outside the validated domain.
    result = run([(spec, np.array([m]), 1.0)], np.array([wavelength]), rtol=rtol, refine_backscatter=True,
                 allow_unvalidated=True)
    reference, uncertainty = brute_force(spec, wavelength, m, rtol)
    value, bar = result["values"][:, 0], result["errors"][:, 0]
    allowed = np.maximum(bar, 5 * rtol * scale(reference)) + uncertainty
    assert np.all(np.abs(value - reference) <= allowed), np.abs(value - reference) / scale(reference)
    assert value[ZERO] == 0.0 and bar[ZERO] == 0.0
    assert result["converged"][0]
    assert result["panels"][0] > 0


def random_case(rng):
    kind = rng.choice(["lognormal", "gamma", "modified_gamma", "power_law", "tabulated", "bimodal"])
    if kind == "lognormal":
        spec = ("lognormal", rng.uniform(0.05, 0.4), rng.uniform(1.2, 1.6))
    elif kind == "gamma":
        spec = ("gamma", rng.uniform(0.1, 0.8), rng.uniform(0.02, 0.25))
    elif kind == "modified_gamma":
        alpha, gamma, mode = rng.uniform(1.0, 6.0), rng.uniform(0.5, 2.0), rng.uniform(0.1, 0.6)
        spec = ("modified_gamma", alpha, alpha / (gamma * mode**gamma), gamma)
    elif kind == "power_law":
        lo = rng.uniform(0.02, 0.2)
        spec = ("power_law", rng.uniform(-1.0, 4.0), lo, lo * rng.uniform(3.0, 20.0))
    elif kind == "tabulated":
        radii = np.sort(rng.uniform(0.05, 1.5, rng.integers(3, 7)))
        spec = ("tabulated", radii.tolist(), rng.uniform(0.0, 1.0, radii.size).tolist())
    else:
        spec = ("multimodal", [(rng.uniform(0.2, 1.0), ("lognormal", rng.uniform(0.05, 0.2), rng.uniform(1.2, 1.5))),
                               (rng.uniform(0.2, 1.0), ("gamma", rng.uniform(0.3, 0.8), rng.uniform(0.05, 0.2)))])
    m = complex(rng.uniform(1.3, 1.7), 10 ** rng.uniform(-2.5, -1.0))
    return spec, rng.uniform(0.45, 0.9), m, 10 ** rng.uniform(-8.0, -4.0)


def test_error_bars_are_honest():
    rng = np.random.default_rng(20261212)
    misses = []
    for case in range(32):
        spec, wavelength, m, rtol = random_case(rng)
        result = run([(spec, np.array([m]), 1.0)], np.array([wavelength]), rtol=rtol, allow_unvalidated=True)
        reference, uncertainty = brute_force(spec, wavelength, m, rtol)
        for k in (C_EXT, C_SCA):
            if abs(result["values"][k, 0] - reference[k]) > result["errors"][k, 0] + uncertainty[k]:
                misses.append((case, k, spec, rtol))
    assert len(misses) <= 1, misses


# ---- identities ----------------------------------------------------------------

def test_real_refractive_index_absorbs_nothing():
    result = run([(LOGNORMAL, np.array([1.5 + 0j, 1.33 + 0j]), 1.0)], np.array([0.5, 0.9]),
                 derivatives=[3], rtol=1e-6)
    assert result["values"][C_ABS].tolist() == [0.0, 0.0]
    assert result["values"][ALBEDO].tolist() == [1.0, 1.0]


def test_forward_and_backward_phase_matrix():
    items = [(LOGNORMAL, M1, 1.0)]
    mu = np.array([1.0, -1.0])
    plain = run(items, mu=mu, normalized=False, rtol=1e-8, refine_backscatter=True)
    normed = run(items, mu=mu, normalized=True, rtol=1e-8, refine_backscatter=True)
    for result in (plain, normed):
        f11, f12, f33, f34 = result["phase"][:, 0, 0]
        assert abs(f12) <= 1e-13 * f11 and abs(f34) <= 1e-13 * f11
        assert f33 == pytest.approx(f11, rel=1e-13)
    values, bars = plain["values"][:, 0], plain["errors"][:, 0]
    assert abs(plain["phase"][0, 0, 1] - values[C_BACK]) <= plain["phase_errors"][0, 0, 1] + bars[C_BACK]
    lidar, albedo = normed["values"][LIDAR, 0], normed["values"][ALBEDO, 0]
    assert lidar * albedo * normed["phase"][0, 0, 1] == pytest.approx(4 * np.pi, rel=1e-9)


MIXTURE = [(LOGNORMAL, np.array([1.5 + 0.01j, 1.45 + 0.001j]), 2.0),
           (GAMMA, np.array([1.33 + 0.0j, 1.6 + 0.05j]), 3.0)]
WL2 = np.array([0.55, 0.9])


def test_mixture_is_the_weighted_mean_of_its_members():
    names = parameters(MIXTURE, True)
    weights = [names.index("c0.weight"), names.index("c1.weight")]
    mixed = run(MIXTURE, WL2, mixture=True, derivatives=weights, rtol=1e-8)
    alone = [run([item], WL2, rtol=1e-8) for item in MIXTURE]
    total = sum(item[2] for item in MIXTURE)
    X, bar = mixed["values"][ADDITIVE], mixed["errors"][ADDITIVE]
    mean = sum(item[2] * r["values"][ADDITIVE] for item, r in zip(MIXTURE, alone)) / total
    mean_bar = sum(item[2] * r["errors"][ADDITIVE] for item, r in zip(MIXTURE, alone)) / total
    assert np.all(np.abs(X - mean) <= bar + mean_bar + 1e-13 * np.abs(X))
    for p, r in enumerate(alone):
        expected = (r["values"][ADDITIVE] - X) / total
        slack = (r["errors"][ADDITIVE] + bar) / total + 1e-12 * np.abs(X)
        assert np.all(np.abs(mixed["d"][p][ADDITIVE] - expected) <= slack), p


@pytest.mark.parametrize("spec, scaled", [
    (LOGNORMAL, ("lognormal", 0.6, 1.5)),
    (("power_law", 2.0, 0.1, 1.0), ("power_law", 2.0, 0.2, 2.0)),
], ids=["lognormal", "power law"])
def test_scaling_radius_and_wavelength(spec, scaled):
    t = 2.0
    base = run([(spec, M1, 1.0)], np.array([0.5]), rtol=1e-8)
    grown = run([(scaled, M1, 1.0)], np.array([0.5 * t]), rtol=1e-8)
    for k in (C_EXT, C_SCA, C_ABS, C_BACK, AREA):
        slack = base["errors"][k, 0] + grown["errors"][k, 0] / t**2 + 1e-12 * base["values"][k, 0]
        assert abs(grown["values"][k, 0] / t**2 - base["values"][k, 0]) <= slack, k


# ---- derivatives against central differences --------------------------------

SPEC_SLOTS = {"median_radius": 1, "width": 2, "effective_radius": 1, "effective_variance": 2, "alpha": 1,
              "b": 2, "gamma": 3, "exponent": 1, "radius": 1}


def moved(items, name, mixture, delta):
    """The items with the parameter `name` (as ensemble_parameters lists it)
    moved by delta, and the parameter's value before the move."""
    parts = name.split(".")
    component = int(parts.pop(0)[1:]) if mixture else 0
    mode = int(parts.pop(0)[4:]) if parts[0].startswith("mode") else None
    base = parts[0]
    out = list(items)
    spec, m, weight = out[component]
    if base == "m_real":
        value, m = m[0].real, m + delta
    elif base == "m_imag":
        value, m = m[0].imag, m + 1j * delta
    elif base == "weight" and mode is None:
        value, weight = weight, weight + delta
    else:
        modes = list(spec[1]) if mode is not None else [(weight, spec)]
        mode_weight, mode_spec = modes[mode or 0]
        if base == "weight":
            value, mode_weight = mode_weight, mode_weight + delta
        else:
            mode_spec = list(mode_spec)
            value = mode_spec[SPEC_SLOTS[base]]
            mode_spec[SPEC_SLOTS[base]] += delta
            mode_spec = tuple(mode_spec)
        modes[mode or 0] = (mode_weight, mode_spec)
        spec = ("multimodal", modes) if mode is not None else mode_spec
    out[component] = (spec, m, weight)
    return out, value


DERIVATIVE_CASES = [
    ("lognormal", [(LOGNORMAL, M1, 1.0)], False),
    ("gamma", [(GAMMA, np.array([1.4 + 0.003j]), 1.0)], False),
    ("modified gamma", [(("modified_gamma", 4.0, 8.0, 1.2), M1, 1.0)], False),
    ("power law", [(("power_law", 2.5, 0.05, 1.2), M1, 1.0)], False),
    ("bimodal", [(("multimodal", [(0.6, ("lognormal", 0.15, 1.4)), (0.4, ("gamma", 0.6, 0.1))]), M1, 1.0)], False),
    ("mixture", [(LOGNORMAL, M1, 2.0), (("monodisperse", 0.9), np.array([1.6 + 0.02j]), 1.0)], True),
]


@pytest.mark.parametrize("items, mixture", [c[1:] for c in DERIVATIVE_CASES], ids=[c[0] for c in DERIVATIVE_CASES])
def test_derivatives_against_central_differences(items, mixture):
    rtol = 1e-10
    names = parameters(items, mixture)
    result = run(items, mixture=mixture, derivatives=list(range(len(names))), rtol=rtol, refine_backscatter=True)
    assert not result["d"][:, ZERO].any()
    for p, name in enumerate(names):
        # a step relative to the parameter, with a floor for small Im m
        h = 1e-4 * max(abs(moved(items, name, mixture, 0.0)[1]), 1e-2)

        def difference(step):
            plus = run(moved(items, name, mixture, step)[0], mixture=mixture, rtol=rtol, refine_backscatter=True)
            minus = run(moved(items, name, mixture, -step)[0], mixture=mixture, rtol=rtol, refine_backscatter=True)
            noise = (plus["errors"][:, 0] + minus["errors"][:, 0]
                     + 1e-14 * (np.abs(plus["values"][:, 0]) + np.abs(minus["values"][:, 0]))) / (2 * step)
            return (plus["values"][:, 0] - minus["values"][:, 0]) / (2 * step), noise

        near, near_noise = difference(h)
        far, far_noise = difference(2 * h)
        truncation = np.abs(near - far)
        allowed = 2 * (result["d_errors"][p, :, 0] + near_noise + far_noise + truncation)
        got = result["d"][p, :, 0]
        assert np.all(np.abs(got - near) <= allowed), (name, got - near, allowed)


# ---- failures and repeat runs -------------------------------------------------

@pytest.mark.parametrize("wavelengths, message", [
    ([0.5, 0.4], "at wavelength 5e-1, radius 1e5: the integration range reaches size parameter "
                 "1.2566370614359172e6, above the accepted 1e6"),
    ([0.4, 0.5], "at wavelength 4e-1, radius 1e5: the integration range reaches size parameter "
                 "1.5707963267948963e6, above the accepted 1e6"),
], ids=["0.5 first", "0.4 first"])
def test_lowest_failing_wavelength_is_reported(wavelengths, message):
    items = [(("power_law", 3.0, 1.0, 1e5), np.array([1.5 + 0.01j] * 2), 1.0)]
    with pytest.raises(errors.InvalidInputError) as raised:
        run(items, np.array(wavelengths), rtol=1e-3)
    assert raised.value.args == ("invalid input: " + message,)


def test_results_do_not_depend_on_the_number_of_workers():
    call = """_velkor.ensemble_compute(
        [(("lognormal", 0.3, 1.5), np.array([1.5 + 0.01j, 1.45 + 0.001j, 1.33 + 0.0j, 1.6 + 0.05j]), 1.0)],
        np.array([0.4, 0.55, 0.7, 1.0]), False, None, True, np.linspace(-1.0, 1.0, 7), True, [0, 1, 2, 3], 1e-8,
        10000, False, True)"""
    assert len(digests_by_workers(call)) == 1


def test_concurrent_python_threads_get_identical_results():
    items = [(GAMMA, np.array([1.5 + 0.01j, 1.33 + 0.0j]), 1.0)]
    wavelengths, mu = np.array([0.5, 0.8]), np.linspace(-1.0, 1.0, 5)

    def call():
        return run(items, wavelengths, mu=mu, derivatives=[0, 1, 3], rtol=1e-7)

    expected = digest(call())
    barrier = threading.Barrier(8)
    outcomes = [None] * 8

    def worker(k):
        try:
            barrier.wait()
            outcomes[k] = digest(call())
        except BaseException as e:  # reported below
            outcomes[k] = e

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert outcomes == [expected] * 8
    assert free(items[0][1], wavelengths, mu)
