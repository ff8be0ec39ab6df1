/*
 * Drives a chain of simulated devices from the master end of a pseudo-terminal. Start opens the
 * pair, makes the slave raw at 9600, makes the master non-blocking, may place a symlink to the
 * slave, and starts a thread whose Loop polls the master and runs Step with mu_ held. Each Step
 * notices the host opening or closing the slave, reads host bytes into in_, paces them into the
 * head device, ticks the chain, and writes device output queued in out_ back to the host. Device
 * output reaches out_ through sink_, whose Put calls Queue. SkipIfQuiet runs the same Step on the
 * caller's thread and adds to skippedMs_, so NowMs runs ahead of the system clock.
 */
#include "pty_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qsim {

namespace {

// Any speed not listed gives 0, which HostRate passes on as an unknown rate; RatesMatch then
// treats the line as matching.
long SpeedToRate(speed_t s) {
    switch (s) {
    case B1200:
        return 1200;
    case B2400:
        return 2400;
    case B4800:
        return 4800;
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    case B230400:
        return 230400;
    case B460800:
        return 460800;
    default:
        return 0;
    }
}

// What a byte sent at one rate looks like to a receiver at another: the
// receiver samples a different bit pattern. Fixed, so transcripts repeat.
char Garbled(char c) { return static_cast<char>(~c | 0x80); }

// Steady-clock milliseconds are unaffected by wall-clock changes; only differences between
// readings matter.
double MonoMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// rng_ reads line_.seed, which works only because line_ is declared before rng_; the head is wired
// to sink_, so everything it emits goes through Queue.
PtyRunner::PtyRunner(std::unique_ptr<Device> head, LineOptions line)
    : head_(std::move(head)), line_(std::move(line)), rng_(line_.seed) {
    head_->Connect(&sink_, &ctx_);
}

PtyRunner::~PtyRunner() { Stop(); }

bool PtyRunner::Start(std::string* error) {
    if (running_) return true;
    int slave = -1;
    char name[128] = {0};
    // On failure nothing has been opened, so there is nothing to close.
    if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) {
        if (error) *error = std::string("openpty: ") + std::strerror(errno);
        return false;
    }
    // Raw line: no echo, no line editing, no CR/LF translation. The host sets
    // its own modes when it opens the port; these hold for a host that does not.
    termios tio{};
    if (tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetispeed(&tio, B9600);
        cfsetospeed(&tio, B9600);
        tcsetattr(slave, TCSANOW, &tio);
    }
    // The slave is not held open here, so the master sees the host hang up.
    close(slave);
    // Non-blocking, so the read in TakeHostBytes and the write in FlushOutput never stall the
    // thread while it holds mu_.
    int flags = fcntl(master_, F_GETFL);
    fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    portName_ = name;

    if (!line_.link.empty()) {
        struct stat st {};
        // Only an existing symlink is replaced; any other file at that path makes Start fail and
        // close the master. If lstat fails, symlink is tried directly.
        if (lstat(line_.link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                if (error) *error = "refusing to replace " + line_.link + ": not a symlink";
                close(master_);
                master_ = -1;
                return false;
            }
            unlink(line_.link.c_str());
        }
        if (symlink(portName_.c_str(), line_.link.c_str()) != 0) {
            if (error) *error = "symlink " + line_.link + ": " + std::strerror(errno);
            close(master_);
            master_ = -1;
            return false;
        }
        linkMade_ = true;
    }
    // Set before the thread starts, so the chain's first Tick already sees the clock and the
    // descriptor.
    ctx_.nowMs = static_cast<uint64_t>(NowMs());
    ctx_.lineFd = master_;
    // SkipIfQuiet compares this with getpid() to tell a forked child from the process that owns
    // the thread.
    owner_ = getpid();
    running_ = true;
    thread_ = std::thread([this] { Loop(); });
    return true;
}

void PtyRunner::Stop() {
    // The exchange makes a second Stop, or the destructor after an explicit Stop, skip the join;
    // each later step is guarded, so repeating them does no harm.
    if (running_.exchange(false) && thread_.joinable()) thread_.join();
    if (linkMade_) {
        // remove it only if it still points at our port
        char target[256] = {0};
        // readlink does not add a terminator, so n is the length; a target of 255 bytes or more is
        // cut short, fails to match and the link stays.
        ssize_t n = readlink(line_.link.c_str(), target, sizeof target - 1);
        if (n > 0 && portName_ == std::string(target, static_cast<size_t>(n))) unlink(line_.link.c_str());
        linkMade_ = false;
    }
    ctx_.lineFd = -1;
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
}

std::string PtyRunner::Received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

std::string PtyRunner::Sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
}

void PtyRunner::ClearTranscript() {
    std::lock_guard<std::mutex> lock(mu_);
    received_.clear();
    sent_.clear();
}

// The journal note is made only on the first pull; both queues are emptied, so bytes in flight are
// lost.
void PtyRunner::PullCable() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pulled_) ctx_.journal.Note("line: cable pulled");
    pulled_ = true;
    in_.clear();
    out_.clear();
}

