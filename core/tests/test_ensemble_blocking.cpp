// The engine's products give the same bits whatever cache sizes Eigen read
// from the processor: each configuration runs in a process of its own
// (helpers/blocking_child.cpp), since Eigen takes the sizes once per process,
// and every process must print the same digest. Sizes of processors in use
// and some beyond them: the L1 decides how a product of many Mie terms is
// cut along its inner dimension, and with it the order of each sum.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string digest_with_caches(const std::string& sizes) {
    const std::string command = std::string(VELKOR_BLOCKING_CHILD) + " " + sizes;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int status = pclose(pipe);
    return status == 0 ? out : "exit status " + std::to_string(status) + ": " + out;
}

TEST(ProductBlocking, BitsDoNotFollowTheCacheSizes) {
    const std::vector<std::string> caches = {
        "32768 1048576 33554432",    // 32 KiB L1, 1 MiB L2 (AMD Zen 3 and 4, Intel Skylake-SP)
        "49152 2097152 33554432",    // 48 KiB L1, 2 MiB L2 (Intel Sapphire Rapids)
        "65536 524288 16777216",     // 64 KiB L1
        "16384 262144 8388608",      // 16 KiB L1, an older processor
    };
    const std::string first = digest_with_caches(caches.front());
    ASSERT_EQ(first.size(), 17u) << first;
    for (std::size_t i = 1; i < caches.size(); ++i) EXPECT_EQ(digest_with_caches(caches[i]), first) << caches[i];
}

}  // namespace
