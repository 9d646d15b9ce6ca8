// Several spheres solved in lockstep; see lockstep.hpp for why and how.
// Every expression below mirrors one of kernel.cpp operation by operation,
// including the way std::complex forms mixed real and complex operations
// (a real factor scales both parts; a real term touches only the real
// part; real - complex negates the complex operand first).
#include "mie/lockstep.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error/fault.hpp"

// The lane vectors live and die inside this file, never crossing a call
// boundary that another compiler setting could see.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace velkor::mie {

namespace kernel {

namespace {

// Everything below is a template over the lane vector V, instantiated for
// the SSE2 and the AVX vectors of lanes.hpp.
template <class V>
using Mask = typename V::MaskType;
template <class V>
using RealOf = typename V::value_type;

// Complex numbers of every lane, with the arithmetic of std::complex:
// a real factor scales both parts, a real term touches the real part only.
template <class V>
struct LaneComplex {
    using Real = RealOf<V>;
    // The real parts of all lanes sit in one lane vector and the imaginary parts in another, so
    // each complex operation is a few lane-wide operations.
    V re, im;

    VELKOR_LANES_INLINE friend LaneComplex operator*(LaneComplex p, LaneComplex q) {
        // The product is written as the four-product form, in the order re*re - im*im and re*im +
        // im*re.
        return {p.re * q.re - p.im * q.im, p.re * q.im + p.im * q.re};
    }
    // A real factor, whether per lane or shared, scales both parts and adds no zero-times-part
    // terms.
    VELKOR_LANES_INLINE friend LaneComplex operator*(V s, LaneComplex p) { return {s * p.re, s * p.im}; }
    VELKOR_LANES_INLINE friend LaneComplex operator*(Real s, LaneComplex p) { return {s * p.re, s * p.im}; }
    VELKOR_LANES_INLINE friend LaneComplex operator-(LaneComplex p, LaneComplex q) {
        return {p.re - q.re, p.im - q.im};
    }
    VELKOR_LANES_INLINE friend LaneComplex operator+(LaneComplex p, LaneComplex q) {
        return {p.re + q.re, p.im + q.im};
    }
};

// Orders as reals, exact below 2^53, so that lanes compare them in the
// registers of the values.
template <class V>
VELKOR_LANES_INLINE V orders(const std::array<std::uint64_t, V::LANES>& counts) {
    V result{};
    // Orders are converted to double and compared in value registers; below 2^53 the conversion is
    // exact.
    for (std::size_t k = 0; k < V::LANES; ++k) result.set(k, RealOf<V>(counts[k]));
    return result;
}

template <class V>
VELKOR_LANES_INLINE LaneComplex<V> select(Mask<V> mask, LaneComplex<V> p, LaneComplex<V> q) {
    return {select(mask, p.re, q.re), select(mask, p.im, q.im)};
}

// i w, exactly.
template <class V>
VELKOR_LANES_INLINE LaneComplex<V> times_i(LaneComplex<V> w) {
    return {-w.im, w.re};
}

// Smith's reciprocal with the larger component chosen by selects; the
// same operations as reciprocal() of kernel.hpp in either branch.
template <class V>
VELKOR_LANES_INLINE LaneComplex<V> reciprocal(LaneComplex<V> w) {
    using Real = RealOf<V>;
    // Ties with |re| == |im| take the real-larger branch, as the >= test of kernel.hpp's
    // reciprocal does.
    const Mask<V> real_larger = abs(w.re) >= abs(w.im);
    const V p = select(real_larger, w.re, w.im);
    const V q = select(real_larger, w.im, w.re);
    // t is the smaller part over the larger, and u = 1/(q t + p). The real-larger lanes return (u,
    // -t u) and the others return (t u, -u), the two branches of the scalar reciprocal.
    const V t = q / p;
    const V d = q * t + p;
    const V u = Real(1) / d;
    const V tu = t * u;
    return {select(real_larger, u, tu), select(real_larger, -tu, -u)};
}

// The same reciprocal for a chain in which each one waits on the last:
// both quotients start at once and the order is chosen after them, and the
// result is u times the chosen factor (u times 1 is u exactly), which takes
// the selects off the chain for one more division.
template <class V>
VELKOR_LANES_INLINE LaneComplex<V> reciprocal_chained(LaneComplex<V> w) {
    using Real = RealOf<V>;
    const Mask<V> real_larger = abs(w.re) >= abs(w.im);
    // Both quotients are computed before the compare result is used, and the quotient of the other
    // branch is discarded.
    const V t = select(real_larger, w.im / w.re, w.re / w.im);
    const V p = select(real_larger, w.re, w.im);
    const V q = select(real_larger, w.im, w.re);
    const V d = q * t + p;
    const V u = Real(1) / d;
    const V one = V::broadcast(Real(1));
    // Multiplying by an exact 1 returns u unchanged, so each lane gets the same bits as the select
    // form above.
    return {u * select(real_larger, one, t), -(u * select(real_larger, t, one))};
}

template <class V>
VELKOR_LANES_INLINE V abs2(LaneComplex<V> w) {
    return w.re * w.re + w.im * w.im;
}

template <class V>
VELKOR_LANES_INLINE LaneComplex<V> pack(const std::array<std::complex<RealOf<V>>, V::LANES>& values) {
    LaneComplex<V> result{};
    for (std::size_t k = 0; k < V::LANES; ++k) {
        result.re.set(k, values[k].real());
        result.im.set(k, values[k].imag());
    }
    return result;
}

template <class V>
VELKOR_LANES_INLINE V pack(const std::array<RealOf<V>, V::LANES>& values) {
    V result{};
    for (std::size_t k = 0; k < V::LANES; ++k) result.set(k, values[k]);
    return result;
}

// The next lower start among the lanes below order n (0 when none): the
// lanes run unmasked between starts, and a lane's ratio is reset to 0 as
// its own start is reached, so the orders above a lane's start cost it
// nothing but their wasted steps.
template <std::size_t L>
std::uint64_t next_start(const std::array<std::uint64_t, L>& start, std::uint64_t n) {
    // For example, starts {45, 60, 45, 50} give 50 at n = 60, 45 at n = 50 and 0 at n = 45, which
    // ends the stretches.
    std::uint64_t next = 0;
    for (std::uint64_t s : start)
        if (s < n) next = std::max(next, s);
    return next;
}

// r_n(y) of every lane into the buffer's order n, n <= top + 1, for the
// lanes in which `runs` is set: lane k from its own start down to from[k];
// orders outside that stretch hold values no lane reads. Sizes the buffer
// to top + 2 orders.
template <class V>
VELKOR_LANES_INLINE void ratios_real(std::vector<RealOf<V>>& buffer, const std::array<bool, V::LANES>& runs,
                                     const std::array<std::uint64_t, V::LANES>& from,
                                     const std::array<std::uint64_t, V::LANES>& n_terms,
                                     const std::array<RealOf<V>, V::LANES>& y, std::uint64_t top) {
    using Real = RealOf<V>;
    // Order n takes LANES consecutive doubles starting at n * LANES, one per lane.
    buffer.resize((top + 2) * V::LANES);
    std::array<std::uint64_t, V::LANES> start{};
    std::uint64_t highest = 0, lowest = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t k = 0; k < V::LANES; ++k) {
        const std::uint64_t s = continued_fraction_start(n_terms[k], std::abs(y[k]));
        // A lane that is skipped keeps start 0, so it never has its h reset and never sets highest
        // or lowest; it still computes along with the others, into slots it does not read.
        if (!runs[k] || from[k] > s) continue;  // as the one-sphere fraction: no step at all
        start[k] = s;
        highest = std::max(highest, s);
        lowest = std::min(lowest, from[k]);
    }
    // When no lane runs, the loop is skipped and the buffer contents are left as they are.
    if (highest == 0) return;
    const Real tiny = std::numeric_limits<Real>::epsilon();
    V y_inv{};
    for (std::size_t k = 0; k < V::LANES; ++k) y_inv.set(k, Real(1) / y[k]);
    V h{};
    // Each pass of the outer loop resets the lanes whose start is n, then runs every lane unmasked
    // down to the next lower start.
    for (std::uint64_t n = highest; n >= lowest;) {
        for (std::size_t k = 0; k < V::LANES; ++k)
            if (start[k] == n) h.set(k, Real(0));
        // The stop never goes below lowest - 1, so the chain ends at the lowest `from`. For
        // example, lowest 4 gives a stop of 3; lowest 1 gives 0, and then n = 0 ends the outer
        // loop.
        const std::uint64_t stop = std::max(next_start(start, n), lowest - 1);
        for (; n > stop; --n) {
            const V g = Real(2 * n + 1) * y_inv;
            V d = g - h;
            const Mask<V> zero = d == Real(0);
            // The zero-denominator guard is rare, so it is handled lane by lane in scalar code
            // with the scalar formula.
            if (any(zero)) [[unlikely]] {
                for (std::size_t k = 0; k < V::LANES; ++k)
                    if (zero[k]) d.set(k, (std::abs(h[k]) + std::abs(g[k])) * tiny);
            }
            h = Real(1) / d;
            // Only orders up to top + 1 are stored; the orders above exist for convergence.
            if (n <= top + 1) h.store(buffer.data() + n * V::LANES);
        }
    }
}

// r_n(z) of every lane into the buffer's order n, 1 <= n <= top + 1. Lanes
// of real z run the same chain with zero imaginary parts, which reproduces
// the real fraction's values; their stored imaginary parts are made +0 like
// the one-sphere copy.
template <class V>
VELKOR_LANES_INLINE void ratios_complex(std::vector<RealOf<V>>& buffer,
                                        const std::array<std::complex<RealOf<V>>, V::LANES>& z,
                                        const std::array<std::uint64_t, V::LANES>& n_terms, std::uint64_t top) {
    using Real = RealOf<V>;
    // Each order holds LANES real parts followed by LANES imaginary parts, 2 * LANES doubles.
    buffer.resize((top + 2) * 2 * V::LANES);
    std::array<std::uint64_t, V::LANES> start{};
    std::array<std::complex<Real>, V::LANES> z_inv;
    std::uint64_t highest = 0;
    Mask<V> real{};
    bool any_real = false;
    for (std::size_t k = 0; k < V::LANES; ++k) {
        z_inv[k] = kernel::reciprocal(z[k]);
        // Each lane starts where the one-sphere fraction would, using |z| from std::hypot as
        // ratios_complex does.
        start[k] = continued_fraction_start(n_terms[k], std::hypot(z[k].real(), z[k].imag()));
        highest = std::max(highest, start[k]);
        real.set(k, z[k].imag() == Real(0));
        any_real = any_real || z[k].imag() == Real(0);
    }
    const LaneComplex<V> w = pack<V>(z_inv);
    const Real tiny = std::numeric_limits<Real>::epsilon();
    LaneComplex<V> h{};
    for (std::uint64_t n = highest; n >= 1;) {
        for (std::size_t k = 0; k < V::LANES; ++k) {
            if (start[k] != n) continue;
            h.re.set(k, Real(0));
            h.im.set(k, Real(0));
        }
        const std::uint64_t stop = next_start(start, n);
        for (; n > stop; --n) {
            const LaneComplex<V> g = Real(2 * n + 1) * w;
            LaneComplex<V> d = g - h;
            const Mask<V> zero = (d.re == Real(0)) & (d.im == Real(0));
            if (any(zero)) [[unlikely]] {
                for (std::size_t k = 0; k < V::LANES; ++k) {
                    if (!zero[k]) continue;
                    d.re.set(k, (std::hypot(h.re[k], h.im[k]) + std::hypot(g.re[k], g.im[k])) * tiny);
                    d.im.set(k, Real(0));
                }
            }
            // Each step waits on the last h, so the chained reciprocal is used here.
            h = reciprocal_chained(d);
            if (n <= top + 1) {
                h.re.store(buffer.data() + n * 2 * V::LANES);
                h.im.store(buffer.data() + n * 2 * V::LANES + V::LANES);
            }
        }
    }
    // For lanes of real z, the stored imaginary parts are overwritten with +0, matching the scalar
    // widening Complex(r, 0).
    if (any_real) {
        for (std::uint64_t n = 1; n <= top + 1; ++n) {
            Real* im = buffer.data() + n * 2 * V::LANES + V::LANES;
            select(real, V{}, V::load(im)).store(im);
        }
    }
}

// Four lanes in two SSE2 registers, eight in two AVX registers: two
// registers per value keep enough chains in flight for the divider, and
// more spill the per-order loop (see lockstep.hpp).
using Sse2 = lanes::Vector<double, 4, 16>;
using Avx = lanes::Vector<double, 8, 32>;

// The fractions of each path out of line, each compiled for its own
// instructions: inlined into the per-order loop they crowd its registers.
template <class V>
struct Fractions;

template <>
struct Fractions<Sse2> {
    // Kept out of line, so the fraction's loop does not share registers with solve_group's
    // per-order loop.
    [[gnu::noinline]] static void real(std::vector<double>& buffer, const std::array<bool, Sse2::LANES>& runs,
                                       const std::array<std::uint64_t, Sse2::LANES>& from,
                                       const std::array<std::uint64_t, Sse2::LANES>& n_terms,
                                       const std::array<double, Sse2::LANES>& y, std::uint64_t top) {
        ratios_real<Sse2>(buffer, runs, from, n_terms, y, top);
    }
    [[gnu::noinline]] static void complex(std::vector<double>& buffer, const std::array<std::complex<double>, Sse2::LANES>& z,
                                          const std::array<std::uint64_t, Sse2::LANES>& n_terms, std::uint64_t top) {
        ratios_complex<Sse2>(buffer, z, n_terms, top);
    }
};

template <>
struct Fractions<Avx> {
    // The target attribute compiles this instance with AVX, which ratios_real<Avx>'s 32-byte
    // vectors are written for.
    [[gnu::noinline, gnu::target("avx")]] static void real(std::vector<double>& buffer,
                                                           const std::array<bool, Avx::LANES>& runs,
                                                           const std::array<std::uint64_t, Avx::LANES>& from,
                                                           const std::array<std::uint64_t, Avx::LANES>& n_terms,
                                                           const std::array<double, Avx::LANES>& y, std::uint64_t top) {
        ratios_real<Avx>(buffer, runs, from, n_terms, y, top);
    }
    [[gnu::noinline, gnu::target("avx")]] static void complex(std::vector<double>& buffer,
                                                              const std::array<std::complex<double>, Avx::LANES>& z,
                                                              const std::array<std::uint64_t, Avx::LANES>& n_terms,
                                                              std::uint64_t top) {
        ratios_complex<Avx>(buffer, z, n_terms, top);
    }
};

template <class V>
VELKOR_LANES_INLINE void solve_group(LaneState<RealOf<V>>& state, std::span<const BasicSphere<RealOf<V>>> spheres,
                                     std::span<Series<RealOf<V>>* const> series,
                                     std::span<AbsorptionSums<RealOf<V>>> sums, bool derivatives) {
    using Real = RealOf<V>;
    using Complex = std::complex<Real>;
    using C = LaneComplex<V>;
    using M = Mask<V>;
    const std::size_t count = spheres.size();
    // The group size must be 1..LANES, and series and sums must hold at least that many entries.
    VELKOR_ASSERT(count >= 1 && count <= V::LANES && series.size() >= count && sums.size() >= count,
                  "a lockstep group holds 1 to lanes(path) spheres");

    // Idle lanes repeat the first sphere; their results are dropped.
    std::array<Real, V::LANES> x;
    std::array<Complex, V::LANES> m, z;
    std::array<std::uint64_t, V::LANES> n_terms, n_up, from;
    std::array<bool, V::LANES> real_x{};
    std::uint64_t top = 0, lowest_up = std::numeric_limits<std::uint64_t>::max(), highest_up = 0;
    bool all_real = true;
    for (std::size_t k = 0; k < V::LANES; ++k) {
        // Idle lanes (k >= count) copy sphere 0 so that every lane computes finite, valid work.
        const BasicSphere<Real>& sphere = spheres[k < count ? k : 0];
        x[k] = sphere.x;
        m[k] = sphere.m;
        n_terms[k] = sphere.n_terms;
        z[k] = Complex(x[k] * m[k].real(), x[k] * m[k].imag());
        all_real = all_real && m[k].imag() == Real(0);
        const auto floor_x = static_cast<std::uint64_t>(std::floor(x[k]));
        // n_up uses the same rule as the one-sphere solve, lane by lane.
        n_up[k] = x[k] >= Real(1) ? std::min<std::uint64_t>(n_terms[k], floor_x) : 0;
        // Only lanes that reach region 2 need r_n(x), starting from n_up + 1.
        real_x[k] = n_up[k] < n_terms[k];
        from[k] = n_up[k] + 1;
        // top is the largest N of the group; the per-order loop runs to it, and shorter lanes are
        // masked.
        top = std::max(top, n_terms[k]);
        lowest_up = std::min(lowest_up, n_up[k]);
        highest_up = std::max(highest_up, n_up[k]);
    }

    // When every lane has real m, the real fraction runs and is widened with zero imaginary
    // halves, as the scalar path does.
    if (all_real) {
        std::array<Real, V::LANES> y;
        for (std::size_t k = 0; k < V::LANES; ++k) y[k] = z[k].real();
        std::array<bool, V::LANES> every;
        std::array<std::uint64_t, V::LANES> first;
        every.fill(true);
        first.fill(1);
        Fractions<V>::real(state.ratios_mx_real, every, first, n_terms, y, top);
        state.ratios_mx.resize((top + 2) * 2 * V::LANES);
        for (std::uint64_t n = 1; n < top + 2; ++n) {
            // The real ratios fill the real half of each order, and zeros fill the imaginary half.
            // Order 0 is not written, and the loop reads only from order 2 upward.
            V::load(state.ratios_mx_real.data() + n * V::LANES).store(state.ratios_mx.data() + n * 2 * V::LANES);
            V{}.store(state.ratios_mx.data() + n * 2 * V::LANES + V::LANES);
        }
    } else {
        Fractions<V>::complex(state.ratios_mx, z, n_terms, top);
    }
    // Lanes with real_x false skip this fraction; their slots are never read, since region 2 is
    // only selected for n > n_up.
    Fractions<V>::real(state.ratios_x, real_x, from, n_terms, x, top);

    // Lane k writes term n to out[s][k][n - 1]; idle lanes write nowhere.
    std::array<std::array<Complex*, V::LANES>, 6> out{};
    // Only real lanes get outputs. The derivative sequences are left cleared and empty when
    // derivatives are off, as in the scalar solve.
    for (std::size_t k = 0; k < count; ++k) {
        for (std::size_t s = 0; s < 6; ++s) {
            (*series[k])[s].clear();
            if (s <= B || derivatives) {
                (*series[k])[s].resize(n_terms[k]);
                out[s][k] = (*series[k])[s].data();
            }
        }
    }

    // Once per sphere, with the one-sphere solve's own scalar operations.
    std::array<Complex, V::LANES> z_inv, m_inv, m_inv2, one_minus_m_inv2, m2, m2_minus_one, z_inv2;
    std::array<Real, V::LANES> x_inv, sin_x, cos_x, x_inv2;
    for (std::size_t k = 0; k < V::LANES; ++k) {
        // These per-sphere constants use the scalar operations of the one-sphere solve, so they
        // carry the same bits before packing.
        z_inv[k] = kernel::reciprocal(z[k]);
        m_inv[k] = kernel::reciprocal(m[k]);
        x_inv[k] = Real(1) / x[k];
        sin_x[k] = std::sin(x[k]);
        cos_x[k] = std::cos(x[k]);
        m_inv2[k] = m_inv[k] * m_inv[k];
        one_minus_m_inv2[k] = Real(1) - m_inv2[k];
        m2[k] = m[k] * m[k];
        m2_minus_one[k] = m2[k] - Real(1);
        z_inv2[k] = z_inv[k] * z_inv[k];
        x_inv2[k] = x_inv[k] * x_inv[k];
    }
    const C Z = pack<V>(z), Z_inv = pack<V>(z_inv), M_ = pack<V>(m), M_inv = pack<V>(m_inv);
    const C M_inv2 = pack<V>(m_inv2), One_minus_m_inv2 = pack<V>(one_minus_m_inv2), M2 = pack<V>(m2);
    const C M2_minus_one = pack<V>(m2_minus_one), Z_inv2 = pack<V>(z_inv2);
    const V X_inv = pack<V>(x_inv), X_inv2 = pack<V>(x_inv2);
    // terms and up are the lanes' N and n_up as doubles, compared with the order n to form masks.
    const V terms = orders<V>(n_terms), up = orders<V>(n_up);
    const Real* ratios_mx = state.ratios_mx.data();
    const Real* ratios_x = state.ratios_x.data();

    // Region 1: psi and chi of orders n-1 and n-2.
    V psi_1 = pack<V>(sin_x), psi_2 = pack<V>(cos_x);
    V chi_1 = pack<V>(cos_x), chi_2 = -pack<V>(sin_x);
    // Region 2: eta = xi_{n-1}/xi_n, zeta = 1/xi_n, q = psi_n/xi_n.
    C eta{}, zeta{}, q{};
    for (std::size_t k = 0; k < V::LANES; ++k) {
        // Lanes with n_up = 0 start region 2 at n = 1 from order 0, as the scalar solve does.
        // Other lanes get eta, zeta and q at hand-over.
        if (n_up[k] != 0) continue;
        const Complex zeta0 = kernel::reciprocal(Complex(sin_x[k], -cos_x[k]));
        const Complex q0 = sin_x[k] * zeta0;
        zeta.re.set(k, zeta0.real());
        zeta.im.set(k, zeta0.imag());
        eta.re.set(k, Real(0));
        eta.im.set(k, Real(1));
        q.re.set(k, q0.real());
        q.im.set(k, q0.imag());
    }

    V absorption{}, d_x{}, d_re{}, d_im{};
    // The loop runs to the largest N of the group. Orders past a lane's N still compute, but the
    // active mask and the index checks drop them.
    for (std::uint64_t n = 1; n <= top; ++n) {
        const Real nr = Real(n);
        const Real two_n_plus_1 = Real(2 * n + 1);
        const C r{V::load(ratios_mx + (n + 1) * 2 * V::LANES), V::load(ratios_mx + (n + 1) * 2 * V::LANES + V::LANES)};
        const C D = Real(n + 1) * Z_inv - r;
        const C D_over_m = D * M_inv;
        const C m_D = M_ * D;
        const V n_x = nr * X_inv;
        // The real n/x term is added to the real part only, following std::complex's rule for a
        // real term.
        const C T_a{D_over_m.re + n_x, D_over_m.im};
        const C T_b{m_D.re + n_x, m_D.im};
        const V g = Real(2 * n - 1) * X_inv;

        // A region is computed when any lane is in it. For example, n_up {3, 0, 7, 7} at n = 5
        // computes both regions, and in_1 = {no, no, yes, yes} picks per lane.
        const bool region_1 = n <= highest_up;
        const bool region_2 = n > lowest_up;
        const M in_1 = up >= nr;
        C a, b, alpha, beta, rho_a, rho_b, eta_rho_a, eta_rho_b;
        if (region_1) {
            const V psi = g * psi_1 - psi_2;
            const V chi = g * chi_1 - chi_2;
            const C xi{psi, -chi};
            const C xi_1{psi_1, -chi_1};
            alpha = reciprocal(T_a * xi - xi_1);
            beta = reciprocal(T_b * xi - xi_1);
            // T * psi - psi_1 is expanded with a real psi, so psi_1 changes only the real part.
            a = C{T_a.re * psi - psi_1, T_a.im * psi} * alpha;
            b = C{T_b.re * psi - psi_1, T_b.im * psi} * beta;
            if (derivatives) {
                rho_a = xi * alpha;
                rho_b = xi * beta;
                eta_rho_a = xi_1 * alpha;
                eta_rho_b = xi_1 * beta;
            }
            // hand_over marks the lanes whose last upward order is n; their region-2 state is
            // seeded from this xi and psi.
            const M hand_over = up == nr;
            if (any(hand_over)) {
                const C zeta_1 = reciprocal(xi);
                zeta = select(hand_over, zeta_1, zeta);
                eta = select(hand_over, xi_1 * zeta_1, eta);
                q = select(hand_over, psi * zeta_1, q);
            }
            psi_2 = psi_1;
            psi_1 = psi;
            chi_2 = chi_1;
            chi_1 = chi;
        }
        if (region_2) {
            // g - eta is written as (g - re, -im), the real-minus-complex form of the scalar code.
            const C eta_2 = reciprocal_chained(C{g - eta.re, -eta.im});
            const C zeta_2 = zeta * eta_2;
            const C q_2 = (V::load(ratios_x + n * V::LANES) * q) * eta_2;
            const V r_x = V::load(ratios_x + (n + 1) * V::LANES);
            // c = ((n+1)/x) * (1 - 1/m^2). With a real factor, this scales both parts just as the
            // scalar complex-times-real does.
            const C c = (Real(n + 1) * X_inv) * One_minus_m_inv2;
            const C r_m = r * M_inv;
            // This is (r_x - c) - r/m. The real part is subtracted in that order, and the
            // imaginary part is -c.im - r_m.im.
            const C numerator_a{(r_x - c.re) - r_m.re, -c.im - r_m.im};
            const C m_r = M_ * r;
            const C numerator_b{r_x - m_r.re, -m_r.im};
            const C rho_a_2 = reciprocal(T_a - eta_2);
            const C rho_b_2 = reciprocal(T_b - eta_2);
            const C a_2 = q_2 * numerator_a * rho_a_2;
            const C b_2 = q_2 * numerator_b * rho_b_2;
            const C alpha_2 = zeta_2 * rho_a_2;
            const C beta_2 = zeta_2 * rho_b_2;
            // Lanes still in region 1 keep their own values and their eta, zeta and q. Region-2
            // results are computed for them too, possibly from unset zero state, but are
            // discarded.
            if (region_1) {
                a = select(in_1, a, a_2);
                b = select(in_1, b, b_2);
                alpha = select(in_1, alpha, alpha_2);
                beta = select(in_1, beta, beta_2);
                if (derivatives) {
                    rho_a = select(in_1, rho_a, rho_a_2);
                    rho_b = select(in_1, rho_b, rho_b_2);
                    eta_rho_a = select(in_1, eta_rho_a, eta_2 * rho_a_2);
                    eta_rho_b = select(in_1, eta_rho_b, eta_2 * rho_b_2);
                }
                eta = select(in_1, eta, eta_2);
                zeta = select(in_1, zeta, zeta_2);
                q = select(in_1, q, q_2);
            } else {
                a = a_2;
                b = b_2;
                alpha = alpha_2;
                beta = beta_2;
                if (derivatives) {
                    rho_a = rho_a_2;
                    rho_b = rho_b_2;
                    eta_rho_a = eta_2 * rho_a_2;
                    eta_rho_b = eta_2 * rho_b_2;
                }
                eta = eta_2;
                zeta = zeta_2;
                q = q_2;
            }
        }

        // A lane is active while n <= its N, and only active orders add to its sums.
        const M active = terms >= nr;
        const V alpha2 = abs2(alpha);
        const V beta2 = abs2(beta);
        const V term = two_n_plus_1 * (-D_over_m.im * alpha2 - m_D.im * beta2);
        absorption = select(active, absorption + term, absorption);
        for (std::size_t k = 0; k < V::LANES; ++k) {
            // Idle lanes and orders past a lane's N are not written, so each sequence gets exactly
            // N terms.
            if (k >= count || n > n_terms[k]) continue;
            out[A][k][n - 1] = Complex(a.re[k], a.im[k]);
            out[B][k][n - 1] = Complex(b.re[k], b.im[k]);
        }
        if (!derivatives) continue;

        const C r2 = r * r;
        // 1 + r^2 changes only the real part.
        const C one_plus_r2{r2.re + Real(1), r2.im};
        // The scalar grouping (n+1) * (2 r z_inv - z_inv^2) - (1 + r^2) is kept, with 2 r formed
        // first.
        const C D_prime_inner = (Real(2) * r) * Z_inv - Z_inv2;
        const C D_prime = Real(n + 1) * D_prime_inner - one_plus_r2;
        const C X = two_n_plus_1 * r - Z * one_plus_r2;
        const C W = (X - Real(2) * D) * M_inv2;
        const C alpha_sq = alpha * alpha;
        const C beta_sq = beta * beta;
        const Real n_n1 = nr * Real(n + 1);
        const V n_n1_x2 = n_n1 * X_inv2;
        const C D2 = D * D;
        // n(n+1)/x^2 is added to the real part of D^2 only, as in the scalar real-plus-complex
        // sum.
        const C da_dx = times_i(One_minus_m_inv2 * C{D2.re + n_n1_x2, D2.im} * alpha_sq);
        const C da_dm = times_i(alpha_sq * M_inv2 * (Real(2) * D - X));
        const C db_dx = times_i(M2_minus_one * beta_sq);
        const C db_dm_i = times_i(beta_sq * X);
        // Both parts are negated, which gives the scalar -times_i(beta^2 X).
        const C db_dm{-db_dm_i.re, -db_dm_i.im};
        for (std::size_t k = 0; k < V::LANES; ++k) {
            if (k >= count || n > n_terms[k]) continue;
            out[DA_DX][k][n - 1] = Complex(da_dx.re[k], da_dx.im[k]);
            out[DA_DM][k][n - 1] = Complex(da_dm.re[k], da_dm.im[k]);
            out[DB_DX][k][n - 1] = Complex(db_dx.re[k], db_dx.im[k]);
            out[DB_DM][k][n - 1] = Complex(db_dm.re[k], db_dm.im[k]);
        }

        const V n_x2 = nr * X_inv2;
        const C dT_a_dx{D_prime.re - n_x2, D_prime.im};
        const C m2_D_prime = M2 * D_prime;
        const C dT_b_dx{m2_D_prime.re - n_x2, m2_D_prime.im};
        const C inner_a = dT_a_dx - n_x * T_a;
        const C inner_b = dT_b_dx - n_x * T_b;
        // The real 1 is added to the real part of the inner term before multiplying by rho.
        const C G_a = rho_a * C{inner_a.re + Real(1), inner_a.im} + D_over_m * eta_rho_a;
        const C G_b = rho_b * C{inner_b.re + Real(1), inner_b.im} + m_D * eta_rho_b;
        const C rho_W = rho_a * W;
        const C rho_X = rho_b * X;
        const V im_a = D_over_m.im;
        const V im_b = m_D.im;
        const V A_x = D_prime.im - Real(2) * im_a * G_a.re;
        const V B_x = m2_D_prime.im - Real(2) * im_b * G_b.re;
        const V A_re = W.im - Real(2) * im_a * rho_W.re;
        const V B_re = X.im - Real(2) * im_b * rho_X.re;
        const V A_im = W.re + Real(2) * im_a * rho_W.im;
        const V B_im = X.re + Real(2) * im_b * rho_X.im;
        // The derivative sums are masked like the absorption sum, so orders past a lane's N do not
        // count.
        d_x = select(active, d_x + two_n_plus_1 * (-alpha2 * A_x - beta2 * B_x), d_x);
        d_re = select(active, d_re + two_n_plus_1 * (-alpha2 * A_re - beta2 * B_re), d_re);
        d_im = select(active, d_im + two_n_plus_1 * (-alpha2 * A_im - beta2 * B_im), d_im);
    }

    // Only real lanes report results; the sums of idle lanes are dropped.
    for (std::size_t k = 0; k < count; ++k) {
        sums[k].absorption = absorption[k];
        // Without derivatives, the three entries are zero, as in AbsorptionSums' default.
        sums[k].derivatives = derivatives ? std::array<Real, 3>{d_x[k], d_re[k], d_im[k]} : std::array<Real, 3>{};
    }
}

void solve_sse2(LaneState<double>& state, std::span<const BasicSphere<double>> spheres,
                std::span<Series<double>* const> series, std::span<AbsorptionSums<double>> sums, bool derivatives) {
    solve_group<Sse2>(state, spheres, series, sums, derivatives);
}

// The same source compiled for AVX (without FMA, which would change bits).
[[gnu::target("avx")]] void solve_avx(LaneState<double>& state, std::span<const BasicSphere<double>> spheres,
                                      std::span<Series<double>* const> series,
                                      std::span<AbsorptionSums<double>> sums, bool derivatives) {
    solve_group<Avx>(state, spheres, series, sums, derivatives);
}

}  // namespace

