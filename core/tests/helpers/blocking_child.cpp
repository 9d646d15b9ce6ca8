// The subprocess side of the blocking test (test_ensemble_blocking.cpp). A
// processor's cache sizes reach Eigen once per process, before its first
// product, so each configuration needs a fresh process: this one tells Eigen
// the sizes given on its command line (l1 l2 l3 in bytes) as if it had read
// them from the processor, then runs the engine's products and prints one
// digest of every bit they produced. Exits 0 when everything ran.
#include <Eigen/Core>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "ensemble/engine.hpp"
#include "ensemble/fast.hpp"
#include "mie/greek.hpp"
#include "mie/mie.hpp"
#include "special/gauss_legendre.hpp"

namespace {

using namespace velkor;
using Complex = std::complex<double>;

#define CHECK(condition)                                                                          \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);  \
            std::exit(1);                                                                         \
        }                                                                                         \
    } while (0)

// FNV-1a over the bytes of the values, in order.
struct Digest {
    std::uint64_t state = 14695981039346656037ull;
    void add(std::span<const double> values) {
        for (double v : values) {
            unsigned char bytes[sizeof v];
            std::memcpy(bytes, &v, sizeof v);
            for (unsigned char b : bytes) state = (state ^ b) * 1099511628211ull;
        }
    }
    void add(const ensemble::fast::Matrix& m) { add(std::span<const double>(m.data(), static_cast<std::size_t>(m.size()))); }
};

// The amplitude products of one panel of 15 spheres of 960 to 1100 terms,
// many more than a block of the inner dimension holds at any L1 size, and
// their projection onto Greek coefficients.
void panel_products(Digest& digest) {
    const std::uint64_t N = 1200, K = N + 5;
    auto rule = special::gauss_legendre::gauss_legendre(K);
    CHECK(rule.ok());
    const auto tables = ensemble::fast::BandTables::create(rule->nodes, N);
    for (bool derivatives : {false, true}) {
        auto products = ensemble::fast::PanelProducts::create(tables.rows(), N, derivatives);
        mie::Mie workspace;
        for (std::uint64_t k = 0; k < 15; ++k) {
            auto solution = workspace.solve({}, derivatives, 900.0 + 10.0 * static_cast<double>(k), Complex(1.5, 0.01));
            CHECK(solution.ok() && solution->n_terms() <= N);
            products.fill(k, *solution);
        }
        products.multiply(tables, N);
        digest.add(products.even);
        digest.add(products.odd);
    }

    auto projector = mie::greek::GreekProjector::create(300, 400);
    CHECK(projector.ok());
    auto projection = ensemble::fast::BandProjection::create(*projector);
    CHECK(projection.ok());
    std::array<ensemble::fast::Matrix, 4> values, errors;
    for (int t = 0; t < 4; ++t) {
        values[t] = ensemble::fast::Matrix::NullaryExpr(7, 400, [t](Eigen::Index i, Eigen::Index j) {
            return std::cos(0.37 * static_cast<double>(i + 7 * j + 1000 * t));
        });
        errors[t] = values[t].cwiseAbs() * 1e-3;
    }
    ensemble::fast::BandProjection::Coefficients coefficients, bounds;
    CHECK(projection->project(values, errors, coefficients, bounds).ok());
    for (int g = 0; g < 6; ++g) {
        digest.add(coefficients[g]);
        digest.add(bounds[g]);
    }
}

// A batch whose largest spheres need some 300 terms, with Greek coefficients.
void batch(Digest& digest) {
    using namespace velkor::ensemble::distribution;
    std::vector<SizeDistribution> distributions;
    distributions.emplace_back(Lognormal{10.0, 1.25});
    distributions.emplace_back(Lognormal{2.0, 1.6});
    distributions.emplace_back(Monodisperse{8.0});
    ensemble::EnsembleOptions options;
    options.rtol = 1e-4;
    options.max_panels = 10000;
    options.greek = ensemble::GreekRequest::order(6);
    options.mu = {1.0, 0.0, -1.0};
    auto rows = ensemble::engine::run_batch(distributions, std::vector<Complex>{Complex(1.45, 0.002)},
                                            std::vector<double>{0.5}, options);
    CHECK(rows.ok());
    for (const ensemble::EnsembleResult& row : *rows)
        for (const ensemble::Outputs* outputs : {&row.values, &row.errors}) {
            digest.add(outputs->scalars);
            for (const auto* table : outputs->greek->all()) digest.add(*table);
            for (const auto& phase : *outputs->phase) digest.add(phase);
        }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s l1 l2 l3\n", argv[0]);
        return 2;
    }
    Eigen::setCpuCacheSizes(std::atol(argv[1]), std::atol(argv[2]), std::atol(argv[3]));
    Digest digest;
    panel_products(digest);
    batch(digest);
    std::printf("%016llx\n", static_cast<unsigned long long>(digest.state));
    return 0;
}
