"""mie_efficiencies: values, layout of the Jacobian, edge cases, size guard."""

import mpmath as mp
import numpy as np
import pytest

from velkor import _velkor, errors

import mie_reference


def efficiencies(x, m, n_max=None, derivatives=False, allow_unvalidated=False):
    return _velkor.mie_efficiencies(np.asarray(x, float), np.asarray(m, complex), n_max, derivatives,
                                    allow_unvalidated)


def reference(x, m, n_terms):
    """Q_ext, Q_sca, Q_abs, Q_back, g from the Bessel-function coefficients."""
    a, b = mie_reference.coefficients(x, m, n_terms)
    a, b = [mp.mpc(v) for v in a], [mp.mpc(v) for v in b]
    x = mp.mpf(x)
    ext = sum((2 * n + 1) * mp.re(a[n - 1] + b[n - 1]) for n in range(1, n_terms + 1))
    sca = sum((2 * n + 1) * (abs(a[n - 1]) ** 2 + abs(b[n - 1]) ** 2) for n in range(1, n_terms + 1))
    back = sum((2 * n + 1) * (-1) ** n * (a[n - 1] - b[n - 1]) for n in range(1, n_terms + 1))
    t = sum(mp.mpf(n * (n + 2)) / (n + 1) * mp.re(a[n - 1] * mp.conj(a[n]) + b[n - 1] * mp.conj(b[n]))
            for n in range(1, n_terms))
    t += sum(mp.mpf(2 * n + 1) / (n * (n + 1)) * mp.re(a[n - 1] * mp.conj(b[n - 1])) for n in range(1, n_terms + 1))
    return [float(v) for v in (2 * ext / x**2, 2 * sca / x**2, 2 * (ext - sca) / x**2, abs(back) ** 2 / x**2,
                               2 * t / sca)]


def test_docstring_and_signature():
    f = _velkor.mie_efficiencies
    assert f.__text_signature__ == "(x, m, n_max, derivatives, allow_unvalidated)"
    assert f.__doc__.splitlines() == [
        "Efficiencies (5, len) in the order Q_ext, Q_sca, Q_abs, Q_back, g, and with",
        "`derivatives` their Jacobian (3, 5, len) with respect to x, Re m and Im m.",
    ]


@pytest.mark.parametrize("x, m", [(1.0, 1.5 + 0.1j), (3.0, 1.33 + 1e-3j), (0.3, 2.0 + 1.0j), (6.0, 0.7 + 0.2j)])
def test_values_against_bessel_functions(x, m):
    q, jacobian = efficiencies([x], [m])
    assert q.shape == (5, 1) and jacobian is None
    n_terms = int(_velkor.mie_default_n_max(np.array([x]))[0])
    np.testing.assert_allclose(q[:, 0], reference(x, m, n_terms), rtol=1e-13)


def test_jacobian_layout_against_central_differences():
    x = np.array([[0.8, 4.0], [2.0, 9.0]])
    m = np.array([[1.5 + 0.05j, 1.33 + 0.002j], [2.0 + 1.0j, 1.2 + 0.01j]])
    q, jacobian = efficiencies(x, m, derivatives=True)
    assert q.shape == (5, 4) and jacobian.shape == (3, 5, 4)
    assert q.flags.c_contiguous and jacobian.flags.c_contiguous
    n_terms = _velkor.mie_default_n_max(x.ravel())
    h = 1e-5
    for i, (xi, mi, n) in enumerate(zip(x.ravel(), m.ravel(), n_terms)):
        steps = [(h, 0), (0, h), (0, 1j * h)]
        for r, (dx, dm) in enumerate(steps):
            up, _ = efficiencies([xi + dx], [mi + dm], n_max=int(n), allow_unvalidated=True)
            down, _ = efficiencies([xi - dx], [mi - dm], n_max=int(n), allow_unvalidated=True)
            np.testing.assert_allclose(jacobian[r, :, i], (up - down)[:, 0] / (2 * h), rtol=1e-6, atol=1e-9,
                                       err_msg=f"element {i}, parameter {r}")


