// mie_amplitudes: one solve per sphere, then the amplitude sums written
// straight into the sphere's stretch of each output block. Blocks are
// S1, S2 (values) and dS1/dx, dS2/dx, dS1/dm, dS2/dm (derivatives), each
// (len, n_mu) in C order of x and of mu.
#include "mie_amplitudes.hpp"

#include <algorithm>

#include "mie/amplitudes.hpp"
#include "mie/mie.hpp"
#include "sphere.hpp"

namespace velkor::bindings::mie {
namespace {

constexpr const char* AMPLITUDES_PARAMETERS[] = {"x", "m", "mu", "n_max", "derivatives", "allow_unvalidated"};
constexpr Signature AMPLITUDES{"mie_amplitudes", AMPLITUDES_PARAMETERS, 6};

PyObject* mie_amplitudes(PyObject*, PyObject** args) {
    PyObject* x = to_array(args[0], ArrayKind::Float64, "x");
    PyObject* m = to_array(args[1], ArrayKind::Complex128, "m");
    PyObject* mu = to_array(args[2], ArrayKind::Float64, "mu");
    const auto n_max = to_optional_u64(args[3], "n_max");
    const bool derivatives = to_bool(args[4], "derivatives");
    const bool allow_unvalidated = to_bool(args[5], "allow_unvalidated");
    Spheres s = open(x, m, mu, n_max, derivatives, allow_unvalidated);
    const std::uint64_t len = s.len();
    const std::uint64_t n_mu = s.cosines.size();
    // An empty mu still checks every sphere, so it is counted as one cosine.
    expect_now(bounded("the amplitudes", product({derivatives ? 6u : 2u, len, std::max<std::uint64_t>(n_mu, 1)}),
                       "complex values", derivatives, MAX_MIE_VALUES, "MAX_MIE_VALUES"));

    struct Out {
        Buffer<Complex> values, d;
    };
    Out out = compute_released([&] {
        Out o;
        const std::size_t block = len * n_mu;
        o.values = zeros<Complex>(2 * block, "the amplitudes");
        o.d = zeros<Complex>(derivatives ? 4 * block : 0, "derivatives");
        const std::span<Complex> values(o.values.data(), 2 * block);
        const std::span<Complex> d(o.d.data(), derivatives ? 4 * block : 0);
        const auto stretch = [&](std::span<Complex> buffer, std::size_t k, std::size_t e) {
            return buffer.subspan(k * block + e * n_mu, n_mu);
        };
        if (n_mu == 0) {
            // Nothing to write: every element is still checked, in C order.
            expect(largest_n_terms(s.x, s.m, s.options));
            return o;
        }
        solve_each(s, [&](std::size_t e, const velkor::mie::MieSolution& solution) {
            const velkor::mie::MieSolution::Amplitudes s12{stretch(values, 0, e), stretch(values, 1, e)};
            error::Status status =
                derivatives ? solution.amplitudes_with_derivatives(s.cosines, s12, {stretch(d, 0, e), stretch(d, 1, e)},
                                                                   {stretch(d, 2, e), stretch(d, 3, e)})
                            : solution.amplitudes(s.cosines, s12);
            if (!status) throw Failure{at(e, std::move(status).error())};
        });
        return o;
    });

    const auto n = static_cast<Py_ssize_t>(len);
    const auto k = static_cast<Py_ssize_t>(n_mu);
    Ref values = to_array(std::move(out.values), {2, n, k});
    Ref d;
    if (derivatives) d = to_array(std::move(out.d), {4, n, k});
    return tuple({&values, &d});
}

PyMethodDef definition = method<AMPLITUDES, mie_amplitudes>(
    "mie_amplitudes(x, m, mu, n_max, derivatives, allow_unvalidated)\n--\n\n"
    "S₁ and S₂ (2, len, n_mu) at the cosines `mu`, and with `derivatives`\n"
    "∂S₁/∂x, ∂S₂/∂x, dS₁/dm, dS₂/dm (4, len, n_mu).");

}  // namespace
}  // namespace velkor::bindings::mie

namespace velkor::bindings {

PyMethodDef* mie_amplitudes_definition() { return &mie::definition; }

}  // namespace velkor::bindings
