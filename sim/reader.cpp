/*
 * Simulates a hand-held reader, and a second kind with the same modes, that either answers text
 * commands, bridges each byte to the device behind it, or gathers bytes up to '!' and sends them
 * down as one command. Receive handles the stream byte by byte by mode; ']', '[' and '`' move
 * between modes through SetMode, which empties the line and relay buffers and tells the downstream
 * device the link closed when leaving pass-through. Tick drops a relay command left unfinished too
 * long. Output from downstream reaches the host only outside command mode. MakeReader builds
 * either kind; the two registrars differ in kind word and default version.
 */
#include "reader.h"

#include <cstdio>
#include <cstdlib>

namespace qsim {

namespace {

// Once the relay buffer holds 600 bytes it is emptied before the next byte, so that byte starts a
// fresh command.
constexpr size_t kMaxRelay = 600;
// A partial relay command untouched for more than 300 ms is dropped by Tick.
constexpr uint64_t kRelayStaleMs = 300;

// The reader's firmware answers a command line the way every instrument of
// its family does: the line end first, then the text, a line end and the
// prompt ("\rSND 1.25\r>"). An empty value is "\r\r>".
std::string Answered(const std::string& text) { return Prompted("\r" + text); }

const char* ModeName(Reader::Mode m) {
    switch (m) {
    case Reader::Mode::Command:
        return "command";
    case Reader::Mode::PassThrough:
        return "pass-through";
    case Reader::Mode::Relay:
        return "relay";
    }
    return "?";
}

}  // namespace

// mode_ reads cfg_ after it is initialised, which requires cfg_ to be declared before mode_.
Reader::Reader(ReaderConfig config) : cfg_(std::move(config)), mode_(cfg_.startMode) {}

// Setting the same mode again still empties both buffers and notes the change.
void Reader::SetMode(Mode m) {
    Mode old = mode_;
    mode_ = m;
    lines_.Clear();
    relay_.clear();
    Note(std::string("mode ") + ModeName(m));
    // Only leaving pass-through tells the downstream device its link closed.
    if (old == Mode::PassThrough && m != Mode::PassThrough && Downstream()) Downstream()->LinkClosed();
}

void Reader::Restart() {
    Note("restarted");
    // Forces command mode without the journal mode note and downstream notice that SetMode gives.
    mode_ = Mode::Command;
    lines_.Clear();
    relay_.clear();
}

void Reader::Tick() {
    if (!relay_.empty() && Now() - relayLastMs_ > kRelayStaleMs) relay_.clear();
    Device::Tick();
}

void Reader::FromDownstream(const char* data, size_t n) {
    // the sensor is heard only while the reader bridges or relays
    if (mode_ != Mode::Command) Emit(data, n);
}

void Reader::Receive(const char* data, size_t n) {
    // The mode can change partway through a buffer, and later bytes follow the new mode: "]abc" in
    // command mode switches, then sends 'a', 'b', 'c' down one at a time.
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        switch (mode_) {
        case Mode::Command: {
            LineAssembler::Event e = lines_.Feed(c);
            // The echo fault echoes every byte except mode characters, line ends included.
            if (cfg_.echo && e != LineAssembler::Event::Control) Emit(&c, 1);
            if (e == LineAssembler::Event::Control) {
                if (c == ']')
                    SetMode(Mode::PassThrough);
                else if (c == '[')
                    SetMode(Mode::Relay);
                // the grave accent in command mode changes nothing
            } else if (e == LineAssembler::Event::Line) {
                CommandLine(lines_.Text());
            } else if (e == LineAssembler::Event::Overflow) {
                Emit(Answered("ERROR"));
            }
            break;
        }
        case Mode::PassThrough:
            // In pass-through '`' and '[' switch mode and never reach the downstream device.
            if (c == '`')
                SetMode(Mode::Command);
            else if (c == '[')
                SetMode(Mode::Relay);
            else
                SendDown(&c, 1);
            break;
        case Mode::Relay:
            RelayByte(c);
            break;
        }
    }
}

void Reader::RelayByte(char c) {
    // Updated for every byte, ignored ones too, so any traffic keeps a partial command from going
    // stale.
    relayLastMs_ = Now();
    // These characters act only at the start of a command; inside one they are kept as data.
    if (relay_.empty()) {
        switch (c) {
        case ']':
            SetMode(Mode::PassThrough);
            return;
        case '`':
            SetMode(Mode::Command);
            return;
        case '[':
        case '|':
        case '\r':
        case '\n':
            return;
        default:
            break;
        }
    }
    if (relay_.size() >= kMaxRelay) relay_.clear();
    relay_.push_back(c);
    // Example: "0M!" is sent down in one piece as soon as the '!' arrives.
    if (c == '!') {
        std::string cmd;
        cmd.swap(relay_);
        SendDown(cmd);
    }
}

