// The text command protocol of the instruments, loggers and the reader: one
// conversation on one comm port. Commands end in a carriage return; answers
// end in the prompt '>' (a few in "OK" or '!'). Operations answer with an
// InstrumentResult: 1 or a count for done, 0 for nothing done, or one of
// the named failures of instrument_result.h.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>

#include "instrument/instrument_record.h"
#include "instrument/instrument_result.h"
#include "serial/comm_port.h"
#include "serial/quarserial.h"

class QuarLog;
namespace kalen {
struct SettingRow;
struct VersionInfo;
struct SettingValue;
}  // namespace kalen

class KALEN_Protocol {
public:
    static constexpr unsigned kAnswerSize = 2049;

    // Call-outs for a host that shows progress or records raw traffic. The
    // progress hook answers false to cancel; phases: 1 progress, 2 finished,
    // 4 query attempt. The defaults answer true and discard the text.
    using ProgressFn = bool (*)(void* context, uint32_t total, uint32_t done, int phase);
    using TraceFn = void (*)(void* context, const char* text);

    // line: the port this protocol opens and talks on; it must outlive the
    // protocol, which logs out of a connected device when it goes.
    KALEN_Protocol(QuarLog* log, CommPort& line);
    ~KALEN_Protocol();
    KALEN_Protocol(const KALEN_Protocol&) = delete;
    KALEN_Protocol& operator=(const KALEN_Protocol&) = delete;

    // The port it talks on, to hand to the next protocol.
    CommPort& Port() { return line; }
    const CommPort& Port() const { return line; }

    // --- exchange ---
    // The link options: as they are, or checked and taken (a count of 0
    // tries takes the default).
    InstrumentResult GetOptions(LinkOptions* record) const;
    InstrumentResult SetOptions(LinkOptions* record);
    InstrumentResult DeviceCommand(const char* command, char terminator, unsigned waitMs, char* answer,
                                   unsigned* size, unsigned* elapsed);
    InstrumentResult QueryCommand(char* buffer, int mode);
    InstrumentResult ParseShowCommand(char* identity);
    static InstrumentResult CheckDeviceName(const char* name);
    bool ProgressHook(uint32_t total, uint32_t done, int phase);
    void TraceText(const char* text);
    void SetProgressHook(ProgressFn hook, void* context);
    void SetTraceSink(TraceFn sink, void* context);

    // --- connection, login and link settings ---
    InstrumentResult ConnectDevice(ConnectRecord* record);
    InstrumentResult DisconnectDevice(bool quiet);
    InstrumentResult DeviceLogin(char* name, int8_t* baudIndex);
    InstrumentResult VerCommand(bool quick);
    InstrumentResult LoginCommand(const char* name);
    InstrumentResult SendWake();
    InstrumentResult SetBaudCommand(int rate);
    // The radio's channel, subchannel and version (flags: the kSetRch,
    // kSetRsch and kSetRver bits asked for, and on return those done), of
    // the Tk9 modem in AT command mode or through the instrument.
    InstrumentResult GetTk9Config(int32_t* channel, int32_t* subchannel, char* version, uint32_t* flags);
    InstrumentResult SetTk9Config(const int32_t* channel, const int32_t* subchannel, uint32_t* flags);
    InstrumentResult GetMSRadio(int32_t* channel, int32_t* subchannel, char* version, uint32_t* flags);
    InstrumentResult SetMSRadio(const int32_t* channel, const int32_t* subchannel, uint32_t* flags);
    void SetCapabilities();

