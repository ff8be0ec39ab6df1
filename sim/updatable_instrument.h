// What the loggers and bench instruments share as devices whose firmware
// the updater replaces on the cable: the loader behind the application, the
// start command, the restart into new firmware, the self-check, the clock,
// and the line rate of each.
//
// The application starts its loader on "boot KRAW" (answer "OK"; "QuarBSL
// MISSING" without a loader, "ERROR" for another token or as a fault). The
// loader then talks at the row's loader rate (InstrumentRowFor) until the
// host lets go of the line; a loader that is still connected then (no
// vector table written) falls back to 9600, the rate it is found at by the
// next run. After the vector table, letting go starts the new firmware: the
// device is silent for the row's restart time (times restartScale, or
// restartMs), then answers at 9600 with the new version. A loader that
// merely waited gives up and the old application answers at once. An
// application start with no reset vector falls back into the waiting loader.
//
// Where each kind keeps what: settings in the information memory (gone once
// the loader erased it, until the updater writes them back: InfoErased), the
// measurements in a separate data memory (survive; "yes" erases them), the
// clock in RAM (back at 2000-01-01 00:00 after a restart into new
// firmware).
//
// "post" and "post -init" answer "Code Good!" when the flash holds a
// consistent application (Flash::SelfCheck) that, with expectImage, equals
// that image; otherwise "Code Corrupt!". A device may force the answer.
//
// Faults: no loader, the start command refused, the first K connections
// after the restart unanswered (a connection ends when the host closes the
// port), started in the loader (waiting or connected).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sim/command_shell.h"
#include "sim/device.h"
#include "sim/flash.h"
#include "sim/instrument_catalogue.h"
#include "sim/loader.h"

namespace qsim {

struct FirmwareConfig {
    enum class Start { Application, LoaderWaiting, LoaderConnected };
    Start start = Start::Application;
    bool hasLoader = true;      // false: "QuarBSL MISSING"
    bool refuseBoot = false;    // the start command is answered "ERROR"
    std::string newVersion;     // after new firmware; empty: expectImage's name, else unchanged
    double restartScale = 1.0;  // restart time = the row's time x this
    long restartMs = -1;        // >= 0: this restart time instead
    int quietConnections = 0;   // connections after the restart that get no answer
    // A loader started connected keeps the type's loader rate, also when the
    // host lets go of the line (as one left by a cut does); without it the
    // loader falls back to the power-up rate.
    bool loaderHoldsRate = false;
    int loaderVersion = 21;
    uint32_t oldFirmwareSeed = 0x5EED;
    std::string expectImage;  // TI-Text: the self-check also compares with it
};

// The clock in QuarSeconds (seconds since 2000-01-01 00:00 local time) as the
// host computes it now.
long LocalQuarSecondsNow();

class UpdatableInstrument : public Device {
public:
    UpdatableInstrument(const std::string& kindWord, FirmwareConfig firmware);

    using Device::Receive;
    void Receive(const char* data, size_t n) final;
    void Tick() override;
    void LinkClosed() override;

    Loader& GetLoader() { return *loader_; }
    Flash& GetFlash() { return loader_->GetFlash(); }
    const InstrumentRow& Row() const { return row_; }
    FirmwareConfig& Firmware() { return fw_; }
    bool Restarting() const;
    // A loader started connected that keeps its rate when the host lets go.
    bool HoldsLoaderRate() const;
    bool InLoader() const { return inLoader_; }
    long Clock() const;  // QuarSeconds now
    // Loads fw.expectImage; false with a message when it cannot be read.
    bool LoadExpectedImage(std::string* error);
    bool CodeGood(std::string* why = nullptr) const;

    // The end state for the tool and the demo: the firmware running, the
    // settings against those at the start, the clock against local time, the
    // data memory.
    std::vector<std::string> EndState() const;

protected:
    // Bytes for the application (not in the loader, not restarting).
    virtual void ApplicationBytes(const char* data, size_t n) = 0;
    // "boot ..." and "post ...": answered here; false for any other line.
    bool FirmwareCommand(const CommandWords& w);
    // The information memory was erased: settings back to what an empty one gives.
    virtual void InfoErased() = 0;
    // The kind's settings by word, for the end state.
    virtual std::map<std::string, std::string> SettingsNow() const = 0;
    virtual long RecordsNow() const = 0;
    // The version the application reports ("2.05").
    virtual const std::string& Version() const = 0;
    virtual void SetVersion(const std::string& version) = 0;
    virtual std::string ForcedPostAnswer() const { return ""; }
    virtual void ApplicationStarted() {}  // after any restart: e.g. back to 9600

    void SetClock(long quarSeconds);
    void NoteDataErased() { dataErased_ = true; }
    void SetLineRate(long rate);  // the device end of the line; a paced line follows

private:
    void Begin();
    void Sync();
    void StartApplication();
    void Boot(const std::string& token);
    long RestartTime() const;

    const InstrumentRow& row_;
    FirmwareConfig fw_;
    Loader* loader_;
    TiImage expected_;
    std::string expectedVersion_;
    bool inLoader_ = false;
    bool begun_ = false;
    uint64_t bootGeneration_ = 0;
    uint64_t bootSequence_ = 0;
    uint64_t restartUntil_ = 0;
    int quietLeft_ = 0;
    bool quietNoted_ = false;
    uint64_t clockSetMs_ = 0;
    long clockAtSet_ = 0;
    bool dataErased_ = false;
    std::string lastPost_;
    std::map<std::string, std::string> atStart_;
};

}  // namespace qsim

namespace qsim {

// The tool's options for the firmware side of an instrument kind, and their
// parsing (false with a message for a bad value).
const std::vector<OptionInfo>& FirmwareOptions();
bool FirmwareFromOptions(const Options& o, FirmwareConfig& fw, std::string& error);
// The device with fw.expectImage loaded, or null with a message.
std::unique_ptr<Device> WithExpectedImage(std::unique_ptr<UpdatableInstrument> device, std::string& error);

}  // namespace qsim
