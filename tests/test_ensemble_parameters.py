"""Distribution specs and ensemble items as Python writes them, seen through
ensemble_parameters: the parameter names of each kind, single distributions
and mixtures, the refusals of malformed specs and items, and the borrows of
the refractive-index arrays; deeply nested specs through all three ensemble
functions."""

import collections
import json
import sys

import numpy as np
import pytest

from velkor import _velkor, errors
from velkor._velkor import _testing

import child

parameters = _velkor.ensemble_parameters

M = np.array([1.5 + 0.01j, 1.33 + 0.0j])


def item(spec, m=M, weight=1.0):
    return (spec, m, weight)


def single(spec):
    return parameters([item(spec)], False)


def writer_view(m):
    """A float64 view over the whole memory of a complex array, for with_write_borrow."""
    return m.reshape(-1).view(np.float64)


def free(*arrays):
    """No borrow of any of the arrays is left: a writeable borrow can be taken."""
    return all(_testing.with_write_borrow(writer_view(m), lambda: True) for m in arrays)


# ---- names -------------------------------------------------------------------

LOGNORMAL = ("lognormal", 0.1, 1.5)
GAMMA = ("gamma", 1.0, 0.1)
MODIFIED_GAMMA = ("modified_gamma", 2.0, 3.0, 0.5)
POWER_LAW = ("power_law", 3.0, 0.1, 2.0)
MONODISPERSE = ("monodisperse", 1.0)
TABULATED = ("tabulated", [1.0, 2.0], [3.0, 4.0])


@pytest.mark.parametrize(
    "spec, distribution_names",
    [
        (LOGNORMAL, ["median_radius", "width"]),
        (GAMMA, ["effective_radius", "effective_variance"]),
        (MODIFIED_GAMMA, ["alpha", "b", "gamma"]),
        (POWER_LAW, ["exponent"]),
        (MONODISPERSE, ["radius"]),
        (TABULATED, []),
        (("multimodal", []), []),
        (("multimodal", [(0.3, LOGNORMAL), (0.7, GAMMA)]),
         ["mode0.median_radius", "mode0.width", "mode0.weight",
          "mode1.effective_radius", "mode1.effective_variance", "mode1.weight"]),
        # A mode without parameters contributes its weight only.
        (("multimodal", [(0.5, TABULATED), (0.5, POWER_LAW)]),
         ["mode0.weight", "mode1.exponent", "mode1.weight"]),
    ],
    ids=["lognormal", "gamma", "modified_gamma", "power_law", "monodisperse", "tabulated", "no-modes",
         "bimodal", "tabulated-mode"],
)
def test_names_of_each_kind(spec, distribution_names):
    assert single(spec) == distribution_names + ["m_real", "m_imag"]
    qualified = [f"c0.{name}" for name in distribution_names + ["m_real", "m_imag", "weight"]]
    assert parameters([item(spec)], True) == qualified


def test_mixture_lists_components_in_order():
    items = [item(("multimodal", [(1.0, LOGNORMAL), (2.0, MONODISPERSE)])), item(TABULATED), item(POWER_LAW)]
    assert parameters(items, True) == [
        "c0.mode0.median_radius", "c0.mode0.width", "c0.mode0.weight", "c0.mode1.radius", "c0.mode1.weight",
        "c0.m_real", "c0.m_imag", "c0.weight",
        "c1.m_real", "c1.m_imag", "c1.weight",
        "c2.exponent", "c2.m_real", "c2.m_imag", "c2.weight",
    ]


@pytest.mark.parametrize("mixture", [False, True])
@pytest.mark.parametrize("empty", [[], (), range(0)], ids=["list", "tuple", "range"])
def test_no_items_no_names(empty, mixture):
    assert parameters(empty, mixture) == []


@pytest.mark.parametrize("count", [2, 3])
def test_single_distribution_needs_exactly_one_component(count):
    with pytest.raises(errors.InvalidInputError) as info:
        parameters([item(LOGNORMAL)] * count, False)
    assert str(info.value) == f"invalid input: a single distribution needs exactly one component, got {count}"


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class IndexLike:
    def __index__(self):
        return 2


