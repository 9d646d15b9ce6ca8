// The scalar arguments of the ensemble functions and the request options
// built from them. This is the only place that writes the engine's
// EnsembleOptions, so the two checks the module makes before releasing the
// interpreter lock live here too: the Greek order limit, and a guard on the
// number of real values the result arrays would hold. With all orders the
// Greek length is known only after the run; the result arrays check it then.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ensemble/ensemble.hpp"
#include "error/error.hpp"

namespace velkor::bindings::ensemble {

using velkor::ensemble::EnsembleOptions;
using velkor::ensemble::EnsembleParam;
using velkor::ensemble::GreekRequest;

// The options of a request, with the Greek request kept beside them for
// laying out the results once the options have moved into the engine.
struct Request {
    EnsembleOptions options;
    GreekRequest greek = GreekRequest::off();
};

struct Settings {
    std::optional<std::uint64_t> greek;  // the order L; absent for None
    double rtol = 0.0;
    std::uint64_t max_panels = 0;
    bool all_orders = false;
    bool normalized = false;
    bool allow_unvalidated = false;
    bool refine_backscatter = false;

    // The options of a request of `rows` output rows and P derivative sets;
    // the cosines and the derivatives move into them. InvalidInput for a
    // Greek order above MAX_GREEK_ORDER (ignored with all_orders) and for
    // outputs above 2 * MAX_MIE_VALUES real values.
    error::Result<Request> options(std::vector<double> mu, std::vector<EnsembleParam> derivatives,
                                   std::uint64_t rows, std::uint64_t P) const;
};

}  // namespace velkor::bindings::ensemble
