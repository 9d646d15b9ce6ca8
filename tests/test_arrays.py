"""Array arguments: borrows, strided views, the cheap checks of the
single-sphere functions and the arrays they return."""

import gc
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from velkor import _velkor, errors
from velkor._velkor import _testing

import child

default_n_max = _velkor.mie_default_n_max


def coefficients(x, m, n_max=None, derivatives=False, allow_unvalidated=False):
    return _velkor.mie_coefficients(x, m, n_max, derivatives, allow_unvalidated)


def expected_n_max(x):
    return np.ceil(x + 6 * np.cbrt(x) + 3).astype(np.uint64)


# ---- mie_default_n_max -------------------------------------------------------

def test_default_n_max_values_and_shape():
    x = np.array([[1.0, 8.0, 1e-30], [1e6, 0.5, 2e4]])
    result = default_n_max(x)
    assert result.dtype == np.uint64 and result.shape == (6,)
    assert result[:2].tolist() == [10, 23]
    assert np.array_equal(result, expected_n_max(x.ravel()))
    assert default_n_max(np.array(3.0)).shape == (1,)
    assert default_n_max(np.zeros((2, 0))).shape == (0,)


@pytest.mark.parametrize(
    "value, shown",
    [(0.0, "0e0"), (-1.0, "-1e0"), (1.0000000000000002e6, "1.0000000000000002e6"), (np.inf, "inf"),
     (np.nan, "NaN"), (1e-31, "1e-31")],
)
def test_default_n_max_refuses_outside_the_accepted_range(value, shown):
    with pytest.raises(errors.InvalidInputError) as info:
        default_n_max(np.array([2.0, value]))
    assert str(info.value) == f"invalid input: element 1: the size parameter x must be in [1e-30, 1e6], got {shown}"


def test_first_bad_element_in_c_order_not_memory_order():
    x = np.asfortranarray([[1.0, 0.0], [-1.0, 1.0]])  # memory order visits -1 first
    with pytest.raises(errors.InvalidInputError, match="element 1: .* got 0e0$"):
        default_n_max(x)


# ---- strided views -----------------------------------------------------------

@pytest.mark.parametrize(
    "make",
    [
        lambda a: a,
        lambda a: a[::-1],
        lambda a: a[::2],
        lambda a: a.reshape(3, 4).T,
        lambda a: np.asfortranarray(a.reshape(3, 4)),
        lambda a: a.reshape(2, 3, 2)[:, ::-2, :],
        lambda a: np.broadcast_to(a[:1], (5,)),  # zero stride
        lambda a: a[3:4].reshape(()),
    ],
    ids=["contiguous", "reversed", "step", "transposed", "fortran", "negative-3d", "zero-stride", "0-d"],
)
def test_views_are_read_in_c_order(make):
    base = np.linspace(0.5, 6.0, 12)
    x = make(base)
    assert np.array_equal(default_n_max(x), expected_n_max(np.ascontiguousarray(x).ravel()))
    counts, a, _, _ = coefficients(x, np.full(x.shape, 1.5 + 0.01j))
    reference, a_ref, _, _ = coefficients(np.ascontiguousarray(x).ravel(), np.full(x.size, 1.5 + 0.01j))
    assert np.array_equal(counts, reference) and np.array_equal(a, a_ref)


def test_misaligned_array_is_refused():
    raw = np.zeros(8 * 4 + 1, dtype=np.uint8)
    x = raw[1:].view(np.float64)
    assert not x.flags.aligned
    with pytest.raises(TypeError) as info:
        default_n_max(x)
    assert str(info.value) == "x must be an aligned array"


# ---- the checks of the single-sphere functions -------------------------------

@pytest.mark.parametrize(
    "x_shape, m_shape, text",
    [
        ((2, 3), (3, 2), "x and m must have one shape (broadcast them first), got [2, 3] and [3, 2]"),
        ((2, 3), (3,), "x and m must have one shape (broadcast them first), got [2, 3] and [3]"),
        ((), (1,), "x and m must have one shape (broadcast them first), got [] and [1]"),
    ],
)
def test_shapes_must_agree(x_shape, m_shape, text):
    with pytest.raises(ValueError) as info:
        coefficients(np.ones(x_shape), np.ones(m_shape, complex))
    assert str(info.value) == text