class TupleSub(tuple):
    pass


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "spec, names",
    [
        (("lognormal", 0.1, 1.5, 7), ["median_radius", "width"]),  # extra items ignored
        (("lognormal", 0.1, 0.5), ["median_radius", "width"]),  # values are the engine's to refuse
        (("monodisperse", 1), ["radius"]),
        (("monodisperse", True), ["radius"]),
        (("monodisperse", FloatLike(2.0)), ["radius"]),
        (("monodisperse", IndexLike()), ["radius"]),
        (("monodisperse", np.float32(2.0)), ["radius"]),
        (("monodisperse", -1.0), ["radius"]),  # -1.0 is a value, not a failed conversion
        (("monodisperse", FloatLike(-1.0)), ["radius"]),
        (("power_law", -1, -1.0, np.int64(-1)), ["exponent"]),
        (("tabulated", (1.0, 2.0), (3.0, 4.0)), []),
        (("tabulated", np.array([1.0, 2.0]), range(1, 3)), []),
        (("tabulated", [1, FloatLike(-1.0)], []), []),  # counts are the engine's to check
        (TupleSub(("gamma", 1.0, 0.1)), ["effective_radius", "effective_variance"]),
        ((StrSub("gamma"), 1.0, 0.1), ["effective_radius", "effective_variance"]),
        (collections.namedtuple("Spec", "kind radius")("monodisperse", 1.0), ["radius"]),
        (("multimodal", ((1.0, ("multimodal", [(1.0, MONODISPERSE)])),)), ["mode0.weight"]),
        (("multimodal", [TupleSub((0.5, MONODISPERSE))]), ["mode0.radius", "mode0.weight"]),
    ],
)
def test_specs_that_convert(spec, names):
    assert single(spec) == names + ["m_real", "m_imag"]


class Elements:
    """A sequence (it has __getitem__) whose length may fail or lie."""

    def __init__(self, values, length):
        self.values = values
        self.length = length

    def __getitem__(self, i):
        return self.values[i]

    def __len__(self):
        if isinstance(self.length, Exception):
            raise self.length
        return self.length


@pytest.mark.parametrize(
    "length", [ValueError("no length"), sys.maxsize, 0], ids=["length-fails", "length-huge", "length-short"]
)
def test_a_length_only_sizes_the_reservation(length):
    assert parameters(Elements([item(LOGNORMAL), item(GAMMA)], length), True)[-1] == "c1.weight"
    assert single(("tabulated", Elements([1.0, 2.0], length), Elements([3.0, 4.0], length))) == ["m_real", "m_imag"]


def test_item_weight_converts_like_float():
    assert parameters([item(LOGNORMAL, weight=FloatLike(-1.0)), item(GAMMA, weight=3)], True)[-1] == "c1.weight"


# ---- malformed specs: the exception of the distribution spec, no note -----------------------

class Boom(Exception):
    pass


class FloatFails:
    def __float__(self):
        raise Boom("float")


class IterationFails:
    """A sequence whose iteration raises after its first element."""

    def __init__(self, first):
        self.first = first

    def __getitem__(self, i):
        return self.first

    def __iter__(self):
        yield self.first
        raise Boom("iteration")


