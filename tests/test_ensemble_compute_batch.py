"""ensemble_compute_batch: argument conversion and the order of its refusals,
the result dict and its distribution-major rows, and each row checked against
ensemble_compute of its distribution alone and against the single sphere."""

import sys

import numpy as np
import pytest

import child
from velkor import _velkor, errors
from velkor._velkor import _testing

from ensemble_support import assert_conversion_failure, digest, digests_by_workers, free, spread

batch = _velkor.ensemble_compute_batch
compute = _velkor.ensemble_compute

# The eleven outputs, in their row order.
C_EXT, C_SCA, C_ABS, C_BACK, ALBEDO, G, LIDAR, ZERO, R_EFF, AREA, VOLUME = range(11)

LOGNORMAL = ("lognormal", 0.3, 1.5)
GAMMA = ("gamma", 0.4, 0.15)
MONODISPERSE = ("monodisperse", 0.5)
M1 = np.array([1.5 + 0.01j])
WL1 = np.array([0.55])
NONE = np.array([])


def run(specs, refractive_index=M1, wavelengths=WL1, greek=None, all_orders=False, mu=NONE, normalized=True,
        rtol=1e-6, max_panels=10000, allow_unvalidated=False, refine_backscatter=False):
    return batch(specs, refractive_index, wavelengths, greek, all_orders, mu, normalized, rtol, max_panels,
                 allow_unvalidated, refine_backscatter)


def alone(spec, refractive_index, wavelengths, **options):
    """ensemble_compute of one distribution with the same settings."""
    o = dict(greek=None, all_orders=False, mu=NONE, normalized=True, rtol=1e-6, max_panels=10000,
             allow_unvalidated=False, refine_backscatter=False) | options
    return compute([(spec, refractive_index, 1.0)], wavelengths, False, o["greek"], o["all_orders"], o["mu"],
                   o["normalized"], [], o["rtol"], o["max_panels"], o["allow_unvalidated"], o["refine_backscatter"])





# ================================================================== the call, before the engine

def test_signature_docstring_and_place():
    assert batch.__text_signature__ == (
        "(specs, refractive_index, wavelengths, greek, all_orders, mu, normalized, rtol, max_panels, "
        "allow_unvalidated, refine_backscatter)")
    assert batch.__doc__ == (
        "The ensemble outputs of each distribution (tagged tuples `specs`) at each wavelength, sharing\n"
        "the size nodes: as `ensemble_compute` without derivatives, one row per (distribution,\n"
        "wavelength), distribution-major.")
    names = _velkor.__all__
    assert names.index("ensemble_compute_batch") == names.index("ensemble_compute") + 1


OUTPUTS = "invalid input: the ensemble outputs would exceed 2 * MAX_MIE_VALUES = 268435456 real values"
BAD_GAMMA = ("gamma", 0.4, 0.7)

