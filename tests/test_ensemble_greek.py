"""Greek coefficients of ensembles through ensemble_compute: single spheres
against mie_greek, the shapes and zero padding of the Greek arrays, and the
size guard of an all-orders request."""
import numpy as np
import pytest

import velkor
from velkor import errors

WL = 0.5
M = 1.5 + 0.01j


def compute(items, wavelengths, greek=None, all_orders=False, normalized=True, derivatives=(), rtol=1e-6):
    return velkor.ensemble_compute(items, np.asarray(wavelengths, dtype=float), False, greek, all_orders,
                                   np.array([]), normalized, list(derivatives), rtol, 10000, False, False)


def mono(radius, n_wl=1):
    return [(("monodisperse", radius), np.full(n_wl, M), 1.0)]


@pytest.mark.parametrize("normalized", [False, True])
def test_a_single_sphere_has_the_coefficients_of_mie_greek(normalized):
    r = 0.4
    x = np.array([2 * np.pi * r / WL])
    # derivatives: radius (0), m_real (1), m_imag (2)
    result = compute(mono(r), [WL], all_orders=True, normalized=normalized, derivatives=[2])
    n_terms, greek, d = velkor.mie_greek(x, np.array([M]), None, None, True, False, normalized)
    factor = 1.0 if normalized else np.pi * r * r
    assert result["greek"].shape == (6, 1, greek.shape[2])
    np.testing.assert_allclose(result["greek"][:, 0], factor * greek[:, 0], rtol=0, atol=1e-12 * factor * greek[0, 0, 0])
    scale = np.max(np.abs(d[2]))
    np.testing.assert_allclose(result["greek_d"][0, :, 0], factor * d[2][:, 0], rtol=0, atol=1e-10 * factor * scale)
    assert not result["greek_errors"].any()
    if normalized:
        assert result["greek"][0, 0, 0] == 1.0
        assert result["greek_d"][0, 0, 0, 0] == 0.0


def test_all_orders_pads_shorter_rows_with_zeros():
    # N = 20 at the first wavelength, 28 at the second: 41 and 57 orders.
    r = 0.3
    wavelengths = [2 * np.pi * r / 5.4494, 2 * np.pi * r / 10.7596]
    n = velkor.mie_default_n_max(2 * np.pi * r / np.array(wavelengths))
    assert list(n) == [20, 28]
    result = compute(mono(r, 2), wavelengths, all_orders=True, derivatives=[0])
    for key in ("greek", "greek_errors"):
        assert result[key].shape == (6, 2, 57)
    for key in ("greek_d", "greek_d_errors"):
        assert result[key].shape == (1, 6, 2, 57)
    assert not result["greek"][:, 0, 41:].any() and not result["greek_d"][:, :, 0, 41:].any()
    assert result["greek"][0, 0, 40] != 0 and result["greek"][0, 1, 56] != 0


@pytest.mark.parametrize("order", [0, 5, 300])
def test_an_order_gives_order_plus_one_values(order):
    result = compute([(("lognormal", 0.2, 1.4), np.array([M]), 1.0)], [WL], greek=order)
    assert result["greek"].shape == (6, 1, order + 1)
    assert result["greek_d"].shape == (0, 6, 1, order + 1)
    assert result["greek"][0, 0, 0] == 1.0
    if order == 300:
        # Beyond twice the largest number of terms every coefficient is zero.
        assert not result["greek"][:, 0, 200:].any()


def test_an_oversized_all_orders_output_is_refused_before_it_is_computed():
    # N = 1000 (2001 orders) with two derivatives: 12 * 3 * 3727 * 2001 real
    # values exceed 2 * MAX_MIE_VALUES; the refusal comes before any band or
    # pass 2 is built, so it is quick.
    x = 937.3
    assert velkor.mie_default_n_max(np.array([x]))[0] == 1000
    r, rows = x * WL / (2 * np.pi), 3727
    items = [(("monodisperse", r), np.full(rows, M), 1.0)]
    with pytest.raises(errors.InvalidInputError) as raised:
        compute(items, np.full(rows, WL), all_orders=True, derivatives=[1, 2])
    assert str(raised.value) == (
        "invalid input: the Greek coefficients would exceed 2 * MAX_MIE_VALUES = 268435456 real values")
