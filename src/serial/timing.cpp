/*
 * Time services for the program go through a replaceable Clock. A monotonic system clock serves by
 * default, and a ScopedClock installs another clock for its lifetime, then restores the one it
 * replaced. TickMs, SleepMs and PollWaitMs all ask whichever clock is current. SleepMs also adds
 * each request to a running total that PrescribedSleepMs reads back. UtcOffsetSeconds works out
 * the local offset from UTC.
 */
#include "serial/clock.h"
#include "serial/quarserial.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {

// Milliseconds asked of SleepMs since start, whichever clock served them; atomic so concurrent
// sleepers are all counted.
std::atomic<uint64_t> gPrescribedMs{0};

void PlainSleep(unsigned ms) {
    // Sleeps until an absolute monotonic deadline, so a wait cut short by a signal resumes toward
    // the same end instead of starting the full delay again.
    struct timespec until {};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // One carry is enough because both parts are below a second, e.g. 900000000 ns plus 1500 ms
    // gives 1 s more and 1400000000 ns, then 2 s more and 400000000 ns.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    // clock_nanosleep returns its error number directly instead of setting errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {}
}

class MonotonicClock final : public Clock {
public:
    uint32_t NowMs() override {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t ms =
            static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
        // Cut to 32 bits, so the value wraps about every 49.7 days.
        return static_cast<uint32_t>(ms);
    }
    void Pause(unsigned ms) override { IdleWait(ms); }
    void IdleWait(unsigned ms) override { PlainSleep(ms); }
    short WaitFor(int fd, short events, unsigned ms) override {
        struct pollfd p {
            fd, events, 0
        };
        int r;
        // Each retry after EINTR waits the full timeout again; a timeout or any other error
        // returns 0.
        while ((r = ::poll(&p, 1, static_cast<int>(ms))) < 0 && errno == EINTR) {}
        return r > 0 ? p.revents : 0;
    }
};

MonotonicClock gSystemClock;
std::atomic<Clock*> gClock{&gSystemClock};

}  // namespace

Clock& SystemClock() { return gSystemClock; }

Clock& CurrentClock() { return *gClock.load(); }

// Clocks are restored in reverse order only if the scopes end in reverse order.
ScopedClock::ScopedClock(Clock& clock) : previous_(gClock.exchange(&clock)) {}

ScopedClock::~ScopedClock() { gClock.store(previous_); }

uint32_t TickMs() { return CurrentClock().NowMs(); }

int SleepMs(unsigned ms) {
    // Counted before the pause, so a substitute clock that does not really wait still adds to the
    // total.
    gPrescribedMs += ms;
    CurrentClock().Pause(ms);
    return 0;
}

uint64_t PrescribedSleepMs() { return gPrescribedMs.load(); }

int PollWaitMs(unsigned ms) {
    CurrentClock().IdleWait(ms);
    return 0;
}

long UtcOffsetSeconds() {
    time_t now = time(nullptr);
    struct tm local {};
    struct tm utc {};
    if (!localtime_r(&now, &local) || !gmtime_r(&now, &utc)) return 0;
    // Reading the UTC fields as local standard time makes now - asLocal the standard offset; an
    // hour is added while DST is on. Example: at UTC-5 with no DST, 12:00 UTC is read as 12:00
    // local, which is 17:00 UTC, so the result is -18000.
    long dst = local.tm_isdst > 0 ? 3600 : 0;
    // The UTC fields read back as local standard time.
    utc.tm_isdst = 0;
    time_t asLocal = mktime(&utc);
    if (asLocal == static_cast<time_t>(-1)) return 0;
    return static_cast<long>(now - asLocal) + dst;
}