@pytest.mark.parametrize(
    "spec, kind, text",
    [
        (["lognormal", 0.1, 1.5], TypeError, "a distribution spec must be a tuple"),
        (None, TypeError, "a distribution spec must be a tuple"),
        ((), IndexError, "tuple index out of range"),
        (("lognormal", 0.1), IndexError, "tuple index out of range"),
        (("modified_gamma", 1.0, 2.0), IndexError, "tuple index out of range"),
        (("tabulated", [1.0]), IndexError, "tuple index out of range"),
        (("multimodal",), IndexError, "tuple index out of range"),
        (("Lognormal", 0.1, 1.5), TypeError, 'unknown distribution kind "Lognormal"'),
        (("log\"normal\n", 0.1), TypeError, 'unknown distribution kind "log\\"normal\\n"'),
        (("", 0.1), TypeError, 'unknown distribution kind ""'),
        ((1, 2), TypeError, "'int' object is not an instance of 'str'"),
        ((b"gamma", 1.0, 0.1), TypeError, "'bytes' object is not an instance of 'str'"),
        ((None, 1.0), TypeError, "'None' is not an instance of 'str'"),
        (("gamma", "0.1", 0.2), TypeError, "must be real number, not str"),
        (("gamma", 0.1, None), TypeError, "must be real number, not NoneType"),
        (("power_law", 3.0, 1.0, FloatFails()), Boom, "float"),
        (("monodisperse", 10**400), OverflowError, "int too large to convert to float"),
        (("tabulated", "12", [1.0, 2.0]), TypeError, "a str cannot be converted to a sequence"),
        (("tabulated", [1.0, 2.0], StrSub("12")), TypeError, "a str cannot be converted to a sequence"),
        (("tabulated", 12, [1.0]), TypeError, "'int' object is not an instance of 'Sequence'"),
        (("tabulated", {1.0: 2.0}, [1.0]), TypeError, "'dict' object is not an instance of 'Sequence'"),
        (("tabulated", (r for r in [1.0]), [1.0]), TypeError, "'generator' object is not an instance of 'Sequence'"),
        (("tabulated", [1.0, "2"], [1.0]), TypeError, "must be real number, not str"),
        (("tabulated", [1.0], IterationFails(1.0)), Boom, "iteration"),
        (("multimodal", "modes"), TypeError, "a str cannot be converted to a sequence"),
        (("multimodal", None), TypeError, "'NoneType' object is not an instance of 'Sequence'"),
        # A failing mode raises its own exception, nothing naming the mode.
        (("multimodal", [(0.5, ("lognormal", 0.1))]), IndexError, "tuple index out of range"),
        (("multimodal", [(0.5, MONODISPERSE), (0.5, ("Gamma", 1.0, 0.1))]), TypeError,
         'unknown distribution kind "Gamma"'),
        (("multimodal", [[0.5, MONODISPERSE]]), TypeError, "'list' object is not an instance of 'tuple'"),
        (("multimodal", [(0.5,)]), ValueError, "expected tuple of length 2, but got tuple of length 1"),
        (("multimodal", [(0.5, MONODISPERSE, 1)]), ValueError, "expected tuple of length 2, but got tuple of length 3"),
        (("multimodal", [("half", MONODISPERSE)]), TypeError, "must be real number, not str"),
        # Every pair converts before any mode's spec.
        (("multimodal", [(0.5, ["bad"]), (0.5,)]), ValueError, "expected tuple of length 2, but got tuple of length 1"),
        (("multimodal", [(0.5, ("multimodal", [(0.5, ("monodisperse",))]))]), IndexError, "tuple index out of range"),
    ],
)
def test_malformed_specs(spec, kind, text):
    with pytest.raises(kind) as info:
        single(spec)
    assert type(info.value) is kind
    assert str(info.value) == text
    assert not hasattr(info.value, "__notes__")


def test_tag_that_is_no_utf8():
    with pytest.raises(UnicodeEncodeError):
        single(("\ud800", 1.0))


def test_deep_nesting_fails_instead_of_overflowing_the_stack():
    spec = MONODISPERSE
    for _ in range(200_000):
        spec = ("multimodal", [(1.0, spec)])
    with pytest.raises(RecursionError):
        single(spec)
    spec = MONODISPERSE
    for _ in range(100):
        spec = ("multimodal", [(1.0, spec)])
    assert single(spec) == ["mode0.weight", "m_real", "m_imag"]


# A nesting as deep as the recursion limit allows, in the main thread and in
# a thread with a 256 KiB stack: the same result or error in both, never a
# crash. Converting, copying, validating and freeing the distribution must not
# take stack per level. Rows: depth (relative to the limit when negative or
# zero), innermost spec, the recursion limit in force (None: as it is), and
# whether the nesting is within the limit.
DEEP = [
    (700, ("monodisperse", 0.3), None, True),
    (700, ("monodisperse", -0.3), None, True),
    (-50, ("monodisperse", 0.3), None, True),
    (0, ("monodisperse", 0.3), None, False),
    (19_900, ("monodisperse", 0.3), 20_000, True),
]

DEEP_CALLS = {
    "ensemble_parameters": "_velkor.ensemble_parameters([(spec, M, 1.0)], True)",
    "ensemble_compute": (
        "_velkor.ensemble_compute([(spec, M, 1.0)], WL, False, None, False, NONE, True, [], 1e-3, 100, False, False)"),
    "ensemble_compute_batch": (
        "_velkor.ensemble_compute_batch([spec], M, WL, None, False, NONE, True, 1e-3, 100, False, False)"),
}