# Each refusal with what it comes before: most rows also carry an rtol of
# 0.5, which only the engine's validation refuses, after all of them.
REFUSALS = [
    ("no distributions", dict(specs=[]), "invalid input: a batch needs a distribution"),
    # Zero rows pass the output-size guard, so the empty batch is refused by the engine.
    ("no distributions, many wavelengths", dict(specs=[], wavelengths=spread(0.5, 10**6)),
     "invalid input: a batch needs a distribution"),
    ("Greek order before the empty batch", dict(specs=[], greek=2097153),
     "invalid input: the Greek order must be at most 2097152, got 2097153"),
    ("Greek order", dict(greek=2097153), "invalid input: the Greek order must be at most 2097152, got 2097153"),
    # 4 x 3050403 rows of 11 values, values and errors: 268435464.
    ("guard, rows", dict(specs=[LOGNORMAL] * 4, wavelengths=spread(0.5, 3050403)), OUTPUTS),
    # 10^6 rows of 11 + 4 * 31 values, 2 sets: 270000000.
    ("guard, cosines", dict(specs=[LOGNORMAL] * 2, wavelengths=spread(0.5, 500000), mu=np.zeros(31)), OUTPUTS),
    # 100 rows of 6 * 223694 + 17 values, 2 sets: 268436200.
    ("guard, Greek", dict(wavelengths=spread(0.5, 100), greek=223694), OUTPUTS),
    ("count mismatch before the distributions",
     dict(specs=[LOGNORMAL, BAD_GAMMA], refractive_index=np.array([1.5 + 0j] * 3), wavelengths=np.array([0.5, 0.6])),
     "invalid input: 3 refractive indices for 2 wavelengths"),
    ("count mismatch, fewer indices", dict(specs=[BAD_GAMMA], refractive_index=np.array([1.5 + 0j] * 2),
                                           wavelengths=np.array([0.4, 0.5, 0.6])),
     "invalid input: 2 refractive indices for 3 wavelengths"),
    ("distribution before rtol", dict(specs=[LOGNORMAL, BAD_GAMMA]),
     "invalid input: distribution 1: invalid input: effective_variance must be in (0, 0.5), got 0.7"),
    ("first bad distribution", dict(specs=[("lognormal", 0.1, 0.5), BAD_GAMMA]),
     "invalid input: distribution 0: invalid input: the lognormal width must be finite and > 1, got 0.5"),
    ("bad mode, embedded once", dict(specs=[LOGNORMAL, ("multimodal", [(1.0, LOGNORMAL), (1.0, BAD_GAMMA)])]),
     "invalid input: distribution 1: invalid input: mode 1: invalid input: "
     "effective_variance must be in (0, 0.5), got 0.7"),
    ("checks run without wavelengths", dict(specs=[LOGNORMAL, BAD_GAMMA], refractive_index=np.array([], complex),
                                             wavelengths=NONE),
     "invalid input: distribution 1: invalid input: effective_variance must be in (0, 0.5), got 0.7"),
    ("rtol, last", dict(specs=[LOGNORMAL, GAMMA]), "invalid input: rtol must be in [1e-13, 0.1], got 0.5"),
]


