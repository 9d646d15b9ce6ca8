// mie_efficiencies: Q_ext, Q_sca, Q_abs, Q_back, g of each sphere as rows of
// a (5, len) array, and with derivatives their Jacobian as (3, 5, len) with
// the parameters x, Re m, Im m first. Every element's outputs have a fixed
// size, so both arrays are reserved before the loop and no counting pass is
// needed.
#include "mie_efficiencies.hpp"

#include "mie/mie.hpp"
#include "sphere.hpp"

namespace velkor::bindings::mie {
namespace {

constexpr const char* EFFICIENCIES_PARAMETERS[] = {"x", "m", "n_max", "derivatives", "allow_unvalidated"};
constexpr Signature EFFICIENCIES{"mie_efficiencies", EFFICIENCIES_PARAMETERS, 5};

PyObject* mie_efficiencies(PyObject*, PyObject** args) {
    PyObject* x = to_array(args[0], ArrayKind::Float64, "x");
    PyObject* m = to_array(args[1], ArrayKind::Complex128, "m");
    const auto n_max = to_optional_u64(args[2], "n_max");
    const bool derivatives = to_bool(args[3], "derivatives");
    const bool allow_unvalidated = to_bool(args[4], "allow_unvalidated");
    Spheres s = open(x, m, nullptr, n_max, derivatives, allow_unvalidated);
    const std::uint64_t len = s.len();
    expect_now(bounded("the efficiencies", product({derivatives ? 20u : 5u, len}), "real values", derivatives,
                       MAX_REAL_VALUES, "2 * MAX_MIE_VALUES"));

    struct Out {
        Buffer<double> values, jacobian;
    };
    Out out = compute_released([&] {
        Out o;
        o.values = zeros<double>(5 * len, "the efficiencies");
        o.jacobian = zeros<double>(derivatives ? 15 * len : 0, "the Jacobian");
        solve_each(s, [&](std::size_t i, const velkor::mie::MieSolution& solution) {
            const velkor::mie::Efficiencies q = solution.efficiencies();
            for (std::size_t k = 0; k < 5; ++k) o.values[k * len + i] = q[k];
            if (const auto jacobian = solution.efficiencies_jacobian())
                for (std::size_t r = 0; r < 3; ++r)
                    for (std::size_t k = 0; k < 5; ++k) o.jacobian[(5 * r + k) * len + i] = (*jacobian)[r][k];
        });
        return o;
    });

    const auto n = static_cast<Py_ssize_t>(len);
    Ref values = to_array(std::move(out.values), {5, n});
    Ref jacobian;
    if (derivatives) jacobian = to_array(std::move(out.jacobian), {3, 5, n});
    return tuple({&values, &jacobian});
}

PyMethodDef definition = method<EFFICIENCIES, mie_efficiencies>(
    "mie_efficiencies(x, m, n_max, derivatives, allow_unvalidated)\n--\n\n"
    "Efficiencies (5, len) in the order Q_ext, Q_sca, Q_abs, Q_back, g, and with\n"
    "`derivatives` their Jacobian (3, 5, len) with respect to x, Re m and Im m.");

}  // namespace
}  // namespace velkor::bindings::mie

namespace velkor::bindings {

PyMethodDef* mie_efficiencies_definition() { return &mie::definition; }

}  // namespace velkor::bindings
