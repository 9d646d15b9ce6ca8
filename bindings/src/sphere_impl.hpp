// Template definitions of sphere.hpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <vector>

#include "error/format.hpp"
#include "mie/kernel.hpp"
#include "mie/lockstep.hpp"
#include "mie/mie.hpp"

namespace velkor::bindings::mie {

// Spheres per block: enough for neighbours of similar size after sorting,
// few enough that a refused element is found soon after the ones before it.
inline constexpr std::size_t SOLVE_BLOCK = 256;

template <class Visit>
void solve_each(const Spheres& s, Visit&& visit) {
    using velkor::mie::Lockstep;
    const std::size_t len = s.len();
    auto xi = s.x.view().begin();
    auto mi = s.m.view().begin();
    velkor::mie::Mie workspace;
    if (len < 2) {
        for (std::size_t i = 0; i < len; ++i, xi.next(), mi.next()) {
            auto solved = workspace.solve(s.options, s.derivatives, *xi, *mi);
            if (!solved) throw Failure{at(i, std::move(solved).error())};
            visit(i, *solved);
        }
        return;
    }

    // Lanes of one group run to the longest continued fraction and the
    // largest N among them, so a group gathers spheres of like real-ness,
    // fraction start and N: sorted by these within the block.
    using Key = std::tuple<bool, std::uint64_t, std::uint64_t>;
    std::vector<velkor::mie::Sphere> spheres;
    std::vector<Key> keys;
    std::vector<std::size_t> order;
    Lockstep lockstep;
    for (std::size_t begin = 0; begin < len; begin += SOLVE_BLOCK) {
        const std::size_t end = std::min(len, begin + SOLVE_BLOCK);
        std::optional<Failure> refused;
        spheres.clear();
        keys.clear();
        for (std::size_t i = begin; i < end; ++i, xi.next(), mi.next()) {
            const double x = *xi;
            const Complex m = *mi;
            auto n = velkor::mie::check_inputs(x, m, s.options);
            if (!n) {
                refused = Failure{at(i, std::move(n).error())};
                break;
            }
            spheres.push_back({x, m, *n});
            const double modulus = std::hypot(x * m.real(), x * m.imag());
            keys.emplace_back(m.imag() == 0.0, velkor::mie::kernel::continued_fraction_start(*n, modulus), *n);
        }
        order.resize(spheres.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::ranges::stable_sort(order, {}, [&](std::size_t k) { return keys[k]; });

        std::optional<std::pair<std::size_t, Failure>> failed;
        const auto visit_one = [&](std::size_t k, const velkor::mie::MieSolution& solution) {
            const std::size_t i = begin + k;
            try {
                visit(i, solution);
            } catch (Failure& failure) {
                if (!failed || i < failed->first) failed.emplace(i, std::move(failure));
            }
        };
        for (std::size_t g = 0; g < order.size(); g += lockstep.lanes()) {
            const std::size_t count = std::min(lockstep.lanes(), order.size() - g);
            // A group costs about as much as two or three spheres alone, so a
            // remnant of a quarter of the lanes or less is solved one by one.
            if (4 * count <= lockstep.lanes()) {
                for (std::size_t k = 0; k < count; ++k) {
                    const velkor::mie::Sphere& lone = spheres[order[g + k]];
                    visit_one(order[g + k], *workspace.solve(s.options, s.derivatives, lone.x, lone.m));
                }
                continue;
            }
            std::array<velkor::mie::Sphere, velkor::mie::kernel::MAX_LANES> group;
            for (std::size_t k = 0; k < count; ++k) group[k] = spheres[order[g + k]];
            lockstep.solve(std::span(group).first(count), s.derivatives);
            for (std::size_t k = 0; k < count; ++k) visit_one(order[g + k], lockstep.solution(k));
        }
        if (failed) throw std::move(failed->second);
        if (refused) throw std::move(*refused);
    }
}

}  // namespace velkor::bindings::mie
