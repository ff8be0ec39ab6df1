/*
 * Runs the loader's serial protocol on top of the Flash it owns. Receive turns incoming bytes into
 * lines and answers the waiting-state handshake and a lone carriage return or 'P' at a line start
 * by itself. It hands each other complete line to Frame, which parses it with ParseLoaderFrame and
 * sets the address, erases, writes or writes the vector table. address_ carries over between
 * frames, so consecutive W frames continue where the last one ended. lastSegmentErased_ and
 * vectorsWritten_ hold per connection: StartConnected resets them and LinkClosed reads
 * vectorsWritten_ to decide whether the application starts.
 */
#include "loader.h"

#include <cstdio>

#include "sim/loader_frame.h"

namespace qsim {

namespace {

// The longest frame: letter, 640 payload characters, '.', four digits.
constexpr size_t kMaxFrame = 1 + 640 + 1 + 4;
// A partial frame older than this is dropped.
constexpr uint64_t kStaleMs = 500;

}  // namespace

// The flash is built empty from the layout, and version_ is the number that the g frame reports.
Loader::Loader(FlashLayout layout, int version) : flash_(layout), version_(version) {}

// Does not touch the per-connection flags; those are reset when a 'P' moves the loader to
// Connected through StartConnected.
void Loader::Start() {
    state_ = State::Waiting;
    line_.clear();
    overflow_ = false;
    Note("waiting for a connection");
}

// The vector flags start false, so a link closed before a V frame in this connection leaves the
// loader connected.
void Loader::StartConnected() {
    state_ = State::Connected;
    line_.clear();
    overflow_ = false;
    lastSegmentErased_ = false;
    vectorsWritten_ = false;
    Note("connected");
}

// Returns at once when already off, so a repeated call notes nothing twice.
void Loader::Stop() {
    if (state_ == State::Off) return;
    state_ = State::Off;
    line_.clear();
    Note("application started");
}

// A connected loader whose vectors were not written this connection ignores the closing link and
// keeps its state for the next attempt. A loader that is already off does nothing.
void Loader::LinkClosed() {
    if (state_ == State::Waiting || (state_ == State::Connected && vectorsWritten_)) {
        Stop();
    } else if (state_ == State::Connected) {
        Note("left without vectors; still connected");
    }
}

// Drops a partial line once 500 ms have passed since its last byte. The overflow flag is cleared
// with it, so a new frame starts fresh.
void Loader::Tick() {
    if (!line_.empty() && Now() - lastByteMs_ > kStaleMs) {
        line_.clear();
        overflow_ = false;
    }
}

void Loader::Reply(const char* text) { Emit(text); }

// The stale check runs before lastByteMs_ is updated, so the gap measured is the one before this
// byte. Once the loader is off, the rest of the chunk is discarded.
void Loader::Receive(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        if (!line_.empty() && Now() - lastByteMs_ > kStaleMs) {
            line_.clear();
            overflow_ = false;
        }
        lastByteMs_ = Now();
        if (state_ == State::Off) return;
        // While waiting, only a carriage return and 'P' matter. Every other byte is ignored and
        // nothing is buffered.
        if (state_ == State::Waiting) {
            if (c == '\r') {
                if (!Faults().Silent("loader.cr")) Reply("$\r");
            } else if (c == 'P') {
                if (!Faults().Silent("loader.P")) {
                    StartConnected();
                    Reply("#\r");
                }
            }
            continue;
        }
        // connected
        if (line_.empty() && !overflow_) {
            if (c == '\r') {
                if (!Faults().Silent("loader.cr")) Reply("?\r");
                continue;
            }
            if (c == 'P') {
                if (!Faults().Silent("loader.P")) Reply("#\r");
                continue;
            }
            if (c == '\n') continue;
        }
        // Frame always gets a non-empty line here: an empty line without overflow was already
        // answered above, and an overflowed line goes to the refusal branch.
        if (c == '\r') {
            std::string line;
            line.swap(line_);
            if (overflow_) {
                overflow_ = false;
                Note("frame too long: refused");
                Reply("-\r");
            } else {
                Frame(line);
            }
            continue;
        }
        // With kMaxFrame 646 (1 + 640 + 1 + 4), the 647th byte sets overflow. Every later byte is
        // then discarded until the carriage return, which gets "-\r".
        if (line_.size() >= kMaxFrame) {
            overflow_ = true;
            line_.clear();
        }
        if (!overflow_) line_.push_back(c);
    }
}

