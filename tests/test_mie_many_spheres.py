"""Arrays of many spheres, which the functions solve in groups side by side:
every element equals a call on that element alone, bit for bit, and the
failure raised is the first in C order, across the blocks of the walk."""

import numpy as np
import pytest

from velkor import _velkor, errors


def table(count, largest_x, seed):
    """x log-uniform in [1e-3, largest_x] with m of several kinds mixed:
    absorbing, real, next to 1, |m| = 10, and the same m repeated."""
    rng = np.random.default_rng(seed)
    x = np.exp(rng.uniform(np.log(1e-3), np.log(largest_x), count))
    kinds = [
        lambda: complex(rng.uniform(1.1, 3.0), 10 ** rng.uniform(-6, 0)),
        lambda: complex(rng.uniform(0.5, 4.0), 0.0),
        lambda: complex(1.0 + 10 ** rng.uniform(-9, -3), 10 ** rng.uniform(-9, -3)),
        lambda: 10.0 * np.exp(1j * rng.uniform(0.01, np.pi / 2)),
        lambda: 1.5 + 0.01j,
    ]
    m = np.array([kinds[k]() for k in rng.integers(0, len(kinds), count)])
    return x, m


MU = np.linspace(-1.0, 1.0, 7)

# function, call on arrays, count, largest x; the counts leave remnants of
# one, two and more spheres after the groups of every path.
CASES = [
    ("efficiencies", lambda x, m, d: _velkor.mie_efficiencies(x, m, None, d, False), 602, 300.0),
    ("coefficients", lambda x, m, d: _velkor.mie_coefficients(x, m, None, d, False), 301, 100.0),
    ("amplitudes", lambda x, m, d: _velkor.mie_amplitudes(x, m, MU, None, d, False), 60, 50.0),
    ("phase matrix", lambda x, m, d: _velkor.mie_phase_matrix(x, m, MU, None, d, False, True), 60, 50.0),
    ("greek", lambda x, m, d: _velkor.mie_greek(x, m, 12, None, d, False, True), 30, 20.0),
]


def element(result, name, i, width=None):
    """The part of each output array that belongs to element i."""
    if name == "efficiencies":
        return [result[0][:, i], None if result[1] is None else result[1][:, :, i]]
    if name == "coefficients":
        n = result[0][i]
        return [result[0][i], result[1][i, :n], result[2][i, :n], None if result[3] is None else result[3][:, i, :n]]
    if name in ("amplitudes", "phase matrix"):
        return [result[0][:, i], None if result[1] is None else result[1][..., i, :]]
    return [result[0][i], result[1][:, i], None if result[2] is None else result[2][:, :, i]]


@pytest.mark.parametrize("name, call, count, largest_x", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("derivatives", [False, True])
def test_each_element_equals_its_own_call_bit_for_bit(name, call, count, largest_x, derivatives):
    x, m = table(count, largest_x, seed=len(name))
    together = call(x, m, derivatives)
    for i in range(count):
        alone = call(x[i:i + 1], m[i:i + 1], derivatives)
        for got, expected in zip(element(together, name, i), element(alone, name, 0)):
            assert (got is None) == (expected is None)
            if got is not None:
                assert got.tobytes() == expected.tobytes(), f"{name}, element {i}: x = {x[i]!r}, m = {m[i]!r}"


# Elements spoilt at these flat indices (a refused x, or an m outside the
# validated domain); the error names the first of them in C order.
SPOILT = [
    ("one", {700: "x"}),
    ("first of a block", {256: "m", 511: "x"}),
    ("later one of another kind", {300: "m", 20: "x"}),
    ("two in one block", {10: "x", 3: "m"}),
    ("last", {799: "m"}),
]


@pytest.mark.parametrize("spoilt", [s[1] for s in SPOILT], ids=[s[0] for s in SPOILT])
@pytest.mark.parametrize("function", ["mie_efficiencies", "mie_coefficients", "mie_greek", "mie_amplitudes"])
def test_first_failure_in_c_order(spoilt, function):
    x, m = table(800, 30.0, seed=5)
    x, m = x.reshape(8, 100), m.reshape(8, 100)  # flat index = C order
    for index, kind in spoilt.items():
        if kind == "x":
            x.flat[index] = -1.0
        else:
            m.flat[index] = 11.0 + 0.5j
    first = min(spoilt)
    exception = errors.InvalidInputError if spoilt[first] == "x" else errors.OutsideValidatedDomainError
    call = {
        "mie_efficiencies": lambda: _velkor.mie_efficiencies(x, m, None, False, False),
        "mie_coefficients": lambda: _velkor.mie_coefficients(x, m, None, False, False),
        "mie_greek": lambda: _velkor.mie_greek(x, m, 4, None, False, False, True),
        "mie_amplitudes": lambda: _velkor.mie_amplitudes(x, m, MU, None, False, False),
    }[function]
    with pytest.raises(exception) as info:
        call()
    assert f": element {first}: " in str(info.value)