def test_elements_in_c_order_match_single_calls_bit_for_bit():
    x = np.array([[0.8, 4.0, 30.0], [2.0, 9.0, 120.0]])[:, ::-1]  # not contiguous
    m = np.array([[1.5 + 0.05j, 1.33, 3.0 + 2.0j], [2.0 + 1.0j, 1.2 + 0.01j, 0.9]])[:, ::-1]
    q, jacobian = efficiencies(x, m, derivatives=True)
    for i, (xi, mi) in enumerate(zip(x.ravel(), m.ravel())):
        qi, ji = efficiencies([xi], [mi], derivatives=True)
        assert np.array_equal(q[:, i], qi[:, 0]) and np.array_equal(jacobian[:, :, i], ji[:, :, 0])
    # The values do not depend on the derivatives switch.
    plain, none = efficiencies(x, m)
    assert none is None and np.array_equal(plain, q)


def test_identities_of_special_spheres():
    q, jacobian = efficiencies([0.5, 2.0, 40.0], [1.0, 1.33, 4.0], derivatives=True)
    # m = 1: nothing scatters, g = 0; only absorption responds to Im m, by 8x/3.
    assert np.all(q[:, 0] == 0)
    assert jacobian[2, 0, 0] == jacobian[2, 2, 0] == pytest.approx(4 / 3, rel=1e-2)
    rest = np.ones((3, 5), bool)
    rest[2, 0] = rest[2, 2] = False
    assert np.all(jacobian[:, :, 0][rest] == 0)
    # Real m: no absorption, extinction is scattering.
    assert np.all(q[2, 1:] == 0) and np.array_equal(q[0, 1:], q[1, 1:])
    assert np.all(jacobian[:2, 2, 1:] == 0) and np.all(jacobian[2, 2, 1:] > 0)


def test_shapes_of_empty_and_zero_dimensional_inputs():
    q, jacobian = efficiencies(np.zeros((0, 3)), np.zeros((0, 3)), derivatives=True)
    assert q.shape == (5, 0) and jacobian.shape == (3, 5, 0)
    q, jacobian = efficiencies(np.zeros(0), np.zeros(0))
    assert q.shape == (5, 0) and jacobian is None
    q, jacobian = efficiencies(np.array(1.0), np.array(1.5 + 0j), derivatives=True)
    assert q.shape == (5, 1) and jacobian.shape == (3, 5, 1)


def test_size_guard_counts_derivatives():
    n = 20_000_000
    x = np.broadcast_to(np.float64(0.0), (n,))
    m = np.broadcast_to(np.complex128(1.5), (n,))
    with pytest.raises(errors.InvalidInputError) as info:
        _velkor.mie_efficiencies(x, m, None, True, False)
    assert str(info.value) == ("invalid input: the efficiencies would hold 400000000 real values (counting derivatives), "
                               "more than 2 * MAX_MIE_VALUES = 268435456")
    # 100,000,000 values pass the guard: the call goes on to refuse x = 0.
    with pytest.raises(errors.InvalidInputError) as info:
        _velkor.mie_efficiencies(x, m, None, False, False)
    assert str(info.value).startswith("invalid input: element 0: ")


def test_element_failures_carry_their_index():
    x = np.array([[1.0, 2.0], [3.0, 0.0]])
    with pytest.raises(errors.InvalidInputError) as info:
        efficiencies(x, np.full(x.shape, 1.5))
    assert str(info.value).startswith("invalid input: element 3: ")
    with pytest.raises(errors.OutsideValidatedDomainError) as info:
        efficiencies([0.5, 10.0], [1.5, 1.5], n_max=20)
    assert str(info.value).startswith("outside validated domain: element 1: ")
    q, _ = efficiencies([0.5, 10.0], [1.5, 1.5], n_max=20, allow_unvalidated=True)
    assert np.all(q[:2] > 0)


def test_shapes_must_match():
    with pytest.raises(ValueError):
        efficiencies([1.0, 2.0], [1.5])
