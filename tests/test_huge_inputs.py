"""Inputs that need more memory than there is.

A zero-stride view of one value costs nothing to make but can have 2^40
elements. Every copy the module makes of an input must then fail with
MemoryError, never end the interpreter, and a bad element is still reported
before the memory. Memory that runs out elsewhere (a growing list, the
scratch of one sphere, an allocation of the interpreter) gives MemoryError
too. Each case runs in a child process under an address-space limit, or with
the interpreter's allocations refused, so that the refusal is certain and
quick.
"""

import subprocess
import sys
import textwrap

import pytest

import child

HUGE = 2**40

CASES = {
    "mie_amplitudes": "_velkor.mie_amplitudes(x, m, big(0.5), None, False, False)",
    "mie_amplitudes, empty x": "_velkor.mie_amplitudes(x[:0], m[:0], big(0.5), None, False, False)",
    "mie_phase_matrix": "_velkor.mie_phase_matrix(x, m, big(0.5), None, False, False, True)",
    "mie_default_n_max": "_velkor.mie_default_n_max(big(1.0))",
    "ensemble_parameters": "_velkor.ensemble_parameters([(('monodisperse', 0.5), big(1.5 + 0j), 1.0)], False)",
}

EXPECTED = {
    "mie_amplitudes": "the cosines",
    "mie_amplitudes, empty x": "the cosines",
    "mie_phase_matrix": "the cosines",
    "mie_default_n_max": "the numbers of terms",
    "ensemble_parameters": "the refractive indices",
}