bool available(Path path) noexcept {
    // Sse2 is always reported available. Avx depends on the processor check at run time.
    return path == Path::Sse2 || __builtin_cpu_supports("avx");
}

std::size_t lanes(Path path) noexcept {
    // Avx groups hold 8 lanes and Sse2 groups hold 4.
    return path == Path::Avx ? Avx::LANES : Sse2::LANES;
}

Path best_path() noexcept {
    // The path is chosen once, on the first call, and reused afterward.
    static const Path best = available(Path::Avx) ? Path::Avx : Path::Sse2;
    return best;
}

template <>
void solve_lanes<double>(Path path, LaneState<double>& state, std::span<const BasicSphere<double>> spheres,
                         std::span<Series<double>* const> series, std::span<AbsorptionSums<double>> sums,
                         bool derivatives) {
    // Running the Avx path on a processor without AVX would execute instructions it lacks, so it
    // is asserted against.
    VELKOR_ASSERT(available(path), "the processor lacks the instructions of this path");
    if (path == Path::Avx)
        solve_avx(state, spheres, series, sums, derivatives);
    else
        solve_sse2(state, spheres, series, sums, derivatives);
}

}  // namespace kernel

namespace {

// Written without early exit so that the scan runs as vector compares.
bool any_nan(const kernel::Series<double>& series, const kernel::AbsorptionSums<double>& sums) {
    // NaN in any sum or in any coefficient part makes the group's result for this lane unusable.
    bool nan = std::isnan(sums.absorption);
    for (double d : sums.derivatives) nan |= std::isnan(d);
    for (const auto& sequence : series) {
        // Each std::complex<double> is read as its two doubles, real part first.
        const double* values = reinterpret_cast<const double*>(sequence.data());
        int found = 0;
        // x != x holds only for NaN.
        for (std::size_t k = 0; k < 2 * sequence.size(); ++k) found |= values[k] != values[k];
        nan |= found != 0;
    }
    return nan;
}

}  // namespace

