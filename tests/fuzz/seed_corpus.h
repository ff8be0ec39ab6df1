// A fuzz target's seeds as an ordinary test: each seed, and each seed cut
// short at every length, goes through the target's checks (which abort on a
// broken invariant). The test that includes this links the target's source.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Runs every seed in dir and every cut of it; returns the number of seeds.
inline int RunSeedCorpus(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    EXPECT_NE(d, nullptr) << dir;
    if (!d) return 0;
    int seeds = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
        const std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(seed.empty()) << e->d_name;
        for (std::size_t n = 0; n <= seed.size(); ++n)
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(seed.data()), n);
        ++seeds;
    }
    closedir(d);
    return seeds;
}
