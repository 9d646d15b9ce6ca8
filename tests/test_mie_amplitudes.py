"""mie_amplitudes: values, layout of the blocks, derivatives, refusals."""

import mpmath as mp
import numpy as np
import pytest

from velkor import _velkor, errors

import mie_reference


def amplitudes(x, m, mu, n_max=None, derivatives=False, allow_unvalidated=False):
    return _velkor.mie_amplitudes(np.asarray(x, float), np.asarray(m, complex), np.asarray(mu, float), n_max,
                                  derivatives, allow_unvalidated)


def reference(x, m, mu, n_terms):
    """S1, S2 from Bessel-function coefficients and Legendre functions in mpmath."""
    a, b = mie_reference.coefficients(x, m, n_terms)
    mu = mp.mpf(mu)
    s1 = s2 = mp.mpc(0)
    for n in range(1, n_terms + 1):
        # pi_n = P_n'(mu), tau_n from Legendre's equation (|mu| < 1 here).
        pi = -mp.legenp(n, 1, mu, zeroprec=200) / mp.sqrt(1 - mu * mu)
        tau = n * (n + 1) * mp.legendre(n, mu, zeroprec=200) - mu * pi
        c = mp.mpf(2 * n + 1) / (n * (n + 1))
        s1 += c * (a[n - 1] * pi + b[n - 1] * tau)
        s2 += c * (a[n - 1] * tau + b[n - 1] * pi)
    return complex(s1), complex(s2)


def test_signature_and_docstring():
    f = _velkor.mie_amplitudes
    assert f.__text_signature__ == "(x, m, mu, n_max, derivatives, allow_unvalidated)"
    assert f.__doc__.startswith("S₁ and S₂ (2, len, n_mu) at the cosines `mu`")
    names = [n for n in _velkor.__all__ if n.startswith("mie_")]
    assert names.index("mie_amplitudes") == names.index("mie_coefficients") + 1


@pytest.mark.parametrize("x, m", [(1.0, 1.5 + 0.1j), (3.0, 1.33 + 0j), (0.3, 2.0 + 1.0j)])
def test_values_against_reference(x, m):
    mu = np.array([0.0, 0.5, -0.7, 0.9])
    s, ds = amplitudes([x], [m], mu)
    assert s.shape == (2, 1, 4) and s.dtype == np.complex128 and ds is None
    n = _velkor.mie_coefficients(np.array([x]), np.array([m]), None, False, False)[0][0]
    ref = np.array([reference(x, m, u, int(n)) for u in mu]).T
    scale = np.abs(ref).max()
    assert np.abs(s[:, 0, :] - ref).max() / scale < 1e-13


def test_blocks_follow_c_order_of_x_and_mu():
    x = np.array([[0.5, 2.0, 8.0], [1.0, 3.0, 0.2]])
    m = np.array([[1.5, 1.33 + 0.01j, 2 + 1j], [1.2, 1.7 + 0.3j, 1.5]])
    mu = np.array([[1.0, 0.3], [-0.4, -1.0]])
    s, ds = amplitudes(x, m, mu, derivatives=True)
    assert s.shape == (2, 6, 4) and ds.shape == (4, 6, 4)
    assert s.flags.c_contiguous and ds.flags.c_contiguous
    for e, (xe, me) in enumerate(zip(x.ravel(), m.ravel())):
        one, d_one = amplitudes(xe, me, mu.ravel(), derivatives=True)
        assert np.array_equal(s[:, e, :], one[:, 0, :]) and np.array_equal(ds[:, e, :], d_one[:, 0, :])
    # Forward: S1 = S2 to the bit.
    assert np.array_equal(s[0, :, 0], s[1, :, 0])


def test_values_do_not_depend_on_the_derivatives_switch():
    x, m, mu = [0.7, 12.0], [1.5 + 0.02j, 1.33], np.linspace(-1, 1, 9)
    s, none = amplitudes(x, m, mu)
    s_d, ds = amplitudes(x, m, mu, derivatives=True)
    assert none is None and ds.shape == (4, 2, 9)
    assert np.array_equal(s, s_d)


def test_derivatives_against_central_differences():
    x, m, h = 2.5, 1.5 + 0.05j, 1e-6
    mu = np.array([1.0, 0.6, 0.0, -0.8, -1.0])
    _, ds = amplitudes([x], [m], mu, derivatives=True)
    n = int(_velkor.mie_default_n_max(np.array([x]))[0])

    def fd(dx, dm):
        up, _ = amplitudes([x + dx], [m + dm], mu, n_max=n, allow_unvalidated=True)
        down, _ = amplitudes([x - dx], [m - dm], mu, n_max=n, allow_unvalidated=True)
        return (up - down)[:, 0, :] / (2 * h)

    scale = np.abs(ds).max()
    assert np.abs(fd(h, 0) - ds[0:2, 0]).max() / scale < 1e-8
    assert np.abs(fd(0, h) - ds[2:4, 0]).max() / scale < 1e-8
    # d/d(Im m) = i d/dm.
    assert np.abs(fd(0, 1j * h) - 1j * ds[2:4, 0]).max() / scale < 1e-8


