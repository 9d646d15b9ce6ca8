#include "ensemble_settings.hpp"

#include <limits>
#include <utility>

#include "error/format.hpp"
#include "mie/greek.hpp"
#include "call.hpp"

namespace velkor::bindings::ensemble {
namespace {

constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();

}  // namespace

error::Result<Request> Settings::options(std::vector<double> mu, std::vector<EnsembleParam> derivatives,
                                         std::uint64_t rows, std::uint64_t P) const {
    // c: the real values of one row's value set that are known before the
    // run, the eleven outputs and, for an order L, six tables of L + 1 orders.
    GreekRequest request = GreekRequest::off();
    std::uint64_t c = 11;
    if (all_orders) {
        request = GreekRequest::all_orders();
    } else if (greek) {
        if (auto checked = velkor::mie::greek::check_order(*greek); !checked) return std::move(checked).error();
        request = GreekRequest::order(*greek);
        c = 6 * *greek + 17;
    }

    // One value set, one error set, and a derivative and a derivative-error
    // set per parameter.
    const std::uint64_t row = c + 4 * static_cast<std::uint64_t>(mu.size());
    const std::uint64_t r = product({rows, row}).value_or(SATURATED);
    const auto total = product({r, 2, P + 1});
    if (!total || *total > MAX_REAL_VALUES)
        return error::Error::invalid_input(format::format(
            "the ensemble outputs would exceed 2 * MAX_MIE_VALUES = {} real values", MAX_REAL_VALUES));

    Request out;
    out.greek = request;
    out.options.refine_order = std::nullopt;
    out.options.greek = request;
    out.options.mu = std::move(mu);
    out.options.derivatives = std::move(derivatives);
    out.options.rtol = rtol;
    out.options.max_panels = max_panels;
    out.options.unnormalized = !normalized;
    out.options.allow_unvalidated = allow_unvalidated;
    out.options.refine_backscatter = refine_backscatter;
    return out;
}

}  // namespace velkor::bindings::ensemble
