// One wavelength of the ensemble engine, for counting Mie solves under
// valgrind --tool=callgrind and for profiling with perf:
//
//   ensemble_driver MEDIAN WIDTH RE_M IM_M LAMBDA RTOL MAX_PANELS GREEK(0|1) [RANGE(0|1)]
//
// prints the lockstep group size, the panel count, the three cross sections and, with RANGE 1, the
// optical radius range of the distribution as the engine first sets it.
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ensemble/engine.hpp"
#include "ensemble/parts.hpp"
#include "mie/lockstep.hpp"

int main(int argc, char** argv) {
    using namespace velkor::ensemble;
    if (argc < 9) {
        std::fprintf(stderr, "usage: %s MEDIAN WIDTH RE_M IM_M LAMBDA RTOL MAX_PANELS GREEK [RANGE]\n", argv[0]);
        return 2;
    }
    const double median = std::atof(argv[1]), width = std::atof(argv[2]);
    const std::complex<double> m{std::atof(argv[3]), std::atof(argv[4])};
    const std::vector<double> lambda{std::atof(argv[5])};
    EnsembleOptions options;
    options.rtol = std::atof(argv[6]);
    options.max_panels = std::strtoull(argv[7], nullptr, 10);
    if (std::atoi(argv[8]) != 0) options.greek = GreekRequest::all_orders();
    std::vector<Component> components;
    components.push_back({{m}, distribution::Lognormal{median, width}, 1.0});
    if (argc > 9 && std::atoi(argv[9]) != 0) {
        auto parts = engine::parts(components, {}, options.rtol);
        if (!parts.ok()) return 1;
        std::printf("r_min %.17g r_max %.17g\n", (*parts)[0].r_min, (*parts)[0].r_max);
    }
    // The engine solves the 15 nodes of a panel in groups of this many spheres.
    std::printf("lanes %zu\n", velkor::mie::kernel::lanes(velkor::mie::kernel::best_path()));
    auto result = engine::run(components, lambda, options);
    if (!result.ok()) {
        std::fprintf(stderr, "engine failed\n");
        return 1;
    }
    const auto& row = result.value()[0];
    std::printf("panels %llu converged %d C_ext %.17g C_sca %.17g C_abs %.17g\n",
                static_cast<unsigned long long>(row.panels), row.converged ? 1 : 0, row.values.scalars[0],
                row.values.scalars[1], row.values.scalars[2]);
    return 0;
}
