"""mie_phase_matrix: values, identities, scaling, derivatives, refusals."""

import numpy as np
import pytest

from velkor import _velkor, errors

import mie_reference

def phase(x, m, mu, n_max=None, derivatives=False, allow_unvalidated=False, normalized=True):
    return _velkor.mie_phase_matrix(np.asarray(x, float), np.asarray(m, complex), np.asarray(mu, float), n_max,
                                    derivatives, allow_unvalidated, normalized)


def q_sca(x, m):
    return _velkor.mie_efficiencies(np.asarray(x, float), np.asarray(m, complex), None, False, False)[0][1]


def fixture():
    """Spheres of tools/reference/phase.py: (x, m, Q_sca, mu, F rows (4, n_mu))."""
    spheres = mie_reference.fixture_spheres(
        "phase.txt", lambda f: (float(f[0]), complex(float(f[1]), float(f[2])), float(f[4])),
        lambda f: [float(v) for v in f[5:10]])
    return [(x, m, q, np.array(rows)[:, 0], np.array(rows)[:, 1:].T) for (x, m, q), rows in spheres.items()]


def test_signature_docstring_and_order():
    f = _velkor.mie_phase_matrix
    assert f.__text_signature__ == "(x, m, mu, n_max, derivatives, allow_unvalidated, normalized)"
    assert f.__doc__.splitlines()[:2] == [
        "F₁₁, F₁₂, F₃₃, F₃₄ (4, len, n_mu) at the cosines `mu`, normalized or not, and with",
        "`derivatives` their derivatives with respect to x, Re m and Im m (3, 4, len, n_mu)."]
    names = list(_velkor.__all__)
    assert names.index("mie_phase_matrix") == names.index("MAX_GREEK_ORDER") + 1


@pytest.mark.parametrize("x, m, q, mu, ref", fixture(), ids=lambda v: repr(v) if isinstance(v, float) else None)
def test_values_against_reference(x, m, q, mu, ref):
    f, d = phase([x], [m], mu)
    assert f.shape == (4, 1, len(mu)) and f.dtype == np.float64 and d is None
    # Absolute error against the largest element: F12, F33, F34 pass through zero.
    assert np.abs(f[:, 0, :] - ref).max() / np.abs(ref).max() < 1e-13
    unnormalized, _ = phase([x], [m], mu, normalized=False)
    assert np.abs(unnormalized[:, 0, :] - q * ref).max() / (q * np.abs(ref).max()) < 1e-13


SPHERES = [(0.1, 1.33 + 0j), (2.0, 1.5 + 0.01j), (7.0, 2.0 + 1.0j), (35.0, 1.2 + 0.001j), (150.0, 0.7 + 0.1j)]


@pytest.mark.parametrize("x, m", SPHERES)
def test_identities(x, m):
    n = int(_velkor.mie_default_n_max(np.array([x]))[0])
    nodes, weights = _velkor.gauss_legendre(n + 2)  # exact for degree 2n + 3
    f, _ = phase([x], [m], nodes)
    f11, f12, f33, f34 = f[:, 0, :]
    # Stokes relation of a single sphere, at every cosine.
    assert np.abs(f11**2 - (f12**2 + f33**2 + f34**2)).max() <= 1e-13 * (f11**2).max()
    # Normalisation and the asymmetry parameter as moments of F11.
    g = _velkor.mie_efficiencies(np.array([x]), np.array([m]), None, False, False)[0][4, 0]
    assert abs(0.5 * weights @ f11 - 1) < 1e-13
    assert abs(0.5 * weights @ (nodes * f11) - g) < 1e-13
    # Efficiency units are the normalised values times Q_sca, at every cosine.
    q = q_sca([x], [m])[0]
    raw, _ = phase([x], [m], nodes, normalized=False)
    assert np.abs(raw - q * f).max() <= 1e-14 * q * np.abs(f).max()
    assert abs(0.5 * weights @ raw[0, 0] - q) < 1e-13 * q
    # Forward: S1 = S2, so F12 = F34 = 0 and F33 = F11 exactly.
    fw, _ = phase([x], [m], [1.0])
    assert fw[1, 0, 0] == 0 and fw[3, 0, 0] == 0 and fw[2, 0, 0] == fw[0, 0, 0]


