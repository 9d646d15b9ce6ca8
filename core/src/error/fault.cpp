/*
 * Throws a Fault holding the message and the call site.
 */
#include "error/fault.hpp"

#include <utility>

namespace velkor::error {

void fault(std::string message, std::source_location where) {
    throw Fault{std::move(message), where};
}

}  // namespace velkor::error