    // --- settings: each one's get (from the instrument into the field) and set ---
    // The settings pass over a mask of kSet bits: the record's values are
    // read into it, or sent from it; mask returns the bits done.
    InstrumentResult GetSettings(InstrumentRecord* record, uint32_t* mask);
    InstrumentResult SetSettings(InstrumentRecord* record, uint32_t* mask);
    InstrumentResult GetName(char* name);
    InstrumentResult SetName(const char* name);
    InstrumentResult GetDeviceID(char* id);
    InstrumentResult SetDeviceID(const char* id);
    InstrumentResult GetReport(int32_t* mode);
    InstrumentResult SetReport(const int32_t* mode);
    InstrumentResult GetDepth(uint8_t* depths);
    InstrumentResult SetDepth(const uint8_t* depths);
    InstrumentResult GetLatitude(double* latitude);
    InstrumentResult SetLatitude(const double* latitude);
    InstrumentResult GetLongitude(double* longitude);
    InstrumentResult SetLongitude(const double* longitude);
    InstrumentResult GetTimeZone(int32_t* zone);
    InstrumentResult SetTimeZone(int32_t* zone);  // -2: the host's zone, written back
    InstrumentResult GetSite(char* site);
    InstrumentResult SetSite(const char* site);
    InstrumentResult GetSN(char* serial);
    InstrumentResult SetSN(const char* serial);
    InstrumentResult GetWake(int32_t* interval);
    InstrumentResult SetWake(const int32_t* interval);
    InstrumentResult GetPADC(int32_t* rate);
    InstrumentResult SetPADC(int32_t* rate);  // -1 written back where there is no PADC rate
    InstrumentResult GetPorts(uint8_t* ports);
    InstrumentResult SetPorts(const uint8_t* ports);
    InstrumentResult GetTrait(int32_t* trait);
    InstrumentResult SetTrait(const int32_t* trait);
    InstrumentResult GetRmode(int32_t* mode);
    InstrumentResult SetRmode(const int32_t* mode);
    InstrumentResult GetDataParameter(int32_t* value);
    InstrumentResult SetDataParameter(const int32_t* value);
    InstrumentResult GetQuarBuild(char* build);
    InstrumentResult SetQuarBuild(const char* build);
    InstrumentResult GetADCcal(int range, uint8_t* slopes, uint8_t* offsets);
    InstrumentResult SetADCcal(int range, const uint8_t* slopes, const uint8_t* offsets);
    InstrumentResult GetAPN(char* apn);
    InstrumentResult SetAPN(const char* apn);
    InstrumentResult GetAPNUser(char* user);
    InstrumentResult SetAPNUser(const char* user);
    InstrumentResult GetAPNPasswd(char* password);
    InstrumentResult SetAPNPasswd(const char* password);
    InstrumentResult GetAuthKey(char* key);
    InstrumentResult SetAuthKey(char* key);  // the key is cut to its 32 digits
    InstrumentResult GetHost(char* host);
    InstrumentResult SetHost(const char* host);
    InstrumentResult GetIPPort(int32_t* port);
    InstrumentResult SetIPPort(const int32_t* port);
    // The clock in seconds since 2000 (local time): a set of 0 sets it to now
    // and returns the time set; a failed get gives -1, a reading out of range 0.
    InstrumentResult GetDeviceTime(long* value);
    InstrumentResult SetDeviceTime(long* value);
    InstrumentResult EraseData();
    // Whether the instrument has a modem: not known before its trait is.
    enum class Modem { kAbsent, kFitted, kNotKnown };
    Modem HasRadioModem() const;
    Modem HasCellModem() const;
    // The settings of mask this instrument keeps, as its command set,
    // capabilities, kind and trait say (a modem not yet known to be missing
    // counts as fitted). A setting it keeps but a read pass did not give
    // was refused or went unanswered; one it does not keep is simply absent.
    uint32_t HeldSettings(uint32_t mask) const;

    int status;
    // The settings the last GetSettings pass found empty: the
    // instrument answered without a value.
    uint32_t emptySettings = 0;
    LinkOptions options;
    InstrumentRecord device;
    ConnectRecord link;
    uint32_t tries;
    int resetCount;
    // The answer of the last exchange as text (NUL-terminated).
    std::array<char, kAnswerSize> answerBuffer{};

private:
    const char* PortName() const { return line.PortName(); }
    unsigned Baud() const { return line.Baud(); }

