#include "serial/clock.h"
#include "serial/quarserial.h"
#include "virtual_clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// A pause lasts at least what was asked, short or long.
TEST(Sleep, LastsAtLeastWhatWasAsked) {
    for (unsigned ms : {20u, 250u}) {
        const uint32_t start = TickMs();
        SleepMs(ms);
        const uint32_t elapsed = TickMs() - start;
        EXPECT_GE(elapsed, ms);
        EXPECT_LT(elapsed, 10000u);
    }
}

// The pauses, idle waits and the tick of every layer run on the installed
// clock; the previous one comes back when the installer goes, also when
// installers nest.
TEST(ClockSeam, InstalledClockTakesEveryWaitAndTheOldOneComesBack) {
    EXPECT_EQ(&CurrentClock(), &SystemClock());
    const uint64_t prescribedBefore = PrescribedSleepMs();
    testclock::VirtualClock outer(5000);
    {
        ScopedClock useOuter(outer);
        EXPECT_EQ(&CurrentClock(), &outer);
        EXPECT_EQ(TickMs(), 5000u);
        SleepMs(60000);
        PollWaitMs(250);
        EXPECT_EQ(TickMs(), 65250u);
        EXPECT_EQ(outer.PausedMs(), 60000u);  // the idle wait is no pause
        {
            testclock::VirtualClock inner(0xFFFFFF00u);  // just before the wrap
            ScopedClock useInner(inner);
            const uint32_t start = TickMs();
            SleepMs(3000);
            EXPECT_EQ(TickMs() - start, 3000u);
            EXPECT_EQ(outer.NowMs(), 65250u);
        }
        EXPECT_EQ(&CurrentClock(), &outer);
    }
    EXPECT_EQ(&CurrentClock(), &SystemClock());
    EXPECT_EQ(PrescribedSleepMs() - prescribedBefore, 63000u);
}

class Zone : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        hadTz = tz != nullptr;
        if (tz) oldTz = tz;
    }
    void TearDown() override {
        if (hadTz)
            setenv("TZ", oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void Use(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    bool hadTz = false;
    std::string oldTz;
};

TEST_F(Zone, OffsetIncludesDaylightSaving) {
    struct Case {
        const char* tz;
        long offset;
    } fixed[] = {
        {"UTC0", 0},
        {"<+0530>-5:30", 19800},
        {"<-03>3", -10800},
        // one hour east with summer time all year round
        {"AAA-1BBB,J1/0,J365/25", 7200},
    };
    for (const Case& c : fixed) {
        Use(c.tz);
        EXPECT_EQ(UtcOffsetSeconds(), c.offset) << c.tz;
    }
    // Zones whose summer time depends on today: agree with the C library.
    for (const char* tz :
         {"CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
        Use(tz);
        time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        EXPECT_EQ(UtcOffsetSeconds(), local.tm_gmtoff) << tz;
    }
}

}  // namespace
