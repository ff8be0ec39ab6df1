// An in-memory comm port that plays a script of the far end: the bytes the
// host must send, the bytes that come back, quiet spells and a line that
// fails. A protocol talks on it as on the real port (the same read-ahead,
// wait and flush rules); a test that installs a VirtualClock runs every
// time-out and quiet spell without waiting.
//
// Script steps run in order:
// - Expect(bytes): the host must write exactly these next (in any pieces).
//   What it writes instead fails the test with both texts side by side.
// - Reply(bytes): the far end sends these; they arrive as soon as the steps
//   before them are done. Two replies with no quiet spell between them
//   arrive together, as they would on a line.
// - Silence(ms): the far end says nothing for ms of the clock; what follows
//   arrives only after it. A write from the host ends the quiet spell.
// - FailWrite(): the host's next write fails; the line works again after.
// - CutLine(): the adapter is gone: every read, wait and write from here on
//   fails.
// An Expect left when the port goes fails the test too.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "serial/clock.h"
#include "serial/comm_port.h"
#include "serial/portio.h"
#include "serial/quarserial.h"

namespace testport {

// Bytes as C-string text: "\r", "\n", "\\" and "\"" escaped, other control
// and high bytes as \xNN.
inline std::string Shown(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return "\"" + out + "\"";
}

// A reply that comes in pieces, a quiet spell of quietMs between them, and
// what a protocol should make of it: its result and the text it keeps.
struct PiecesCase {
    const char* name;
    std::vector<std::string> pieces;
    unsigned quietMs;
    int result;
    std::string kept;
};

class ScriptedPort final : public CommPort {
public:
    static constexpr unsigned kAnyRate = 0;

    ScriptedPort() = default;
    ~ScriptedPort() override {
        if (broken) return;
        for (const Step& s : steps)
            if (s.kind == Kind::Expect)
                ADD_FAILURE() << "scripted port: the host never sent " << Shown(s.bytes.substr(s.matched))
                              << " (sent in all: " << Shown(sent) << ")";
    }
    ScriptedPort(const ScriptedPort&) = delete;
    ScriptedPort& operator=(const ScriptedPort&) = delete;

    // --- the script ---
    ScriptedPort& Expect(const std::string& bytes, unsigned rate = kAnyRate) {
        return Add(Step(Kind::Expect, bytes, 0, rate));
    }
    ScriptedPort& Reply(const std::string& bytes) { return Add(Step(Kind::Reply, bytes)); }
    // A reply in pieces with a quiet spell of quietMs between them.
    ScriptedPort& ReplyInPieces(const std::vector<std::string>& pieces, unsigned quietMs) {
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0) Silence(quietMs);
            Reply(pieces[i]);
        }
        return *this;
    }
    ScriptedPort& Silence(unsigned ms) { return Add(Step(Kind::Silence, {}, ms)); }
    ScriptedPort& FailWrite() { return Add(Step(Kind::FailWrite)); }
    ScriptedPort& CutLine() { return Add(Step(Kind::CutLine)); }

    // Everything the host wrote, and whether the script was played out
    // without a wrong byte.
    const std::string& Sent() const { return sent; }
    bool Played() const {
        return !broken &&
               std::none_of(steps.begin(), steps.end(), [](const Step& s) { return s.kind == Kind::Expect; });
    }

    // --- CommPort ---
    SerialResult QSOpen(const char* portName, int rate) override {
        if (!portName || !*portName) return SerialFailure::kMissingArgument;
        name = portName;
        baud = rate == 0 ? 9600u : static_cast<unsigned>(rate);
        open = true;
        held.clear();
        answerReady = false;
        return SerialResult::Done();
    }
    SerialResult QSClose() override {
        answerReady = false;
        if (!open) return SerialResult::Value(0);
        open = false;
        return SerialResult::Done();
    }
    SerialResult QSRead(char* dest, unsigned capacity, unsigned* count) override {
        unsigned localCount = 0;
        if (!count) count = &localCount;
        *count = 0;
        if (!dest && capacity > 0) return SerialFailure::kMissingArgument;
        const bool cut = held.size() > capacity;
        *count = Take(held, dest, capacity);
        held.clear();  // what did not fit is lost, as on the real port
        if (cut || answerReady) {
            answerReady = false;
            return SerialResult::Value(static_cast<int>(*count));
        }
        if (!open || !Advance()) return SerialFailure::kPortClosed;
        if (inbox.empty() && *count < capacity) {
            CurrentClock().IdleWait(WaitBefore(kReadWaitMs));
            if (!Advance()) return SerialFailure::kPortClosed;
        }
        *count += Take(inbox, dest + *count, capacity - *count);
        return SerialResult::Value(static_cast<int>(*count));
    }
    SerialResult QSWrite(const void* data, int n, int* written) override {
        int localWritten = 0;
        if (!written) written = &localWritten;
        *written = 0;
        if (!open) return SerialFailure::kPortClosed;
        if (n < 0 || (!data && n > 0)) return SerialFailure::kMissingArgument;
        if (!Advance()) return SerialFailure::kPortClosed;
        EndQuietSpell();
        if (!steps.empty() && steps.front().kind == Kind::FailWrite) {
            steps.pop_front();
            return SerialFailure::kPortClosed;
        }
        const std::string bytes(static_cast<const char*>(data), static_cast<size_t>(n));
        sent += bytes;
        Match(bytes);
        *written = n;
        return SerialResult::Value(n);
    }
    SerialResult QSFlush(int mode) override {
        if (mode == 1) {
            Advance();
            inbox.clear();
        }
        held.clear();
        return SerialResult::Value(0);
    }
    SerialResult QSWait(unsigned msTimeout, char ch) override {
        if (!open) return SerialFailure::kPortClosed;
        const uint32_t start = CurrentClock().NowMs();
        held.clear();
        for (;;) {
            if (!Advance()) return SerialFailure::kPortClosed;
            const size_t room = QuarSerial::kReadBufferSize - 1 - held.size();
            const size_t n = std::min(room, inbox.size());
            held += inbox.substr(0, n);
            inbox.erase(0, n);
            if (held.find(ch) != std::string::npos) {
                answerReady = true;
                return SerialResult::Value(static_cast<unsigned char>(ch));
            }
            const uint32_t elapsed = CurrentClock().NowMs() - start;
            if (elapsed > msTimeout) return SerialResult::Value(0);
            CurrentClock().IdleWait(WaitBefore(msTimeout - elapsed + 1));
        }
    }
    SerialResult QSHostBaud(int rate) override {
        if (rate >= 0 && static_cast<unsigned>(rate) == baud) return SerialResult::Value(0);
        if (name.empty()) return SerialFailure::kNeverOpened;
        if (!quarport::RateSupported(rate, nullptr)) return SerialFailure::kOutOfRange;
        baud = static_cast<unsigned>(rate);
        return SerialResult::Done();
    }
    bool IsOpen() const override { return open; }
    const char* PortName() const override { return name.c_str(); }
    unsigned Baud() const override { return baud; }