@pytest.mark.parametrize("normalized", [True, False])
@pytest.mark.parametrize("x, m", [(0.7, 1.5 + 0.1j), (6.0, 1.33 + 0.01j), (20.0, 2.5 + 0.5j)])
def test_derivatives_against_differences(x, m, normalized):
    mu = np.array([1.0, 0.6, 0.1, -0.45, -1.0])
    n = int(_velkor.mie_default_n_max(np.array([x]))[0])
    f, d = phase([x], [m], mu, n_max=n, derivatives=True, normalized=normalized)
    assert d.shape == (3, 4, 1, 5)
    # The values do not depend on whether derivatives ride along.
    assert np.array_equal(f, phase([x], [m], mu, n_max=n, normalized=normalized)[0])
    h = 1e-5
    steps = [(h * x, 0), (0, h), (0, 1j * h)]
    for p, (dx, dm) in enumerate(steps):
        up = phase([x + dx], [m + dm], mu, n_max=n, normalized=normalized)[0]
        down = phase([x - dx], [m - dm], mu, n_max=n, normalized=normalized)[0]
        central = (up - down) / (2 * (dx if p == 0 else h))
        scale = np.abs(d[p]).max() + np.abs(f).max()
        assert np.abs(d[p] - central).max() < 1e-7 * scale, p


def test_shapes_and_empty_inputs():
    f, d = phase([[1.0, 2.0], [3.0, 4.0]], np.full((2, 2), 1.5 + 0.01j), [[0.1, 0.2, 0.3]], derivatives=True)
    assert f.shape == (4, 4, 3) and d.shape == (3, 4, 4, 3)
    assert f.flags.c_contiguous and d.flags.c_contiguous
    f, d = phase([], [], [0.5, 0.2], derivatives=True)
    assert f.shape == (4, 0, 2) and d.shape == (3, 4, 0, 2)
    f, d = phase(1.0, 1.5 + 0j, [0.5])
    assert f.shape == (4, 1, 1) and d is None
    f, d = phase([1.0, 2.0], [1.5, 1.5], [], derivatives=True)
    assert f.shape == (4, 2, 0) and d.shape == (3, 4, 2, 0)
    # An empty mu still checks every sphere.
    with pytest.raises(errors.InvalidInputError, match=r"^invalid input: element 1: "):
        phase([1.0, -1.0], [1.5, 1.5], [])


def test_nonscattering_sphere():
    # m = 1: every coefficient is 0, so the normalised scale 2/S is infinite.
    f, _ = phase([0.5], [1.0], [0.3, -0.2], allow_unvalidated=True)
    assert np.isnan(f).all()
    f, _ = phase([0.5], [1.0], [0.3, -0.2], normalized=False)
    assert (f == 0).all()


@pytest.mark.parametrize("call, kind, text", [
    (lambda: phase([1.0, 2.0], [1.5], [0.5, 1.5]), ValueError, None),
    (lambda: phase([1.0], [1.5], [0.5, 0.2, 1.5, np.nan]), errors.InvalidInputError,
     "element 2 of mu: a cosine of the scattering angle must be in [-1, 1], got 1.5"),
    (lambda: phase([1.0], [1.5], [np.nan]), errors.InvalidInputError,
     "element 0 of mu: a cosine of the scattering angle must be in [-1, 1], got NaN"),
    (lambda: phase([1.0, 3e4], [1.5, 1.5], [0.5]), errors.OutsideValidatedDomainError, "element 1: "),
    (lambda: phase([1.0], [1.5], [0.5], n_max=0), errors.InvalidInputError, None),
])
def test_refusals(call, kind, text):
    with pytest.raises(kind) as info:
        call()
    if text is not None:
        assert text in str(info.value)


def test_size_guard_counts_one_cosine_for_empty_mu():
    x = np.ones(16_777_217)
    m = np.full(x.shape, 1.5 + 0j)
    # 16 values per sphere with derivatives: 268435472 > 2 * MAX_MIE_VALUES.
    with pytest.raises(errors.InvalidInputError, match=r"the phase matrix would hold 268435472 real values"):
        phase(x, m, np.empty(0), derivatives=True)


def test_outside_domain_computed_on_request():
    f, _ = phase([3e4], [1.5 + 0j], [0.5], n_max=4, allow_unvalidated=True)
    assert np.isfinite(f).all()
