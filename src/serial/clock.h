// The time every device conversation runs on: the tick, the pauses, and the
// waits for a port to become readable or writable. The program runs on the
// system's monotonic clock; a test installs its own clock for a while
// (ScopedClock) so that time-outs and pauses need not be waited out.
#pragma once

#include <cstdint>

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds on a monotonic count; differences survive the wrap.
    virtual uint32_t NowMs() = 0;
    // A pause the protocols prescribe.
    virtual void Pause(unsigned ms) = 0;
    // An idle wait while bytes have not come yet.
    virtual void IdleWait(unsigned ms) = 0;
    // Waits until one of the poll events asked for (POLLIN, POLLOUT) or a
    // hang-up is signalled on fd, for at most ms; returns the events seen,
    // 0 when the time ran out.
    virtual short WaitFor(int fd, short events, unsigned ms) = 0;
};

// The system's monotonic clock.
Clock& SystemClock();
// The clock in use: the system's unless a ScopedClock is alive.
Clock& CurrentClock();

// Installs a clock for its lifetime and puts the previous one back.
class ScopedClock {
public:
    explicit ScopedClock(Clock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* previous_;
};