void Loader::Frame(const std::string& line) {
    char buf[96];
    // The g check comes before frame parsing, so any line starting with 'g' is answered with the
    // version, valid checksum or not.
    if (line[0] == 'g') {
        // the version query is recognised by its letter alone
        if (Faults().Silent("bsl.g")) {
            Note("silent at g");
            return;
        }
        std::snprintf(buf, sizeof buf, "+%d+\r", version_);
        Reply(buf);
        return;
    }
    LoaderFrame f;
    FrameError err = ParseLoaderFrame(line, f);
    // Only a line that lacks the '.' five characters from the end is treated as a non-command.
    // Empty lines never reach this point.
    if (err == FrameError::NoSeparator) {
        // not a frame at all, such as an application's command
        Note("not a command: '" + line.substr(0, 12) + "'");
        Reply("?\r");
        return;
    }
    if (err != FrameError::None) {
        const char* why = err == FrameError::BadChecksum ? "bad checksum" : "payload not upper-case hex";
        Note(std::string("refused frame '") + line.substr(0, 12) + "': " + why);
        Reply("-\r");
        return;
    }
    std::string step = std::string("bsl.") + f.letter;
    if (Faults().Silent(step)) {
        Note(std::string("silent at ") + f.letter);
        return;
    }
    // Fault hooks run only after a frame has parsed, so a silent or refused step never sees a
    // malformed frame.
    if (Faults().RefuseFrame()) {
        Note(std::string("refused ") + f.letter + " (fault)");
        Reply("-\r");
        return;
    }
    uint32_t value = 0;
    switch (f.letter) {
    case '@':
        // The address is stored without checking it against the flash. A bad address shows up
        // later as a refused W.
        if ((f.payload.size() != 4 && f.payload.size() != 5) || !ParseUpperHex(f.payload, value)) break;
        address_ = value;
        Reply("+\r");
        return;
    case 'X': {
        if ((f.payload.size() != 4 && f.payload.size() != 5) || !ParseUpperHex(f.payload, value)) break;
        uint32_t start = 0, length = 0;
        // Nothing else happens when the segment erase is refused, so the last-segment erase is not
        // triggered by an address outside flash.
        if (!flash_.EraseSegment(value, &start, &length)) {
            std::snprintf(buf, sizeof buf, "erase refused at 0x%05X", value);
            Note(buf);
            Reply("-\r");
            return;
        }
        // The last segment is erased only by the first accepted main-flash erase of a connection,
        // and that erase clears vectorsWritten_. A V sent earlier in the connection therefore no
        // longer counts, and V must follow the erase.
        if (flash_.RegionOf(value) == Flash::Region::Main && !lastSegmentErased_) {
            flash_.EraseLastSegment();
            lastSegmentErased_ = true;
            vectorsWritten_ = false;
            Note("erased the last segment 0xFE00");
        }
        std::snprintf(buf, sizeof buf, "X %05X erased %u bytes", start, length);
        Note(buf);
        Reply("+\r");
        return;
    }
    case 'W': {
        // At most 512 payload characters are 128 words, which is 256 bytes, the size of bytes[].
        if (f.payload.empty() || f.payload.size() > 512 || f.payload.size() % 4 != 0) break;
        uint8_t bytes[256];
        size_t n = 0;
        // Each group of four digits is one 16-bit word, stored low byte first. Payload "3412"
        // gives the bytes 0x12, 0x34. ParseLoaderFrame has already checked the payload as hex, so
        // the return value is not tested.
        for (size_t i = 0; i < f.payload.size(); i += 4) {
            uint32_t word = 0;
            ParseUpperHex(std::string_view(f.payload).substr(i, 4), word);
            bytes[n++] = static_cast<uint8_t>(word & 0xFF);
            bytes[n++] = static_cast<uint8_t>(word >> 8);
        }
        if (!flash_.Write(address_, bytes, n)) {
            std::snprintf(buf, sizeof buf, "W %05X refused (%zu bytes)", address_, n);
            Note(buf);
            Reply("-\r");
            return;
        }
        std::snprintf(buf, sizeof buf, "W %05X %zu bytes", address_, n);
        Note(buf);
        // The address advances only after an accepted write. A refused W leaves it in place for a
        // retry.
        address_ += static_cast<uint32_t>(n);
        Reply("+\r");
        return;
    }
    case 'V': {
        // 64 digits are sixteen four-digit words, v[0] through v[15]. v[15] lands at 0xFFFE and is
        // noted as the reset vector.
        if (f.payload.size() != 64) break;
        uint16_t v[16];
        for (int i = 0; i < 16; ++i) {
            uint32_t word = 0;
            ParseUpperHex(std::string_view(f.payload).substr(static_cast<size_t>(i) * 4, 4), word);
            v[i] = static_cast<uint16_t>(word);
        }
        flash_.WriteVectors(v);
        vectorsWritten_ = true;
        std::snprintf(buf, sizeof buf, "V reset vector %04X", v[15]);
        Note(buf);
        Reply("+\r");
        return;
    }
    default:
        break;
    }
    // This is reached by a break from a case with a malformed payload and by any unknown letter.
    Note(std::string("refused ") + f.letter + " frame");
    Reply("-\r");
}

}  // namespace qsim
