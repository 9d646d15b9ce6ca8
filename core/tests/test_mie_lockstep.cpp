// The lockstep solve against the one-sphere solve, bit for bit: every lane's
// six coefficient sequences, absorption sum and its derivatives, over a
// seeded random table of the validated domain and tables of its edges,
// in groups that mix numbers of terms, regions and real and complex m, on
// every instruction path the processor offers.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mie/domain.hpp"
#include "mie/lockstep.hpp"
#include "mie/mie.hpp"

namespace {

using velkor::mie::check_inputs;
using velkor::mie::Lockstep;
using velkor::mie::Mie;
using velkor::mie::MieOptions;
using velkor::mie::MieSolution;
using velkor::mie::Sphere;
using velkor::mie::kernel::Path;
using Complex = std::complex<double>;

// The paths this processor can run; SSE2 always.
std::vector<Path> paths() {
    std::vector<Path> result;
    for (Path path : {Path::Sse2, Path::Avx})
        if (velkor::mie::kernel::available(path)) result.push_back(path);
    return result;
}

const char* name(Path path) { return path == Path::Avx ? "AVX" : "SSE2"; }

struct Input {
    double x;
    Complex m;
    std::optional<std::uint64_t> n_max = std::nullopt;
};

std::string describe(const Input& input) {
    std::ostringstream out;
    out.precision(17);
    out << "x = " << input.x << ", m = " << input.m.real() << " + " << input.m.imag() << "i";
    if (input.n_max) out << ", n_max = " << *input.n_max;
    return out.str();
}

bool same(double p, double q) { return std::bit_cast<std::uint64_t>(p) == std::bit_cast<std::uint64_t>(q); }
bool same(Complex p, Complex q) { return same(p.real(), q.real()) && same(p.imag(), q.imag()); }

// Solves `inputs` in lockstep groups of the given sizes (at most the
// path's lane count), in turn, and each sphere alone, with and without
// derivatives; returns the number of spheres that differed in any bit.
std::size_t differences(const std::vector<Input>& inputs, const std::vector<std::size_t>& group_sizes, Path path) {
    Lockstep lockstep(path);
    Mie alone;
    std::size_t differing = 0;
    for (bool derivatives : {false, true}) {
        std::size_t start = 0, turn = 0;
        while (start < inputs.size()) {
            const std::size_t size =
                std::min({group_sizes[turn++ % group_sizes.size()], inputs.size() - start, lockstep.lanes()});
            std::vector<Sphere> group;
            for (std::size_t k = 0; k < size; ++k) {
                const Input& input = inputs[start + k];
                const auto n = check_inputs(input.x, input.m, MieOptions{input.n_max, true});
                EXPECT_TRUE(n.ok()) << describe(input);
                group.push_back({input.x, input.m, *n});
            }
            lockstep.solve(group, derivatives);
            for (std::size_t k = 0; k < size; ++k) {
                const Input& input = inputs[start + k];
                const MieSolution lane = lockstep.solution(k);
                const auto solved = alone.solve(MieOptions{input.n_max, true}, derivatives, input.x, input.m);
                const MieSolution& reference = *solved;
                bool equal = lane.n_terms() == reference.n_terms() && lane.derivatives() == derivatives &&
                             same(lane.x(), input.x) && same(lane.m(), input.m) &&
                             same(lane.absorption(), reference.absorption());
                for (std::size_t p = 0; p < 3; ++p)
                    equal = equal && same(lane.absorption_derivatives()[p], reference.absorption_derivatives()[p]);
                for (std::size_t s = 0; s < 6; ++s) {
                    equal = equal && lane.series(s).size() == reference.series(s).size();
                    for (std::size_t n = 0; equal && n < lane.series(s).size(); ++n)
                        equal = same(lane.series(s)[n], reference.series(s)[n]);
                }
                EXPECT_TRUE(equal) << describe(input) << (derivatives ? ", with derivatives" : "") << ", lane " << k
                                   << " of " << size << ", " << name(path);
                differing += equal ? 0 : 1;
            }
            start += size;
        }
    }
    return differing;
}

// x log-uniform over the validated range (mostly below 300, where the
// table stays cheap), m drawn from kinds that stress different parts of
// the solve.
std::vector<Input> random_table(std::size_t count) {
    std::mt19937_64 rng(20261212);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto log_uniform = [&](double low, double high) {
        return std::exp(std::log(low) + (std::log(high) - std::log(low)) * unit(rng));
    };
    std::vector<Input> table;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = i % 50 == 0 ? log_uniform(300.0, 2e4) : log_uniform(1e-6, 300.0);
        Complex m;
        switch (i % 7) {
            case 0:  // weakly to strongly absorbing
                m = {log_uniform(0.1, 10.0), log_uniform(1e-8, 10.0)};
                break;
            case 1:  // real, sometimes with a negative zero
                m = {log_uniform(0.1, 10.0), i % 2 ? 0.0 : -0.0};
                break;
            case 2:  // next to 1
                m = {1.0 + (unit(rng) - 0.5) * log_uniform(1e-10, 1e-2), log_uniform(1e-12, 1e-3)};
                break;
            case 3: {  // |m| = 10
                const double angle = unit(rng) * std::acos(-1.0) / 2;
                m = {std::max(10.0 * std::cos(angle), 1e-3), 10.0 * std::sin(angle)};
                break;
            }
            case 4:  // small |m|
                m = {log_uniform(0.07, 0.2), log_uniform(1e-6, 0.1)};
                break;
            case 5:  // common water and glass
                m = {1.33 + 0.2 * unit(rng), log_uniform(1e-9, 1e-1)};
                break;
            default:  // the corner of the domain
                m = {10.0, 10.0 * unit(rng)};
                break;
        }
        table.push_back({x, m, std::nullopt});
    }
    return table;
}

