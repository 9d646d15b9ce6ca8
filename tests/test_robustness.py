"""Every module function under hostile input, property-based.

Each function is called with arbitrary dtypes, shapes and strides (negative and
zero ones included), 0-d and empty arrays, NaN and infinities, huge and negative
integers, wrong types, and positional/keyword mixes. Every call must either
return results of the documented shapes or raise one of the documented
exception classes with a message; afterwards no borrow of any input may be
left in the borrow table.

The strategies are bounded so the suite stays fast: x at most 3e4 and |m| at
most 20 where a computation can run (a single solve near x = 1e6 with a large
|m| takes tens of seconds), at most 27 elements, small Greek orders and term
counts. The number of examples is set by VELKOR_HYPOTHESIS_EXAMPLES (default 60).
"""

import math
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from velkor import _velkor, errors

_testing = _velkor._testing

DOCUMENTED = (TypeError, ValueError, OverflowError, BufferError, MemoryError, RuntimeError, IndexError,
              RecursionError, errors.VelkorError)

EXAMPLES = int(os.environ.get("VELKOR_HYPOTHESIS_EXAMPLES", "60"))
SETTINGS = settings(max_examples=EXAMPLES, deadline=None, derandomize=True,
                    suppress_health_check=list(HealthCheck))

# ------------------------------------------------------------------ arrays
#
# Float and complex inputs are strided views into two pools; after each call a
# writeable borrow of a whole pool must succeed, which it cannot while any view
# of it is still borrowed.

POOL = 4096


class Pools:
    def __init__(self, floats, complexes):
        self.f = np.array(floats, dtype=np.float64)
        self.c = np.array(complexes, dtype=np.complex128)
        # The Greek coefficients of a sphere cost about N^2 work for N terms:
        # mie_greek gets finite sizes of at most 50.
        self.small = Small(np.where(np.isfinite(self.f) & (self.f > 50.0), 50.0, self.f), self.c)

    def assert_released(self):
        assert _testing.with_write_borrow(self.f, lambda: "free") == "free"
        assert _testing.with_write_borrow(self.small.f, lambda: "free") == "free"
        assert _testing.with_write_borrow(self.c.view(np.float64), lambda: "free") == "free"


class Small:
    def __init__(self, floats, complexes):
        self.f, self.c = floats, complexes


SPECIAL_X = [0.0, -0.0, -1.0, math.nan, math.inf, -math.inf, 1e-30, 1e-40, 3e4, 1e6 * (1 + 1e-15), 2e4, 1e-6]
SPECIAL_M = [0j, -1 + 0j, 1 - 1j, complex(math.nan, 0), complex(0, math.inf), 2e3 + 0j, 1e-7 + 0j, 0.1 + 0j,
             1 + 0j, 1j, 10 + 10j, complex(-0.0, 0.0)]
SPECIAL_MU = [1.0, -1.0, 0.0, 1.0000000000000002, math.nan, -math.inf, 1.5]

x_value = st.one_of(st.floats(1e-6, 40.0), st.floats(1e-6, 1.0), st.sampled_from(SPECIAL_X))
m_value = st.one_of(st.builds(complex, st.floats(0.05, 10.0), st.floats(0.0, 10.0)), st.sampled_from(SPECIAL_M))
mu_value = st.one_of(st.floats(-1.0, 1.0), st.sampled_from(SPECIAL_MU))


@st.composite
def pools(draw):
    # Mostly valid values, so that computations run, with a few hostile ones.
    floats = draw(st.lists(st.floats(1e-3, 20.0) | x_value, min_size=8, max_size=8))
    complexes = draw(st.lists(m_value, min_size=8, max_size=8))
    f = np.resize(np.array(floats), POOL)
    c = np.resize(np.array(complexes, dtype=complex), POOL)
    return Pools(f, c)


@st.composite
def layout(draw, max_dims=3, max_extent=3):
    shape = tuple(draw(st.lists(st.integers(0, max_extent), max_size=max_dims)))
    strides = tuple(draw(st.lists(st.integers(-3, 3), min_size=len(shape), max_size=len(shape))))
    return shape, strides


