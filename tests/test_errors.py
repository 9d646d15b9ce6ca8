"""Conversion of core errors into the exceptions of velkor.errors."""

import sys

import pytest

import velkor.errors as errors
from velkor._velkor import _testing

raise_core_error = _testing.raise_core_error


@pytest.mark.parametrize(
    "variant, message, cls, text",
    [
        ("InvalidInput", "x", errors.InvalidInputError, "invalid input: x"),
        ("InvalidInput", "", errors.InvalidInputError, "invalid input: "),
        ("OutsideValidatedDomain", "element 3: m", errors.OutsideValidatedDomainError,
         "outside validated domain: element 3: m"),
    ],
)
def test_text_variants(variant, message, cls, text):
    with pytest.raises(cls) as info:
        raise_core_error(variant, message)
    assert info.value.args == (text,)
    assert isinstance(info.value, errors.VelkorError)
    assert isinstance(info.value, ValueError)


@pytest.mark.parametrize(
    "achieved, requested, text",
    [
        (1.0, 2.0, "not converged: achieved 1e0, requested 2e0"),
        (1.5, 0.25, "not converged: achieved 1.5e0, requested 2.5e-1"),
        (float("inf"), 2.0**-90, "not converged: achieved inf, requested 8.077935669463161e-28"),
    ],
)
def test_not_converged_carries_both_numbers(achieved, requested, text):
    with pytest.raises(errors.NotConvergedError) as info:
        raise_core_error("NotConverged", "ignored", achieved, requested)
    assert info.value.args == (text, achieved, requested)
    assert (info.value.achieved, info.value.requested) == (achieved, requested)
    assert str(info.value) == text


def test_all_arguments_are_converted_before_the_variant_is_matched():
    with pytest.raises(TypeError) as info:
        raise_core_error("InvalidInput", "m", 0.0, "not a float")
    assert info.value.__notes__ == ["while processing 'requested'"]


@pytest.mark.parametrize("variant", ["invalidinput", "", 'say "hi"\\\n'])
def test_unknown_variant(variant):
    escaped = variant.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    with pytest.raises(ValueError, match="^unknown velkor::Error variant ") as info:
        raise_core_error(variant)
    assert str(info.value) == f'unknown velkor::Error variant "{escaped}"'


def test_errors_module_missing_gives_runtime_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "velkor.errors", None)
    with pytest.raises(RuntimeError) as info:
        raise_core_error("InvalidInput", "x")
    assert info.value.args == ("invalid input: x",)
    assert isinstance(info.value.__cause__, ModuleNotFoundError)


def test_class_missing_gives_runtime_error(fake_errors):
    with pytest.raises(RuntimeError) as info:
        raise_core_error("OutsideValidatedDomain", "m")
    assert info.value.args == ("outside validated domain: m",)
    assert isinstance(info.value.__cause__, AttributeError)


def test_constructor_failures(fake_errors):
    def failing(*args):
        raise LookupError("no")

    def interrupting(*args):
        raise KeyboardInterrupt

    fake_errors.InvalidInputError = failing
    fake_errors.NotConvergedError = interrupting
    with pytest.raises(RuntimeError) as info:
        raise_core_error("InvalidInput", "x")
    assert isinstance(info.value.__cause__, LookupError)
    # A failure outside Exception passes unchanged, the text is dropped.
    with pytest.raises(KeyboardInterrupt):
        raise_core_error("NotConverged", "", 1.0, 2.0)


def test_constructor_returning_other_objects(fake_errors):
    fake_errors.InvalidInputError = lambda text: KeyError      # a class: raised bare
    fake_errors.OutsideValidatedDomainError = lambda text: 42  # not an exception
    with pytest.raises(KeyError) as info:
        raise_core_error("InvalidInput", "x")
    assert info.value.args == ()
    with pytest.raises(TypeError, match="^exceptions must derive from BaseException$"):
        raise_core_error("OutsideValidatedDomain", "x")


def test_module_is_imported_at_every_conversion(fake_errors, monkeypatch):
    class First(Exception):
        pass

    class Second(Exception):
        pass

    fake_errors.InvalidInputError = First
    with pytest.raises(First):
        raise_core_error("InvalidInput", "x")
    import types

    other = types.ModuleType("velkor.errors")
    other.InvalidInputError = Second
    monkeypatch.setitem(sys.modules, "velkor.errors", other)
    with pytest.raises(Second):
        raise_core_error("InvalidInput", "x")
