// A bench instrument of the new command set (kind words SVMIN, TH1, RX20,
// SX, TBQX, SM2, SSIX, ISX, DEWLIN, SBASE, SSIXOPT, MRV, FLOWKIT, or SND for
// a reader without a sensor), on its serial cable.
//
// Commands end in "\r"; answers are "\r", the text, "\r" and the prompt
// '>'. "get -ver" gives the kind word and version; the settings ("get -x",
// "set -x value"), the calibration slots and the user and equation records
// are those of SettingsStore. Also: "get -batt", "yes" (erase the data
// memory, "OK", or "DataFlash FAIL" with a broken one), "set -sec N" /
// "get -sec" (the clock in QuarSeconds), "set -sensor N", "set -act N" /
// "get -act" (the actuator), "ping -stat" (the number of the running test,
// -1 for none), "login <service code>" ("OK"; another code "ERROR"),
// "logout". An unknown command is answered "ERROR".
//
// Kinds whose type needs the service login keep their settings and the data
// erase locked ("ERROR") until that login when loginLocks is set (the tool
// sets it for them). Firmware update: UpdatableInstrument; the settings of
// the information memory are those the kind's row names (InfoContentsOf),
// the others survive an update.
#pragma once

#include <string>

#include "sim/command_shell.h"
#include "sim/settings_store.h"
#include "sim/updatable_instrument.h"

namespace qsim {

struct BenchConfig {
    std::string kindWord = "SSIX";
    std::string version = "2.05";
    int battery = 64;
    SettingsStore settings;
    long clock = 0;           // last "set -sec" value
    long records = 120;       // measurements in the data memory
    std::string postAnswer;   // forces the self-check's answer; empty: from the flash
    bool loginLocks = false;  // settings and erase only after the service login
    int runningTest = -1;     // "ping -stat": the test running, -1 none
    int actuator = 0;         // "set -act"
    bool dataFlashFail = false;
    FirmwareConfig firmware;
};

// The settings a bench instrument of the given kind word keeps, with
// made-up factory values.
SettingsStore BenchSettingsFor(const std::string& kindWord);

class BenchInstrument : public UpdatableInstrument {
public:
    explicit BenchInstrument(BenchConfig config);

    const char* Kind() const override { return "bench"; }

    BenchConfig& Config() { return cfg_; }
    // A firmware update that wiped the settings.
    void ResetSettings() { cfg_.settings.Reset(); }
    bool LoggedIn() const { return loggedIn_; }

protected:
    void ApplicationBytes(const char* data, size_t n) override;
    void InfoErased() override { cfg_.settings.Erase(InfoContentsOf(Row().infoMask)); }
    std::map<std::string, std::string> SettingsNow() const override { return cfg_.settings.Snapshot(); }
    long RecordsNow() const override { return cfg_.records; }
    const std::string& Version() const override { return cfg_.version; }
    void SetVersion(const std::string& version) override { cfg_.version = version; }
    std::string ForcedPostAnswer() const override { return cfg_.postAnswer; }
    void ApplicationStarted() override;

private:
    void CommandLine(const std::string& line);
    bool Locked(const CommandWords& w) const;
    std::string OwnCommand(const CommandWords& w);

    BenchConfig cfg_;
    LineAssembler lines_{"", 1024};
    bool loggedIn_ = false;
};

}  // namespace qsim
