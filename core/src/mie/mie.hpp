// The reusable workspace of one single-sphere solve and the view of its
// solution.
//
// A workspace is solved again and again (one per Python call, one per split
// of a parallel pass); its vectors are emptied and refilled, never freed, so
// solving spheres of similar size allocates only while N grows. A
// MieSolution is a view of the last successful solve and must not outlive
// the next solve of its workspace. Derivatives with respect to m are complex
// derivatives d/dm: d/d(Re m) = d/dm and d/d(Im m) = i d/dm for the
// coefficients; the absorption sum, being real, carries its three partials.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <utility>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "mie/domain.hpp"
#include "mie/efficiencies.hpp"
#include "mie/greek.hpp"
#include "mie/kernel.hpp"

namespace velkor::mie {

class MieSolution;
class Lockstep;

// Greek coefficients and their derivatives d/dx, d/d(Re m), d/d(Im m).
struct GreekWithDerivatives {
    greek::GreekCoefficients values;
    std::array<greek::GreekCoefficients, 3> derivatives;
};

class Mie {
public:
    // An empty workspace; allocates nothing.
    Mie() = default;

    // N from check_inputs(x, m, options), then the series of (x, m). A refused
    // input returns the error of check_inputs and leaves the workspace as it was.
    error::Result<MieSolution> solve(const MieOptions& options, bool derivatives, double x, std::complex<double> m);
    error::Result<MieSolution> compute(const MieOptions& options, double x, std::complex<double> m);
    error::Result<MieSolution> compute_with_derivatives(const MieOptions& options, double x, std::complex<double> m);

    // The continued-fraction buffers, for inspection.
    const kernel::State& state() const noexcept { return state_; }

private:
    friend class MieSolution;
    friend class Lockstep;

    // a_n, b_n, da_n/dx, da_n/dm, db_n/dx, db_n/dm; element n - 1 holds term n.
    kernel::Series<double> series_;
    kernel::State state_;
    double x_ = 0.0;
    std::complex<double> m_{};
    double absorption_ = 0.0;
    std::array<double, 3> absorption_derivatives_{};
    bool derivatives_ = false;
};

class MieSolution {
public:
    using Sequence = std::span<const std::complex<double>>;

    explicit MieSolution(const Mie& workspace) noexcept : workspace_(&workspace) {}

    // N, the number of series terms.
    std::uint64_t n_terms() const noexcept { return workspace_->series_[kernel::A].size(); }

    // Sequence k of a_n, b_n, da_n/dx, da_n/dm, db_n/dx, db_n/dm (k = 0..5);
    // the last four are empty without derivatives.
    Sequence series(std::size_t k) const;
    Sequence a() const noexcept { return workspace_->series_[kernel::A]; }
    Sequence b() const noexcept { return workspace_->series_[kernel::B]; }
    Sequence da_dx() const noexcept { return workspace_->series_[kernel::DA_DX]; }
    Sequence da_dm() const noexcept { return workspace_->series_[kernel::DA_DM]; }
    Sequence db_dx() const noexcept { return workspace_->series_[kernel::DB_DX]; }
    Sequence db_dm() const noexcept { return workspace_->series_[kernel::DB_DM]; }

    double x() const noexcept { return workspace_->x_; }
    std::complex<double> m() const noexcept { return workspace_->m_; }
    // S_abs, with Q_abs = 2 S_abs / x^2.
    double absorption() const noexcept { return workspace_->absorption_; }
    // dS_abs/dx, dS_abs/d(Re m), dS_abs/d(Im m); zeros without derivatives.
    const std::array<double, 3>& absorption_derivatives() const noexcept { return workspace_->absorption_derivatives_; }
    bool derivatives() const noexcept { return workspace_->derivatives_; }

    Efficiencies efficiencies() const;
    // Absent for a solution computed without derivatives.
    std::optional<EfficienciesJacobian> efficiencies_jacobian() const;

    // S1 and S2 at the cosines mu, and their derivatives d/dx and d/dm
    // (amplitudes.cpp); one output value per cosine, in the order S1, S2.
    using Amplitudes = std::array<std::span<std::complex<double>>, 2>;
    error::Status amplitudes(std::span<const double> mu, Amplitudes values) const;
    error::Status amplitudes_with_derivatives(std::span<const double> mu, Amplitudes values, Amplitudes d_dx,
                                              Amplitudes d_dm) const;

    // F11, F12, F33, F34 at the cosines mu (phase.cpp), in efficiency units
    // (k = 4/x^2) when `unnormalized`, else scaled so that half the integral
    // of F11 over mu is 1. Derivative slices come in groups x, Re m, Im m,
    // each F11, F12, F33, F34.
    using PhaseRows = std::array<std::span<double>, 4>;
    using PhaseDerivatives = std::array<PhaseRows, 3>;
    error::Status phase_matrix(std::span<const double> mu, bool unnormalized, PhaseRows values) const;
    error::Status phase_matrix_with_derivatives(std::span<const double> mu, bool unnormalized, PhaseRows values,
                                                const PhaseDerivatives& derivatives) const;

    // Greek coefficients (greek.cpp). The projector for order L: the pair
    // (L as given, a projector of order min(L, 2N) on N + min(L, 2N)/2 + 1
    // nodes).
    error::Result<std::pair<std::uint64_t, greek::GreekProjector>> greek_projector(std::uint64_t order) const;
    // Divides by alpha1_0 (then exactly 1), and with `unnormalized` scales to Q_sca.
    void normalize(greek::GreekCoefficients& coefficients, bool unnormalized) const;
    // min(L, 2N) + 1 values per table; alpha1_0 is 1, or Q_sca when `unnormalized`.
    error::Result<greek::GreekCoefficients> greek(std::uint64_t order, bool unnormalized) const;
    error::Result<GreekWithDerivatives> greek_with_derivatives(std::uint64_t order, bool unnormalized) const;

private:
    const Mie* workspace_;
};

}  // namespace velkor::mie
