/*
 * Runs the sensor's SDI-12 application in front of its attached loader, and registers the "sensor"
 * kind that builds one from options. Bytes enter through Receive: while the loader runs they go
 * straight down to it, otherwise they are collected into a '!'-terminated command that Command
 * answers through Answer. SyncLoader keeps inLoader_ in step with the loader. When the loader
 * stops, Boot compares the flash's generation and sequence with those seen at the last start to
 * choose the new version or the factory settings. cfg_ holds the live settings and factory_ holds
 * what they return to.
 */
#include "sdi_sensor.h"

#include <cstdio>
#include <cstdlib>

namespace qsim {

namespace {

// A command holds the address, "X5", up to 596 calibration characters and '!': 1 + 2 + 596 + 1 =
// 600.
constexpr size_t kMaxCommand = 600;  // calibration texts are up to 512 characters
// A longer pause between bytes drops the partly typed command; it is checked on the next byte and
// on each Tick.
constexpr uint64_t kStaleMs = 500;

bool ValidAddress(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Types without an entry get "T" and the type's last three digits, padded to six characters: type
// 200 gives "T200  " and type 5 gives "T005  ".
std::string SensorModel(int type) {
    switch (type) {
    case 92:
        return "ZP3   ";
    case 93:
        return "ZP9   ";
    case 94:
        return "PL8   ";
    case 95:
        return "WN7   ";
    case 103:
        return "OB52  ";
    case 104:
        return "OB51  ";
    case 107:
        return "OB62  ";
    case 108:
        return "WPX3  ";
    case 119:
        return "N4Q   ";
    case 120:
        return "K7V   ";
    case 121:
        return "WPX1  ";
    case 122:
        return "K7W   ";
    case 125:
        return "BR-MV ";
    case 124:
    case 126:
    case 127:
        return "BR-TX ";
    default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "T%03d  ", type % 1000);
        return buf;
    }
    }
}

// factory_ is the given config with the information-memory settings cleared and the address set to
// '0'; Boot copies those fields back after an erase.
SdiSensor::SdiSensor(SensorConfig config) : cfg_(std::move(config)) {
    factory_ = cfg_;
    factory_.address = '0';
    factory_.serial.clear();
    factory_.calX4.clear();
    factory_.calXa.clear();
    factory_.calXO.clear();
    // The loader gets the type's flash layout and the flash gets old firmware from the seed. The
    // generation and sequence recorded here let Boot tell later whether the main flash was
    // rewritten or the information memory erased.
    loader_ = static_cast<Loader*>(
        Attach(std::make_unique<Loader>(SensorFlashLayout(cfg_.type), cfg_.loaderVersion)));
    Flash& flash = loader_->GetFlash();
    flash.PreloadOldFirmware(cfg_.oldFirmwareSeed);
    bootGeneration_ = flash.Generation();
    bootSequence_ = flash.Sequence();
    // the state the sensor is found in, e.g. after an interrupted update
    if (cfg_.start == SensorConfig::Start::LoaderWaiting) loader_->Start();
    if (cfg_.start == SensorConfig::Start::LoaderConnected) loader_->StartConnected();
    // inLoader_ starts true only if one of the start states above left the loader running.
    inLoader_ = loader_->Running();
}

// With no image named, this succeeds and the check runs against an empty expected_; otherwise
// expected_ is cleared before the file is loaded.
bool SdiSensor::LoadExpectedImage(std::string* error) {
    if (cfg_.expectImage.empty()) return true;
    expected_ = TiImage();
    return LoadTiTextFile(cfg_.expectImage, expected_, error);
}

// The forced fault wins over the flash comparison and gives its own reason.
bool SdiSensor::CodeGood(std::string* why) const {
    if (cfg_.corruptPost) {
        if (why) *why = "self-check forced corrupt";
        return false;
    }
    return loader_->GetFlash().SelfCheckAgainst(expected_, why);
}

// Called from SyncLoader when the loader has stopped, as a start of the application; it sends
// nothing.
void SdiSensor::Boot() {
    Flash& flash = loader_->GetFlash();
    // An erased reset vector leaves no application to start, so the loader runs again and Receive
    // keeps handing it the bytes.
    if (flash.Word(0xFFFE) == 0xFFFF) {
        Note("no reset vector: the loader starts");
        loader_->Start();
        inLoader_ = true;
        return;
    }
    // A changed generation means new firmware was written since the last start, so the
    // identification reports newVersion from now on.
    if (flash.Generation() != bootGeneration_) {
        cfg_.version = cfg_.newVersion;
        Note("new firmware running, version " + std::to_string(cfg_.version));
    }
    // Only the settings kept in the information memory return to factory_; type and version stay
    // as they are.
    if (flash.InfoErasedSince(bootSequence_)) {
        cfg_.address = factory_.address;
        cfg_.serial = factory_.serial;
        cfg_.calX4 = factory_.calX4;
        cfg_.calXa = factory_.calXa;
        cfg_.calXO = factory_.calXO;
        Note("information memory was erased: settings back to defaults");
    }
    // Recording the current marks makes the next start compare against this one, so each rewrite
    // or erase is acted on once.
    bootGeneration_ = flash.Generation();
    bootSequence_ = flash.Sequence();
    // A command half-typed before the loader ran is discarded.
    line_.clear();
}

// Both directions are checked: a loader that stopped means an application start (Boot, which may
// start the loader again), and a loader started elsewhere makes Receive hand it every byte.
void SdiSensor::SyncLoader() {
    if (inLoader_ && !loader_->Running()) {
        inLoader_ = false;
        Boot();
    }
    if (!inLoader_ && loader_->Running()) inLoader_ = true;
}

// The sync runs first, so a loader that stopped since the last call starts the application before
// anything else is done.
void SdiSensor::Tick() {
    SyncLoader();
    if (!line_.empty() && Now() - lastByteMs_ > kStaleMs) line_.clear();
    Device::Tick();
}

// The sync runs after Device::LinkClosed, so any change that call made to the loader's state is
// picked up at once.
void SdiSensor::LinkClosed() {
    Device::LinkClosed();
    SyncLoader();
}

// The second sync catches a loader that stopped on these very bytes, so the next call parses
// commands again.
void SdiSensor::Receive(const char* data, size_t n) {
    SyncLoader();
    if (inLoader_) {
        SendDown(data, n);
        SyncLoader();
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        // The gap is measured from the previous byte before lastByteMs_ moves on.
        if (!line_.empty() && Now() - lastByteMs_ > kStaleMs) line_.clear();
        lastByteMs_ = Now();
        // Line ends and NUL bytes are never part of a command, but they still refresh the stale
        // timer above.
        if (c == '\r' || c == '\n' || c == '\0') continue;
        // A full buffer is dropped before the next byte is added: with 600 bytes held, byte 601
        // starts a new text of one byte, so an overlong command loses its beginning.
        if (line_.size() >= kMaxCommand) line_.clear();
        line_.push_back(c);
        // The swap empties line_ before Command runs, so a command that starts the loader leaves
        // no text behind.
        if (c == '!') {
            std::string cmd;
            cmd.swap(line_);
            Command(cmd);
            if (inLoader_) {
                // the loader took over; the rest of the bytes are its
                if (i + 1 < n) SendDown(data + i + 1, n - i - 1);
                return;
            }
        }
    }
}

// Every reply starts with the sensor's own address, also for '?', and after an address change it
// is the new one: "0A3!" is answered "3\r\n".
void SdiSensor::Answer(const std::string& body) {
    std::string r(1, cfg_.address);
    r += body;
    r += "\r\n";
    Emit(r);
}

void SdiSensor::Command(const std::string& text) {
    // text is "<address><body>!"
    if (text.size() < 2) return;
    // "0X5abc!" gives the address '0' and the body "X5abc"; "0!" gives an empty body, the
    // acknowledge.
    char to = text[0];
    std::string body = text.substr(1, text.size() - 2);
    bool wildcard = to == '?';
    // Commands for another address go unanswered; '?' reaches the sensor whatever its address.
    if (!wildcard && to != cfg_.address) return;

    // step names the fault point: for example "0X5abc!" is checked at "sdi.X5", "0!" at "sdi.ack"
    // and "0M!" at "sdi.other".
    std::string step = "sdi.";
    if (body.empty())
        step += "ack";
    else if (body == "I" || body == "B" || body == "post")
        step += body;
    else if (body[0] == 'A')
        step += "A";
    else if (body[0] == 'X' && body.size() >= 2)
        step += body.substr(0, 2);
    else
        step += "other";
    if (body.rfind("XO", 0) == 0) step = "sdi.XO";
    // A silent step sends no reply at all, so the host sees a timeout rather than an error.
    if (Faults().Silent(step)) {
        Note("silent at " + text);
        return;
    }

    if (Faults().Refuses(step)) {
        Note("refused " + text);
        Answer("ERROR");
        return;
    }

    // The forget fault only applies to writes that carry a value (a body longer than two
    // characters); a forgotten write answers "OK" but leaves cfg_ unchanged.
    const bool write = body.size() > 2 && (step == "sdi.X5" || step == "sdi.Xb" || step == "sdi.X#");
    if (write && Faults().Forgets(step)) {
        Note("confirmed but kept the old value at " + text);
        Answer("OK");
        return;
    }

    if (body.empty()) {
        Answer("");
    } else if (body == "I") {
        char version[8];
        // The version goes out as three digits: 406 gives "406" and 7 gives "007".
        std::snprintf(version, sizeof version, "%03d", cfg_.version % 1000);
        Answer("13QUARNEL " + SensorModel(cfg_.type) + version + cfg_.serial.substr(0, 13));
    } else if (body[0] == 'A' && body.size() == 2) {
        // A wildcard address change, or an address outside 0-9, a-z and A-Z, gets no answer and
        // changes nothing.
        if (wildcard || !ValidAddress(body[1])) return;
        cfg_.address = body[1];
        Note(std::string("address changed to '") + cfg_.address + "'");
        Answer("");
    } else if (body == "X4") {
        // A stored calibration is answered after one blank; an empty one gives just the address.
        Answer(cfg_.calX4.empty() ? "" : " " + cfg_.calX4);
    } else if (body.rfind("X5", 0) == 0) {
        // Everything after "X5" is stored as sent, and "X5" alone stores an empty calibration.
        cfg_.calX4 = body.substr(2);
        Note("X4 calibration written: " + cfg_.calX4);
        Answer("OK");
    } else if (body == "Xa") {
        Answer(cfg_.calXa.empty() ? "" : " " + cfg_.calXa);
    } else if (body.rfind("Xb", 0) == 0) {
        cfg_.calXa = body.substr(2);
        Note("Xa calibration written: " + cfg_.calXa);
        Answer("OK");
    } else if (body.rfind("XO", 0) == 0) {
        // Only type 93 knows the XO calibration; every other type answers "ERROR" to both its read
        // and its write.
        if (cfg_.type != 93) {
            Answer("ERROR");
        } else if (body.size() == 2) {
            Answer(cfg_.calXO.empty() ? "" : " " + cfg_.calXO);
        } else {
            cfg_.calXO = body.substr(2);
            Note("XO calibration written: " + cfg_.calXO);
            Answer("OK");
        }
    } else if (body == "X#") {
        Answer(cfg_.serial.empty() ? "" : " " + cfg_.serial);
    } else if (body.rfind("X#", 0) == 0) {
        std::string sn = body.substr(2);
        // Serial numbers over 31 characters are refused and the old one stays.
        if (sn.size() > 31) {
            Answer("ERROR");
            return;
        }
        cfg_.serial = sn;
        Note("serial number written: " + sn);
        Answer("OK");
    } else if (body == "X8") {
        // Numeric types answer " 107"; otherwise the type code itself goes out as one byte of that
        // value.
        if (cfg_.numericType)
            Answer(" " + std::to_string(cfg_.type));
        else
            Answer(std::string(1, static_cast<char>(cfg_.type)));
    } else if (body.rfind("X9 ", 0) == 0 && body.size() > 3) {
        std::string v = body.substr(3);
        long type = -1;
        if (cfg_.numericType) {
            char* end = nullptr;
            type = std::strtol(v.c_str(), &end, 10);
            // Only one to three digits are accepted: "107" gives 107, while "1o7" and "1070" give
            // -1 and are refused.
            if (v.empty() || v.size() > 3 || *end != '\0') type = -1;
        } else if (v.size() == 1) {
            // A character type is the byte's value, so "?X9 ]!" sets type 93, the value of ']'.
            type = static_cast<unsigned char>(v[0]);
        }
        // Both forms accept only 92 to 127, the same range MakeSensor demands.
        if (type < 92 || type > 127) {
            Note("type change refused: '" + v + "'");
            Answer("ERROR");
            return;
        }
        cfg_.type = static_cast<int>(type);
        Note("type changed to " + std::to_string(type));
        Answer("OK");
    } else if (body == "B") {
        if (!cfg_.hasLoader) {
            Answer("No BSL");
            return;
        }
        // The empty answer goes out before the loader starts, so the acknowledge comes from the
        // application.
        Answer("");
        loader_->Start();
        inLoader_ = true;
    } else if (body == "post") {
        std::string why;
        if (CodeGood(&why)) {
            Answer("Code Good");
        } else {
            Note("self-check: " + why);
            Answer("Code Corrupt");
        }
    }
    // anything else: no answer
}

}  // namespace qsim