def deep_outcome(function, depth, inner):
    """What a nesting of `depth` multimodal specs around `inner` gives."""
    if depth is None:
        return ["RecursionError", "maximum recursion depth exceeded while converting a distribution spec"]
    if function == "ensemble_parameters":
        return ["result", ["c0.mode0.weight", "c0.m_real", "c0.m_imag", "c0.weight"]]
    if inner[1] > 0:
        return ["InvalidInputError",
                "invalid input: component 0: the modes of a multimodal distribution cannot be multimodal"]
    where = "component 0" if function == "ensemble_compute" else "distribution 0"
    return ["InvalidInputError", f"invalid input: {where}: invalid input: " + "mode 0: invalid input: " * depth
            + f"radius must be finite and > 0, got {inner[1]}"]


@pytest.mark.parametrize("function", sorted(DEEP_CALLS))
def test_deep_nesting_in_a_thread_with_a_small_stack(function):
    out = child.run(
        f"""
        import json, sys, threading
        import numpy as np
        from velkor import _velkor
        M, WL, NONE = np.array([1.45 + 0.001j]), np.array([0.5]), np.array([])

        def outcome(spec):
            try:
                result = {DEEP_CALLS[function]}
            except Exception as e:
                return [type(e).__name__, str(e)]
            return ["result", result if isinstance(result, list) else sorted(result)]

        def in_small_thread(work):
            threading.stack_size(256 * 1024)
            done = []
            thread = threading.Thread(target=lambda: done.append(work()))
            thread.start()
            thread.join()
            threading.stack_size(0)
            return done[0]

        default = sys.getrecursionlimit()
        rows = []
        for depth, inner, limit, _ in {DEEP!r}:
            sys.setrecursionlimit(limit or default)
            if depth <= 0:
                depth += sys.getrecursionlimit()
            spec = inner
            for _ in range(depth):
                spec = ("multimodal", [(1.0, spec)])
            rows.append([depth, outcome(spec), in_small_thread(lambda: outcome(spec))])
        print(json.dumps(rows))
        """
    )
    for (depth, inner, limit, within), (nested, main, small) in zip(DEEP, json.loads(out)):
        expected = deep_outcome(function, nested if within else None, inner)
        assert (main, small) == (expected, expected), (depth, inner, limit)


# ---- malformed items and arguments: with the note naming the parameter -------

@pytest.mark.parametrize(
    "items, kind, text",
    [
        ("items", TypeError, "a str cannot be converted to a sequence"),
        (StrSub(""), TypeError, "a str cannot be converted to a sequence"),
        (None, TypeError, "'NoneType' object is not an instance of 'Sequence'"),
        (5, TypeError, "'int' object is not an instance of 'Sequence'"),
        ({"a": 1}, TypeError, "'dict' object is not an instance of 'Sequence'"),
        ((i for i in [item(LOGNORMAL)]), TypeError, "'generator' object is not an instance of 'Sequence'"),
        (frozenset([LOGNORMAL]), TypeError, "'frozenset' object is not an instance of 'Sequence'"),
        ([[LOGNORMAL, M, 1.0]], TypeError, "'list' object is not an instance of 'tuple'"),
        ([None], TypeError, "'NoneType' object is not an instance of 'tuple'"),
        ([(LOGNORMAL, M)], ValueError, "expected tuple of length 3, but got tuple of length 2"),
        ([(LOGNORMAL, M, 1.0, 2.0)], ValueError, "expected tuple of length 3, but got tuple of length 4"),
        ([(LOGNORMAL, M.real, 1.0)], TypeError, "'ndarray' object is not an instance of 'ndarray'"),
        ([(LOGNORMAL, [1.5 + 0j], 1.0)], TypeError, "'list' object is not an instance of 'ndarray'"),
        ([(LOGNORMAL, None, 1.0)], TypeError, "'None' is not an instance of 'ndarray'"),
        ([(LOGNORMAL, M.astype(">c16"), 1.0)], TypeError, "'ndarray' object is not an instance of 'ndarray'"),
        ([(LOGNORMAL, M, "1")], TypeError, "must be real number, not str"),
        ([(LOGNORMAL, M, FloatFails())], Boom, "float"),
        (IterationFails(item(LOGNORMAL)), Boom, "iteration"),
        # The second item fails after the first converted.
        ([item(LOGNORMAL), (LOGNORMAL, M)], ValueError, "expected tuple of length 3, but got tuple of length 2"),
    ],
)
def test_malformed_items(items, kind, text):
    with pytest.raises(kind) as info:
        parameters(items, True)
    assert type(info.value) is kind
    assert str(info.value) == text
    assert info.value.__notes__[0] == "while processing 'items'"
    if text == "'ndarray' object is not an instance of 'ndarray'":
        assert info.value.__notes__[1].startswith("expected a complex128 array, got ")