void PtyRunner::PlugIn() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pulled_) return;
    pulled_ = false;
    // receivedCount_ is already past pullAfter, so without clearing it the next host byte would
    // pull the cable again at once.
    line_.pullAfter = -1;
    ctx_.journal.Note("line: cable plugged in again");
    head_->Restart();
}

bool PtyRunner::CablePulled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pulled_;
}

// Takes effect through ByteMs at the next FeedInput or FlushOutput; 0 turns pacing off.
void PtyRunner::SetBaud(long baud) {
    std::lock_guard<std::mutex> lock(mu_);
    line_.baud = baud;
}

void PtyRunner::OnHostClosed(std::function<void(Device&)> callback) {
    std::lock_guard<std::mutex> lock(mu_);
    onHostClosed_ = std::move(callback);
}

bool PtyRunner::WaitFor(const std::function<bool()>& pred, int timeoutMs) {
    double end = MonoMs() + timeoutMs;
    while (!pred()) {
        // One last check after the deadline, so a condition that turns true just as time runs out
        // still counts; the wait can overrun by one 5 ms sleep plus the time pred takes.
        if (MonoMs() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void PtyRunner::Queue(const char* data, size_t n) {
    if (pulled_ || !hostOpen_) return;  // nobody on the line to hear it
    // Each byte is garbled first and may then have one random bit flipped: if rng_.Next() % 8 is
    // 3, 0x08 flips and 'A' (0x41) becomes 'I' (0x49).
    const bool garbled = !RatesMatch();
    if (garbled) NoteRateMismatch("sent", n);
    for (size_t i = 0; i < n; ++i) {
        char c = garbled ? Garbled(data[i]) : data[i];
        if (line_.corruptRate > 0 && rng_.Chance(line_.corruptRate))
            c = static_cast<char>(c ^ (1 << (rng_.Next() % 8)));
        out_.push_back(c);
    }
}

long PtyRunner::HostRate() const {
    termios tio{};
    if (master_ < 0 || tcgetattr(master_, &tio) != 0) return 0;
    return SpeedToRate(cfgetospeed(&tio));
}

// Example: deviceRate 19200 while the host set B9600 gives 9600 ≠ 19200, a mismatch; a device rate
// of 0 or an unknown host rate never mismatches.
bool PtyRunner::RatesMatch() const {
    if (ctx_.deviceRate <= 0) return true;
    long host = HostRate();
    return host == 0 || host == ctx_.deviceRate;
}

void PtyRunner::NoteRateMismatch(const char* what, size_t n) {
    ctx_.journal.Note("line: " + std::to_string(n) + " bytes " + what + " at the wrong rate (host " +
                      std::to_string(HostRate()) + ", device " + std::to_string(ctx_.deviceRate) + ")");
}

void PtyRunner::Deliver(std::string& batch) {
    // The transcript records what the host sent even when the batch is lost at the wrong rate.
    received_ += batch;
    if (RatesMatch()) {
        head_->Receive(batch.data(), batch.size());
    } else {
        NoteRateMismatch("lost", batch.size());
    }
    batch.clear();
}

void PtyRunner::FeedInput(double now) {
    // ByteMs is 10000 / baud, ten bits per character: at 9600 a byte takes about 1.04 ms.
    double byteMs = ByteMs();
    // An idle line restarts one byte before now, so the first byte is due at once but idle time
    // cannot let a burst through. Example: byteMs 10, now 100, three bytes queued: inClock_
    // becomes 90, the first byte moves it to 100, the second would need 110, so one byte goes in.
    if (!inBusy_ && inClock_ < now - byteMs) inClock_ = now - byteMs;
    std::string batch;
    while (!in_.empty()) {
        if (byteMs > 0) {
            if (inClock_ + byteMs > now) break;
            inClock_ += byteMs;
        }
        batch.push_back(in_.front());
        in_.pop_front();
        // a paced line delivers one character at a time
        if (byteMs > 0) Deliver(batch);
    }
    // Unpaced, everything queued is delivered in a single batch.
    if (!batch.empty()) Deliver(batch);
    inBusy_ = !in_.empty();
}

void PtyRunner::FlushOutput(double now) {
    // Clearing the flag when out_ is empty makes the next output start from the idle rule below
    // rather than an old clock.
    outBusy_ = outBusy_ && !out_.empty();
    if (out_.empty() || master_ < 0) return;
    double byteMs = ByteMs();
    if (!outBusy_ && outClock_ < now - byteMs) outClock_ = now - byteMs;
    char buf[512];
    size_t n = 0;
    // At most 512 bytes per step, each only once its slot on the output clock has come.
    while (n < sizeof buf && n < out_.size()) {
        if (byteMs > 0) {
            if (outClock_ + byteMs > now) break;
            outClock_ += byteMs;
        }
        buf[n] = out_[n];
        ++n;
    }
    if (n == 0) return;
    ssize_t w = write(master_, buf, n);
    if (w > 0) {
        sent_.append(buf, static_cast<size_t>(w));
        out_.erase(out_.begin(), out_.begin() + w);
        // A partial write rewinds the clock by the bytes not taken, so they fall due again at
        // once.
        if (byteMs > 0 && static_cast<size_t>(w) < n)
            outClock_ -= byteMs * static_cast<double>(n - static_cast<size_t>(w));
    } else if (byteMs > 0) {
        // A failed or empty write takes nothing; its slots are given back and the bytes stay
        // queued for the next step.
        outClock_ -= byteMs * static_cast<double>(n);
    }
    outBusy_ = !out_.empty();
}

void PtyRunner::Loop() {
    while (running_) {
        // Polling with mu_ released lets other threads use the chain meanwhile; 1 ms with bytes
        // queued keeps pacing fine-grained, 5 ms otherwise.
        int timeout = 5;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!out_.empty() || !in_.empty()) timeout = 1;
        }
        pollfd p{master_, POLLIN, 0};
        int r = poll(&p, 1, timeout);
        std::unique_lock<std::mutex> lock(mu_);
        if (!Step(r > 0 ? p.revents : 0)) {
            lock.unlock();
            // While the slave is closed poll returns POLLHUP at once, so this sleep keeps the loop
            // from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

bool PtyRunner::Step(short revents) {
    const double now = NowMs();
    ctx_.nowMs = static_cast<uint64_t>(now);
    // With POLLIN also set there are bytes left to read, so the hang-up is handled on a later
    // step.
    if ((revents & POLLHUP) && !(revents & POLLIN)) {
        // nobody holds the slave side
        if (hostOpen_) {
            hostOpen_ = false;
            out_.clear();
            in_.clear();
            ctx_.journal.Note("line: host closed the port");
            head_->LinkClosed();
            if (onHostClosed_) onHostClosed_(*head_);
        }
        // The chain keeps ticking while the port is closed, so device timers still run.
        head_->Tick();
        return false;
    }
    // A step without hang-up counts as the host holding the port; hostOpens_ counts each such
    // transition.
    if (!hostOpen_) {
        hostOpen_ = true;
        ++hostOpens_;
        ctx_.journal.Note("line: host opened the port");
    }
    if (revents & POLLIN) TakeHostBytes(now);
    if (!pulled_) FeedInput(now);
    head_->Tick();
    // The request is taken after the Tick; an unpaced line (baud 0) stays unpaced, and the request
    // is cleared either way.
    if (ctx_.baudRequest > 0) {
        // a device changed its line rate; a paced line follows it
        if (line_.baud > 0) line_.baud = ctx_.baudRequest;
        ctx_.baudRequest = 0;
    }
    if (!pulled_) FlushOutput(now);
    return true;
}

void PtyRunner::TakeHostBytes(double now) {
    char buf[512];
    // A read of -1 (nothing waiting) makes the loop below run zero times.
    ssize_t n = read(master_, buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) {
        // Bytes read while the cable is pulled are taken from the master and discarded.
        if (pulled_) break;
        if (line_.dropRate > 0 && rng_.Chance(line_.dropRate)) {
            // Dropped bytes still count toward pullAfter.
            ++receivedCount_;
            continue;
        }
        in_.push_back(buf[i]);
        ++receivedCount_;
        // The check follows only kept bytes. Example: pullAfter 3 and "abcd" read at once: after
        // 'c' the count is 3, the cable is pulled and 'd' is lost.
        if (line_.pullAfter >= 0 && receivedCount_ >= line_.pullAfter) {
            ctx_.journal.Note("line: cable pulled");
            pulled_ = true;
            // what already reached the device still counts; the rest is lost
            FeedInput(now + 1e9);
            out_.clear();
            break;
        }
    }
}

// Takes mu_, so the runner thread cannot step at the same time.
bool PtyRunner::SkipIfQuiet(unsigned ms, const std::function<bool()>& hostWaitsForNothing) {
    std::lock_guard<std::mutex> lock(mu_);
    // a forked copy of the runner has no thread and must not take the line's bytes
    if (!running_ || master_ < 0 || getpid() != owner_) return false;
    // Catch up with the host: a read of the master sees every byte whose
    // write on the slave side has returned, and every answer goes out now.
    for (;;) {
        pollfd p{master_, POLLIN, 0};
        const short revents = poll(&p, 1, 0) > 0 ? p.revents : 0;
        // Repeats while each step read something, stopping at the first poll with nothing to read
        // or when the host has closed.
        if (!Step(revents) || !(revents & POLLIN)) break;
    }
    const bool lineQuiet = pulled_ || !hostOpen_ || (in_.empty() && out_.empty() && head_->Quiet());
    if (!lineQuiet || !hostWaitsForNothing()) return false;
    // skippedMs_ feeds NowMs, so every later reading of the line's clock includes the skip,
    // including the pacing clocks' comparisons.
    skippedMs_ += ms;
    // the chain's own timers see the time pass
    ctx_.nowMs = static_cast<uint64_t>(NowMs());
    head_->Tick();
    return true;
}

double PtyRunner::NowMs() const { return MonoMs() + skippedMs_; }

}  // namespace qsim