@pytest.mark.parametrize("n_max, ok", [(0, False), (1, True), (1048576, True), (1048577, False)])
def test_n_max_range(n_max, ok):
    x, m = np.array([1e-3]), np.array([1.5 + 0j])
    if ok:
        counts, *_ = coefficients(x, m, n_max, allow_unvalidated=True)
        assert counts.tolist() == [n_max]
    else:
        with pytest.raises(errors.InvalidInputError) as info:
            coefficients(x, m, n_max)
        assert str(info.value) == f"invalid input: the number of terms must be in [1, 1048576], got {n_max}"


def test_n_max_conversion_errors():
    x, m = np.array([1.0]), np.array([1.5 + 0j])
    with pytest.raises(OverflowError) as info:
        coefficients(x, m, -1)
    assert info.value.__notes__ == ["while processing 'n_max'"]
    with pytest.raises(OverflowError):
        coefficients(x, m, 2**64)
    with pytest.raises(TypeError) as info:
        coefficients(x, m, 2.0)
    assert info.value.__notes__ == ["while processing 'n_max'"]


def test_a_list_is_refused_before_any_other_check():
    with pytest.raises(TypeError) as info:
        _velkor.mie_coefficients([1.0], "not even an array", None, "nor a bool", None)
    assert str(info.value) == "'list' object is not an instance of 'ndarray'"
    assert info.value.__notes__ == ["while processing 'x'"]


@pytest.mark.parametrize("flag", [np.True_, np.False_])
def test_numpy_booleans_are_accepted(flag):
    _, _, _, d = coefficients(np.array([1.0]), np.array([1.5 + 0j]), None, flag)
    assert (d is None) == (not flag)


def test_size_guard_runs_before_anything_is_read():
    # 30 million elements with derivatives need 180 million complex values; the
    # inputs are broadcast views, so nothing of that size exists.
    x = np.broadcast_to(np.array(1.0), (30_000_000,))
    m = np.broadcast_to(np.array(1.5 + 0j), (30_000_000,))
    with pytest.raises(errors.InvalidInputError) as info:
        coefficients(x, m, derivatives=True)
    assert str(info.value) == ("invalid input: the coefficients would hold 180000000 complex values "
                               "(counting derivatives), more than MAX_MIE_VALUES = 134217728")


# ---- results -----------------------------------------------------------------

def test_results_own_their_storage_and_are_writeable():
    x = np.array([1.0, 2.0])
    m = np.array([1.5 + 0.1j, 1.33 + 0j])
    results = coefficients(x, m, derivatives=True)
    first = [r.copy() for r in results]
    del x, m
    gc.collect()
    for result, copy in zip(results, first):
        assert result.flags.c_contiguous and result.flags.writeable and result.flags.aligned
        assert result.base is not None
        assert np.array_equal(result, copy)
        result[...] = 0
    counts = default_n_max(np.array([1.0]))
    counts[0] = 7
    assert counts.tolist() == [7]


def test_result_storage_cannot_be_made_from_python():
    # An owner made from Python would hold nothing to free when it dies.
    out = child.run(
        """
        import copy
        from velkor import _velkor
        base = _velkor.gauss_legendre(2)[0].base
        for make in (lambda: type(base)(), lambda: object.__new__(type(base)), lambda: copy.copy(base)):
            try:
                make()
            except TypeError:
                print("refused")
        """
    )
    assert out.split() == ["refused"] * 3


# ---- arguments changed by Python code during the call ------------------------