TEST(Lockstep, RandomTableBitForBit) {
    const std::vector<Input> table = random_table(4000);
    for (Path path : paths()) EXPECT_EQ(differences(table, {8, 4, 7, 3, 8, 2, 5, 1, 6}, path), 0u) << name(path);
}

// Groups that put different regions, numbers of terms and kinds of m side
// by side, at the edges of the domain and beyond it.
TEST(Lockstep, EdgesBitForBit) {
    const double below_one = std::nextafter(1.0, 0.0);
    const struct {
        const char* reason;
        std::vector<Input> group;
    } cases[] = {
        {"hand-over at 1 next to region 2 only",
         {{1.0, {1.5, 0.1}}, {below_one, {1.5, 0.1}}, {0.3, {1.5, 0.1}}, {1.5, {1.33, 0.01}}}},
        {"far apart sizes", {{1e-6, {1.5, 0.01}}, {2e4, {1.5, 0.01}}, {0.1, {1.5, 0.01}}, {100.0, {1.5, 0.01}}}},
        {"real and complex m mixed",
         {{10.0, {1.5, 0.0}}, {10.0, {1.5, 1e-12}}, {10.0, {1.5, -0.0}}, {3.0, {2.0, 1.0}}}},
        {"all real", {{10.0, {1.5, 0.0}}, {0.5, {1.0, 0.0}}, {25.3, {1.33, 0.0}}, {1e3, {10.0, 0.0}}}},
        {"m equal to 1", {{0.5, {1.0, 0.0}}, {0.5, {1.0, 1e-300}}, {5.0, {1.0, 1e-12}}, {50.0, {1.0 + 1e-15, 0.0}}}},
        {"large index", {{1e3, {10.0, 10.0}}, {1e4, {10.0, 10.0}}, {1e3, {0.001, 10.0}}, {0.1, {10.0, 10.0}}}},
        {"integers", {{2.0, {1.5, 0.01}}, {3.0, {1.5, 0.01}}, {4.0, {1.5, 0.01}}, {5.0, {1.5, 0.01}}}},
        {"given numbers of terms",
         {{50.0, {1.5, 0.01}, 20}, {5.0, {1.5, 0.01}, 200}, {1.0, {1.5, 0.01}, 1}, {50.0, {1.5, 0.0}, 50}}},
        {"hard limits",
         {{1e-30, {1.5, 0.01}}, {1e-30, {1e-6, 0.0}}, {1.0, {1e3, 0.0}}, {1.0, {0.0, 1e3}}}},
        {"largest sizes", {{1e5, {1.5, 0.01}}, {2e4, {10.0, 10.0}}, {2e3, {999.0, 1.0}}}},
        {"lone sphere", {{7.5, {1.5, 0.01}}}},
        {"eight kinds",
         {{1.0, {1.5, 0.1}}, {1e-6, {1.5, 0.01}}, {10.0, {1.5, 0.0}}, {0.5, {1.0, 0.0}}, {1e3, {10.0, 10.0}},
          {3.0, {1.5, 0.01}}, {50.0, {1.5, 0.01}, 20}, {1e-30, {1.5, 0.01}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        for (Path path : paths()) EXPECT_EQ(differences(c.group, {c.group.size()}, path), 0u) << name(path);
    }
}

// A lane solved after a larger group keeps nothing of it: fewer lanes, no
// derivatives, smaller N.
TEST(Lockstep, ReuseLeavesNoTrace) {
    Lockstep lockstep;
    const std::vector<Sphere> large = {{100.0, {1.5, 0.1}, 0}, {200.0, {2.0, 1.0}, 0}, {50.0, {1.2, 0.0}, 0}};
    std::vector<Sphere> checked;
    for (Sphere s : large) checked.push_back({s.x, s.m, *check_inputs(s.x, s.m, MieOptions{})});
    lockstep.solve(checked, true);
    const double x = 1.5;
    const Complex m(1.33, 0.01);
    const std::vector<Sphere> small = {{x, m, *check_inputs(x, m, MieOptions{})}};
    lockstep.solve(small, false);
    Mie alone;
    const auto reference = alone.compute(MieOptions{}, x, m);
    const MieSolution lane = lockstep.solution(0);
    ASSERT_EQ(lane.n_terms(), reference->n_terms());
    for (std::size_t s = 0; s < 6; ++s) EXPECT_EQ(lane.series(s).size(), reference->series(s).size());
    EXPECT_FALSE(lane.derivatives());
    EXPECT_EQ(lane.absorption_derivatives(), (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_TRUE(same(lane.efficiencies()[2], reference->efficiencies()[2]));
}

}  // namespace
