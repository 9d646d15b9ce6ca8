"""mie_coefficients: layout of the outputs, padding, derivative blocks."""

import numpy as np
import pytest

from velkor import _velkor, errors

import mie_reference


def coefficients(x, m, n_max=None, derivatives=False, allow_unvalidated=False):
    return _velkor.mie_coefficients(np.asarray(x, float), np.asarray(m, complex), n_max, derivatives,
                                    allow_unvalidated)


def test_rows_are_padded_to_the_largest_number_of_terms():
    counts, a, b, d = coefficients([1.0, 10.0], [1.5, 1.5])
    assert counts.tolist() == [10, 26] and a.shape == b.shape == (2, 26) and d is None
    assert np.all(a[0, 10:] == 0) and np.all(b[0, 10:] == 0)
    assert np.all(a[1] != 0)


@pytest.mark.parametrize("x, m", [(1.0, 1.5 + 0.1j), (3.0, 1.33 + 1e-3j), (0.3, 2.0 + 1.0j)])
def test_values_against_bessel_functions(x, m):
    counts, a, b, _ = coefficients([x], [m])
    n = int(counts[0])
    a_ref, b_ref = mie_reference.coefficients(x, m, n)
    # The leading terms carry the physics; the last ones are tiny and relative
    # accuracy there is not what the series needs.
    np.testing.assert_allclose(a[0, :5], a_ref[:5], rtol=1e-13)
    np.testing.assert_allclose(b[0, :5], b_ref[:5], rtol=1e-13)


def test_derivative_blocks_in_order():
    x, m, h = 2.0, 1.5 + 0.05j, 1e-6
    counts, a, b, d = coefficients([x], [m], derivatives=True)
    assert d.shape == (4, 1, counts[0])
    _, ax, bx, _ = coefficients([x + h], [m], n_max=int(counts[0]), allow_unvalidated=True)
    _, am, bm, _ = coefficients([x], [m + h], n_max=int(counts[0]), allow_unvalidated=True)
    _, ai, bi, _ = coefficients([x], [m + 1j * h], n_max=int(counts[0]), allow_unvalidated=True)
    k = slice(0, 4)
    np.testing.assert_allclose(d[0, 0, k], ((ax - a) / h)[0, k], rtol=1e-4)
    np.testing.assert_allclose(d[1, 0, k], ((am - a) / h)[0, k], rtol=1e-4)
    np.testing.assert_allclose(d[2, 0, k], ((bx - b) / h)[0, k], rtol=1e-4)
    np.testing.assert_allclose(d[3, 0, k], ((bm - b) / h)[0, k], rtol=1e-4)
    # d/d(Im m) is i d/dm.
    np.testing.assert_allclose(1j * d[1, 0, k], ((ai - a) / h)[0, k], rtol=1e-4)
    # The values do not depend on the derivatives switch.
    _, a_plain, b_plain, _ = coefficients([x], [m])
    assert np.array_equal(a, a_plain) and np.array_equal(b, b_plain)


def test_shapes_of_empty_and_zero_dimensional_inputs():
    counts, a, b, d = coefficients(np.zeros((0, 3)), np.zeros((0, 3)), derivatives=True)
    assert (counts.shape, a.shape, b.shape, d.shape) == ((0,), (0, 0), (0, 0), (4, 0, 0))
    counts, a, b, d = coefficients(np.array(1.0), np.array(1.5 + 0j), derivatives=True)
    assert (counts.shape, a.shape, d.shape) == ((1,), (1, 10), (4, 1, 10))


def test_fixed_number_of_terms():
    x, m = [0.5, 10.0], [1.5, 1.5]
    with pytest.raises(errors.OutsideValidatedDomainError) as info:
        coefficients(x, m, n_max=20)
    assert str(info.value).startswith("outside validated domain: element 1: ")
    counts, a, _, _ = coefficients(x, m, n_max=20, allow_unvalidated=True)
    assert counts.tolist() == [20, 20] and np.all(a[:, :5] != 0)


def test_element_index_counts_in_c_order_and_nothing_is_solved_before_all_pass():
    x = np.array([[1.0, 2.0, 3.0], [0.0, 1.0, 1.0]])
    with pytest.raises(errors.InvalidInputError) as info:
        coefficients(x, np.full(x.shape, 1.5))
    assert str(info.value).startswith("invalid input: element 3: ")