def view(base, shape, strides, offset):
    """A view of `base` with the given shape and element strides (any sign),
    whose base is the pool itself (an as_strided view would hang off a helper
    object, which the borrow table keys separately)."""
    item = base.itemsize
    # Start far enough in that negative strides stay inside the pool.
    start = offset + 64
    return np.ndarray(shape, base.dtype, buffer=base, offset=start * item, strides=[s * item for s in strides])


def hostile(kind):
    """Objects that are not the array the parameter needs."""
    base = {
        "f": [np.arange(3, dtype=np.float32), np.arange(3), np.ones(3, complex), np.array([1.0], dtype=">f8"),
              np.array(["a"]), np.array([1.0], dtype=object), np.ones(3, bool)],
        "c": [np.ones(3), np.ones(3, np.complex64), np.array([1 + 0j], dtype=">c16"), np.array([None]),
              np.arange(3)],
    }[kind]
    common = [None, [1.0, 2.0], 1.5, 1 + 0j, "x", np.float64(1.0), np.complex128(1.0), object(), b"\x00" * 8]
    return st.sampled_from(base + common)


def misaligned(kind):
    buffer = np.zeros(8 * 9 + 1, np.uint8)[1:]
    dtype = np.float64 if kind == "f" else np.complex128
    return buffer[: 8 * (8 if kind == "f" else 4)].view(dtype)


class Subclass(np.ndarray):
    pass


@st.composite
def float_array(draw, pools, max_dims=3, max_extent=3):
    choice = 29 - draw(st.integers(0, 29))
    if choice == 0:
        return draw(hostile("f"))
    if choice == 1:
        return misaligned("f")
    shape, strides = draw(layout(max_dims, max_extent))
    a = view(pools.f, shape, strides, draw(st.integers(0, 200)))
    if choice == 2:
        return a.view(Subclass)
    if choice == 3:
        a = a.view()
        a.flags.writeable = False
    return a


@st.composite
def complex_array(draw, pools, shape_of=None):
    choice = 29 - draw(st.integers(0, 29))
    if choice == 0:
        return draw(hostile("c"))
    if choice == 1:
        return misaligned("c")
    if shape_of is not None and isinstance(shape_of, np.ndarray) and choice > 2:
        # The common case: the same shape as x, with its own strides.
        shape = shape_of.shape
        strides = tuple(draw(st.lists(st.integers(-3, 3), min_size=len(shape), max_size=len(shape))))
    else:
        shape, strides = draw(layout())
    return view(pools.c, shape, strides, draw(st.integers(0, 200)))


@st.composite
def mu_array(draw, pools, contiguous=False):
    choice = 14 - draw(st.integers(0, 14))
    if choice == 0:
        return draw(hostile("f"))
    if contiguous:
        n = draw(st.integers(0, 6))
        shape, strides = (n,), (1,)
    else:
        shape, strides = draw(layout(max_dims=2, max_extent=3))
    # Cosines live in the float pool too; write valid ones at the view's places
    # most of the time so that computations run.
    a = view(pools.f, shape, strides, draw(st.integers(1000, 1200)))
    if a.size and choice > 3:
        values = draw(st.lists(mu_value if choice < 6 else st.floats(-1.0, 1.0), min_size=a.size, max_size=a.size))
        np.copyto(a, np.array(values).reshape(a.shape))
    return a


def sometimes(valid, hostile, one_in=8):
    """`valid` most of the time, `hostile` once in `one_in` draws."""
    # Hypothesis favours small integers, so the rare branch sits at the top.
    return st.integers(0, one_in - 1).flatmap(lambda k: hostile if k == one_in - 1 else valid)


def flags():
    return sometimes(st.sampled_from([True, False, np.True_, np.False_]),
                     st.sampled_from([1, 0, None, "yes", 1.0]))


def unsigned(small, optional=True):
    return sometimes(st.none() | small if optional else small, st.sampled_from([0, -1, 2**64, 2**64 - 1, 2**70, -(2**70), 1.5, "3",
                                                          np.int64(4), np.uint64(5), np.int32(-2)]), 6)


# ------------------------------------------------------------------ expected shapes

def size(a):
    return a.size if isinstance(a, np.ndarray) else 1


def check_counts(counts, n_len):
    assert counts.shape == (n_len,) and counts.dtype == np.uint64


def check_default_n_max(args, result):
    assert result.shape == (args["x"].size,) and result.dtype == np.uint64