void Lockstep::solve(std::span<const Sphere> spheres, bool derivatives) {
    const std::size_t count = spheres.size();
    VELKOR_ASSERT(count >= 1 && count <= lanes(), "a lockstep group holds 1 to lanes() spheres");
    // Only the first count entries are passed on; the rest stay null or default.
    std::array<kernel::Series<double>*, kernel::MAX_LANES> series{};
    std::array<kernel::AbsorptionSums<double>, kernel::MAX_LANES> sums{};
    for (std::size_t k = 0; k < count; ++k) series[k] = &lanes_[k].series_;
    kernel::solve_lanes<double>(path_, state_, spheres, std::span(series).first(count), std::span(sums).first(count),
                                derivatives);
    for (std::size_t k = 0; k < count; ++k) {
        Mie& lane = lanes_[k];
        // A lane with any NaN is solved again by the one-sphere kernel, in that lane's own state,
        // and the result replaces both its series and its sums.
        if (any_nan(lane.series_, sums[k])) [[unlikely]]
            sums[k] = kernel::solve(lane.state_, lane.series_, spheres[k].n_terms, spheres[k].x, spheres[k].m,
                                    derivatives);
        // The lane records the inputs and the sums that belong to its series, whichever solve
        // produced them.
        lane.x_ = spheres[k].x;
        lane.m_ = spheres[k].m;
        lane.derivatives_ = derivatives;
        lane.absorption_ = sums[k].absorption;
        lane.absorption_derivatives_ = sums[k].derivatives;
    }
}

}  // namespace velkor::mie