namespace qsim {

namespace {

// Each setting falls back on the SensorConfig default when its option is absent. The address is
// read as text and checked before it becomes a char, so "--address 12" is refused rather than cut
// to '1'.
std::unique_ptr<Device> MakeSensor(const Options& o, std::string& error) {
    SensorConfig c;
    c.type = static_cast<int>(o.GetInt("sensor-type", c.type));
    c.version = static_cast<int>(o.GetInt("sensor-version", c.version));
    c.newVersion = static_cast<int>(o.GetInt("new-version", c.newVersion));
    c.numericType = o.Has("numeric-type");
    c.serial = o.Get("sensor-serial", c.serial);
    c.calX4 = o.Get("calibration", c.calX4);
    c.calXa = o.Get("calibration2", c.calXa);
    std::string address = o.Get("address", "0");
    c.hasLoader = !o.Has("no-loader");
    c.loaderVersion = static_cast<int>(o.GetInt("loader-version", c.loaderVersion));
    c.corruptPost = o.Has("corrupt-post");
    c.expectImage = o.Get("expect-image");
    c.oldFirmwareSeed = static_cast<uint32_t>(o.GetInt("old-seed", c.oldFirmwareSeed));
    if (o.Has("loader-waiting")) c.start = SensorConfig::Start::LoaderWaiting;
    // When both start options are given, loader-connected wins because it is applied last.
    if (o.Has("loader-connected")) c.start = SensorConfig::Start::LoaderConnected;
    if (c.type < 92 || c.type > 127) {
        error = "--sensor-type wants a type code from 92 to 127";
        return nullptr;
    }
    if (c.version < 0 || c.version > 999 || c.newVersion < 0 || c.newVersion > 999) {
        error = "versions are three digits (406 is 4.06)";
        return nullptr;
    }
    if (address.size() != 1 || !ValidAddress(address[0])) {
        error = "--address wants one character 0-9, a-z or A-Z";
        return nullptr;
    }
    c.address = address[0];
    auto s = std::make_unique<SdiSensor>(c);
    // The image is loaded after the sensor is built, and a file that cannot be read fails the
    // whole creation, with the option name put before the message.
    if (!s->LoadExpectedImage(&error)) {
        error = "--expect-image: " + error;
        return nullptr;
    }
    return s;
}

// Registers the kind "sensor" with its option help and MakeSensor as the factory.
KindRegistrar sensorKind(
    {"sensor",
     "a digital SDI-12 sensor with its bootstrap loader",
     {
         {"sensor-type", "N", "sensor type code 92..127 (default 107)"},
         {"numeric-type", "", "the sensor gives its type as digits (default: one character)"},
         {"sensor-version", "N", "firmware version, three digits (default 406)"},
         {"new-version", "N", "version the sensor reports once new firmware was written (default 406)"},
         {"address", "C", "SDI-12 address (default 0)"},
         {"sensor-serial", "TEXT", "serial number (default 0712345)"},
         {"calibration", "TEXT", "first calibration (\"?X4!\"), any length a command holds (596 characters)"},
         {"calibration2", "TEXT", "second calibration (\"?Xa!\"), as long as the first"},
         {"no-loader", "", "fault: the sensor has no loader (\"?B!\" answers \"No BSL\")"},
         {"loader-waiting", "", "fault: the loader is already waiting for a connection at start"},
         {"loader-connected", "", "fault: the loader is already connected at start"},
         {"loader-version", "N", "version the loader reports on 'g' (default 21)"},
         {"corrupt-post", "", "fault: the self-check always reports \"Code Corrupt\""},
         {"old-seed", "N", "seed of the old firmware the flash holds at start"},
         {"expect-image", "FILE", "TI-Text image: \"Code Good\" also needs the flash to equal it"},
     },
     MakeSensor});

}  // namespace

}  // namespace qsim