# The __index__ of an integer argument runs after the arrays were converted
# and before they are borrowed; here it changes an array's dtype so that its
# shape matches again. A view with the old item size would read past the
# buffer, so each case runs in a child.
CHANGED_DTYPE = {
    "m by n_max": ("x = np.ones(1 << 17); m = np.full(1 << 16, 1.5 + 1.5j)",
                   "_velkor.mie_efficiencies(x, m, Changing(m, np.complex64), False, True)", "m"),
    "x by n_max": ("x = np.ones(1 << 16); m = np.full(1 << 17, 1.5 + 0j)",
                   "_velkor.mie_coefficients(x, m, Changing(x, np.float32), False, True)", "x"),
    "mu by n_max": ("x = np.ones(1); m = np.full(1, 1.5 + 0j); mu = np.zeros(1 << 16)",
                    "_velkor.mie_phase_matrix(x, m, mu, Changing(mu, np.float32), False, True, True)", "mu"),
    "x by the Greek order": ("x = np.ones(1 << 16); m = np.full(1 << 17, 1.5 + 0j)",
                             "_velkor.mie_greek(x, m, Changing(x, np.float32), None, False, True, True)", "x"),
}


@pytest.mark.parametrize("case", sorted(CHANGED_DTYPE))
def test_a_dtype_changed_before_the_borrow_is_refused_like_the_conversion(case):
    setup, call, name = CHANGED_DTYPE[case]
    out = child.run(
        f"""
        import numpy as np
        from velkor import _velkor
        class Changing:
            def __init__(self, array, dtype):
                self.array, self.dtype = array, dtype
            def __index__(self):
                self.array.dtype = self.dtype
                return 10
        from velkor._velkor import _testing
        {setup}
        try:
            {call}
        except TypeError as e:
            print(e, e.__notes__)
        # no borrow is left behind
        print(all(_testing.with_write_borrow(a.view(np.float64), lambda: True) for a in (x, m)))
        """
    )
    kind = "complex128" if name == "m" else "float64"
    found = "complex64" if name == "m" else "float32"
    note = f"expected a {kind} array, got {found} with shape (131072,)"
    assert out.splitlines() == [
        f"'ndarray' object is not an instance of 'ndarray' [\"while processing '{name}'\", '{note}']", "True"]


# ---- the borrow table --------------------------------------------------------

def test_reading_a_write_borrowed_array_fails_until_released():
    x = np.linspace(1.0, 2.0, 6)

    def inside():
        with pytest.raises(BufferError) as info:
            default_n_max(x)
        assert str(info.value) == "x cannot be read: The given array is already borrowed"
        with pytest.raises(BufferError, match="^m cannot be read"):
            coefficients(np.ones(2), x.view(complex)[:2])
        return "done"

    assert _testing.with_write_borrow(x, inside) == "done"
    assert default_n_max(x).shape == (6,)


@pytest.mark.parametrize(
    "held, read, conflict",
    [
        (np.s_[::2], np.s_[1::2], False),
        (np.s_[::2], np.s_[2::2], True),
        (np.s_[:4], np.s_[4:], False),
        (np.s_[:5], np.s_[4:], True),
        (np.s_[::-1], np.s_[3:4], True),
        (np.s_[0:0], np.s_[:], False),
    ],
)
def test_only_overlapping_views_conflict(held, read, conflict):
    x = np.linspace(1.0, 2.0, 8)

    def inside():
        if conflict:
            with pytest.raises(BufferError):
                default_n_max(x[read])
        else:
            default_n_max(x[read])

    _testing.with_write_borrow(x[held], inside)


def test_writeable_borrow_refusals():
    x = np.ones(4)
    seen = []
    readonly = x.copy()
    readonly.flags.writeable = False
    with pytest.raises(TypeError) as info:
        _testing.with_write_borrow(readonly, lambda: seen.append(1))
    assert str(info.value) == "The given array is not writeable" and not seen
    with pytest.raises(TypeError) as info:
        _testing.with_write_borrow(x, lambda: _testing.with_write_borrow(x[1:3], lambda: None))
    assert str(info.value) == "The given array is already borrowed"