def check_efficiencies(args, result):
    q, jac = result
    n = args["x"].size
    assert q.shape == (5, n) and q.dtype == np.float64
    assert (jac is None) == (not args["derivatives"])
    if jac is not None:
        assert jac.shape == (3, 5, n)


def check_coefficients(args, result):
    counts, a, b, d = result
    n = args["x"].size
    check_counts(counts, n)
    N = int(counts.max()) if n else 0
    assert a.shape == b.shape == (n, N) and a.dtype == np.complex128
    assert (d is None) == (not args["derivatives"])
    if d is not None:
        assert d.shape == (4, n, N)


def check_amplitudes(args, result):
    s, ds = result
    n, n_mu = args["x"].size, args["mu"].size
    assert s.shape == (2, n, n_mu) and s.dtype == np.complex128
    assert (ds is None) == (not args["derivatives"])
    if ds is not None:
        assert ds.shape == (4, n, n_mu)


def check_phase_matrix(args, result):
    f, df = result
    n, n_mu = args["x"].size, args["mu"].size
    assert f.shape == (4, n, n_mu) and f.dtype == np.float64
    assert (df is None) == (not args["derivatives"])
    if df is not None:
        assert df.shape == (3, 4, n, n_mu)


def check_greek(args, result):
    counts, g, dg = result
    n = args["x"].size
    check_counts(counts, n)
    L = args["order"] if args["order"] is not None else 2 * (int(counts.max()) if n else 0)
    assert g.shape == (6, n, int(L) + 1) and g.dtype == np.float64
    assert (dg is None) == (not args["derivatives"])
    if dg is not None:
        assert dg.shape == (3, 6, n, int(L) + 1)


def check_gauss_legendre(args, result):
    nodes, weights = result
    assert nodes.shape == weights.shape == (int(args["n"]),)


def check_wigner_d(args, result):
    assert result.shape == (args["x"].size, int(args["l_max"]) + 1)


def check_parameters(args, result):
    assert isinstance(result, list) and all(isinstance(name, str) for name in result)


def check_ensemble(args, result):
    assert isinstance(result, dict)
    for key in ("values", "errors", "d", "d_errors", "converged", "panels"):
        assert key in result
    if "wavelengths" in args:
        # a batch has one row per (distribution, wavelength)
        n = args["wavelengths"].size * (len(args["specs"]) if "specs" in args else 1)
        assert result["values"].shape == (11, n) and result["converged"].shape == (n,)


def check_never_returns(args, result):
    pytest.fail(f"returned {result!r}")


def check_with_write_borrow(args, result):
    assert result == "called"


# ------------------------------------------------------------------ argument strategies

SPECS = [("lognormal", 0.1, 1.5), ("gamma", 0.2, 0.1), ("monodisperse", 0.5), ("monodisperse", 1),
         ("lognormal", 0.1), (), ["lognormal", 0.1, 1.5], ("Lognormal", 0.1, 1.5), (1, 2),
         ("tabulated", (0.1, 0.2), (1.0, 2.0)), ("multimodal", [(0.5, ("monodisperse", 0.3))]),
         ("multimodal", [(0.5,)]), ("multimodal", []), None]


@st.composite
def items(draw, p):
    def item():
        return st.tuples(st.sampled_from(SPECS), complex_array(p), st.sampled_from([1.0, 0.5, -1.0, math.nan, "w"]))
    return draw(st.one_of(st.lists(item(), max_size=3), st.sampled_from(["abc", None, 3, [("x",)], [[1, 2, 3]]])))


def wavelengths(p):
    # Mostly visible wavelengths in micrometres: with the radii of SPECS the
    # size parameters stay small enough for quick integrations.
    return sometimes(st.sampled_from([np.array([0.5]), np.array([0.4, 0.8]), np.array([]), np.array([[0.55]])]),
                     float_array(p, max_dims=1, max_extent=2), 4)


def single_sphere(p, extra):
    """Arguments of a single-sphere function, in signature order."""
    @st.composite
    def build(draw):
        x = draw(float_array(p))
        args = {"x": x, "m": draw(complex_array(p, shape_of=x))}
        for name in extra:
            args[name] = draw(extra[name])
        return args
    return build()