def test_optical_theorem_and_backscatter_against_coefficients():
    for x, m in [(0.8, 1.5 + 0.1j), (6.0, 1.33 + 0.001j), (20.0, 2 + 1j)]:
        s, _ = amplitudes([x], [m], [1.0, -1.0])
        _, a, b, _ = _velkor.mie_coefficients(np.array([x]), np.array([m]), None, False, False)
        n = np.arange(1, a.shape[1] + 1)
        q_ext = 2 / x**2 * np.sum((2 * n + 1) * (a[0] + b[0]).real)
        q_back = abs(np.sum((2 * n + 1) * (-1.0) ** n * (a[0] - b[0]))) ** 2 / x**2
        assert abs(4 / x**2 * s[0, 0, 0].real - q_ext) < 1e-13 * q_ext
        assert abs(4 / x**2 * abs(s[0, 0, 1]) ** 2 - q_back) < 1e-12 * q_back


def test_shapes_of_empty_and_zero_dimensional_inputs():
    s, ds = amplitudes(np.array(1.0), np.array(1.5 + 0j), [0.5, 1.0], derivatives=True)
    assert s.shape == (2, 1, 2) and ds.shape == (4, 1, 2)
    s, ds = amplitudes(np.zeros((0, 2)), np.zeros((0, 2)), [0.5], derivatives=True)
    assert s.shape == (2, 0, 1) and ds.shape == (4, 0, 1)
    s, ds = amplitudes(np.array(1.0), np.array(1.5 + 0j), np.array(1.0))
    assert s.shape == (2, 1, 1)


def test_empty_mu_still_checks_every_sphere():
    s, ds = amplitudes([1.0, 2.0, 3.0], [1.5, 1.5, 1.5], np.zeros((2, 0)), derivatives=True)
    assert s.shape == (2, 3, 0) and ds.shape == (4, 3, 0)
    with pytest.raises(errors.InvalidInputError) as info:
        amplitudes([1.0, 0.0], [1.5, 1.5], [])
    assert str(info.value).startswith("invalid input: element 1: ")
    with pytest.raises(errors.OutsideValidatedDomainError):
        amplitudes([1.0, 3e4], [1.5, 1.5], [])


def test_outside_validated_domain_names_the_element():
    x, m = [1.0, 3e4], [1.5, 1.5]
    with pytest.raises(errors.OutsideValidatedDomainError) as info:
        amplitudes(x, m, [1.0])
    text = str(info.value)
    assert text.startswith("outside validated domain: element 1: ") and "3" in text
    s, _ = amplitudes(x, m, [1.0], allow_unvalidated=True)
    assert np.all(np.isfinite(s)) and s[0, 1, 0] == s[1, 1, 0]


def test_size_guard_refuses_before_reserving():
    x = np.broadcast_to(np.array(1.0), (1000,))
    m = np.broadcast_to(np.array(1.5 + 0j), (1000,))
    mu = np.broadcast_to(np.array(0.5), (100000,))
    with pytest.raises(errors.InvalidInputError) as info:
        _velkor.mie_amplitudes(x, m, mu, None, False, False)
    assert str(info.value) == ("invalid input: the amplitudes would hold 200000000 complex values, "
                               "more than MAX_MIE_VALUES = 134217728")
    # With derivatives six blocks are counted.
    mu = np.broadcast_to(np.array(0.5), (30000,))
    with pytest.raises(errors.InvalidInputError) as info:
        _velkor.mie_amplitudes(x, m, mu, None, True, False)
    assert "180000000 complex values (counting derivatives)" in str(info.value)
    # An empty mu counts as one cosine.
    x = np.broadcast_to(np.array(1.0), (70000000,))
    m = np.broadcast_to(np.array(1.5 + 0j), (70000000,))
    with pytest.raises(errors.InvalidInputError) as info:
        _velkor.mie_amplitudes(x, m, np.zeros(0), None, False, False)
    assert "140000000 complex values" in str(info.value)


@pytest.mark.parametrize("mu, shown", [
    ([0.5, 1.0000000000000002], "element 1 of mu"),
    ([np.nan], "element 0 of mu"),
    ([0.0, -np.inf, 2.0], "element 1 of mu"),
])
def test_bad_cosines(mu, shown):
    with pytest.raises(errors.InvalidInputError) as info:
        amplitudes([1.0], [1.5], mu)
    assert shown in str(info.value)


def test_argument_errors():
    with pytest.raises(ValueError):
        amplitudes([1.0, 2.0], [1.5], [0.5])
    with pytest.raises(TypeError) as info:
        _velkor.mie_amplitudes(np.array([1.0]), np.array([1.5 + 0j]), "mu", None, False, False)
    assert "while processing 'mu'" in "".join(getattr(info.value, "__notes__", []))
    s, _ = _velkor.mie_amplitudes(x=np.array([1.0]), m=np.array([1.5 + 0j]), mu=np.array([0.2]), n_max=5,
                                  derivatives=False, allow_unvalidated=True)
    assert s.shape == (2, 1, 1)
