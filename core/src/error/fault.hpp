// Faults: violated internal invariants, never caused by user input. They
// unwind as a C++ exception to the boundary of the Python call, which reports
// them and raises an exception that ordinary `except Exception` does not catch.
#pragma once

#include <source_location>
#include <string>

namespace velkor::error {

struct Fault {
    std::string message;
    std::source_location where;
};

[[noreturn]] void fault(std::string message,
                        std::source_location where = std::source_location::current());

}  // namespace velkor::error

#define VELKOR_FAULT(message) ::velkor::error::fault((message))
#define VELKOR_ASSERT(condition, message)                        \
    do {                                                         \
        if (!(condition)) ::velkor::error::fault((message));     \
    } while (false)
