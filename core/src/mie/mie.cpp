// The reusable workspace of one single-sphere solve; the recurrences
// themselves are in kernel.cpp.
#include "mie/mie.hpp"

#include "error/fault.hpp"

namespace velkor::mie {

error::Result<MieSolution> Mie::solve(const MieOptions& options, bool derivatives, double x, std::complex<double> m) {
    auto checked = check_inputs(x, m, options);
    // Returning here, before any member is written, is what leaves a workspace with a refused
    // input holding its previous solve intact.
    if (!checked.ok()) return std::move(checked).error();
    const std::uint64_t n_terms = *checked;

    x_ = x;
    m_ = m;
    derivatives_ = derivatives;
    // kernel::solve refills series_ and state_ in place from the checked N; only the absorption
    // sums come back by value.
    const kernel::AbsorptionSums<double> sums = kernel::solve(state_, series_, n_terms, x, m, derivatives);
    absorption_ = sums.absorption;
    absorption_derivatives_ = sums.derivatives;
    // The view points at this workspace, so it reflects whatever the next solve writes.
    return MieSolution(*this);
}

error::Result<MieSolution> Mie::compute(const MieOptions& options, double x, std::complex<double> m) {
    return solve(options, false, x, m);
}

error::Result<MieSolution> Mie::compute_with_derivatives(const MieOptions& options, double x,
                                                         std::complex<double> m) {
    return solve(options, true, x, m);
}

MieSolution::Sequence MieSolution::series(std::size_t k) const {
    // Indices 0 to 5 follow kernel's A, B, DA_DX, DA_DM, DB_DX, DB_DM order.
    VELKOR_ASSERT(k < 6, "a solution has six coefficient sequences");
    return workspace_->series_[k];
}

}  // namespace velkor::mie