def table(p):
    mu = mu_array(p)
    n_max = unsigned(st.integers(1, 40))
    return {
        "mie_default_n_max": (["x"], st.fixed_dictionaries({"x": float_array(p)}), check_default_n_max),
        "mie_efficiencies": (["x", "m", "n_max", "derivatives", "allow_unvalidated"],
                             single_sphere(p, {"n_max": n_max, "derivatives": flags(), "allow_unvalidated": flags()}),
                             check_efficiencies),
        "mie_coefficients": (["x", "m", "n_max", "derivatives", "allow_unvalidated"],
                             single_sphere(p, {"n_max": n_max, "derivatives": flags(), "allow_unvalidated": flags()}),
                             check_coefficients),
        "mie_amplitudes": (["x", "m", "mu", "n_max", "derivatives", "allow_unvalidated"],
                           single_sphere(p, {"mu": mu, "n_max": n_max, "derivatives": flags(),
                                             "allow_unvalidated": flags()}),
                           check_amplitudes),
        "mie_phase_matrix": (["x", "m", "mu", "n_max", "derivatives", "allow_unvalidated", "normalized"],
                             single_sphere(p, {"mu": mu, "n_max": n_max, "derivatives": flags(),
                                               "allow_unvalidated": flags(), "normalized": flags()}),
                             check_phase_matrix),
        "mie_greek": (["x", "m", "order", "n_max", "derivatives", "allow_unvalidated", "normalized"],
                      single_sphere(p.small, {"order": unsigned(st.integers(0, 60)) | st.just(2097153),
                                        "n_max": n_max, "derivatives": flags(), "allow_unvalidated": flags(),
                                        "normalized": flags()}),
                      check_greek),
        "gauss_legendre": (["n"], st.fixed_dictionaries({"n": unsigned(st.integers(1, 300), optional=False) | st.sampled_from(
            [131072, 131073])}), check_gauss_legendre),
        "wigner_d": (["m", "n", "l_max", "x"], st.fixed_dictionaries({
            "m": sometimes(st.integers(-4, 4), st.sampled_from([2**31, -(2**31) - 1, 2**70, 1.0, None])),
            "n": sometimes(st.integers(-4, 4), st.sampled_from([2**31 - 1, -(2**31)])),
            "l_max": unsigned(st.integers(0, 40), optional=False) | st.just(268435456),
            "x": sometimes(mu_array(p, contiguous=True), float_array(p, max_dims=1, max_extent=6), 4)}),
            check_wigner_d),
        "ensemble_parameters": (["items", "mixture"], st.fixed_dictionaries({
            "items": items(p), "mixture": flags()}), check_parameters),
        "ensemble_compute": (["items", "wavelengths", "mixture", "greek", "all_orders", "mu", "normalized",
                              "derivatives", "rtol", "max_panels", "allow_unvalidated", "refine_backscatter"],
                             st.fixed_dictionaries({
                                 "items": items(p), "wavelengths": wavelengths(p),
                                 "mixture": flags(), "greek": unsigned(st.integers(0, 4)),
                                 "all_orders": st.just(False) | flags(), "mu": mu, "normalized": flags(),
                                 "derivatives": st.sampled_from([[], [0], [0, 0], [9], "ab", None, [-1]]),
                                 "rtol": st.sampled_from([1e-3, 0.5, math.nan, "r"]),
                                 "max_panels": unsigned(st.integers(0, 50), optional=False),
                                 "allow_unvalidated": flags(), "refine_backscatter": flags()}),
                             check_ensemble),
        "ensemble_compute_batch": (["specs", "refractive_index", "wavelengths", "greek", "all_orders", "mu",
                                    "normalized", "rtol", "max_panels", "allow_unvalidated", "refine_backscatter"],
                                   st.fixed_dictionaries({
                                       "specs": st.lists(st.sampled_from(SPECS), max_size=3) | st.just("s"),
                                       "refractive_index": complex_array(p),
                                       "wavelengths": wavelengths(p),
                                       "greek": unsigned(st.integers(0, 4)), "all_orders": st.just(False) | flags(),
                                       "mu": mu, "normalized": flags(),
                                       "rtol": st.sampled_from([1e-3, 0.5, math.nan]),
                                       "max_panels": unsigned(st.integers(0, 50), optional=False),
                                       "allow_unvalidated": flags(), "refine_backscatter": flags()}),
                                   check_ensemble),
    }


