// The four independent elements of the phase matrix of a sphere from its
// amplitudes (Bohren and Huffman 1983, eq. 4.77; Hovenier, van der Mee and
// Domke 2004 for the names F11, F12, F33, F34):
//
//     F11 = k (|S1|^2 + |S2|^2) / 2,   F12 = k (|S2|^2 - |S1|^2) / 2,
//     F33 = k Re(S1 S2*),              F34 = k Im(S2 S1*).
//
// k = 4/x^2 gives efficiency units, in which half the integral of F11 over
// mu in [-1, 1] is Q_sca; the normalised form divides by Q_sca, so k = 2/S
// with S the scattering sum. Elements are always ordered F11, F12, F33, F34.
// F22 = F11 and F44 = F33 for a sphere, so these four are all there is.
#pragma once

#include <complex>

namespace velkor::mie::phase {

// The unscaled products B11, B12, B33, B34 of one pair of amplitudes.
template <class Real>
struct Products {
    Real b11, b12, b33, b34;
};

template <class Real>
Products<Real> products(std::complex<Real> s1, std::complex<Real> s2) {
    const Real norm1 = s1.real() * s1.real() + s1.imag() * s1.imag();
    const Real norm2 = s2.real() * s2.real() + s2.imag() * s2.imag();
    return {(norm1 + norm2) * Real(0.5), (norm2 - norm1) * Real(0.5), s1.real() * s2.real() + s1.imag() * s2.imag(),
            s1.real() * s2.imag() - s1.imag() * s2.real()};
}

}  // namespace velkor::mie::phase
