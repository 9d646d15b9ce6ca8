// The single-sphere functions: mie_default_n_max, mie_coefficients, and the
// functions of the observables, all on the common steps of sphere.hpp.
#include "module_functions.hpp"

#include <algorithm>

#include "mie/mie.hpp"
#include "mie_amplitudes.hpp"
#include "mie_efficiencies.hpp"
#include "mie_greek.hpp"
#include "mie_phase_matrix.hpp"
#include "sphere.hpp"

namespace velkor::bindings::mie {
namespace {

// ---- mie_default_n_max -----------------------------------------------------

constexpr const char* DEFAULT_N_MAX_PARAMETERS[] = {"x"};
constexpr Signature DEFAULT_N_MAX{"mie_default_n_max", DEFAULT_N_MAX_PARAMETERS, 1};

// The accepted range of size parameters, not the validated domain: the work
// per element is a cube root, so the lock is kept.
PyObject* mie_default_n_max(PyObject*, PyObject** args) {
    // The returned array is a borrowed reference, so nothing here releases it.
    PyObject* x_array = to_array(args[0], ArrayKind::Float64, "x");
    Borrowed<double> x = borrow<double>(x_array, "x");
    std::vector<std::uint64_t> counts =
        collected<std::uint64_t>(x, "the numbers of terms", [](std::size_t i, double value) -> std::uint64_t {
            // Each element is checked on its own, and a failure names its index: a bad third
            // element raises with the prefix "element 2: ".
            if (auto checked = velkor::mie::check_size_parameter(value); !checked)
                errors::raise(std::move(checked).error().prefixed(format::format("element {}: ", i)));
            // As the docstring gives it, x = 8 yields ceil(8 + 6·2 + 3) = 23 terms.
            return velkor::mie::default_n_max(value);
        });
    // The length is taken before counts is moved into the buffer, because the refusal message
    // below still needs it.
    const auto len = static_cast<Py_ssize_t>(counts.size());
    Refusal refusal;
    Buffer<std::uint64_t> buffer = Buffer<std::uint64_t>::adopt(std::move(counts), refusal);
    // Any refusal other than None becomes a MemoryError naming how many values were refused.
    if (refusal != Refusal::None) raise(PyExc_MemoryError, refusal_text(len, "the numbers of terms", refusal).c_str());
    return to_array(std::move(buffer), {len}).release();
}

// ---- mie_coefficients ------------------------------------------------------

constexpr const char* COEFFICIENTS_PARAMETERS[] = {"x", "m", "n_max", "derivatives", "allow_unvalidated"};
constexpr Signature COEFFICIENTS{"mie_coefficients", COEFFICIENTS_PARAMETERS, 5};

PyObject* mie_coefficients(PyObject*, PyObject** args) {
    PyObject* x = to_array(args[0], ArrayKind::Float64, "x");
    PyObject* m = to_array(args[1], ArrayKind::Complex128, "m");
    const auto n_max = to_optional_u64(args[2], "n_max");
    const bool derivatives = to_bool(args[3], "derivatives");
    const bool allow_unvalidated = to_bool(args[4], "allow_unvalidated");
    // No cosines are needed for the coefficients, so mu is passed as nullptr.
    Spheres s = open(x, m, nullptr, n_max, derivatives, allow_unvalidated);
    const std::uint64_t len = s.len();
    // The two sequences are aₙ and bₙ; with derivatives there are four more: ∂a/∂x, da/dm, ∂b/∂x
    // and db/dm.
    const std::uint64_t sequences = derivatives ? 6 : 2;
    // The width is unknown until the counting pass, so this early check leaves it out. An
    // oversized len fails here, before any solve, and the full bound is checked again inside.
    expect_now(bounded("the coefficients", product({sequences, len}), "complex values", derivatives, MAX_MIE_VALUES,
                       "MAX_MIE_VALUES"));

    struct Out {
        std::uint64_t width;
        Buffer<std::uint64_t> counts;
        Buffer<Complex> a, b, d;
    };
    // The lambda handles only C++ data. Python arrays are built from its buffers only after it
    // returns.
    Out out = compute_released([&] {
        Out o;
        // The width is the largest number of terms over all spheres, and every row is padded to
        // it.
        o.width = expect(largest_n_terms(s.x, s.m, s.options));
        // For example, derivatives with len 1000 and width 50 count 6·1000·50 = 300000 complex
        // values against MAX_MIE_VALUES.
        expect(bounded("the coefficients", product({sequences, len, o.width}), "complex values", derivatives,
                       MAX_MIE_VALUES, "MAX_MIE_VALUES"));
        // With len 3 and width 10, each coefficient block holds 30 cells.
        const std::size_t cells = len * o.width;
        o.counts = zeros<std::uint64_t>(len, "the numbers of terms");
        o.a = zeros<Complex>(cells, "the coefficients");
        o.b = zeros<Complex>(cells, "the coefficients");
        o.d = zeros<Complex>(derivatives ? 4 * cells : 0, "derivatives");
        solve_each(s, [&](std::size_t i, const velkor::mie::MieSolution& solution) {
            const std::uint64_t n = solution.n_terms();
            // This compares the solved n with the width from the counting pass before n values are
            // written into a row of that width.
            unchanged(i, n, o.width);
            o.counts[i] = n;
            // Row i starts at i·width, and entries past n keep the zeros from allocation.
            std::ranges::copy(solution.a(), o.a.data() + i * o.width);
            std::ranges::copy(solution.b(), o.b.data() + i * o.width);
            if (derivatives) {
                const velkor::mie::MieSolution::Sequence blocks[] = {solution.da_dx(), solution.da_dm(),
                                                                     solution.db_dx(), solution.db_dm()};
                for (std::size_t k = 0; k < 4; ++k)
                    std::ranges::copy(blocks[k], o.d.data() + k * cells + i * o.width);
            }
        });
        return o;
    });

    const auto n = static_cast<Py_ssize_t>(len);
    const auto w = static_cast<Py_ssize_t>(out.width);
    Ref counts = to_array(std::move(out.counts), {n});
    Ref a = to_array(std::move(out.a), {n, w});
    Ref b = to_array(std::move(out.b), {n, w});
    Ref d;
    // Without derivatives, d stays an empty Ref and is still passed into the tuple.
    if (derivatives) d = to_array(std::move(out.d), {4, n, w});
    return tuple({&counts, &a, &b, &d});
}

// The order matters here, because mie_functions takes entries [0] and [1] by index.
PyMethodDef definitions[] = {
    method<DEFAULT_N_MAX, mie_default_n_max>(
        "mie_default_n_max(x)\n--\n\n"
        "The default number of series terms, ceil(x + 6 cbrt(x) + 3), for each element\n"
        "of the float64 array x in C order, as a 1-D uint64 array (see\n"
        "velkor.mie.default_n_max). Raises InvalidInputError for an x outside\n"
        "[1e-30, 1e6] or not a number."),
    method<COEFFICIENTS, mie_coefficients>(
        "mie_coefficients(x, m, n_max, derivatives, allow_unvalidated)\n--\n\n"
        "The number of terms of each element (len), aₙ and bₙ (len, N) zero-padded to the largest\n"
        "N, and with `derivatives` ∂a/∂x, da/dm, ∂b/∂x, db/dm (4, len, N)."),
};

}  // namespace
}  // namespace velkor::bindings::mie

namespace velkor::bindings {

// The returned pointers refer to definitions with static storage duration, so they stay valid for
// the whole program.
std::vector<PyMethodDef*> mie_functions() {
    using namespace mie;
    // mie_default_n_max, mie_efficiencies, mie_coefficients, mie_amplitudes
    return {&definitions[0], mie_efficiencies_definition(), &definitions[1], mie_amplitudes_definition()};
}

std::vector<PyMethodDef*> mie_matrix_functions() {
    // mie_phase_matrix, mie_greek
    return {mie_phase_matrix_definition(), mie_greek_definition()};
}

}  // namespace velkor::bindings
