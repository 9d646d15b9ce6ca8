// The amplitude functions S1(mu) and S2(mu) of one solved sphere, and the
// same sums over the coefficient derivatives.
//
//     S1 = sum_n c_n (a_n pi_n + b_n tau_n),   S2 = sum_n c_n (a_n tau_n + b_n pi_n),
//     c_n = (2n + 1) / (n (n + 1)),
//
// with the angular functions of Bohren and Huffman (1983, eqs. 4.47 and
// 4.74): pi_1 = 1, pi_2 = 3 mu, tau_1 = mu, and upward
//     tau_n     = n mu pi_n - (n + 1) pi_{n-1},
//     pi_{n+1}  = ((2n + 1) mu pi_n - (n + 1) pi_{n-1}) / n.
// mu is the cosine of the scattering angle, mu = 1 forward. At mu = 1,
// pi_n = tau_n = n (n + 1) / 2 are integers that the recurrence forms
// exactly, so S1(1) = S2(1) holds to the bit. The sums run upward in plain
// float64 arithmetic, with no scaling and no early stop: the ensemble
// engine repeats this recurrence and the two must agree bit for bit.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <span>

namespace velkor::mie::amplitudes {

template <class T>
using Sequence = std::span<const std::complex<T>>;

// The pair (S1, S2) of one series.
template <class T>
using Pair = std::array<std::complex<T>, 2>;

// For every series k of the pairs (a, b) in `series`, S1 and S2 at mu over
// the first n_terms orders. The weights p = c_n pi_n, t = c_n tau_n are
// shared by all series, so S1 and S2 of the coefficients come out the same
// whether or not derivative series ride along.
template <class T, std::size_t K>
std::array<Pair<T>, K> sums(T mu, std::size_t n_terms, const std::array<std::array<Sequence<T>, 2>, K>& series) {
    std::array<Pair<T>, K> s{};
    T pi_previous = 0;
    T pi = 1;
    for (std::size_t n = 1; n <= n_terms; ++n) {
        const T order = static_cast<T>(n);
        const T c = static_cast<T>(2 * n + 1) / (static_cast<T>(n + 1) * order);
        const T tau = (mu * order) * pi - static_cast<T>(n + 1) * pi_previous;
        const T p = c * pi;
        const T t = c * tau;
        for (std::size_t k = 0; k < K; ++k) {
            const std::complex<T>& a = series[k][0][n - 1];
            const std::complex<T>& b = series[k][1][n - 1];
            s[k][0] = (s[k][0] + p * a) + t * b;
            s[k][1] = (s[k][1] + t * a) + p * b;
        }
        const T pi_next = ((static_cast<T>(2 * n + 1) * mu) * pi - static_cast<T>(n + 1) * pi_previous) / order;
        pi_previous = pi;
        pi = pi_next;
    }
    return s;
}

}  // namespace velkor::mie::amplitudes