def run_huge(statement, caught):
    """The printed exception of `statement` run under a 2 GiB limit, or None
    when the function is not in this build."""
    function = statement.split("(")[0].split(".")[1]
    script = textwrap.dedent(
        f"""
        import resource
        import numpy as np
        from velkor import _velkor
        if not hasattr(_velkor, {function!r}):
            print("absent")
            raise SystemExit
        def big(value):
            return np.broadcast_to(np.array(value), ({HUGE},))
        x = np.array([1.0])
        m = np.array([1.5 + 0j])
        limit = 2 * 2**30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            {statement}
        except {caught} as e:
            print(e)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    if out.stdout.strip() == "absent":
        pytest.skip(f"{function} is not in this build")
    return out.stdout.strip()


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_huge_broadcast_input_raises_memory_error(case):
    assert run_huge(CASES[case], "MemoryError") == (
        f"cannot allocate {HUGE} values for {EXPECTED[case]}: "
        "memory allocation failed because the memory allocator returned an error"
    )


def x_refused(index, shown):
    return f"invalid input: element {index}: the size parameter x must be in [1e-30, 1e6], got {shown}"


def mu_refused(index, shown):
    return f"invalid input: element {index} of mu: a cosine of the scattering angle must be in [-1, 1], got {shown}"


# The first bad element in C order, found before the output is found too
# large for memory; in a broadcast view it may sit far beyond what memory
# could hold.
BAD_ELEMENT = {
    "x not a number": ("_velkor.mie_default_n_max(big(np.nan))", x_refused(0, "NaN")),
    "x zero in the second row": (
        f"_velkor.mie_default_n_max(np.broadcast_to(np.array([[1.0], [0.0]]), (2, {HUGE // 2})))",
        x_refused(HUGE // 2, "0e0")),
    "mu not a number": ("_velkor.mie_amplitudes(x, m, big(np.nan), None, False, False)", mu_refused(0, "NaN")),
    "mu 2": ("_velkor.mie_phase_matrix(x, m, big(2.0), None, False, False, True)", mu_refused(0, "2")),
    "mu -1.5 in the second column": (
        f"_velkor.mie_phase_matrix(x, m, np.broadcast_to(np.array([0.5, -1.5]), ({HUGE // 2}, 2)), "
        "None, True, False, True)",
        mu_refused(1, "-1.5")),
}


@pytest.mark.parametrize("case", sorted(BAD_ELEMENT))
def test_a_bad_element_of_a_huge_input_comes_before_memory(case):
    statement, expected = BAD_ELEMENT[case]
    assert run_huge(statement, "Exception") == expected


# The limit is set just above what the child already uses, so that each case
# runs out where its comment says, whatever the interpreter and NumPy take.
EXHAUSTION = {
    "endless items": (256, "_velkor.ensemble_parameters(Endless(ITEM), True)"),
    "endless tabulated radii": (
        256, "_velkor.ensemble_parameters([(('tabulated', Endless(1.0), [1.0]), M, 1.0)], True)"),
    "endless modes": (
        256, "_velkor.ensemble_parameters([(('multimodal', Endless((1.0, ('monodisperse', 1.0)))), M, 1.0)], True)"),
    # the outputs (512 MiB) are granted, the amplitude scratch of the sphere is not
    "phase-matrix scratch": (800, "_velkor.mie_phase_matrix(X, M, MU, None, False, False, True)"),
    # the outputs (384 MiB) are granted, the tables of the projection are not
    "Greek tables": (550, "_velkor.mie_greek(X, M, 2**21, None, True, False, True)"),
}


@pytest.mark.parametrize("case", sorted(EXHAUSTION))
def test_memory_running_out_raises_memory_error_and_the_interpreter_goes_on(case):
    mebibytes, statement = EXHAUSTION[case]
    out = child.run(
        f"""
        import resource
        import numpy as np
        from velkor import _velkor
        from velkor._velkor import _testing
        class Endless:
            def __init__(self, value):
                self.value = value
            def __getitem__(self, i):
                return self.value
        X, M, MU = np.ones(1), np.full(1, 1.5 + 0j), np.zeros(2**24)
        ITEM = (("monodisperse", 1.0), M, 1.0)
        in_use = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize:"))
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (in_use * 1024 + {mebibytes} * 2**20, hard))
        try:
            {statement}
        except MemoryError as e:
            print(repr(e))
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        print(_velkor.mie_efficiencies(X, M, None, False, False)[0].shape)
        print(all(_testing.with_write_borrow(a, lambda: True) for a in (X, M.view(np.float64), MU)))
        """
    )
    assert out.splitlines() == ["MemoryError()", "(5, 1)", "True"]


# Small calls whose every interpreter allocation is refused in turn, with
# CPython's test hooks: first the k-th allocation alone, then every one from
# the k-th on. Each call returns its full result or raises MemoryError,
# never anything else, and leaves no borrow and no reference behind. The
# sweep runs once from a fresh module, so that the facilities made at first
# use fail too, and once after a call has made them; it ends at the first k
# past the call's last allocation.
INTERPRETER_OUT_OF_MEMORY = {
    "ensemble_parameters": (
        "_velkor.ensemble_parameters([(('multimodal', [(1.0, ('lognormal', 0.2, 1.5)), (2.0, ('gamma', 0.3, 0.1))]),"
        " M, 1.0), (('monodisperse', 0.3), M, 2.0)], True)"),
    "ensemble_compute": (
        "_velkor.ensemble_compute([(('lognormal', 0.2, 1.5), M, 1.0)], WL, False, 4, False, MU, True, [0, 2],"
        " 1e-3, 100, False, False)"),
    "ensemble_compute_batch": (
        "_velkor.ensemble_compute_batch([('lognormal', 0.2, 1.5), ('monodisperse', 0.3)], M, WL, None, True, MU,"
        " True, 1e-3, 100, False, False)"),
}


@pytest.mark.parametrize("function", sorted(INTERPRETER_OUT_OF_MEMORY))
def test_the_interpreter_running_out_of_memory_raises_memory_error(function):
    testcapi = pytest.importorskip("_testcapi", reason="the allocation hooks are CPython's test module")
    if not hasattr(testcapi, "set_nomemory"):
        pytest.skip("this interpreter's test module cannot refuse allocations")
    out = child.run(
        f"""
        import itertools, sys
        import numpy as np
        import _testcapi
        from velkor import _velkor
        from velkor._velkor import _testing
        M, WL, MU = np.array([1.45 + 0.001j]), np.array([0.5]), np.array([-1.0, 0.0, 1.0])

        def call():
            return {INTERPRETER_OUT_OF_MEMORY[function]}

        def attempt(start, stop):
            _testcapi.set_nomemory(start, stop)
            try:
                call()
                return "result"
            except MemoryError:
                return "MemoryError"
            except BaseException as e:
                return repr(e)
            finally:
                _testcapi.remove_mem_hooks()

        def sweep():
            seen = set()
            for k in itertools.count():
                seen.add(attempt(k, k + 1))
                rest = attempt(k, 0)
                seen.add(rest)
                if rest == "result":
                    return seen

        def counts():
            return [sys.getrefcount(a) for a in (M, WL, MU)]

        before = counts()
        print(sorted(sweep()))
        expected = call()
        storage = type(expected["values"].base) if isinstance(expected, dict) else None
        owners = sys.getrefcount(storage)
        print(sorted(sweep()))
        again = call()
        if isinstance(expected, dict):
            print(again.keys() == expected.keys()
                  and all(np.array_equal(again[key], expected[key]) for key in expected))
        else:
            print(again == expected)
        del again
        print(storage is None or sys.getrefcount(storage) == owners, counts() == before)
        print(all(_testing.with_write_borrow(a, lambda: True) for a in (M.view(np.float64), WL, MU)))
        """
    )
    assert out.splitlines() == ["['MemoryError', 'result']"] * 2 + ["True", "True True", "True"]