private:
    // How long a read waits for a first byte, as on the real port.
    static constexpr unsigned kReadWaitMs = 100;

    enum class Kind { Expect, Reply, Silence, FailWrite, CutLine };
    struct Step {
        explicit Step(Kind k, std::string b = {}, unsigned m = 0, unsigned r = kAnyRate)
            : kind(k), bytes(std::move(b)), ms(m), rate(r) {}
        Kind kind;
        std::string bytes;
        unsigned ms;
        unsigned rate;
        size_t matched = 0;    // Expect: bytes already sent
        bool started = false;  // Silence: the spell has begun
        uint32_t since = 0;    // Silence: when it began
    };

    ScriptedPort& Add(Step step) {
        steps.push_back(std::move(step));
        return *this;
    }

    static unsigned Take(std::string& from, char* dest, unsigned capacity) {
        const size_t n = std::min<size_t>(capacity, from.size());
        from.copy(dest, n);  // bytes, NUL among them: no terminator is added
        from.erase(0, n);
        return static_cast<unsigned>(n);
    }

    // Plays the far end's steps that are due; false once the line is cut.
    bool Advance() {
        while (!steps.empty() && !broken && !cut) {
            Step& s = steps.front();
            if (s.kind == Kind::Reply) {
                inbox += s.bytes;
            } else if (s.kind == Kind::CutLine) {
                cut = true;
            } else if (s.kind == Kind::Silence) {
                const uint32_t now = CurrentClock().NowMs();
                if (!s.started) {
                    s.started = true;
                    s.since = now;
                }
                if (now - s.since < s.ms) break;
            } else {
                break;
            }
            steps.pop_front();
        }
        return !cut;
    }

    // A wait of up to ms that ends when a quiet spell at the head runs out.
    unsigned WaitBefore(unsigned ms) const {
        if (steps.empty() || broken || steps.front().kind != Kind::Silence) return ms;
        const Step& s = steps.front();
        const uint32_t gone = CurrentClock().NowMs() - s.since;
        return std::min(ms, s.ms - gone);
    }

    void EndQuietSpell() {
        while (!steps.empty() && steps.front().kind == Kind::Silence) steps.pop_front();
        Advance();
    }

    void Match(const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size() && !broken) {
            if (steps.empty() || steps.front().kind != Kind::Expect) {
                Fail(bytes.substr(at), steps.empty() ? "after the script ended"
                                                     : "while the far end still had " +
                                                           Shown(steps.front().bytes) + " to send");
                return;
            }
            Step& s = steps.front();
            if (s.matched == 0 && s.rate != kAnyRate && s.rate != baud) {
                ADD_FAILURE() << "scripted port: " << Shown(s.bytes) << " went out at " << baud
                              << " baud instead of " << s.rate;
            }
            const size_t n = std::min(bytes.size() - at, s.bytes.size() - s.matched);
            if (bytes.compare(at, n, s.bytes, s.matched, n) != 0) {
                Fail(bytes.substr(at), "where the far end expected " + Shown(s.bytes.substr(s.matched)));
                return;
            }
            at += n;
            s.matched += n;
            if (s.matched == s.bytes.size()) {
                steps.pop_front();
                Advance();
            }
        }
    }

    // A wrong byte ends the script: nothing more is answered.
    void Fail(const std::string& bytes, const std::string& where) {
        broken = true;
        ADD_FAILURE() << "scripted port: the host sent " << Shown(bytes) << " " << where
                      << " (sent in all: " << Shown(sent) << ")";
    }

    std::deque<Step> steps;
    std::string inbox;  // arrived, not yet read
    std::string held;   // read ahead by QSWait
    std::string sent;
    std::string name;
    unsigned baud = 0;
    bool open = false;
    bool answerReady = false;
    bool cut = false;
    bool broken = false;
};

}  // namespace testport