def test_items_convert_before_mixture_and_specs_after():
    # A bad item wins over a bad mixture; a bad mixture over a bad spec.
    with pytest.raises(ValueError) as info:
        parameters([(LOGNORMAL, M)], "yes")
    assert info.value.__notes__ == ["while processing 'items'"]
    with pytest.raises(TypeError) as info:
        parameters([item(["not", "a", "tuple"])], "yes")
    assert str(info.value) == "'str' object is not an instance of 'bool'"
    assert info.value.__notes__ == ["while processing 'mixture'"]


def test_numpy_bool_mixture_and_keywords():
    assert parameters(mixture=np.bool_(True), items=[item(MONODISPERSE)]) == [
        "c0.radius", "c0.m_real", "c0.m_imag", "c0.weight"]
    assert parameters([item(MONODISPERSE)], np.False_) == ["radius", "m_real", "m_imag"]


def test_text_signature_and_docstring():
    assert parameters.__text_signature__ == "(items, mixture)"
    assert parameters.__doc__ == (
        "The names of the parameters of the components (a single distribution unless `mixture`),\n"
        "in the order `ensemble_compute` indexes them.")
    with pytest.raises(TypeError, match=r"^ensemble_parameters\(\) missing 1 required positional argument: 'mixture'$"):
        parameters([])


# ---- references: objects taken from the items outlive their containers -------

def test_items_survive_a_conversion_that_empties_the_caller_list():
    items = []

    class Clears:
        def __float__(self):
            items.clear()  # the only references to the first item's spec and array go with it
            return 1.0

    items += [item(("multimodal", [(1.0, ("gamma", 1.0, 0.1))]), np.array([1.5 + 0j])), item(MONODISPERSE, weight=Clears())]
    assert parameters(items, True) == [
        "c0.mode0.effective_radius", "c0.mode0.effective_variance", "c0.mode0.weight", "c0.m_real", "c0.m_imag",
        "c0.weight", "c1.radius", "c1.m_real", "c1.m_imag", "c1.weight"]
    assert items == []


def test_modes_survive_a_weight_that_empties_the_mode_list():
    modes = []

    class Clears:
        def __float__(self):
            modes.clear()
            return 1.0

    modes += [(1.0, ("lognormal", 0.1, 1.5)), (Clears(), ("power_law", 3.0, 0.1, 2.0))]
    assert single(("multimodal", modes)) == [
        "mode0.median_radius", "mode0.width", "mode0.weight", "mode1.exponent", "mode1.weight", "m_real", "m_imag"]


# ---- borrows of the refractive-index arrays ----------------------------------

def test_refractive_indices_of_any_shape_and_strides():
    grid = np.arange(12, dtype=np.complex128).reshape(3, 4) + 1.5
    for m in (grid, grid.T, grid[:, ::-2], np.broadcast_to(M[:1], (5,)), np.empty(0, np.complex128),
              np.asfortranarray(grid), np.array(1.5 + 0j)):
        assert parameters([item(LOGNORMAL, m), item(LOGNORMAL, m)], True)[-1] == "c1.weight"
    assert free(grid)


def test_misaligned_refractive_index():
    raw = np.zeros(16 * 2 + 1, dtype=np.uint8)
    m = raw[1:].view(np.complex128)
    assert not m.flags.aligned
    with pytest.raises(TypeError) as info:
        parameters([item(LOGNORMAL, m)], True)
    assert str(info.value) == "refractive_index must be an aligned array"
    assert not hasattr(info.value, "__notes__")


