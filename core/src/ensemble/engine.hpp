// The ensemble engine's entry points: a mixture averaged into one output row
// per wavelength (`run`), and many distributions sharing one refractive
// index and one panel set per wavelength (`run_batch`). Every wavelength is
// one work item of the worker pool; the first failing wavelength in index
// order is the call's error, whatever finished first.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "ensemble/distribution.hpp"
#include "ensemble/ensemble.hpp"
#include "ensemble/parts.hpp"
#include "error/error.hpp"

namespace velkor::ensemble::engine {

// One output row: the parts (ascending indices into the part list) averaged
// into it, and the row's total weight, the divisor of each component weight.
struct Unit {
    std::vector<std::uint64_t> parts;
    double weight;
};

// Parts that share one panel set, and one Mie solve per size node; never
// empty. Its refractive index is the first part's.
using PanelGroup = std::vector<std::uint64_t>;

// One result per wavelength, in wavelength order.
error::Result<std::vector<EnsembleResult>> run(std::span<const Component> components,
                                               std::span<const double> wavelengths, const EnsembleOptions& options);

// One result per (distribution, wavelength), distribution-major: index d * n_wl + w.
error::Result<std::vector<EnsembleResult>> run_batch(std::span<const distribution::SizeDistribution> distributions,
                                                     std::span<const std::complex<double>> refractive_index,
                                                     std::span<const double> wavelengths,
                                                     const EnsembleOptions& options);

// Everything of one wavelength: one result per Unit, in Unit order. index
// selects each part's refractive index. greek_rows, when not 0, is the number
// of rows of the whole call, against which an oversized Greek output is
// refused before pass 2.
error::Result<std::vector<EnsembleResult>> wavelength(std::span<const Part> parts, std::span<const PanelGroup> groups,
                                                      std::span<const Unit> units, double lambda, std::uint64_t index,
                                                      const EnsembleOptions& options, std::uint64_t greek_rows = 0);

}  // namespace velkor::ensemble::engine
