// Clocks a test installs (ScopedClock) to run the device layers' time-outs
// and pauses without waiting them out.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>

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
        struct pollfd p {
            fd, events, 0
        };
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
    short WaitFor(int fd, short events, unsigned ms) override {
        return SystemClock().WaitFor(fd, events, ms);
    }

    uint64_t AskedMs() const { return asked_; }

private:
    unsigned capMs_;
    std::atomic<uint64_t> asked_{0};
};

// Real time, except that a wait the far end will certainly leave as it is
// passes at once. The far end is asked before every stretch of a wait;
// skip(ms, hostWaitsForNothing) lets ms pass on its side and returns true
// only when nothing can reach the host meanwhile and hostWaitsForNothing()
// holds (for a wait for a port: nothing is there yet). Otherwise the wait
// goes on in real time, a slice at a time, asking again after each; so
// every time-out still gives a far end that may answer its full time, and
// a far end that cannot answer costs nothing. The tick runs ahead of the
// system's by the time skipped, as the far end's clock does.
class QuietFarEndClock : public Clock {
public:
    using Skip = std::function<bool(unsigned ms, const std::function<bool()>& hostWaitsForNothing)>;

    explicit QuietFarEndClock(Skip skip) : skip_(std::move(skip)) {}

    uint32_t NowMs() override { return SystemClock().NowMs() + static_cast<uint32_t>(skipped_.load()); }
    // A pause or an idle wait ends at its time whatever arrives.
    void Pause(unsigned ms) override { Wait(ms, -1, 0); }
    void IdleWait(unsigned ms) override { Wait(ms, -1, 0); }
    short WaitFor(int fd, short events, unsigned ms) override { return Wait(ms, fd, events); }

    uint64_t SkippedMs() const { return skipped_; }

private:
    static constexpr unsigned kSliceMs = 10;

    static short PollNow(int fd, short events) {
        struct pollfd p {
            fd, events, 0
        };
        return ::poll(&p, 1, 0) > 0 ? p.revents : 0;
    }
    short Wait(unsigned ms, int fd, short events) {
        const uint32_t end = NowMs() + ms;
        const auto nothingThere = [&] { return fd < 0 || PollNow(fd, events) == 0; };
        for (;;) {
            const int32_t left = static_cast<int32_t>(end - NowMs());
            if (left <= 0) return fd < 0 ? 0 : PollNow(fd, events);
            const unsigned rest = static_cast<unsigned>(left);
            if (skip_(rest, nothingThere)) {
                skipped_ += rest;
                return 0;
            }
            const unsigned slice = rest < kSliceMs ? rest : kSliceMs;
            if (fd < 0) {
                SystemClock().IdleWait(slice);
            } else if (const short seen = SystemClock().WaitFor(fd, events, slice)) {
                return seen;
            }
        }
    }

    Skip skip_;
    std::atomic<uint64_t> skipped_{0};
};

}  // namespace testclock