void Reader::CommandLine(const std::string& line) {
    CommandWords w = SplitCommand(line);
    // Only the listed commands have their own silence key; everything else, unknown words
    // included, uses "cmd.other".
    std::string step = "cmd.other";
    if (w.word == "get" && (w.option == "ver" || w.option == "hver" || w.option == "batt"))
        step = "cmd." + w.option;
    else if (w.word == "set" && w.option == "baud")
        step = "cmd.baud";
    else if (w.word == "login" || w.word == "logout" || w.word == "post" || w.word == "boot")
        step = "cmd." + w.word;
    if (Faults().Silent(step)) {
        Note("silent at \"" + line + "\"");
        return;
    }
    // Only the SND kind answers a hardware-revision query; others answer "Unsupported".
    bool sendra = cfg_.kindWord == "SND";
    if (w.word.empty()) {
        // An empty line gets a bare prompt.
        Emit("\r>");
    } else if (w.word == "get") {
        if (w.option == "ver") {
            Emit(Answered(cfg_.kindWord + " " + cfg_.version));
        } else if (w.option == "hver" && sendra) {
            Emit(Answered(cfg_.hardwareRevision));
        } else if (w.option == "batt") {
            Emit(Answered(std::to_string(cfg_.battery)));
        } else if (w.option == "sn") {
            Emit(Answered(cfg_.serial));
        } else if (w.option == "i" || w.option == "name") {
            Emit(Answered(cfg_.name));
        } else {
            Emit(Answered("Unsupported"));
        }
    } else if (w.word == "set") {
        if (w.option == "baud") {
            char* end = nullptr;
            long code = std::strtol(w.argument.c_str(), &end, 10);
            // The argument is an index into this table: "4" requests 115200; PtyRunner::Step makes
            // a paced line follow it.
            static const long kRates[] = {9600, 19200, 38400, 57600, 115200, 230400, 460800};
            // Empty, non-numeric, trailing characters or an index outside 0..6 all answer ERROR
            // without changing the rate.
            if (w.argument.empty() || *end != '\0' || code < 0 || code > 6) {
                Emit(Answered("ERROR"));
                return;
            }
            Note("baud rate " + std::to_string(kRates[code]));
            Ctx().baudRequest = kRates[code];
            Emit("\rOK\r");  // answered without a prompt
        } else if (w.option == "sn" && !w.argument.empty()) {
            // The new serial number persists only in this device's config and is what "get sn"
            // answers from then on.
            cfg_.serial = w.argument;
            Emit(Answered("OK"));
        } else if ((w.option == "i" || w.option == "name") && !w.argument.empty()) {
            cfg_.name = w.argument;
            Emit(Answered("OK"));
        } else {
            Emit(Answered("Unsupported"));
        }
    } else if (w.word == "login" || w.word == "logout") {
        Emit(Answered("OK"));
    } else if (w.word == "post") {
        Emit(Answered("Code Good!"));
    } else if (w.word == "boot") {
        // the reader's own firmware is not updated through this simulator
        Emit(Answered("QuarBSL MISSING"));
    } else {
        Emit(Answered("ERROR"));
    }
}

}  // namespace qsim

namespace qsim {

namespace {

// Only the kind word and default version differ between the kinds; other defaults come from
// ReaderConfig.
std::unique_ptr<Device> MakeReader(const Options& o, std::string& error, const char* word,
                                   const char* version) {
    ReaderConfig c;
    c.kindWord = word;
    c.version = o.Get("reader-version", version);
    c.hardwareRevision = o.Get("reader-hver", c.hardwareRevision);
    c.battery = static_cast<int>(o.GetInt("battery", c.battery));
    c.serial = o.Get("reader-serial", c.serial);
    c.echo = o.Has("echo");
    const std::string mode = o.Get("reader-mode", "command");
    if (mode == "relay") {
        c.startMode = ReaderMode::Relay;
    } else if (mode == "pass-through") {
        c.startMode = ReaderMode::PassThrough;
    } else if (mode != "command") {
        error = "--reader-mode wants command, relay or pass-through";
        return nullptr;
    }
    // A version is accepted as long as it contains a dot; nothing else about it is checked.
    if (c.version.find('.') == std::string::npos) {
        error = "--reader-version wants major.minor, e.g. 1.25";
        return nullptr;
    }
    if (c.hardwareRevision.empty()) {
        error = "--reader-hver wants a letter";
        return nullptr;
    }
    return std::make_unique<Reader>(c);
}

const std::vector<OptionInfo> kReaderOptions = {
    {"reader-version", "X.YY", "reader firmware version (default 1.25 for sendra, 1.50 for hbx)"},
    {"reader-hver", "C", "hardware revision answered to \"get -hver\" (default B)"},
    {"battery", "N", "battery level in percent (default 87)"},
    {"reader-serial", "TEXT", "reader serial number (default SN04417)"},
    {"echo", "", "fault: the reader echoes every command byte"},
    {"reader-mode", "MODE", "command (default), relay or pass-through: as a host killed mid-update left it"},
};

// Both kinds share one option list and one builder.
KindRegistrar sendraKind({"sendra", "the hand-held reader (kind word SND)", kReaderOptions,
                          [](const Options& o, std::string& e) { return MakeReader(o, e, "SND", "1.25"); }});
KindRegistrar hbxKind({"hbx", "the KALEN Comm Device (kind word HBX), same modes", kReaderOptions,
                       [](const Options& o, std::string& e) { return MakeReader(o, e, "HBX", "1.50"); }});

}  // namespace

}  // namespace qsim