def raise_core_error_args():
    return st.fixed_dictionaries({
        "variant": st.sampled_from(["InvalidInput", "NotConverged", "OutsideValidatedDomain", "invalidinput", "",
                                    'a"b\\c\n', 3, None]),
        "message": st.text(max_size=20) | st.sampled_from([None, 4]),
        "achieved": st.floats(allow_nan=True) | st.sampled_from(["1", None, 10**400]),
        "requested": st.floats(allow_nan=True) | st.sampled_from(["1", None]),
    })


TESTING = {
    "raise_core_error": (["variant", "message", "achieved", "requested"], raise_core_error_args(),
                         check_never_returns),
}

FUNCTIONS = ["mie_default_n_max", "mie_efficiencies", "mie_coefficients", "mie_amplitudes", "mie_phase_matrix",
             "mie_greek", "gauss_legendre", "wigner_d", "ensemble_parameters", "ensemble_compute",
             "ensemble_compute_batch"]


# ------------------------------------------------------------------ the call

def call(function, names, args, data):
    """Calls `function` with `args` split into positional and keyword arguments,
    sometimes with one binding mistake; returns whether the call was well formed."""
    k = data.draw(st.integers(0, len(names)), label="positional count")
    positional = [args[n] for n in names[:k]]
    keywords = {n: args[n] for n in data.draw(st.permutations(names[k:]), label="keyword order")}
    mistake = data.draw(sometimes(st.none(), st.sampled_from(["missing", "extra", "unknown", "twice"]), 10),
                        label="mistake")
    if mistake == "missing" and names:
        if keywords:
            keywords.pop(next(iter(keywords)))
        else:
            positional.pop()
    elif mistake == "extra":
        positional = [args[n] for n in names] + [None]
        keywords = {}
    elif mistake == "unknown":
        keywords["bogus"] = 1
    elif mistake == "twice" and positional:
        keywords[names[0]] = args[names[0]]
    else:
        mistake = None
    return function(*positional, **keywords), mistake


def exercise(function, names, args, check, data):
    try:
        result, mistake = call(function, names, args, data)
    except DOCUMENTED as e:
        event(f"raised {type(e).__name__}" + (f": {str(e)[:60]}" if os.environ.get("VELKOR_SHOW_MESSAGES") else ""))
        assert str(e), f"{type(e).__name__} without a message"
        return
    except BaseException as e:  # noqa: B036: an internal fault derives from BaseException
        pytest.fail(f"undocumented {type(e).__module__}.{type(e).__name__}: {e}")
    assert mistake is None, f"accepted a call with a {mistake} argument"
    event("returned")
    check(args, result)


@pytest.mark.parametrize("name", FUNCTIONS)
@SETTINGS
@given(data=st.data())
def test_module_function_under_hostile_input(name, data):
    if not hasattr(_velkor, name):
        pytest.skip(f"{name} is not in this build")
    p = data.draw(pools(), label="pools")
    names, strategy, check = table(p)[name]
    args = data.draw(strategy, label="arguments")
    exercise(getattr(_velkor, name), names, args, check, data)
    p.assert_released()


@pytest.mark.parametrize("name", sorted(TESTING))
@SETTINGS
@given(data=st.data())
def test_testing_function_under_hostile_input(name, data):
    names, strategy, check = TESTING[name]
    args = data.draw(strategy, label="arguments")
    exercise(getattr(_testing, name), names, args, check, data)


def test_every_function_has_an_entry():
    public = [n for n in _velkor.__all__ if callable(getattr(_velkor, n))]
    assert set(public) <= set(FUNCTIONS)
    assert set(_testing.__all__) <= set(TESTING) | {"with_write_borrow"}


def test_leftover_borrow_would_be_seen():
    """The release check above can see a borrow: a shared borrow of a strided
    view of the complex pool conflicts with a writeable borrow of the whole pool."""
    p = Pools(np.full(POOL, 1.0), np.full(POOL, 1.5 + 0j))
    x = view(p.f, (3,), (-2,), 10)
    m = view(p.c, (3,), (3,), 10)

    def inside():
        with pytest.raises(BufferError, match="already borrowed"):
            _velkor.mie_efficiencies(x, m, None, False, False)
        return "called"
    assert _testing.with_write_borrow(p.c.view(np.float64), inside) == "called"
    p.assert_released()
