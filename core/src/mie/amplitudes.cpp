// S1 and S2 of a solved sphere at caller-given cosines, written into the
// caller's buffers; every check runs before the first write, so a refused
// call leaves the buffers as they were.
#include "mie/amplitudes.hpp"

#include <cmath>

#include "error/fault.hpp"
#include "error/format.hpp"
#include "mie/mie.hpp"

namespace velkor::mie {
namespace {

error::Status one_per_cosine(const char* what, std::size_t count, const MieSolution::Amplitudes& out) {
    if (out[0].size() == count && out[1].size() == count) return error::ok();
    return error::Error::invalid_input(format::format("the {} buffers must have one value per cosine ({}), got {} and {}",
                                                      what, count, out[0].size(), out[1].size()));
}

error::Status valid_cosines(std::span<const double> mu) {
    for (const double value : mu)
        if (!(std::isfinite(value) && std::abs(value) <= 1.0))
            return error::Error::invalid_input(format::format(
                "a cosine of the scattering angle must be finite and in [-1, 1], and for dual numbers have finite "
                "derivative parts, got {}",
                value));
    return error::ok();
}

void write(const MieSolution::Amplitudes& out, std::size_t j, const amplitudes::Pair<double>& value) {
    out[0][j] = value[0];
    out[1][j] = value[1];
}

}  // namespace

error::Status MieSolution::amplitudes(std::span<const double> mu, Amplitudes values) const {
    // The sizes are checked before the cosines, so a size mismatch is the refusal reported when
    // both are wrong. Both checks finish before the loop, so a refused call writes nothing.
    VELKOR_TRY(one_per_cosine("amplitude", mu.size(), values));
    VELKOR_TRY(valid_cosines(mu));
    const std::size_t n = n_terms();
    VELKOR_ASSERT(b().size() >= n, "the b_n sequence is shorter than a_n");
    // There is one series of (a_n, b_n), so sums returns one pair, and [0] takes it.
    const std::array<std::array<amplitudes::Sequence<double>, 2>, 1> series{{{a(), b()}}};
    for (std::size_t j = 0; j < mu.size(); ++j) write(values, j, amplitudes::sums(mu[j], n, series)[0]);
    return error::ok();
}

error::Status MieSolution::amplitudes_with_derivatives(std::span<const double> mu, Amplitudes values,
                                                       Amplitudes d_dx, Amplitudes d_dm) const {
    // This refusal comes before any buffer check, so a solution without derivatives never inspects
    // the buffers.
    if (!derivatives())
        return error::Error::invalid_input("amplitude derivatives need a solution from Mie::compute_with_derivatives");
    VELKOR_TRY(one_per_cosine("amplitude", mu.size(), values));
    VELKOR_TRY(one_per_cosine("derivative", mu.size(), d_dx));
    VELKOR_TRY(one_per_cosine("derivative", mu.size(), d_dm));
    VELKOR_TRY(valid_cosines(mu));
    const std::size_t n = n_terms();
    VELKOR_ASSERT(b().size() >= n && da_dx().size() >= n && da_dm().size() >= n && db_dx().size() >= n &&
                      db_dm().size() >= n,
                  "a coefficient sequence is shorter than a_n");
    // Series 0 is the coefficients, 1 their x derivatives and 2 their m derivatives. sums gives
    // every series the same angular weights, so s[0] has the same bits that amplitudes writes for
    // the same cosine.
    const std::array<std::array<amplitudes::Sequence<double>, 2>, 3> series{
        {{a(), b()}, {da_dx(), db_dx()}, {da_dm(), db_dm()}}};
    for (std::size_t j = 0; j < mu.size(); ++j) {
        const auto s = amplitudes::sums(mu[j], n, series);
        write(values, j, s[0]);
        write(d_dx, j, s[1]);
        write(d_dm, j, s[2]);
    }
    return error::ok();
}

}  // namespace velkor::mie
