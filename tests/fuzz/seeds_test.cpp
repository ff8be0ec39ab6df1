// A fuzz target's seed corpus (QUARBSL_SEEDS) run through the target's
// checks as an ordinary test.
#include "fuzz/seed_corpus.h"

TEST(FuzzSeeds, EverySeedAndEveryCutOfItPassTheTargetChecks) { EXPECT_GE(RunSeedCorpus(QUARBSL_SEEDS), 5); }
