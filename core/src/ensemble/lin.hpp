// Linearised values: one averaged quantity with its error bar and its first
// derivatives with respect to the requested parameters, each with its own
// error bar, carried through the last arithmetic of a wavelength (ratios,
// scalings, normalisation, the Greek projection).
//
// Errors propagate to first order without correlation terms, so the error bar
// of a result bounds the effect of the error bars of its operands. Nothing is
// checked: dividing by zero gives the IEEE infinities and not-a-number values,
// and callers that need a finite divisor test it first.
#pragma once

#include <cstdint>
#include <vector>

namespace velkor::ensemble::lin {

struct Lin {
    // One per requested parameter, in request order, and their error bars.
    std::vector<double> derivatives;
    std::vector<double> derivative_errors;
    double value = 0.0;
    double error = 0.0;

    // value with no error and n zero derivatives.
    static Lin constant(std::uint64_t n, double value);
    // Every field times x; the error too, by x itself (the engine scales by
    // positive factors only).
    static Lin scale(const Lin& a, double x);
    // a / b by the quotient rule, over the shorter of the two derivative lists.
    static Lin div(const Lin& a, const Lin& b);
};

}  // namespace velkor::ensemble::lin

namespace velkor::ensemble::engine {

// The averaged quantities of one output row: one value per quantity of the
// row, and per requested parameter one derivative per quantity, with error bars.
struct RowAverages {
    std::vector<double> values;
    std::vector<double> errors;
    // [parameter][quantity]
    std::vector<std::vector<double>> derivatives;
    std::vector<std::vector<double>> derivative_errors;

    // The Lin of quantity i.
    lin::Lin lin(std::uint64_t i) const;
};

}  // namespace velkor::ensemble::engine
