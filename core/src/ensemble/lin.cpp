// First-order error propagation through quotients and scalings (see lin.hpp).
#include "ensemble/lin.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "error/fault.hpp"

namespace velkor::ensemble::lin {

Lin Lin::constant(std::uint64_t n, double value) {
    // Both derivative lists get n zeros, with zero error bars.
    return Lin{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), value, 0.0};
}

Lin Lin::scale(const Lin& a, double x) {
    Lin result{a.derivatives, a.derivative_errors, a.value * x, a.error * x};
    for (double& d : result.derivatives) d *= x;
    for (double& e : result.derivative_errors) e *= x;
    return result;
}

Lin Lin::div(const Lin& a, const Lin& b) {
    const std::size_t n = std::min(a.derivatives.size(), b.derivatives.size());
    VELKOR_ASSERT(a.derivative_errors.size() >= n && b.derivative_errors.size() >= n,
                  "an error bar for every derivative of a linearised value");
    const double q = a.value / b.value;
    // The quotient's error bar adds a's error and |q| times b's, over |b|: a = 6 ± 0.1 and b = 2 ±
    // 0.1 give q = 3 and e = (0.3 + 0.1)/2 = 0.2.
    const double e = (std::abs(q) * b.error + a.error) / std::abs(b.value);
    Lin result{std::vector<double>(n), std::vector<double>(n), q, e};
    for (std::size_t k = 0; k < n; ++k) {
        // Quotient rule (a' - q b')/b; its error bar adds the error of a', that of b' scaled by
        // |q|, |d| times b's error and |b'| times q's error e, all over |b|.
        const double d = (a.derivatives[k] - b.derivatives[k] * q) / b.value;
        result.derivatives[k] = d;
        result.derivative_errors[k] = (((b.derivative_errors[k] * std::abs(q) + a.derivative_errors[k]) +
                                        std::abs(d) * b.error) +
                                       std::abs(b.derivatives[k]) * e) /
                                      std::abs(b.value);
    }
    return result;
}

}  // namespace velkor::ensemble::lin

namespace velkor::ensemble::engine {

// Gathers quantity i from each parameter's derivative row, in parameter order, into one Lin.
lin::Lin RowAverages::lin(std::uint64_t i) const {
    VELKOR_ASSERT(i < values.size() && i < errors.size(), "a quantity of the row");
    VELKOR_ASSERT(derivative_errors.size() == derivatives.size(), "an error bar for every derivative row");
    lin::Lin result{{}, {}, values[i], errors[i]};
    result.derivatives.reserve(derivatives.size());
    result.derivative_errors.reserve(derivatives.size());
    for (std::size_t p = 0; p < derivatives.size(); ++p) {
        VELKOR_ASSERT(i < derivatives[p].size() && i < derivative_errors[p].size(), "a quantity of the row");
        result.derivatives.push_back(derivatives[p][i]);
        result.derivative_errors.push_back(derivative_errors[p][i]);
    }
    return result;
}

}  // namespace velkor::ensemble::engine
