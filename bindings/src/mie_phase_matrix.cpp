// mie_phase_matrix: one solve per sphere, then the phase matrix written
// straight into the sphere's stretch of each row. Rows are F11, F12, F33,
// F34 (values) and the same four per parameter x, Re m, Im m
// (derivatives), each (len, n_mu) in C order of x and of mu. The core takes
// the scaling switch the other way round: unnormalized = not normalized.
#include "mie_phase_matrix.hpp"

#include <algorithm>

#include "mie/mie.hpp"
#include "sphere.hpp"

namespace velkor::bindings::mie {
namespace {

constexpr const char* PHASE_PARAMETERS[] = {"x", "m", "mu", "n_max", "derivatives", "allow_unvalidated", "normalized"};
constexpr Signature PHASE{"mie_phase_matrix", PHASE_PARAMETERS, 7};

PyObject* mie_phase_matrix(PyObject*, PyObject** args) {
    PyObject* x = to_array(args[0], ArrayKind::Float64, "x");
    PyObject* m = to_array(args[1], ArrayKind::Complex128, "m");
    PyObject* mu = to_array(args[2], ArrayKind::Float64, "mu");
    const auto n_max = to_optional_u64(args[3], "n_max");
    const bool derivatives = to_bool(args[4], "derivatives");
    const bool allow_unvalidated = to_bool(args[5], "allow_unvalidated");
    const bool normalized = to_bool(args[6], "normalized");
    Spheres s = open(x, m, mu, n_max, derivatives, allow_unvalidated);
    const std::uint64_t len = s.len();
    const std::uint64_t n_mu = s.cosines.size();
    // An empty mu still checks every sphere, so it is counted as one cosine.
    expect_now(bounded("the phase matrix", product({derivatives ? 16u : 4u, len, std::max<std::uint64_t>(n_mu, 1)}),
                       "real values", derivatives, MAX_REAL_VALUES, "2 * MAX_MIE_VALUES"));

    struct Out {
        Buffer<double> values, d;
    };
    Out out = compute_released([&] {
        Out o;
        const std::size_t row = len * n_mu;
        o.values = zeros<double>(4 * row, "the phase matrix");
        o.d = zeros<double>(derivatives ? 12 * row : 0, "derivatives");
        const std::span<double> values(o.values.data(), 4 * row);
        const std::span<double> d(o.d.data(), derivatives ? 12 * row : 0);
        if (n_mu == 0) {
            // Nothing to write: every element is still checked, in C order.
            expect(largest_n_terms(s.x, s.m, s.options));
            return o;
        }
        solve_each(s, [&](std::size_t i, const velkor::mie::MieSolution& solution) {
            const std::size_t start = i * n_mu, end = (i + 1) * n_mu;
            const auto rows = phase_buffers(values, row, start, end);
            error::Status status = error::ok();
            if (derivatives) {
                const velkor::mie::MieSolution::PhaseDerivatives groups{
                    phase_buffers(d.subspan(0, 4 * row), row, start, end),
                    phase_buffers(d.subspan(4 * row, 4 * row), row, start, end),
                    phase_buffers(d.subspan(8 * row, 4 * row), row, start, end)};
                status = solution.phase_matrix_with_derivatives(s.cosines, !normalized, rows, groups);
            } else {
                status = solution.phase_matrix(s.cosines, !normalized, rows);
            }
            if (!status) throw Failure{at(i, std::move(status).error())};
        });
        return o;
    });

    const auto n = static_cast<Py_ssize_t>(len);
    const auto k = static_cast<Py_ssize_t>(n_mu);
    Ref values = to_array(std::move(out.values), {4, n, k});
    Ref d;
    if (derivatives) d = to_array(std::move(out.d), {3, 4, n, k});
    return tuple({&values, &d});
}

PyMethodDef definition = method<PHASE, mie_phase_matrix>(
    "mie_phase_matrix(x, m, mu, n_max, derivatives, allow_unvalidated, normalized)\n--\n\n"
    "F₁₁, F₁₂, F₃₃, F₃₄ (4, len, n_mu) at the cosines `mu`, normalized or not, and with\n"
    "`derivatives` their derivatives with respect to x, Re m and Im m (3, 4, len, n_mu).");

}  // namespace
}  // namespace velkor::bindings::mie

namespace velkor::bindings {

PyMethodDef* mie_phase_matrix_definition() { return &mie::definition; }

}  // namespace velkor::bindings