    // How the tries at one radio setting ended, and what an empty answer to
    // its command means: an error like any other, no radio fitted, or no
    // radio fitted with the setting counted as missing.
    enum class RadioTake { Done, Again, NoRadio };
    enum class EmptyRadioAnswer { Error, NoRadio, NoRadioMissing };
    struct RadioTally {
        uint32_t done = 0;
        uint32_t failed = 0;
        InstrumentResult result = InstrumentResult::Done();
    };
    void RadioTries(const char* command, uint32_t bit, EmptyRadioAnswer empty, char* answer,
                    unsigned capacity, RadioTally& tally, const std::function<RadioTake()>& take);
    // One "set" exchange: the DeviceCommand code when it fails, 1 when the
    // answer holds okText, else kUnexpectedAnswer.
    InstrumentResult SetExchange(const char* command, const char* okText, unsigned bufferSize,
                                 unsigned* elapsed);
    // One "get" exchange into answer (bufferSize bytes): the DeviceCommand code.
    InstrumentResult GetExchange(const char* command, char* answer, unsigned bufferSize, unsigned* elapsed);
    InstrumentResult GetTextValue(const char* command, char* dest, unsigned limit, unsigned bufferSize,
                                  unsigned* elapsed);
    const char* NewOrOld(const char* newText, const char* oldText) const;
    // The generic get and set of the single-value settings commands.
    InstrumentResult GetSetting(const kalen::SettingRow& row, void* field);
    InstrumentResult SetSetting(const kalen::SettingRow& row, const void* field);
    InstrumentResult SettingFailed(const kalen::SettingRow& row, InstrumentResult r, uint32_t start);
    // Whether the instrument has the setting of a row (its capability or modem).
    bool GateOpen(const kalen::SettingRow& row) const;
    // Old firmware that has the measurement interval but no PADC rate.
    bool LacksPadc() const;
    bool FixedRmode() const;
    InstrumentResult SettingGet(const kalen::SettingRow& row, void* field, uint32_t start);
    InstrumentResult SettingSet(const kalen::SettingRow& row, const void* field, uint32_t start);
    void TakeSetting(const kalen::SettingRow& row, const kalen::SettingValue& v, void* field, uint32_t start);
    // Logs a failure of a command by its name; r unchanged.
    InstrumentResult CommandFailed(const char* name, InstrumentResult r, uint32_t start);
    InstrumentResult AuthKeyFailed(InstrumentResult r, uint32_t start);
    InstrumentResult AdcCalFailed(const char* name, InstrumentResult r, uint32_t start);
    InstrumentResult TakeAdcCal(int range, const char* name, const char* answer, uint8_t* slopes,
                                uint8_t* offsets, uint32_t start);
    InstrumentResult TraitFromRadio(int32_t* trait);
    InstrumentResult SetTimeOfDay(const struct tm& fields, uint32_t start);
    InstrumentResult SetDate(bool seconds, long quarSeconds, const struct tm& fields, uint32_t start);
    InstrumentResult TimeFailed(InstrumentResult r, uint32_t start);
    InstrumentResult TakeClockSeconds(const char* answer, long* value, uint32_t start);
    InstrumentResult TakeClockDate(const char* answer, long* value, uint32_t start);
    // The settings pass: one step at a time until nothing is pending or a
    // step makes no progress, logging in again when the instrument stops
    // answering. A step serves the first pending bits: 0, 1 or an error.
    using StepFn = InstrumentResult (KALEN_Protocol::*)(uint32_t* pending, uint32_t* done, bool* tooOld);
    InstrumentResult SettingsPass(uint32_t requested, uint32_t pending, uint32_t* done, StepFn step);
    InstrumentResult LoginAgain(uint32_t* reconnects);
    InstrumentResult GetSettingsStep(uint32_t* pending, uint32_t* done, bool* tooOld);
    InstrumentResult SetSettingsStep(uint32_t* pending, uint32_t* done, bool* tooOld);
    InstrumentResult FinishSettings(uint32_t requested, InstrumentResult result);
    // The Tk9 modem's AT command mode and what a pass over it did.
    struct Tk9Tally {
        uint32_t done = 0;
        int errors = 0;  // 1 channel, 2 subchannel, 4 version, 8 saving
        InstrumentResult result = InstrumentResult::Done();
    };
    InstrumentResult Tk9Enter(uint32_t* flags, uint32_t start);
    InstrumentResult Tk9Leave(const Tk9Tally& tally, uint32_t* flags, uint32_t start);
    void Tk9GetVersion(char* version, Tk9Tally& tally, uint32_t start);
    void Tk9Save(Tk9Tally& tally, uint32_t start);
    InstrumentResult ThroughTerminal(const std::function<InstrumentResult()>& tk9);
    InstrumentResult RadioOverRadio(int32_t* channel, int32_t* subchannel, char* version, uint32_t* flags);
    void GetRadioVersion(char* version, char* answer, unsigned capacity, RadioTally& tally, uint32_t start);
    InstrumentResult RadioOutcome(const RadioTally& tally, uint32_t* flags, uint32_t start);
    void ClearDevice();
    // Puts a reader left relaying or passing through back in command mode.
    void BackToCommandMode();
    // VerCommand's findings taken into device.
    void TakeVersion(const kalen::VersionInfo& info);
    void TakeOldLumo(bool quick, uint32_t start);

    ProgressFn progressHook;
    void* progressContext;
    TraceFn traceSink;
    void* traceContext;
    QuarLog* log;
    CommPort& line;
};
