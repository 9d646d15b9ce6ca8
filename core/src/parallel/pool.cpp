// Sequential stand-in of the pool: every split is the whole range, run on
// the calling thread.
#include "parallel/pool.hpp"

namespace velkor::parallel {

std::size_t workers() { return 1; }

void for_splits(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body) {
    if (n > 0) body(0, n);
}

void join(FunctionRef<void()> a, FunctionRef<void()> b) {
    a();
    b();
}

}  // namespace velkor::parallel
