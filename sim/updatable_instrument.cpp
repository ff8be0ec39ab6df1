/*
 * Runs an instrument application in front of its loader, and builds the firmware settings of such
 * instruments from options. Receive passes bytes to the loader while it runs, drops them while the
 * instrument restarts or stays quiet, and otherwise hands them to ApplicationBytes. Sync and
 * StartApplication turn a stopped loader into an application start that checks the flash for new
 * firmware or an erased information memory. The line rate in the shared context follows these
 * switches. Begin, on the first Tick or Receive, fixes the start state that EndState compares
 * against.
 */
#include "sim/updatable_instrument.h"

#include <cctype>
#include <cstdlib>
#include <ctime>

namespace qsim {

namespace {

constexpr long kUnix2000 = 946684800L;
constexpr long kPowerUpRate = 9600;
constexpr const char* kStartToken = "KRAW";
constexpr long kClockTolerance = 1;  // seconds

// "LumoZ 2.05.txt" -> "2.05": the digits after the first blank or hyphen of
// the file name, with a point after the first (the name rule of the images).
std::string VersionFromImageName(const std::string& path) {
    // Only the name after the last '/' counts; with no '/', npos + 1 is 0 and the whole path is
    // used.
    std::string name = path.substr(path.find_last_of('/') + 1);
    size_t sep = name.find_first_of(" -");
    if (sep == std::string::npos) return "";
    std::string digits;
    // Digits are collected up to ".txt": "Probe-1234.txt" gives "1234" and so "12.34", while a
    // single digit gives no version.
    for (size_t i = sep + 1; i < name.size() && name.compare(i, 4, ".txt") != 0; ++i)
        if (std::isdigit(static_cast<unsigned char>(name[i]))) digits += name[i];
    if (digits.size() < 2) return "";
    return digits.substr(0, digits.size() - 2) + "." + digits.substr(digits.size() - 2);
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// Local wall time in seconds, counted from the epoch that kUnix2000 marks: the UTC count plus the
// zone's offset, so it compares directly with Clock().
long LocalQuarSecondsNow() {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    return static_cast<long>(now) + local.tm_gmtoff - kUnix2000;
}

UpdatableInstrument::UpdatableInstrument(const std::string& kindWord, FirmwareConfig firmware)
    : row_(InstrumentRowFor(kindWord)), fw_(std::move(firmware)) {
    // As in the sensor, the loader takes the type's flash layout and the flash gets old firmware
    // from the seed. The generation and sequence recorded here let StartApplication detect a
    // rewrite or an erase.
    loader_ = static_cast<Loader*>(Attach(std::make_unique<Loader>(row_.layout, fw_.loaderVersion)));
    Flash& flash = loader_->GetFlash();
    flash.PreloadOldFirmware(fw_.oldFirmwareSeed);
    bootGeneration_ = flash.Generation();
    bootSequence_ = flash.Sequence();
    if (fw_.start == FirmwareConfig::Start::LoaderWaiting) loader_->Start();
    if (fw_.start == FirmwareConfig::Start::LoaderConnected) loader_->StartConnected();
    inLoader_ = loader_->Running();
    // An explicit new version wins. Otherwise the version comes from the expected image's name and
    // may be empty, and then the version stays unchanged after an update.
    expectedVersion_ = fw_.newVersion.empty() ? VersionFromImageName(fw_.expectImage) : fw_.newVersion;
}

bool UpdatableInstrument::LoadExpectedImage(std::string* error) {
    if (fw_.expectImage.empty()) return true;
    expected_ = TiImage();
    return LoadTiTextFile(fw_.expectImage, expected_, error);
}

bool UpdatableInstrument::CodeGood(std::string* why) const {
    return loader_->GetFlash().SelfCheckAgainst(expected_, why);
}

bool UpdatableInstrument::Restarting() const { return Now() < restartUntil_; }

long UpdatableInstrument::RestartTime() const {
    // A negative restartMs means the type's time times the scale is used: 4000 ms with scale 0.5
    // gives 2000 ms.
    if (fw_.restartMs >= 0) return fw_.restartMs;
    return static_cast<long>(static_cast<double>(row_.restartMs) * fw_.restartScale);
}

long UpdatableInstrument::Clock() const {
    // Whole seconds since the last set are added, truncated: 2999 ms later the clock has moved by
    // 2.
    return clockAtSet_ + static_cast<long>((Now() - clockSetMs_) / 1000);
}

void UpdatableInstrument::SetClock(long quarSeconds) {
    clockAtSet_ = quarSeconds;
    clockSetMs_ = Now();
}

void UpdatableInstrument::SetLineRate(long rate) {
    // The device's rate and the rate it asks the link for change together, and only on a real
    // change, so each switch is noted once.
    if (Ctx().deviceRate == rate) return;
    Ctx().deviceRate = rate;
    Ctx().baudRequest = rate;
    Note("line rate " + std::to_string(rate));
}

void UpdatableInstrument::Begin() {
    if (begun_) return;
    // the runner has started: the clock runs from now, the line has a rate
    begun_ = true;
    clockSetMs_ = Now();
    // The settings are captured here rather than in the constructor, so EndState compares with
    // what the run began with.
    atStart_ = SettingsNow();
    // A loader that holds its rate starts the line at the type's loader rate; anything else starts
    // at 9600.
    Ctx().deviceRate = HoldsLoaderRate() ? row_.loaderBaud : kPowerUpRate;
}

void UpdatableInstrument::Tick() {
    Begin();
    Sync();
    Device::Tick();
}

void UpdatableInstrument::LinkClosed() {
    // Each connection closed while the application is up and past its restart uses up one quiet
    // connection. quietNoted_ is reset so the next connection's ignored bytes are noted again.
    if (quietLeft_ > 0 && !inLoader_ && !Restarting()) {
        --quietLeft_;
        quietNoted_ = false;
        Note("a connection after the restart went unanswered; " + std::to_string(quietLeft_) + " more");
    }
    Device::LinkClosed();
    Sync();
    // After a host leaves, a running loader that does not hold its rate falls back to 9600.
    if (inLoader_ && loader_->Running() && !HoldsLoaderRate()) SetLineRate(kPowerUpRate);
}

bool UpdatableInstrument::HoldsLoaderRate() const {
    return fw_.loaderHoldsRate && inLoader_ && loader_->Running();
}

void UpdatableInstrument::Sync() {
    if (inLoader_ && !loader_->Running()) {
        inLoader_ = false;
        StartApplication();
    } else if (!inLoader_ && loader_->Running()) {
        inLoader_ = true;
    }
}

void UpdatableInstrument::StartApplication() {
    Flash& flash = loader_->GetFlash();
    // The application always starts at 9600, even when it then falls straight back into the
    // loader.
    SetLineRate(kPowerUpRate);
    if (flash.Word(0xFFFE) == 0xFFFF) {
        Note("no reset vector: the loader starts");
        loader_->Start();
        inLoader_ = true;
        return;
    }
    // With new firmware, the version switches, bytes are ignored for RestartTime ms and then for
    // quietConnections more connections, and the clock restarts at zero.
    if (flash.Generation() != bootGeneration_) {
        if (!expectedVersion_.empty()) SetVersion(expectedVersion_);
        restartUntil_ = Now() + static_cast<uint64_t>(RestartTime());
        quietLeft_ = fw_.quietConnections;
        SetClock(0);
        Note("restarting into new firmware " + Version() + " (" + std::to_string(RestartTime()) + " ms)");
    }
    if (flash.InfoErasedSince(bootSequence_)) {
        InfoErased();
        Note("information memory was erased: settings back to an empty one's");
    }
    bootGeneration_ = flash.Generation();
    bootSequence_ = flash.Sequence();
    // Called after the marks are updated, so the hook sees a finished start.
    ApplicationStarted();
}

void UpdatableInstrument::Receive(const char* data, size_t n) {
    Begin();
    Sync();
    if (inLoader_) {
        SendDown(data, n);
        Sync();
        return;
    }
    // Ignored bytes are dropped, not queued, and only the first batch is noted until a connection
    // closes.
    if (Restarting() || quietLeft_ > 0) {
        if (!quietNoted_)
            Note(Restarting() ? "restarting: bytes ignored" : "quiet after the restart: bytes ignored");
        quietNoted_ = true;
        return;
    }
    ApplicationBytes(data, n);
}

void UpdatableInstrument::Boot(const std::string& token) {
    if (!fw_.hasLoader) {
        Note("start command: no loader");
        Emit(Prompted("\rQuarBSL MISSING"));
        return;
    }
    // The token must equal kStartToken exactly, and refuseBoot refuses even that one.
    if (fw_.refuseBoot || token != kStartToken) {
        Note("start command refused (" + Quoted(token) + ")");
        Emit(Prompted("\rERROR"));
        return;
    }
    // the answer still goes out at the application's rate; the loader then
    // talks at its own
    Emit("\rOK\r");
    loader_->Start();
    inLoader_ = true;
    SetLineRate(row_.loaderBaud);
}

bool UpdatableInstrument::FirmwareCommand(const CommandWords& w) {
    if (w.word == "boot") {
        // The token is the argument, or the option with its '-' put back.
        Boot(w.option.empty() ? w.argument : "-" + w.option);
        return true;
    }
    if (w.word != "post" || !(w.option.empty() || w.option == "init")) return false;
    std::string why;
    // A forced answer from the instrument replaces the self-check.
    std::string answer = ForcedPostAnswer();
    if (answer.empty()) answer = CodeGood(&why) ? "Code Good!" : "Code Corrupt!";
    // Kept so that EndState's first line can report it.
    lastPost_ = (w.option.empty() ? "post" : "post -init") + std::string(" answered ") + answer;
    Note(lastPost_ + (why.empty() ? "" : " (" + why + ")"));
    Emit(Prompted("\r" + answer));
    return true;
}

std::vector<std::string> UpdatableInstrument::EndState() const {
    std::vector<std::string> out;
    out.push_back("firmware " + std::string(row_.word) + " " + Version() +
                  (inLoader_ ? ", in its loader" : "") + (lastPost_.empty() ? "" : ", " + lastPost_));
    std::string diff;
    const std::map<std::string, std::string> now = SettingsNow();
    // Only words present at the start are compared; a word missing now counts as empty and is
    // reported as "" with its old value.
    for (const auto& [word, value] : atStart_) {
        auto it = now.find(word);
        std::string current = it == now.end() ? "" : it->second;
        if (current != value)
            diff +=
                (diff.empty() ? "" : ", ") + word + " " + Quoted(current) + " (was " + Quoted(value) + ")";
    }
    out.push_back(diff.empty() ? "settings as at start" : "settings differ from the start: " + diff);
    // The clock is compared with local time, and an offset of up to one second either way counts
    // as set.
    long off = Clock() - LocalQuarSecondsNow();
    out.push_back(std::labs(off) <= kClockTolerance
                      ? "clock within a second of local time"
                      : "clock off local time by " + std::to_string(off) + " s");
    long records = RecordsNow();
    // Data counts as erased only when an erase happened and no records remain.
    out.push_back(dataErased_ && records == 0 ? "data erased"
                                              : "data kept (" + std::to_string(records) + " records)");
    return out;
}

}  // namespace qsim

namespace qsim {

const std::vector<OptionInfo>& FirmwareOptions() {
    static const std::vector<OptionInfo> options = {
        {"new-version", "X.YY",
         "version once new firmware runs (default: from the --expect-image file name, else unchanged)"},
        {"restart-scale", "R", "restart time after new firmware = the type's time x R (default 1)"},
        {"restart-ms", "N", "restart time after new firmware in ms, instead of the type's"},
        {"quiet-after-restart", "K", "fault: the first K connections after the restart get no answer"},
        {"no-loader", "", "fault: no loader (\"boot\" answers \"QuarBSL MISSING\")"},
        {"refuse-boot", "", "fault: the start command is answered \"ERROR\""},
        {"loader-waiting", "", "fault: started in the loader, waiting for a connection"},
        {"loader-connected", "", "fault: started in the loader, connected (an interrupted update)"},
        {"loader-holds-rate", "", "a loader started connected stays at the type's loader rate"},
        {"loader-version", "N", "version the loader reports on 'g' (default 21)"},
        {"old-seed", "N", "seed of the old firmware the flash holds at start"},
        {"corrupt-post", "", "fault: the self-check always reports \"Code Corrupt!\""},
    };
    return options;
}

bool FirmwareFromOptions(const Options& o, FirmwareConfig& fw, std::string& error) {
    fw.newVersion = o.Get("new-version");
    // Only the point is required; an empty value leaves the version to be taken from the image
    // name.
    if (!fw.newVersion.empty() && fw.newVersion.find('.') == std::string::npos) {
        error = "--new-version wants major.minor, e.g. 2.05";
        return false;
    }
    fw.restartScale = o.GetReal("restart-scale", fw.restartScale);
    fw.restartMs = o.GetInt("restart-ms", fw.restartMs);
    fw.quietConnections = static_cast<int>(o.GetInt("quiet-after-restart", 0));
    if (fw.restartScale < 0 || fw.quietConnections < 0) {
        error = "--restart-scale and --quiet-after-restart want values of 0 or more";
        return false;
    }
    fw.hasLoader = !o.Has("no-loader");
    fw.refuseBoot = o.Has("refuse-boot");
    if (o.Has("loader-waiting")) fw.start = FirmwareConfig::Start::LoaderWaiting;
    // When both start options are given, loader-connected wins because it is applied last.
    if (o.Has("loader-connected")) fw.start = FirmwareConfig::Start::LoaderConnected;
    fw.loaderHoldsRate = o.Has("loader-holds-rate");
    fw.loaderVersion = static_cast<int>(o.GetInt("loader-version", fw.loaderVersion));
    fw.oldFirmwareSeed = static_cast<uint32_t>(o.GetInt("old-seed", fw.oldFirmwareSeed));
    fw.expectImage = o.Get("expect-image");
    return true;
}

// Loads the built device's expected image; on failure it drops the device and returns null, with
// the option name put before the error.
std::unique_ptr<Device> WithExpectedImage(std::unique_ptr<UpdatableInstrument> device, std::string& error) {
    if (!device->LoadExpectedImage(&error)) {
        error = "--expect-image: " + error;
        return nullptr;
    }
    return device;
}

}  // namespace qsim
