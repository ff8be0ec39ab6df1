// Clocks a test installs (ScopedClock) to run the device layers' time-outs
// and pauses without waiting them out.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>

#include "serial/clock.h"

namespace testclock {

// Time that moves only when the code under test waits: every pause, idle
// wait and wait for a port advances it by the whole wait at once. A wait
// for a port still looks at the port, so bytes already there (written by
// the test before the call) end it as they would on a real line. For a far
// end that is silent or that the test feeds itself, never for one that
// answers in real time.
class VirtualClock : public Clock {
public:
    explicit VirtualClock(uint32_t startMs = 1000) : now_(startMs) {}

    uint32_t NowMs() override { return now_; }
    void Pause(unsigned ms) override {
        now_ += ms;
        paused_ += ms;
    }
    void IdleWait(unsigned ms) override { now_ += ms; }
    short WaitFor(int fd, short events, unsigned ms) override {
        struct pollfd p {fd, events, 0};
        if (::poll(&p, 1, 0) > 0 && p.revents != 0) return p.revents;
        now_ += ms;
        return 0;
    }

    uint64_t PausedMs() const { return paused_; }

private:
    std::atomic<uint32_t> now_;
    std::atomic<uint64_t> paused_{0};
};

// Real time, except that no pause the protocols prescribe lasts longer than
// capMs: for a far end that answers in real time and does not count on the
// host's pauses (the simulator, whose own restart times are set below the
// cap). The tick stays real, so every time-out still gives the far end its
// full time to answer.
class ShortPauseClock : public Clock {
public:
    explicit ShortPauseClock(unsigned capMs) : capMs_(capMs) {}

    uint32_t NowMs() override { return SystemClock().NowMs(); }
    void Pause(unsigned ms) override {
        asked_ += ms;
        SystemClock().Pause(ms < capMs_ ? ms : capMs_);
    }
    void IdleWait(unsigned ms) override { SystemClock().IdleWait(ms); }
    short WaitFor(int fd, short events, unsigned ms) override { return SystemClock().WaitFor(fd, events, ms); }

    uint64_t AskedMs() const { return asked_; }

private:
    unsigned capMs_;
    std::atomic<uint64_t> asked_{0};
};

}  // namespace testclock
