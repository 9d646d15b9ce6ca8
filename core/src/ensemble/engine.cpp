#include "ensemble/engine.hpp"

namespace velkor::ensemble::engine {

error::Result<std::vector<EnsembleResult>> run(std::span<const Component>, std::span<const double>,
                                               const EnsembleOptions&) {
    return error::Error::invalid_input("the ensemble engine is not built yet");
}

error::Result<std::vector<EnsembleResult>> run_batch(std::span<const distribution::SizeDistribution>,
                                                     std::span<const std::complex<double>>,
                                                     std::span<const double>, const EnsembleOptions&) {
    return error::Error::invalid_input("the ensemble engine is not built yet");
}

}  // namespace velkor::ensemble::engine
