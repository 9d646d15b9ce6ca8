// The engine when an allocation fails: a request that meets the failure ends
// in std::bad_alloc, and every later request on the same pool gives the bits
// of an undisturbed run. Greek requests take the matrix fast path, whose
// panel matrices change shape from panel to panel and from block to block,
// so a failure can fall on a matrix that already holds a block.
//
// malloc of this test binary forwards to the next definition (the C
// library's, or the sanitizer's) and, when armed, fails one chosen call:
// Eigen allocates with malloc, out of reach of a replaced operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ensemble/engine.hpp"
#include "ensemble/ensemble.hpp"
#include "ensemble/fast.hpp"
#include "special/gauss_legendre.hpp"

namespace {

// Calls for blocks of this size and more are counted: the engine's matrices
// and larger buffers, not the many small vectors (whose growth the standard
// containers undo when it fails).
constexpr std::size_t COUNTED = 512;
// The number of the counted call to fail, from 1 since arming; 0 disarmed.
std::atomic<std::uint64_t> fail_at{0};
std::atomic<std::uint64_t> calls{0};
std::atomic<bool> failed{false};

}  // namespace

// The allocator behind this malloc: the sanitizer's when it is linked in
// (GCC's runtime names its malloc so), else the C library's. Named, not
// looked up with dlsym: the loader and the sanitizer call malloc before any
// lookup could be made.
extern "C" void* __interceptor_malloc(std::size_t) __attribute__((weak));
extern "C" void* __libc_malloc(std::size_t);

// Uninstrumented: the sanitizer calls it before its shadow memory exists.
extern "C" __attribute__((no_sanitize("address", "undefined"))) void* malloc(std::size_t size) noexcept {
    const std::uint64_t target = fail_at.load(std::memory_order_relaxed);
    if (target != 0 && size >= COUNTED && calls.fetch_add(1, std::memory_order_relaxed) + 1 == target) {
        failed.store(true, std::memory_order_relaxed);
        return nullptr;
    }
    return __interceptor_malloc ? __interceptor_malloc(size) : __libc_malloc(size);
}

namespace {

using namespace velkor;
using namespace velkor::ensemble;
using namespace velkor::ensemble::distribution;
using Complex = std::complex<double>;

// The k-th counted call from now fails.
void arm(std::uint64_t k) {
    calls = 0;
    failed = false;
    fail_at = k;
}

// Every value of every output set of every row, as bits.
std::vector<std::uint64_t> bits(const std::vector<EnsembleResult>& rows) {
    std::vector<std::uint64_t> out;
    auto add = [&](const Outputs& o) {
        for (double v : o.scalars) out.push_back(std::bit_cast<std::uint64_t>(v));
        if (o.phase)
            for (const auto& table : *o.phase)
                for (double v : table) out.push_back(std::bit_cast<std::uint64_t>(v));
        if (o.greek)
            for (const std::vector<double>* table : o.greek->all())
                for (double v : *table) out.push_back(std::bit_cast<std::uint64_t>(v));
    };
    for (const EnsembleResult& row : rows) {
        add(row.values);
        add(row.errors);
        for (const Outputs& o : row.d) add(o);
        for (const Outputs& o : row.d_errors) add(o);
        out.push_back(row.panels);
    }
    return out;
}

TEST(AllocationFailure, EndsInBadAllocAndLeavesThePoolHealthy) {
    struct Case {
        const char* why;
        GreekRequest greek;
        std::vector<double> mu;
        std::vector<EnsembleParam> derivatives;
    };
    const EnsembleParam median{std::nullopt, ParamKind::distribution("median_radius"), 0};
    const EnsembleParam m_real{std::nullopt, ParamKind::m_real(), 0};
    const Case cases[] = {
        {"phase matrix only", GreekRequest::off(), {-1.0, -0.5, 0.0, 0.5, 1.0}, {median}},
        // Bands of several rungs; 16 orders, so the projection takes several node blocks.
        {"Greek order, radius derivative", GreekRequest::order(16), {-1.0, 0.0, 1.0}, {median}},
        // The m-derivative products, twice as wide.
        {"all orders, m derivative", GreekRequest::all_orders(), {0.3}, {m_real}},
    };
    const Complex m(1.45, 0.002);
    const std::vector<double> wavelengths{1.0};
    const std::vector<Component> components{{{m}, Lognormal{0.2, 1.3}, 1.0}};
    for (const Case& c : cases) {
        EnsembleOptions o;
        o.greek = c.greek;
        o.mu = c.mu;
        o.derivatives = c.derivatives;
        o.rtol = 1e-2;
        o.max_panels = 1000;
        auto clean = [&] {
            auto r = engine::run(components, wavelengths, o);
            EXPECT_TRUE(r.ok()) << c.why;
            return r.ok() ? bits(*r) : std::vector<std::uint64_t>{};
        };
        const std::vector<std::uint64_t> reference = clean();
        bool thrown = false;
        // Each counted call in turn fails, until a run ends before the call.
        for (std::uint64_t k = 1;; ++k) {
            arm(k);
            std::string outcome;
            try {
                auto r = engine::run(components, wavelengths, o);
                fail_at = 0;
                outcome = !r.ok() ? r.error().display() : bits(*r) == reference ? "" : "other bits";
            } catch (const std::bad_alloc&) {
                fail_at = 0;
                thrown = true;
            }
            EXPECT_EQ(outcome, "") << c.why << ", call " << k << " failing";
            EXPECT_EQ(clean(), reference) << c.why << ", after call " << k << " failed";
            if (!failed) break;
        }
        EXPECT_TRUE(thrown) << c.why;
    }
}

// The products of a panel kept from one multiply to the next, as pass 2
// keeps them from panel to panel: after a multiply that failed midway, the
// next one gives the bits of a fresh object.
TEST(AllocationFailure, PanelProductsAfterAFailedMultiply) {
    const auto rule = special::gauss_legendre::gauss_legendre(61);
    ASSERT_TRUE(rule.ok());
    const std::uint64_t N = 40;
    const auto tables = fast::BandTables::create(rule->nodes, N);
    auto products = [&] {
        auto p = fast::PanelProducts::create(tables.rows(), N, false);
        for (Eigen::Index i = 0; i < p.coefficients.rows(); ++i)
            for (Eigen::Index j = 0; j < p.coefficients.cols(); ++j)
                p.coefficients(i, j) = std::sin(1.0 + static_cast<double>(i) + 0.37 * static_cast<double>(j));
        return p;
    };
    auto same = [](const fast::Matrix& a, const fast::Matrix& b) {
        return a.rows() == b.rows() && a.cols() == b.cols() &&
               std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
    };
    auto fresh = products();
    fresh.multiply(tables, 30);
    bool thrown = false;
    for (std::uint64_t k = 1;; ++k) {
        auto p = products();
        // Row blocks of another width before the one that fails.
        p.multiply(tables, 20);
        arm(k);
        try {
            p.multiply(tables, 30);
        } catch (const std::bad_alloc&) {
            thrown = true;
        }
        fail_at = 0;
        p.multiply(tables, 30);
        EXPECT_TRUE(same(p.even, fresh.even) && same(p.odd, fresh.odd)) << "call " << k << " failing";
        if (!failed) break;
    }
    EXPECT_TRUE(thrown);
}

}  // namespace
