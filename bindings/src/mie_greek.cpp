// mie_greek: the Greek coefficients of every sphere up to one common order
// L, each sphere's tables zero-padded above its own 2N. Without an order L
// is twice the largest N, which a counting pass finds before the outputs
// are reserved; the solving pass then guards its writes against inputs
// changed behind the borrow table. Blocks are alpha1..beta2 (values) and
// the same six per parameter x, Re m, Im m (derivatives), each
// (len, L + 1). The core takes the scaling switch the other way round.
#include "mie_greek.hpp"

#include <algorithm>

#include "mie/greek.hpp"
#include "mie/mie.hpp"
#include "sphere.hpp"

namespace velkor::bindings::mie {
namespace {

constexpr const char* GREEK_PARAMETERS[] = {"x", "m", "order", "n_max", "derivatives", "allow_unvalidated",
                                            "normalized"};
constexpr Signature GREEK{"mie_greek", GREEK_PARAMETERS, 7};

void copy(const velkor::mie::greek::GreekCoefficients& c, double* out, std::size_t block, std::size_t i,
          std::size_t width) {
    const auto tables = c.all();
    for (std::size_t k = 0; k < 6; ++k) std::ranges::copy(*tables[k], out + k * block + i * width);
}

PyObject* mie_greek(PyObject*, PyObject** args) {
    PyObject* x = to_array(args[0], ArrayKind::Float64, "x");
    PyObject* m = to_array(args[1], ArrayKind::Complex128, "m");
    const auto order = to_optional_u64(args[2], "order");
    const auto n_max = to_optional_u64(args[3], "n_max");
    const bool derivatives = to_bool(args[4], "derivatives");
    const bool allow_unvalidated = to_bool(args[5], "allow_unvalidated");
    const bool normalized = to_bool(args[6], "normalized");
    Spheres s = open(x, m, nullptr, n_max, derivatives, allow_unvalidated);
    if (order) expect_now(velkor::mie::greek::check_order(*order));
    const std::uint64_t len = s.len();
    const std::uint64_t c = derivatives ? 24 : 6;
    expect_now(bounded("the Greek coefficients", product({c, len}), "real values", derivatives, MAX_REAL_VALUES,
                       "2 * MAX_MIE_VALUES"));

    struct Out {
        Buffer<std::uint64_t> counts;
        Buffer<double> values, d;
        std::uint64_t width = 0;
    };
    Out out = compute_released([&] {
        Out o;
        const std::uint64_t largest = expect(largest_n_terms(s.x, s.m, s.options));
        const std::uint64_t l_max = order ? *order : 2 * largest;
        expect(bounded("the Greek coefficients", product({c, len, l_max + 1}), "real values", derivatives,
                       MAX_REAL_VALUES, "2 * MAX_MIE_VALUES"));
        const std::size_t width = l_max + 1;
        const std::size_t block = len * width;
        o.width = width;
        o.counts = zeros<std::uint64_t>(len, "the numbers of terms");
        o.values = zeros<double>(6 * block, "the Greek coefficients");
        o.d = zeros<double>(derivatives ? 18 * block : 0, "derivatives");
        solve_each(s, [&](std::size_t i, const velkor::mie::MieSolution& solution) {
            const std::uint64_t n = solution.n_terms();
            if (!order) unchanged(i, n, largest);
            o.counts[i] = n;
            if (derivatives) {
                auto greek = solution.greek_with_derivatives(l_max, !normalized);
                if (!greek) throw Failure{at(i, std::move(greek).error())};
                greek->values.pad(width);
                copy(greek->values, o.values.data(), block, i, width);
                for (std::size_t p = 0; p < 3; ++p) {
                    greek->derivatives[p].pad(width);
                    copy(greek->derivatives[p], o.d.data() + 6 * p * block, block, i, width);
                }
            } else {
                auto greek = solution.greek(l_max, !normalized);
                if (!greek) throw Failure{at(i, std::move(greek).error())};
                greek->pad(width);
                copy(*greek, o.values.data(), block, i, width);
            }
        });
        return o;
    });

    const auto n = static_cast<Py_ssize_t>(len);
    const auto w = static_cast<Py_ssize_t>(out.width);
    Ref values = to_array(std::move(out.values), {6, n, w});
    Ref d;
    if (derivatives) d = to_array(std::move(out.d), {3, 6, n, w});
    Ref counts = to_array(std::move(out.counts), {n});
    return tuple({&counts, &values, &d});
}

PyMethodDef definition = method<GREEK, mie_greek>(
    "mie_greek(x, m, order, n_max, derivatives, allow_unvalidated, normalized)\n--\n\n"
    "The number of terms of each element (len), the Greek coefficients α₁, α₂, α₃, α₄, β₁, β₂\n"
    "(6, len, L + 1) up to `order` (by default the largest 2N, each sphere zero-padded above its\n"
    "own 2N), normalized or not, and with `derivatives` their derivatives with respect to x,\n"
    "Re m and Im m (3, 6, len, L + 1).");

}  // namespace
}  // namespace velkor::bindings::mie

namespace velkor::bindings {

PyMethodDef* mie_greek_definition() { return &mie::definition; }

}  // namespace velkor::bindings
