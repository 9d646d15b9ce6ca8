"""gauss_legendre and wigner_d as the module exposes them."""

import numpy as np
import pytest

from velkor import _velkor, errors
from velkor._velkor import _testing

gauss_legendre = _velkor.gauss_legendre
wigner_d = _velkor.wigner_d


@pytest.mark.parametrize("n", [1, 2, 7, 100, 101, 1000])
def test_rule_integrates_polynomials_exactly(n):
    nodes, weights = gauss_legendre(n)
    assert nodes.shape == weights.shape == (n,)
    assert np.all(np.diff(nodes) > 0)
    # The rule is exact up to degree 2n - 1: Legendre P_k integrates to 0 for k >= 1.
    for k in sorted({0, 1, 2 * n - 2, 2 * n - 1}):
        p = np.polynomial.legendre.legval(nodes, [0] * k + [1])
        assert abs(weights @ p - (2.0 if k == 0 else 0.0)) < 1e-13


def test_rule_of_one_point_and_refusals():
    nodes, weights = gauss_legendre(1)
    assert nodes.tolist() == [0.0] and weights.tolist() == [2.0]
    with pytest.raises(errors.InvalidInputError) as info:
        gauss_legendre(0)
    assert str(info.value) == "invalid input: Gauss-Legendre rule needs n >= 1"
    with pytest.raises(errors.InvalidInputError):
        gauss_legendre(_velkor.MAX_GAUSS_LEGENDRE_POINTS + 1)
    assert gauss_legendre(_velkor.MAX_GAUSS_LEGENDRE_POINTS)[0].shape == (131072,)


@pytest.mark.parametrize("n, kind", [(-1, OverflowError), (2**64, OverflowError), (2.0, TypeError)])
def test_rule_conversion_errors(n, kind):
    with pytest.raises(kind) as info:
        gauss_legendre(n)
    assert info.value.__notes__ == ["while processing 'n'"]


def test_wigner_d_against_closed_forms():
    x = np.array([-1.0, -0.3, 0.0, 0.6, 1.0])
    l_max = 6
    # d^l_00 = P_l.
    d = wigner_d(0, 0, l_max, x)
    assert d.shape == (5, l_max + 1)
    legendre = np.array([np.polynomial.legendre.legval(x, [0] * l + [1]) for l in range(l_max + 1)]).T
    np.testing.assert_allclose(d, legendre, atol=1e-15)
    # d^l_{22}, l = 2: ((1 + x) / 2)^2; d^l_{2,-2}: ((1 - x) / 2)^2; zero below l = 2.
    np.testing.assert_allclose(wigner_d(2, 2, 2, x)[:, 2], ((1 + x) / 2) ** 2, atol=1e-15)
    np.testing.assert_allclose(wigner_d(2, -2, 2, x)[:, 2], ((1 - x) / 2) ** 2, atol=1e-15)
    assert np.all(wigner_d(2, 2, 2, x)[:, :2] == 0)
    assert np.all(wigner_d(0, 0, 4, np.array([1.0])) == 1.0)


def test_wigner_d_guard_and_shapes():
    assert wigner_d(0, 0, 3, np.array([])).shape == (0, 4)
    with pytest.raises(errors.InvalidInputError) as info:
        wigner_d(0, 0, 268435456, np.array([]))
    assert str(info.value) == ("invalid input: wigner_d needs max(x.size, 1) * (l_max + 1) <= 268435456, "
                               "got x.size = 0, l_max = 268435456")
    with pytest.raises(errors.InvalidInputError, match="got x.size = 2, l_max = 134217728$"):
        wigner_d(0, 0, 134217728, np.zeros(2))


@pytest.mark.parametrize("view", [lambda a: a[::-1], lambda a: a[::2]], ids=["reversed", "step"])
def test_wigner_d_needs_a_contiguous_vector(view):
    with pytest.raises(TypeError) as info:
        wigner_d(0, 0, 2, view(np.linspace(-1, 1, 6)))
    assert str(info.value) == "The given array is not contiguous or is misaligned."
    with pytest.raises(TypeError):
        wigner_d(0, 0, 2, np.zeros((2, 2)))


def test_wigner_d_argument_errors():
    with pytest.raises(OverflowError) as info:
        wigner_d(2**31, 0, 1, np.zeros(1))
    assert str(info.value) == "number too large to fit in target type"
    assert info.value.__notes__ == ["while processing 'm'"]
    with pytest.raises(OverflowError, match="^number too small to fit in target type"):
        wigner_d(0, -(2**31) - 1, 1, np.zeros(1))
    with pytest.raises(errors.InvalidInputError, match="^invalid input: "):
        wigner_d(0, 0, 2, np.array([0.0, np.nan]))
    x = np.zeros(3)

    def inside():
        with pytest.raises(BufferError, match="^x cannot be read: The given array is already borrowed"):
            wigner_d(0, 0, 2, x)

    _testing.with_write_borrow(x, inside)
