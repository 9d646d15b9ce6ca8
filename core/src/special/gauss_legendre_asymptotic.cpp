/*
 * Fills a Gauss-Legendre rule of at least 101 points without iteration. For each k up to ceil(n/2)
 * it takes the k-th zero of J0 and scales it by 1/(n + 1/2) to get the angle psi. A series in v =
 * 1/(n + 1/2)^2 corrects psi to the node angle, and the weight comes from J1(j_{0,k})^2 and a
 * second series. Each node goes to the upper end and its negation to the mirrored slot; an odd
 * rule then gets +0.0 in the middle.
 */
#include "special/gauss_legendre_asymptotic.hpp"

#include "error/fault.hpp"
#include "scalar/dd_trig.hpp"

namespace velkor::special::gauss_legendre_asymptotic {

namespace {

using scalar::dd::trig::cosine;
using scalar::dd::trig::sin_cos;

constexpr double PI = std::numbers::pi;

// The k-th zero of J0 (k counted from 1), with h = (k - 1/4) pi: tabulated,
// then McMahon's expansion (DLMF 10.21.19) in l = 1/(8h).
double bessel_j0_zero(std::uint64_t k, double h) {
    // k counts from 1, so the first 20 zeros come from the table at index k - 1.
    if (k <= BESSEL_J0_ZEROS.size()) return BESSEL_J0_ZEROS[k - 1];
    const double l = 0.125 / h;
    // In expanded form this is h + l - (124/3) l^3 + (120928/15) l^5 - (401743168/105) l^7.
    return (l * l * (l * l * (l * l * (-401743168.0 / 105.0) + 120928.0 / 15.0) - 124.0 / 3.0) + 1.0) * l + h;
}

// J1(j_{0,k})^2: tabulated, then its large-zero series in F = 1/h^2.
double bessel_j1_squared(std::uint64_t k, double h) {
    // Likewise, the first 10 values come from the table at index k - 1.
    if (k <= BESSEL_J1_SQUARED.size()) return BESSEL_J1_SQUARED[k - 1];
    const double F = 1.0 / (h * h);
    return (F * F *
                ((((F * (-171497088497.0 / 15206400.0) + 461797.0 / 1152.0) * F - 172913.0 / 8064.0) * F +
                  151.0 / 80.0) *
                     F -
                 7.0 / 24.0) +
            2.0) /
           (h * PI);
}

}  // namespace

void fill_rule(std::uint64_t n, std::span<double> nodes, std::span<double> weights) {
    VELKOR_ASSERT(n >= 101 && nodes.size() == n && weights.size() == n,
                  "asymptotic Gauss-Legendre rule needs n >= 101 and room for n nodes and weights");

    // rho = n + 1/2 is the natural large parameter; psi = j_{0,k} / rho.
    const double g = 1.0 / (static_cast<double>(n) + 0.5);
    const double v = g * g;
    const double rho_squared = 1.0 / (g * g);

    // For odd n, the last k lands on the middle slot n/2 from both sides; the store after the loop
    // replaces it with +0.0.
    const std::uint64_t half = (n + 1) / 2;
    for (std::uint64_t k = 1; k <= half; ++k) {
        const double h = (static_cast<double>(k) - 0.25) * PI;
        const double b = bessel_j0_zero(k, h);

        const double psi = b * g;
        const auto [s, co] = sin_cos(psi);
        // c = cot psi, t = 1/psi, u = cot^2 psi, m = psi cot psi - 1 and C = psi^3 are the
        // building blocks of both series.
        const double c = co / s;
        const double t = 1.0 / psi;
        const double u = c * c;
        const double m = psi * c - 1.0;
        const double C = psi * (psi * psi);

        // Node: theta = psi + v ((c - t)/8 + v (D + v Y)).
        const double D = ((u + 1.0) * 6.0 / psi + 25.0 / C - (u * 31.0 + 33.0) * c) / 384.0;
        const double E = (u * 3779.0 / 15360.0 + 635.0 / 1536.0) * u + 173.0 / 1024.0;
        const double G0 = c * (1.0 / 512.0) / (psi * psi);
        const double G1 = (u * 31.0 / 1024.0 + 11.0 / 1024.0) / psi;
        const double Y = (u + 1.0) * (G0 - G1 + (-25.0 / 3072.0) / C) + (E * c + (-1073.0 / 5120.0) / ((psi * psi) * C));
        const double theta = ((D + Y * v) * v + (c - t) * 0.125) * v + psi;
        // k = 1 gives the smallest angle and so the largest node, which goes to the last slot; the
        // nodes therefore come out ascending.
        const double x = cosine(theta);

        const double J = bessel_j1_squared(k, h);

        // Weight: 2 / ((psi / sin psi) J1^2 T), T the bracketed series in v.
        const double W0 = (t * t * ((1.0 - (u + u)) * (-3.0) + psi * c * 6.0 + t * t * (81.0 - psi * c * 31.0)) +
                           ((u * (-56.0) - 84.0) * u - 27.0)) /
                          384.0;
        const double U0 = ((u * 151.0 / 160.0 + 187.0 / 96.0) * u + 295.0 / 256.0) * u + 153.0 / 1024.0;
        const double N = (-119.0 / 768.0 - u * 35.0 / 384.0) * u - 65.0 / 1024.0;
        const double S0 = (u * 7.0 / 384.0 + 15.0 / 512.0) * u + 5.0 / 512.0;
        const double O = u * (1.0 / 512.0) - 13.0 / 1536.0;
        const double R0 = u * (-7.0 / 384.0) + 53.0 / 3072.0;
        const double P = c * 3749.0 / 15360.0;
        const double Q = t * (-1125.0 / 1024.0);
        const double T = (W0 + (U0 + ((S0 + ((R0 + (P + Q) * t) * t + O * c) * t) * t + N * c) * t) * v) * v +
                         ((t * t * m + 1.0) * 0.125 + rho_squared);
        // This one weight is shared by the node and its mirror.
        const double w = 2.0 / (((psi / s) * J) * T);

        nodes[n - k] = x;
        nodes[k - 1] = -x;
        weights[n - k] = w;
        weights[k - 1] = w;
    }
    if (n % 2 == 1) nodes[n / 2] = 0.0;
}

}  // namespace velkor::special::gauss_legendre_asymptotic
