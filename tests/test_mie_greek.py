"""mie_greek: values against the projection reference, identities, the
expansion of the phase matrix, derivatives, padding and refusals."""

import numpy as np
import pytest

from velkor import _velkor, errors

import mie_reference

ALPHA1, ALPHA2, ALPHA3, ALPHA4, BETA1, BETA2 = range(6)


def greek(x, m, order=None, n_max=None, derivatives=False, allow_unvalidated=False, normalized=True):
    return _velkor.mie_greek(np.asarray(x, float), np.asarray(m, complex), order, n_max, derivatives,
                             allow_unvalidated, normalized)


def efficiencies(x, m, derivatives=False):
    return _velkor.mie_efficiencies(np.asarray(x, float), np.asarray(m, complex), None, derivatives, False)


def fixture():
    """Spheres of tools/reference/greek.py: (x, m, N, Q_sca, table (6, 2N + 1))."""
    spheres = mie_reference.fixture_spheres(
        "greek.txt", lambda f: (float(f[0]), complex(float(f[1]), float(f[2])), int(f[3]), float(f[4])),
        lambda f: [float(v) for v in f[6:12]])
    return [(*key, np.array(rows).T) for key, rows in spheres.items()]


def test_signature_docstring_and_order():
    f = _velkor.mie_greek
    assert f.__text_signature__ == "(x, m, order, n_max, derivatives, allow_unvalidated, normalized)"
    assert " ".join(f.__doc__.split()) == (
        "The number of terms of each element (len), the Greek coefficients α₁, α₂, α₃, α₄, β₁, β₂ "
        "(6, len, L + 1) up to `order` (by default the largest 2N, each sphere zero-padded above its "
        "own 2N), normalized or not, and with `derivatives` their derivatives with respect to x, "
        "Re m and Im m (3, 6, len, L + 1).")
    names = list(_velkor.__all__)
    assert names.index("mie_greek") == names.index("mie_phase_matrix") + 1


@pytest.mark.parametrize("x, m, n, q, ref", fixture(), ids=lambda v: repr(v) if isinstance(v, float) else None)
def test_values_against_reference(x, m, n, q, ref):
    counts, g, d = greek([x], [m])
    assert counts.tolist() == [n] and counts.dtype == np.uint64 and d is None
    assert g.shape == (6, 1, 2 * n + 1)
    # alpha1_0 = 1 scales everything. Order l carries the factor (2l + 1)/2
    # on an integral of F known to ~1e-15: the bound grows with l.
    bound = 5e-15 * (2 * np.arange(2 * n + 1) + 1)
    assert (np.abs(g[:, 0, :] - ref) <= bound).all()
    assert np.abs(g[:, 0, :9] - ref[:, :9]).max() <= 1e-13
    _, raw, _ = greek([x], [m], normalized=False)
    assert (np.abs(raw[:, 0, :] - q * ref) <= q * bound).all()


SPHERES = [(1e-3, 1.5 + 0.01j), (0.8, 1.33 + 0j), (4.0, 1.5 + 0.1j), (25.0, 2.0 + 1.0j), (120.0, 1.2 + 0.001j)]


@pytest.mark.parametrize("x, m", SPHERES)
def test_identities(x, m):
    counts, g, _ = greek([x], [m])
    n = int(counts[0])
    q = efficiencies([x], [m])[0]
    assert g[ALPHA1, 0, 0] == 1.0
    assert abs(g[ALPHA1, 0, 1] - 3 * q[4, 0]) <= 1e-13
    assert (g[[ALPHA2, ALPHA3, BETA1, BETA2], 0, :2] == 0).all()
    _, raw, _ = greek([x], [m], normalized=False)
    assert raw[ALPHA1, 0, 0] == q[1, 0]  # bit for bit
    assert np.abs(raw - q[1, 0] * g).max() <= 1e-15 * q[1, 0] * np.abs(g).max()
    # With the full order 2N the expansion gives back the phase matrix anywhere.
    mu = np.array([-1.0, -0.77, -0.2, 0.0, 0.33, 0.9, 0.999, 1.0])
    f, _ = _velkor.mie_phase_matrix(np.array([x]), np.array([m]), mu, None, False, False, True)
    d = {(a, b): np.array([_velkor.wigner_d(a, b, 2 * n, np.array([u]))[0] for u in mu])
         for a, b in [(0, 0), (2, 2), (2, -2), (0, 2)]}
    a = g[:, 0, :]
    f11 = d[0, 0] @ a[ALPHA1]
    f33 = d[0, 0] @ a[ALPHA4]
    plus = d[2, 2] @ (a[ALPHA2] + a[ALPHA3])
    minus = d[2, -2] @ (a[ALPHA2] - a[ALPHA3])
    expanded = np.array([f11, d[0, 2] @ a[BETA1], f33, d[0, 2] @ a[BETA2]])
    # The sum of 2N + 1 orders, each known to about (2l + 1) eps.
    scale = 2 * n * 1e-14 * np.abs(f).max()
    assert np.abs(expanded - f[:, 0, :]).max() <= scale
    assert np.abs(plus - (f[0, 0] + f[2, 0])).max() <= scale
    assert np.abs(minus - (f[0, 0] - f[2, 0])).max() <= scale