def test_write_borrowed_refractive_index_cannot_be_read():
    m = M.copy()

    def inside():
        with pytest.raises(BufferError) as info:
            parameters([item(LOGNORMAL), item(LOGNORMAL, m)], True)
        assert str(info.value) == "refractive_index cannot be read: The given array is already borrowed"
        assert not hasattr(info.value, "__notes__")
        return "done"

    assert _testing.with_write_borrow(writer_view(m), inside) == "done"
    assert free(M, m)


@pytest.mark.parametrize(
    "bad",
    [("Lognormal", 0.1, 1.5), ("lognormal", 0.1), ("multimodal", [(0.5,)]), ("tabulated", [1.0], "x"),
     ("multimodal", [(1.0, ("monodisperse", FloatFails()))])],
)
@pytest.mark.parametrize("position", [0, 1])
def test_failing_specs_leave_no_borrow(bad, position):
    good, failing = np.array([1.5 + 0j, 1.4 + 0j]), np.array([1.3 + 0.1j, 1.2 + 0j])
    items = [item(LOGNORMAL, good), item(bad, failing)]
    if position == 0:
        items.reverse()
    with pytest.raises(Exception):
        parameters(items, True)
    assert free(good, failing)
    # A later call reads the same arrays.
    assert parameters([item(LOGNORMAL, good), item(LOGNORMAL, failing)], True)[-1] == "c1.weight"


def test_invalid_input_leaves_no_borrow():
    m = M.copy()
    with pytest.raises(errors.InvalidInputError):
        parameters([item(LOGNORMAL, m), item(GAMMA, m)], False)
    assert free(m)


def test_borrow_is_held_only_while_its_item_converts():
    first, second = M.copy(), M.copy()
    seen = []

    class Probe:
        """A radius of the second item's spec, converted while its own array is borrowed."""

        def __float__(self):
            seen.append(_testing.with_write_borrow(writer_view(first), lambda: "first free"))
            with pytest.raises(TypeError, match="already borrowed"):
                _testing.with_write_borrow(writer_view(second), lambda: None)
            return 1.0

    assert parameters([item(LOGNORMAL, first), item(("monodisperse", Probe()), second)], True)[-1] == "c1.weight"
    assert seen == ["first free"]
    assert free(first, second)


def test_one_array_in_many_items():
    m = M.copy()
    assert len(parameters([item(LOGNORMAL, m)] * 3, True)) == 15
    assert free(m)


# Python code of an item (its weight's or a spec number's __float__) that
# changes the item's array after its conversion: a view with the old item
# size or the old buffer would read past it or from freed memory, so each
# case runs in a child.
CHANGED_ARRAY = {
    "dtype, by the weight": ("[(('monodisperse', 1.0), m, Calling(lambda: setattr(m, 'dtype', np.complex64)))]",
                             "'ndarray' object is not an instance of 'ndarray' [\"while processing 'items'\", "
                             "'expected a complex128 array, got complex64 with shape (2097152,)']"),
    "dtype, by a spec number": ("[(('monodisperse', Calling(lambda: setattr(m, 'dtype', np.complex64))), m, 1.0)]",
                                "'ndarray' object is not an instance of 'ndarray' [\"while processing 'items'\", "
                             "'expected a complex128 array, got complex64 with shape (2097152,)']"),
    "size, by a spec number": ("[(('monodisperse', Calling(lambda: m.resize(10, refcheck=False))), m, 1.0)]",
                               "['radius', 'm_real', 'm_imag']"),
}


@pytest.mark.parametrize("case", sorted(CHANGED_ARRAY))
def test_an_array_changed_while_its_item_converts(case):
    items, expected = CHANGED_ARRAY[case]
    out = child.run(
        f"""
        import numpy as np
        from velkor import _velkor
        from velkor._velkor import _testing
        class Calling:
            def __init__(self, change):
                self.change = change
            def __float__(self):
                self.change()
                return 1.0
        m = np.full(1 << 20, 1.5 + 1.5j)
        try:
            print(_velkor.ensemble_parameters({items}, False))
        except TypeError as e:
            print(e, e.__notes__)
        # every borrow of m is gone, whatever its layout was when taken
        print(_testing.with_write_borrow(m.view(np.float64), lambda: True))
        """
    )
    assert out.splitlines() == [expected, "True"]