@pytest.mark.parametrize("overrides, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals_in_order(overrides, message):
    args = dict(specs=[LOGNORMAL], rtol=0.5) | overrides
    if len(args.get("wavelengths", WL1)) > 1 and "refractive_index" not in args:
        args["refractive_index"] = spread(1.5 + 0.01j, len(args["wavelengths"]))
    with pytest.raises(errors.InvalidInputError) as raised:
        run(**args)
    assert raised.value.args == (message,)
    assert free(args.get("refractive_index", M1), args.get("wavelengths", WL1), args.get("mu", NONE))


# The largest requests the guard lets through fail later, in the engine's
# first checks.
PASSING = [
    # 4 x 3050402 rows: 268435376.
    ("rows", dict(specs=[LOGNORMAL] * 4, wavelengths=spread(0.5, 3050402))),
    ("cosines", dict(specs=[LOGNORMAL] * 2, wavelengths=spread(0.5, 500000), mu=np.zeros(30))),
    # 100 rows of 6 * 223693 + 17 values, 2 sets: 268435000.
    ("Greek", dict(wavelengths=spread(0.5, 100), greek=223693)),
    ("all orders ignore the order", dict(greek=2097153, all_orders=True, wavelengths=np.array([0.5, 0.6]))),
]


@pytest.mark.parametrize("overrides", [r[1] for r in PASSING], ids=[r[0] for r in PASSING])
def test_largest_requests_pass_the_guard(overrides):
    # One refractive index for many wavelengths: the engine's count check fails.
    args = dict(specs=[LOGNORMAL], refractive_index=M1) | overrides
    with pytest.raises(errors.InvalidInputError) as raised:
        run(**args)
    assert raised.value.args == (f"invalid input: 1 refractive indices for {len(args['wavelengths'])} wavelengths",)


CONVERSIONS = [
    # parameter, value, exception, message (None: the interpreter's own)
    ("specs", "abc", TypeError, "a str cannot be converted to a sequence"),
    ("specs", 3, TypeError, "'int' object is not an instance of 'Sequence'"),
    ("specs", None, TypeError, "'NoneType' object is not an instance of 'Sequence'"),
    ("refractive_index", [1.5 + 0j], TypeError, "'list' object is not an instance of 'ndarray'"),
    ("refractive_index", M1.astype(np.complex64), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    ("wavelengths", np.array([1, 2]), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    ("greek", -1, OverflowError, None),
    ("greek", 2.0, TypeError, None),
    ("all_orders", None, TypeError, "'None' is not an instance of 'bool'"),
    ("mu", [0.5], TypeError, "'list' object is not an instance of 'ndarray'"),
    ("normalized", 1, TypeError, "'int' object is not an instance of 'bool'"),
    ("rtol", "r", TypeError, None),
    ("max_panels", -1, OverflowError, None),
    ("max_panels", 1.5, TypeError, None),
    ("allow_unvalidated", "yes", TypeError, "'str' object is not an instance of 'bool'"),
    ("refine_backscatter", 0, TypeError, "'int' object is not an instance of 'bool'"),
]


@pytest.mark.parametrize("name, value, kind, message", CONVERSIONS,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CONVERSIONS)])
def test_conversion_failures_name_the_parameter(name, value, kind, message):
    # A malformed spec waits behind any conversion failure: every argument
    # converts before the first spec does.
    args = dict(specs=[("lognormal", 0.1)], rtol=0.5)
    if name == "specs":
        args["rtol"] = "r"  # the first parameter in signature order is reported
    args[name] = value
    with pytest.raises(kind) as raised:
        run(**args)
    assert_conversion_failure(raised, kind, message, name)


MALFORMED = [
    (["lognormal", 0.1, 1.5], TypeError, "a distribution spec must be a tuple"),
    (("lognormal", 0.1), IndexError, None),
    (("Lognormal", 0.1, 1.5), TypeError, 'unknown distribution kind "Lognormal"'),
    (("multimodal", [(0.5,)]), ValueError, "expected tuple of length 2, but got tuple of length 1"),
]


@pytest.mark.parametrize("spec, kind, message", MALFORMED, ids=[str(m[0]) for m in MALFORMED])
def test_malformed_spec_raises_before_any_array_is_borrowed(spec, kind, message):
    # The arrays are held by a writer and would refuse a borrow; the second
    # spec fails first all the same, without a note.
    m, wavelengths, mu = np.array([1.5 + 0j, 1.4 + 0j]), np.array([0.5, 0.6]), np.array([0.0])
    for held in (m.view(np.float64), wavelengths, mu):
        with pytest.raises(kind) as raised:
            _testing.with_write_borrow(held, lambda: run([LOGNORMAL, spec], m, wavelengths, mu=mu))
        if message is not None:
            assert str(raised.value) == message
        assert not hasattr(raised.value, "__notes__")
    assert free(m, wavelengths, mu)


@pytest.mark.parametrize("which, name", [("m", "refractive_index"), ("wavelengths", "wavelength"), ("mu", "mu")])
def test_arrays_held_by_a_writer(which, name):
    m, wavelengths, mu = np.array([1.5 + 0.01j]), np.array([0.5]), np.array([0.5, -0.5])
    target = {"m": m.view(np.float64), "wavelengths": wavelengths, "mu": mu}[which]
    with pytest.raises(BufferError) as raised:
        _testing.with_write_borrow(target, lambda: run([LOGNORMAL], m, wavelengths, mu=mu))
    assert str(raised.value) == f"{name} cannot be read: The given array is already borrowed"
    assert free(m, wavelengths, mu)


@pytest.mark.parametrize("which, name", [("refractive_index", "refractive_index"), ("wavelengths", "wavelength"),
                                         ("mu", "mu")])
def test_misaligned_arrays(which, name):
    raw = np.zeros(33, dtype=np.uint8)
    dtype = np.complex128 if which == "refractive_index" else np.float64
    misaligned = raw[1:1 + np.dtype(dtype).itemsize].view(dtype)
    misaligned[0] = 0.5
    with pytest.raises(TypeError) as raised:
        run([LOGNORMAL], **{which: misaligned})
    assert str(raised.value) == f"{name} must be an aligned array"


# A spec number whose __float__ changes an array after that array converted:
# the arrays are read as they stand once every spec has converted. A view
# with the old layout would read freed memory, so each case runs in a child.
CHANGED_ARRAY = {
    "dtype of the refractive indices": (
        "setattr(m, 'dtype', np.complex64)",
        "'ndarray' object is not an instance of 'ndarray' [\"while processing 'refractive_index'\", "
        "'expected a complex128 array, got complex64 with shape (2,)']"),
    "dtype of the wavelengths": (
        "setattr(wl, 'dtype', np.float32)",
        "'ndarray' object is not an instance of 'ndarray' [\"while processing 'wavelengths'\", "
        "'expected a float64 array, got float32 with shape (4,)']"),
    "dtype of the cosines": (
        "setattr(mu, 'dtype', np.int64)",
        "'ndarray' object is not an instance of 'ndarray' [\"while processing 'mu'\", "
        "'expected a float64 array, got int64 with shape (2,)']"),
    # One refractive index grown to two, for the two wavelengths.
    "size of the refractive indices": ("m.resize(2, refcheck=False) or m.__setitem__(1, 1.4)", "(11, 2)"),
}


@pytest.mark.parametrize("case", sorted(CHANGED_ARRAY))
def test_an_array_changed_while_the_specs_convert(case):
    change, expected = CHANGED_ARRAY[case]
    out = child.run(
        f"""
        import numpy as np
        from velkor import _velkor
        from velkor._velkor import _testing
        class Calling:
            def __float__(self):
                {change}
                return 0.5
        m, wl, mu = np.array([1.5 + 0.01j]), np.array([0.5, 0.6]), np.array([1.0, 0.0])
        try:
            result = _velkor.ensemble_compute_batch([('monodisperse', Calling())], m, wl, None, False, mu, True,
                                                    1e-6, 100, False, False)
            print(result['values'].shape)
        except TypeError as e:
            print(e, e.__notes__)
        print(all(_testing.with_write_borrow(a.view(np.float64), lambda: True) for a in (m, wl, mu)))
        """
    )
    assert out.splitlines() == [expected, "True"]


# ================================================================== results, with the engine

def test_keys_and_shapes():
    wavelengths = np.array([[0.5, 0.6, 0.7]])  # any shape, read in C order
    refractive_index = np.array([[1.5 + 0.01j], [1.5 + 0.02j], [1.4 + 0.01j]])
    mu = np.array([[1.0, 0.0], [-0.5, -1.0]])
    result = run([LOGNORMAL, GAMMA], refractive_index, wavelengths, greek=3, mu=mu, rtol=1e-4)
    assert list(result) == ["values", "errors", "d", "d_errors", "greek", "greek_errors", "greek_d",
                            "greek_d_errors", "phase", "phase_errors", "phase_d", "phase_d_errors", "converged",
                            "panels"]
    shapes = {key: value.shape for key, value in result.items()}
    assert shapes == {"values": (11, 6), "errors": (11, 6), "d": (0, 11, 6), "d_errors": (0, 11, 6),
                      "greek": (6, 6, 4), "greek_errors": (6, 6, 4), "greek_d": (0, 6, 6, 4),
                      "greek_d_errors": (0, 6, 6, 4), "phase": (4, 6, 4), "phase_errors": (4, 6, 4),
                      "phase_d": (0, 4, 6, 4), "phase_d_errors": (0, 4, 6, 4), "converged": (6,), "panels": (6,)}
    for key, value in result.items():
        expected = {"converged": np.bool_, "panels": np.uint64}.get(key, np.float64)
        assert value.dtype == expected and value.flags.c_contiguous and value.flags.writeable
    bare = run([LOGNORMAL, GAMMA], np.array([], complex), NONE)
    assert list(bare) == ["values", "errors", "d", "d_errors", "converged", "panels"]
    assert [bare[k].shape for k in bare] == [(11, 0), (11, 0), (0, 11, 0), (0, 11, 0), (0,), (0,)]
    every = run([LOGNORMAL], np.array([], complex), NONE, all_orders=True)
    assert every["greek"].shape == (6, 0, 1) and every["greek_d"].shape == (0, 6, 0, 1)


WL3 = np.array([0.45, 0.6, 0.9])
M3 = np.array([1.5 + 0.01j, 1.4 + 0.0j, 1.33 + 0.002j])


def single_sphere(radius, wavelengths, m):
    """The eleven outputs of one sphere, from mie_efficiencies."""
    x = 2 * np.pi * radius / wavelengths
    q, _ = _velkor.mie_efficiencies(x, m, None, False, False)
    area = np.pi * radius**2
    c = area * q[:4]
    out = np.empty((11, len(wavelengths)))
    out[:4] = c
    out[ALBEDO] = c[1] / c[0]
    out[G] = q[4] * c[1] / c[1]
    out[LIDAR] = 4 * np.pi * (c[0] / c[3])
    out[ZERO] = 0.0
    out[R_EFF] = radius
    out[AREA] = area
    out[VOLUME] = 4 * np.pi / 3 * radius**3
    return out


def test_rows_are_distribution_major():
    # Three monodisperse radii around a lognormal: each monodisperse row is
    # its own sphere at its own wavelength, which fixes the row order exactly.
    radii = [0.2, 0.5, 1.1]
    specs = [("monodisperse", radii[0]), LOGNORMAL, ("monodisperse", radii[1]), ("monodisperse", radii[2])]
    result = run(specs, M3, WL3, mu=np.array([1.0, -1.0]))
    for d, radius in [(0, radii[0]), (2, radii[1]), (3, radii[2])]:
        rows = slice(3 * d, 3 * d + 3)
        np.testing.assert_allclose(result["values"][:, rows], single_sphere(radius, WL3, M3), rtol=4e-16, atol=0)
        assert not result["errors"][:, rows].any()
        assert result["panels"][rows].tolist() == [0, 0, 0]
    lognormal = alone(LOGNORMAL, M3, WL3, mu=np.array([1.0, -1.0]))
    slack = result["errors"][:, 3:6] + lognormal["errors"]
    assert np.all(np.abs(result["values"][:, 3:6] - lognormal["values"]) <= slack)
    assert result["converged"].all()
    assert (result["panels"][3:6] > 0).all()


# How the parts of a batch share panels shows in the panel counts: every
# integrated distribution reports the one shared group's count (its modes
# counted once), a monodisperse one reports 0.
GROUPING = [
    ("lognormal, monodisperse, gamma", [LOGNORMAL, MONODISPERSE, GAMMA], [True, False, True]),
    ("bimodal with a monodisperse mode, power law",
     [("multimodal", [(0.6, ("lognormal", 0.2, 1.4)), (0.4, ("monodisperse", 0.9))]), ("power_law", 3.0, 0.05, 1.5)],
     [True, True]),
    ("monodisperse only", [MONODISPERSE, ("monodisperse", 0.7)], [False, False]),
    ("one lognormal", [LOGNORMAL], [True]),
]


@pytest.mark.parametrize("specs, integrated", [g[1:] for g in GROUPING], ids=[g[0] for g in GROUPING])
def test_integrated_distributions_share_one_panel_set(specs, integrated):
    wavelengths, m = np.array([0.5, 0.8]), np.array([1.5 + 0.01j, 1.45 + 0.001j])
    panels = run(specs, m, wavelengths)["panels"].reshape(len(specs), 2)
    for w in range(2):
        shared = {int(panels[d, w]) for d in range(len(specs)) if integrated[d]}
        assert len(shared) <= 1 and 0 not in shared, (w, panels[:, w])
        assert all(panels[d, w] == 0 for d in range(len(specs)) if not integrated[d])


CASES = [
    ("lognormal", LOGNORMAL),
    ("gamma", GAMMA),
    ("modified gamma", ("modified_gamma", 4.0, 8.0, 1.0)),
    ("power law", ("power_law", 3.0, 0.05, 1.5)),
    ("tabulated", ("tabulated", [0.1, 0.3, 0.6, 1.0, 1.5], [0.0, 2.0, 3.0, 1.0, 0.2])),
    ("bimodal", ("multimodal", [(0.7, ("lognormal", 0.15, 1.4)), (0.3, ("lognormal", 0.8, 1.3))])),
    ("bimodal with a monodisperse mode", ("multimodal", [(0.6, ("gamma", 0.3, 0.1)), (0.4, ("monodisperse", 0.9))])),
    ("wide lognormal", ("lognormal", 1.0, 1.8)),
]


# At a loose rtol the Gauss-Kronrod estimate of a refined C_back can fall
# short on a shared panel set (the wide lognormal at 1e-4: 3.1218 +- 0.0004
# against a converged 3.12527); the loose case leaves C_back unrefined.
@pytest.mark.parametrize("rtol, refine_backscatter", [(1e-4, False), (1e-8, True)])
def test_each_row_agrees_with_its_distribution_alone(rtol, refine_backscatter):
    # The shared panels are refined for all distributions at once, so a row
    # and the same distribution computed alone differ, within both error bars.
    specs = [spec for _, spec in CASES]
    wavelengths, m = np.array([0.5, 0.8]), np.array([1.5 + 0.01j, 1.45 + 0.001j])
    mu = np.array([1.0, 0.3, -1.0])
    options = dict(greek=8, mu=mu, rtol=rtol, refine_backscatter=refine_backscatter, allow_unvalidated=True)
    result = run(specs, m, wavelengths, **options)
    assert result["converged"].all()
    for d, (name, spec) in enumerate(CASES):
        rows = slice(2 * d, 2 * d + 2)
        single = alone(spec, m, wavelengths, **options)
        # rows are the last axis of "values", the middle one of "greek" and "phase"
        for key, bars, at in [("values", "errors", (slice(None), rows)), ("greek", "greek_errors", (slice(None), rows)),
                              ("phase", "phase_errors", (slice(None), rows))]:
            got, expected = result[key][at], single[key]
            tiny = 1e-13 * np.abs(expected)
            slack = result[bars][at] + single[bars] + tiny
            assert np.all(np.abs(got - expected) <= slack), (name, key, np.max(np.abs(got - expected) - slack))


def test_monodisperse_row_is_the_single_sphere():
    radius = 0.7
    mu = np.array([1.0, 0.3, -0.4, -1.0])
    result = run([LOGNORMAL, ("monodisperse", radius)], M3, WL3, mu=mu, greek=6, normalized=False)
    rows = slice(3, 6)
    # pi r^2 Q may round either way in its last place
    np.testing.assert_allclose(result["values"][:, rows], single_sphere(radius, WL3, M3), rtol=4e-16, atol=0)
    # Unnormalized: cross-section units, the single sphere's efficiency units times pi r^2.
    area, x = np.pi * radius**2, 2 * np.pi * radius / WL3
    f, _ = _velkor.mie_phase_matrix(x, M3, mu, None, False, False, False)
    np.testing.assert_allclose(result["phase"][:, rows], area * f, rtol=1e-12, atol=1e-14)
    _, greek, _ = _velkor.mie_greek(x, M3, 6, None, False, False, False)
    np.testing.assert_allclose(result["greek"][:, rows], area * greek, rtol=0, atol=1e-13 * area * greek[0, :, :1].max())
    assert not result["errors"][:, rows].any()
    for key in ("greek_errors", "phase_errors"):
        assert not result[key][:, rows].any(), key
    # ... and its eleven outputs and phase matrix are bit for bit those of
    # ensemble_compute for it alone. (Its Greek coefficients are projected
    # with the bands of the whole wavelength, which the lognormal widens.)
    single = alone(("monodisperse", radius), M3, WL3, mu=mu, greek=6, normalized=False)
    np.testing.assert_array_equal(result["values"][:, rows], single["values"])
    np.testing.assert_array_equal(result["phase"][:, rows], single["phase"])


def test_batch_of_one_is_the_distribution_alone():
    # Nothing shares the panels: the same panels, the same sums.
    options = dict(greek=4, mu=np.array([1.0, -1.0]), rtol=1e-7)
    result = run([GAMMA], M3, WL3, **options)
    single = alone(GAMMA, M3, WL3, **options)
    assert digest({k: v for k, v in result.items() if "_d" not in k and k != "d"}) == \
        digest({k: v for k, v in single.items() if "_d" not in k and k != "d"})


# Duplicates, one radius as a monodisperse spec and as the only mode of a
# multimodal one, a monodisperse mode next to an integrated one, and
# integrated specs, all interleaved; the rows of EQUAL_ROWS are equal.
INTERLEAVED = [("monodisperse", 0.5), LOGNORMAL, ("monodisperse", 0.9), ("monodisperse", 0.5),
               ("multimodal", [(3.0, ("monodisperse", 0.5))]), GAMMA, ("monodisperse", 0.2),
               ("multimodal", [(0.6, ("lognormal", 0.2, 1.4)), (0.4, ("monodisperse", 0.9))]), LOGNORMAL,
               ("power_law", 3.0, 0.05, 1.5), ("monodisperse", 0.9)]
EQUAL_ROWS = [[0, 3, 4], [2, 10], [1, 8]]


def rows_of(result, n):
    """Every array of a result without derivatives, its row axis split into
    (distribution, wavelength) and moved first."""
    out = {}
    for key, value in result.items():
        if key in ("d", "d_errors") or "_d" in key:
            continue
        axis = 0 if value.ndim == 1 else 1
        value = np.moveaxis(value, axis, 0)
        out[key] = value.reshape((n, -1) + value.shape[1:])
    return out


def test_a_row_depends_only_on_its_distribution_and_wavelength():
    n, options = len(INTERLEAVED), dict(greek=6, mu=np.array([1.0, 0.2, -1.0]), rtol=1e-7)
    full = rows_of(run(INTERLEAVED, M3, WL3, **options), n)
    for w in range(len(WL3)):
        one = rows_of(run(INTERLEAVED, M3[w:w + 1], WL3[w:w + 1], **options), n)
        for key in full:
            np.testing.assert_array_equal(full[key][:, w], one[key][:, 0], err_msg=f"{key}, wavelength {w}")
    # The Greek coefficients of a wavelength are projected for all its rows
    # at once, so their last bits depend on a row's place: left out below.
    order = [7, 3, 10, 0, 9, 1, 6, 4, 8, 2, 5]
    moved = rows_of(run([INTERLEAVED[d] for d in order], M3, WL3, **options), n)
    for key in full:
        if not key.startswith("greek"):
            np.testing.assert_array_equal(full[key][order], moved[key], err_msg=key)
            for same in EQUAL_ROWS:
                for d in same[1:]:
                    np.testing.assert_array_equal(full[key][d], full[key][same[0]], err_msg=f"{key}, row {d}")


def test_one_array_for_every_input():
    m = np.array([1.5 + 0.01j, 1.4 + 0.0j])
    result = run([LOGNORMAL, LOGNORMAL], m, np.array([0.5, 0.6]))
    np.testing.assert_array_equal(result["values"][:, :2], result["values"][:, 2:])
    assert free(m)


def test_repeated_calls_keep_no_reference():
    # Every exit: a result, a malformed second spec, the engine's refusal.
    spec, bad, m, wavelengths, mu = ("monodisperse", 0.5), ("monodisperse",), M1.copy(), WL1.copy(), np.array([0.0])
    paths = [([spec, spec], None), ([spec, bad], IndexError), ([spec, BAD_GAMMA], errors.InvalidInputError)]
    objects = [spec, bad, m, wavelengths, mu]
    counts = [sys.getrefcount(o) for o in objects]
    for specs, raises in paths:
        for _ in range(50):
            if raises is None:
                run(specs, m, wavelengths, mu=mu)
            else:
                with pytest.raises(raises):
                    run(specs, m, wavelengths, mu=mu)
    assert [sys.getrefcount(o) for o in objects] == counts
    assert free(m, wavelengths, mu)


# ---- repeat runs -----------------------------------------------------------------

def test_results_do_not_depend_on_the_number_of_workers():
    call = """_velkor.ensemble_compute_batch(
        [("lognormal", 0.3, 1.5), ("monodisperse", 0.5), ("gamma", 0.4, 0.15),
         ("multimodal", [(0.5, ("lognormal", 0.1, 1.3)), (0.5, ("monodisperse", 0.8))]), ("power_law", 3.0, 0.05, 1.5)],
        np.array([1.5 + 0.01j, 1.45 + 0.001j, 1.33 + 0.0j, 1.6 + 0.05j]), np.array([0.4, 0.55, 0.7, 1.0]), 6, False,
        np.linspace(-1.0, 1.0, 7), True, 1e-8, 10000, False, True)"""
    assert len(digests_by_workers(call)) == 1


MEMORY_CASES = [
    # 400 small lognormals beside one that reaches ten times their terms.
    # Every distribution has sums in every band of the shared panels; kept
    # whole for each distribution (sums, averages, rows), they took 103 MB
    # here; one band's sums at a time take about a fifth of that.
    pytest.param('[("lognormal", 0.1 * 10 ** (i / 399), 1.5) for i in range(400)] + [("lognormal", 1.0, 1.8)]',
                 0.5, 4, 60, id="greek: one band of sums at a time"),
    # Values only, few panels, many distributions: each chunk's own sums
    # (16 bytes per distribution and quantity) are what a round keeps. Kept
    # instead until the merge, the panels' weight rows (240 bytes per
    # distribution and panel) took 116 MB here, against 46 MB.
    pytest.param('[("lognormal", 0.1 * 10 ** (i / 3999), 1.3 + 0.6 * ((37 * i) % 4000) / 3999) for i in range(4000)]',
                 0.55, None, 70, id="values only: a chunk's sums, not its panels' weight rows"),
]


@pytest.mark.parametrize("specs, wavelength, greek, bound_mb", MEMORY_CASES)
def test_batch_memory_rise_is_bounded(specs, wavelength, greek, bound_mb):
    script = f"""
        import os
        os.environ["VELKOR_NUM_THREADS"] = "1"
        import numpy as np
        from velkor import _velkor
        def peak():
            return [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")][0] / 1024
        specs = {specs}
        before = peak()
        r = _velkor.ensemble_compute_batch(specs, np.array([1.45 + 0.002j]), np.array([{wavelength!r}]), {greek!r},
                                           False, np.array([]), True, 1e-3, 10000, False, False)
        assert r["values"].shape == (11, len(specs))
        assert {greek!r} is None or r["greek"].shape == (6, len(specs), {greek!r} + 1)
        print(peak() - before)
    """
    assert float(child.run(script)) < bound_mb