def test_borrow_is_released_when_the_callback_raises_or_reshapes():
    x = np.ones(6)

    def fail():
        raise KeyError("from f")

    with pytest.raises(KeyError):
        _testing.with_write_borrow(x, fail)

    def reshape():
        x.shape = (2, 3)

    _testing.with_write_borrow(x, reshape)
    x.shape = (6,)
    # Both borrows are gone: a new writeable borrow of the whole array succeeds.
    assert _testing.with_write_borrow(x, lambda: 1) == 1


def test_readers_on_threads_while_a_writer_holds_the_array():
    x = np.linspace(1.0, 3.0, 1000)
    outcomes = []
    lock = threading.Lock()
    started = threading.Barrier(5)

    def reader():
        started.wait()
        for _ in range(50):
            try:
                default_n_max(x)
                result = "read"
            except BufferError:
                result = "refused"
            with lock:
                outcomes.append(result)

    def writer():
        threads = [threading.Thread(target=reader) for _ in range(4)]
        for t in threads:
            t.start()
        started.wait()
        for t in threads:
            t.join()

    _testing.with_write_borrow(x, writer)
    assert outcomes == ["refused"] * 200
    assert _testing.with_write_borrow(x, lambda: "free") == "free"


def test_memory_error_when_the_allocator_refuses():
    script = textwrap.dedent(
        """
        import resource
        import numpy as np
        from velkor import _velkor
        x = np.broadcast_to(np.array(1e-3), (60_000_000,))
        m = np.broadcast_to(np.array(1.5 + 0j), (60_000_000,))
        limit = 600 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            _velkor.mie_coefficients(x, m, 1, False, True)
        except MemoryError as e:
            print(e)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == (
        "cannot allocate 60000000 values for the numbers of terms: "
        "memory allocation failed because the memory allocator returned an error"
    ) or out.stdout.strip().startswith("cannot allocate 60000000 values for the coefficients: memory allocation failed")


def test_two_copies_of_the_extension_share_one_borrow_table(tmp_path):
    # A second copy of the shared object, loaded from another path, has its
    # own static state: it stands for another extension using the same table.
    script = textwrap.dedent(
        f"""
        import importlib.util, shutil, sys
        import numpy as np
        import velkor._velkor as first
        copy = shutil.copy(first.__file__, {str(tmp_path)!r})
        spec = importlib.util.spec_from_file_location("velkor._velkor", copy)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(second)
        assert second.mie_default_n_max is not first.mie_default_n_max
        x = np.linspace(1.0, 2.0, 4)

        def read_with(module):
            try:
                module.mie_default_n_max(x)
                return "read"
            except BufferError:
                return "refused"

        print(first._testing.with_write_borrow(x, lambda: read_with(second)),
              second._testing.with_write_borrow(x, lambda: read_with(first)),
              read_with(first), read_with(second))
        try:
            import numpy._core.multiarray as multiarray
        except ImportError:
            import numpy.core.multiarray as multiarray
        print(type(multiarray._velkor_array_borrow_table).__name__)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["refused", "refused", "read", "read", "PyCapsule"]


@pytest.mark.parametrize(
    "call, note",
    [
        (lambda: _velkor.mie_coefficients(np.ones(1), np.array([1.5]), None, False, False),
         "expected a complex128 array, got float64 with shape (1,)"),
        (lambda: _velkor.mie_efficiencies(np.ones((2, 3), dtype=np.float32), np.ones((2, 3), complex), None, False,
                                          False),
         "expected a float64 array, got float32 with shape (2, 3)"),
        (lambda: _velkor.wigner_d(0, 0, 3, np.zeros((2, 2))),
         "expected a one-dimensional float64 array, got float64 with shape (2, 2)"),
        (lambda: _velkor.mie_efficiencies(np.array(1.0), np.array(1.5 + 0j, dtype=">c16"), None, False, False),
         "expected a complex128 array, got >c16 with shape ()"),
    ],
)
def test_a_wrong_dtype_is_named_after_the_conversion_note(call, note):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == "'ndarray' object is not an instance of 'ndarray'"
    assert info.value.__notes__[1:] == [note]