def test_rayleigh_limit():
    # x = 1e-3: alpha1 = (1, 0, 1/2), alpha2 = (0, 0, 3), alpha4 = (0, 3/2, 0),
    # beta1 = (0, 0, -sqrt(6)/2) (F12 = -3/4 sin^2), alpha3 = beta2 = 0, to O(x^2).
    _, g, _ = greek([1e-3], [1.5 + 0j], order=3)
    expected = np.zeros((6, 4))
    expected[ALPHA1, :3] = [1, 0, 0.5]
    expected[ALPHA2, 2] = 3
    expected[ALPHA4, 1] = 1.5
    expected[BETA1, 2] = -np.sqrt(6) / 2
    assert np.abs(g[:, 0, :] - expected).max() < 1e-5


@pytest.mark.parametrize("normalized", [True, False])
@pytest.mark.parametrize("x, m", [(0.7, 1.5 + 0.1j), (5.0, 1.33 + 0.01j), (15.0, 2.5 + 0.5j)])
def test_derivatives(x, m, normalized):
    n = int(_velkor.mie_default_n_max(np.array([x]))[0])
    counts, g, d = greek([x], [m], n_max=n, derivatives=True, normalized=normalized)
    assert d.shape == (3, 6, 1, 2 * n + 1)
    assert np.array_equal(g, greek([x], [m], n_max=n, normalized=normalized)[1])
    if normalized:
        assert (d[:, ALPHA1, 0, 0] == 0).all()
    else:
        jacobian = efficiencies([x], [m], derivatives=True)[1]
        assert np.array_equal(d[:, ALPHA1, 0, 0], jacobian[:, 1, 0])  # bit for bit
    h = 1e-5
    for p, (dx, dm) in enumerate([(h * x, 0), (0, h), (0, 1j * h)]):
        up = greek([x + dx], [m + dm], n_max=n, normalized=normalized)[1]
        down = greek([x - dx], [m - dm], n_max=n, normalized=normalized)[1]
        central = (up - down) / (2 * (dx if p == 0 else h))
        assert np.abs(d[p] - central).max() < 1e-7 * (np.abs(d[p]).max() + np.abs(g).max()), p


def test_orders_and_padding():
    x, m = [0.5, 2.5], [1.5 + 0j, 1.5 + 0j]
    counts, g, d = greek(x, m, derivatives=True)
    n1, n2 = counts.tolist()
    assert g.shape == (6, 2, 2 * n2 + 1) and d.shape == (3, 6, 2, 2 * n2 + 1)
    assert (g[:, 0, 2 * n1 + 1:] == 0).all() and (d[:, :, 0, 2 * n1 + 1:] == 0).all()
    # A cut order gives the leading orders of the full projection.
    _, cut, _ = greek(x, m, order=4)
    assert cut.shape == (6, 2, 5)
    assert np.abs(cut - g[:, :, :5]).max() <= 1e-14
    # Order 0: alpha1 = 1, alpha4 the projected F33 over the projected F11.
    _, zero, _ = greek(x, m, order=0)
    assert zero.shape == (6, 2, 1) and (zero[ALPHA1] == 1).all()
    assert (zero[[ALPHA2, ALPHA3, BETA1, BETA2]] == 0).all()
    assert np.abs(zero[ALPHA4, :, 0] - g[ALPHA4, :, 0]).max() <= 1e-14
    # An order above every 2N only adds zeros.
    _, wide, _ = greek(x, m, order=3 * n2)
    assert np.array_equal(wide[:, :, :2 * n2 + 1], g) and (wide[:, :, 2 * n2 + 1:] == 0).all()


def test_empty_and_zero_dimensional():
    counts, g, d = greek([], [], derivatives=True)
    assert counts.shape == (0,) and g.shape == (6, 0, 1) and d.shape == (3, 6, 0, 1)
    counts, g, d = greek(1.0, 1.5 + 0j)
    assert counts.shape == (1,) and g.shape[:2] == (6, 1) and d is None


def test_nonscattering_sphere():
    # m = 1 scatters nothing: the projected alpha1_0 is 0.
    _, g, _ = greek([0.5], [1.0], order=4)
    assert g[ALPHA1, 0, 0] == 1 and np.isnan(g[:, 0, :].ravel()[1:]).all()
    _, raw, _ = greek([0.5], [1.0], order=4, normalized=False)
    assert raw[ALPHA1, 0, 0] == 0


@pytest.mark.parametrize("call, kind, text", [
    (lambda: greek([1.0], [1.5], order=2097153), errors.InvalidInputError,
     "invalid input: the Greek order must be at most 2097152, got 2097153"),
    (lambda: greek([1.0, 2.0], [1.5], order=2097153), ValueError, None),
    (lambda: greek([1.0, -1.0], [1.5, 1.5]), errors.InvalidInputError, "invalid input: element 1: "),
    (lambda: greek([1.0, 3e4], [1.5, 1.5], order=2), errors.OutsideValidatedDomainError, "element 1: "),
    (lambda: greek([1.0], [1.5], n_max=65536, allow_unvalidated=True), errors.InvalidInputError,
     "invalid input: element 0: the Greek coefficients of a sphere with 65536 terms up to order 131072 need "
     "131073 quadrature nodes, more than 131072"),
    (lambda: greek(np.ones(11_184_811), np.ones(11_184_811, complex), derivatives=True), errors.InvalidInputError,
     "the Greek coefficients would hold 268435464 real values"),
])
def test_refusals(call, kind, text):
    with pytest.raises(kind) as info:
        call()
    if text is not None:
        assert text in str(info.value)
