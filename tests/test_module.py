"""Module start-up, attributes and the call frame shared by every function."""

import sys

import numpy as np
import pytest

import velkor
from velkor import _velkor
from velkor._velkor import _testing

# The order in which the module creates its attributes; functions appear as
# they are built.
ORDER = [
    "__version__", "MAX_GAUSS_LEGENDRE_POINTS", "MAX_WIGNER_D_VALUES", "gauss_legendre", "wigner_d",
    "MAX_MIE_ORDER", "MAX_MIE_VALUES", "mie_default_n_max", "mie_efficiencies", "mie_coefficients",
    "mie_amplitudes", "MAX_GREEK_ORDER", "mie_phase_matrix", "mie_greek", "ensemble_parameters",
    "ensemble_compute", "ensemble_compute_batch",
]


def test_attributes_in_creation_order():
    assert _velkor.__all__ == [name for name in ORDER if hasattr(_velkor, name)]
    assert "_testing" not in _velkor.__all__
    assert _velkor.__version__ == "0.1.0"
    assert (_velkor.MAX_GAUSS_LEGENDRE_POINTS, _velkor.MAX_WIGNER_D_VALUES, _velkor.MAX_MIE_ORDER,
            _velkor.MAX_MIE_VALUES, _velkor.MAX_GREEK_ORDER) == (131072, 268435456, 1048576, 134217728, 2097152)
    assert velkor.__version__ == "0.1.0"


def test_test_submodule():
    assert sys.modules["velkor._velkor._testing"] is _testing
    assert _testing.__name__ == "velkor._velkor._testing"
    assert _testing.__all__ == ["raise_core_error", "with_write_borrow"]
    for name in _testing.__all__:
        function = getattr(_testing, name)
        assert function.__self__ is _testing
        assert function.__module__ == "velkor._velkor._testing"
    assert _testing.raise_core_error.__text_signature__ == '(variant, message="", achieved=0.0, requested=0.0)'
    assert _testing.with_write_borrow.__text_signature__ == "(x, f)"


def test_module_functions_are_bound_to_the_module():
    for name in _velkor.__all__:
        value = getattr(_velkor, name)
        if callable(value):
            assert value.__self__ is _velkor
            assert value.__module__ == "velkor._velkor"
            assert value.__text_signature__.startswith("(")


# Python functions with the same parameters give the interpreter's own wording.
def raise_core_error(variant, message="", achieved=0.0, requested=0.0):
    pass


def with_write_borrow(x, f):
    pass


def _type_error(function, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        function(*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize(
    "native, python, args, kwargs",
    [
        (_testing.raise_core_error, raise_core_error, (), {}),
        (_testing.raise_core_error, raise_core_error, (1, 2, 3, 4, 5), {}),
        (_testing.raise_core_error, raise_core_error, ("a",), {"variant": "b"}),
        (_testing.raise_core_error, raise_core_error, ("a",), {"mesage": "b"}),
        (_testing.raise_core_error, raise_core_error, (), {"message": "b"}),
        (_testing.with_write_borrow, with_write_borrow, (), {}),
        (_testing.with_write_borrow, with_write_borrow, (1,), {}),
        (_testing.with_write_borrow, with_write_borrow, (1, 2, 3), {}),
        (_testing.with_write_borrow, with_write_borrow, (), {"f": 1, "y": 2}),
        # names that no C string can carry are shown as they are
        (_testing.with_write_borrow, with_write_borrow, (1, 2), {"\ud800": 3}),
        (_testing.with_write_borrow, with_write_borrow, (1, 2), {"a\0b": 3}),
    ],
)
def test_binding_errors_match_the_interpreter(native, python, args, kwargs):
    expected = _type_error(python, *args, **kwargs)
    # Newer interpreters append a "Did you mean" hint to a misspelt keyword.
    assert _type_error(native, *args, **kwargs).startswith(expected.split(". Did you mean")[0])


@pytest.mark.parametrize(
    "value, kind, text",
    [
        (None, TypeError, "'None' is not an instance of 'str'"),
        (b"InvalidInput", TypeError, "'bytes' object is not an instance of 'str'"),
        (3, TypeError, "'int' object is not an instance of 'str'"),
    ],
)
def test_str_conversion(value, kind, text):
    with pytest.raises(kind) as info:
        _testing.raise_core_error(value)
    assert str(info.value) == text
    assert info.value.__notes__ == ["while processing 'variant'"]


class FloatLike:
    def __float__(self):
        return 2.5


class IndexLike:
    def __index__(self):
        return 3


@pytest.mark.parametrize("achieved, expected", [(1, 1.0), (FloatLike(), 2.5), (IndexLike(), 3.0), (True, 1.0)])
def test_float_conversion_accepts_what_float_accepts(achieved, expected):
    with pytest.raises(velkor.errors.NotConvergedError) as info:
        _testing.raise_core_error("NotConverged", "", achieved, 0.5)
    assert info.value.achieved == expected


@pytest.mark.parametrize(
    "value, name",
    [
        ([1.0, 2.0], "list"),
        (np.float64(1.0), "float64"),
        (np.zeros(3, dtype=np.float32), "ndarray"),
        (np.zeros((2, 2)), "ndarray"),  # two axes where one is required
        (np.zeros(3, dtype=">f8"), "ndarray"),  # foreign byte order
    ],
)
def test_array_conversion_refuses_other_objects(value, name):
    with pytest.raises(TypeError) as info:
        _testing.with_write_borrow(value, lambda: None)
    assert str(info.value) == f"'{name}' object is not an instance of 'ndarray'"
    expected = ["while processing 'x'"]
    if name == "ndarray":
        expected.append(f"expected a one-dimensional float64 array, got {value.dtype} with shape {value.shape}")
    assert info.value.__notes__ == expected
    with pytest.raises(TypeError) as info:
        _testing.with_write_borrow(None, lambda: None)
    assert str(info.value) == "'None' is not an instance of 'ndarray'"


def test_array_subclasses_are_accepted():
    class Sub(np.ndarray):
        pass

    x = np.zeros(3).view(Sub)
    assert _testing.with_write_borrow(x, lambda: "called") == "called"
