// The settings-file fuzz target's seeds as an ordinary test: each seed, and
// each seed cut short at every length, goes through the target's checks
// (which abort on a broken invariant).
#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(SettingsFileSeeds, EverySeedAndEveryCutOfItPassTheReaderChecks) {
    const std::string dir = QUARBSL_SETTINGS_SEEDS;
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    int seeds = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
        const std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(seed.empty()) << e->d_name;
        for (std::size_t n = 0; n <= seed.size(); ++n)
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(seed.data()), n);
        ++seeds;
    }
    closedir(d);
    EXPECT_GE(seeds, 8);
}
