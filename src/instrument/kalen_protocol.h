// The text command protocol of the instruments, loggers and the reader: one
// conversation on one comm port. Commands end in a carriage return; answers
// end in the prompt '>' (a few in "OK" or '!'). Results are integers:
// positive for success, 0 for nothing done, negative codes for failures.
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

    // The failures by the names callers not yet moved to InstrumentResult use.
    static constexpr int kNotSupported = CodeOf(InstrumentFailure::kNotSupported);
    static constexpr int kMissingArgument = CodeOf(InstrumentFailure::kMissingArgument);
    static constexpr int kOutOfRange = CodeOf(InstrumentFailure::kOutOfRange);
    static constexpr int kWriteRefused = CodeOf(InstrumentFailure::kWriteRefused);
    static constexpr int kTooOld = CodeOf(InstrumentFailure::kTooOld);
    static constexpr int kNobodyListening = CodeOf(InstrumentFailure::kNobodyListening);
    static constexpr int kNoAnswer = CodeOf(InstrumentFailure::kNoAnswer);
    static constexpr int kLastTrySilent = CodeOf(InstrumentFailure::kLastTrySilent);
    static constexpr int kNoRadioModem = CodeOf(InstrumentFailure::kNoRadioModem);
    static constexpr int kUnexpectedAnswer = CodeOf(InstrumentFailure::kUnexpectedAnswer);
    static constexpr int kEmptyAnswer = CodeOf(InstrumentFailure::kEmptyAnswer);
    static constexpr int kEcho = CodeOf(InstrumentFailure::kEcho);
    static constexpr int kRelayActive = CodeOf(InstrumentFailure::kRelayActive);
    static constexpr int kRejected = CodeOf(InstrumentFailure::kRejected);
    static constexpr int kSomeFailed = CodeOf(InstrumentFailure::kSomeFailed);
    static constexpr int kNoName = CodeOf(InstrumentFailure::kNoName);
    static constexpr int kIdentityUnconfirmed = CodeOf(InstrumentFailure::kIdentityUnconfirmed);
    static constexpr int kCancelled = CodeOf(InstrumentFailure::kCancelled);
    static constexpr int kNoRadio = CodeOf(InstrumentFailure::kNoRadio);
    static constexpr int kNameBadCharacter = CodeOf(InstrumentFailure::kNameBadCharacter);
    static constexpr int kNameForbidden = CodeOf(InstrumentFailure::kNameForbidden);
    static constexpr int kNameReserved = CodeOf(InstrumentFailure::kNameReserved);
    static constexpr int kNameMissing = CodeOf(InstrumentFailure::kNameMissing);
    static constexpr int kNameTooLong = CodeOf(InstrumentFailure::kNameTooLong);
    static constexpr int kNameHighCharacter = CodeOf(InstrumentFailure::kNameHighCharacter);
    static constexpr int kMemoryBroken = CodeOf(InstrumentFailure::kMemoryBroken);
    static constexpr int kLoaderAnswered = CodeOf(InstrumentFailure::kLoaderAnswered);
    static constexpr int kLoaderWaiting = CodeOf(InstrumentFailure::kLoaderWaiting);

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
    int GetOptions(LinkOptions* record) const;
    int SetOptions(LinkOptions* record);
    int DeviceCommand(const char* command, char terminator, unsigned waitMs, char* answer, unsigned* size,
                      unsigned* elapsed);
    int QueryCommand(char* buffer, int mode);
    int ParseShowCommand(char* identity);
    static int CheckDeviceName(const char* name);
    bool ProgressHook(uint32_t total, uint32_t done, int phase);
    void TraceText(const char* text);
    void SetProgressHook(ProgressFn hook, void* context);
    void SetTraceSink(TraceFn sink, void* context);

    // --- connection, login and link settings ---
    int ConnectDevice(ConnectRecord* record);
    int DisconnectDevice(bool quiet);
    int DeviceLogin(char* name, int8_t* baudIndex);
    int VerCommand(bool quick);
    int LoginCommand(const char* name);
    int SendWake();
    int SetBaudCommand(int rate);
    // The radio's channel, subchannel and version (flags: the kSetRch,
    // kSetRsch and kSetRver bits asked for, and on return those done), of
    // the Tk9 modem in AT command mode or through the instrument.
    int GetTk9Config(int32_t* channel, int32_t* subchannel, char* version, uint32_t* flags);
    int SetTk9Config(const int32_t* channel, const int32_t* subchannel, uint32_t* flags);
    int GetMSRadio(int32_t* channel, int32_t* subchannel, char* version, uint32_t* flags);
    int SetMSRadio(const int32_t* channel, const int32_t* subchannel, uint32_t* flags);
    void SetCapabilities();

    // --- settings: each one's get (from the instrument into the field) and set ---
    // The settings pass over a mask of kSet bits: the record's values are
    // read into it, or sent from it; mask returns the bits done.
    int GetSettings(InstrumentRecord* record, uint32_t* mask);
    int SetSettings(InstrumentRecord* record, uint32_t* mask);
    int GetName(char* name);
    int SetName(const char* name);
    int GetDeviceID(char* id);
    int SetDeviceID(const char* id);
    int GetReport(int32_t* mode);
    int SetReport(const int32_t* mode);
    int GetDepth(uint8_t* depths);
    int SetDepth(const uint8_t* depths);
    int GetLatitude(double* latitude);
    int SetLatitude(const double* latitude);
    int GetLongitude(double* longitude);
    int SetLongitude(const double* longitude);
    int GetTimeZone(int32_t* zone);
    int SetTimeZone(int32_t* zone);  // -2: the host's zone, written back
    int GetSite(char* site);
    int SetSite(const char* site);
    int GetSN(char* serial);
    int SetSN(const char* serial);
    int GetWake(int32_t* interval);
    int SetWake(const int32_t* interval);
    int GetPADC(int32_t* rate);
    int SetPADC(int32_t* rate);  // -1 written back where there is no PADC rate
    int GetPorts(uint8_t* ports);
    int SetPorts(const uint8_t* ports);
    int GetTrait(int32_t* trait);
    int SetTrait(const int32_t* trait);
    int GetRmode(int32_t* mode);
    int SetRmode(const int32_t* mode);
    int GetDataParameter(int32_t* value);
    int SetDataParameter(const int32_t* value);
    int GetQuarBuild(char* build);
    int SetQuarBuild(const char* build);
    int GetADCcal(int range, uint8_t* slopes, uint8_t* offsets);
    int SetADCcal(int range, const uint8_t* slopes, const uint8_t* offsets);
    int GetAPN(char* apn);
    int SetAPN(const char* apn);
    int GetAPNUser(char* user);
    int SetAPNUser(const char* user);
    int GetAPNPasswd(char* password);
    int SetAPNPasswd(const char* password);
    int GetAuthKey(char* key);
    int SetAuthKey(char* key);  // the key is cut to its 32 digits
    int GetHost(char* host);
    int SetHost(const char* host);
    int GetIPPort(int32_t* port);
    int SetIPPort(const int32_t* port);
    // The clock in seconds since 2000 (local time): a set of 0 sets it to now
    // and returns the time set; a failed get gives -1, a reading out of range 0.
    int GetDeviceTime(long* value);
    int SetDeviceTime(long* value);
    int EraseData();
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
        int result = 1;
    };
    void RadioTries(const char* command, uint32_t bit, EmptyRadioAnswer empty, char* answer,
                    unsigned capacity, RadioTally& tally, const std::function<RadioTake()>& take);
    // One "set" exchange: the DeviceCommand code when it fails, 1 when the
    // answer holds okText, else kUnexpectedAnswer.
    int SetExchange(const char* command, const char* okText, unsigned bufferSize, unsigned* elapsed);
    // One "get" exchange into answer (bufferSize bytes): the DeviceCommand code.
    int GetExchange(const char* command, char* answer, unsigned bufferSize, unsigned* elapsed);
    int GetTextValue(const char* command, char* dest, unsigned limit, unsigned bufferSize, unsigned* elapsed);
    const char* NewOrOld(const char* newText, const char* oldText) const;
    // The generic get and set of the single-value settings commands.
    int GetSetting(const kalen::SettingRow& row, void* field);
    int SetSetting(const kalen::SettingRow& row, const void* field);
    int SettingFailed(const kalen::SettingRow& row, int r, uint32_t start);
    // Whether the instrument has the setting of a row (its capability or modem).
    bool GateOpen(const kalen::SettingRow& row) const;
    // Old firmware that has the measurement interval but no PADC rate.
    bool LacksPadc() const;
    bool FixedRmode() const;
    int SettingGet(const kalen::SettingRow& row, void* field, uint32_t start);
    int SettingSet(const kalen::SettingRow& row, const void* field, uint32_t start);
    void TakeSetting(const kalen::SettingRow& row, const kalen::SettingValue& v, void* field, uint32_t start);
    // Logs a failure of a command by its name; r unchanged.
    int CommandFailed(const char* name, int r, uint32_t start);
    int AuthKeyFailed(int r, uint32_t start);
    int AdcCalFailed(const char* name, int r, uint32_t start);
    int TakeAdcCal(int range, const char* name, const char* answer, uint8_t* slopes, uint8_t* offsets,
                   uint32_t start);
    int TraitFromRadio(int32_t* trait);
    int SetTimeOfDay(const struct tm& fields, uint32_t start);
    int SetDate(bool seconds, long quarSeconds, const struct tm& fields, uint32_t start);
    int TimeFailed(int r, uint32_t start);
    int TakeClockSeconds(const char* answer, long* value, uint32_t start);
    int TakeClockDate(const char* answer, long* value, uint32_t start);
    // The settings pass: one step at a time until nothing is pending or a
    // step makes no progress, logging in again when the instrument stops
    // answering. A step serves the first pending bits: 0, 1 or an error.
    using StepFn = int (KALEN_Protocol::*)(uint32_t* pending, uint32_t* done, bool* tooOld);
    int SettingsPass(uint32_t requested, uint32_t pending, uint32_t* done, StepFn step);
    int LoginAgain(uint32_t* reconnects);
    int GetSettingsStep(uint32_t* pending, uint32_t* done, bool* tooOld);
    int SetSettingsStep(uint32_t* pending, uint32_t* done, bool* tooOld);
    int FinishSettings(uint32_t requested, int result);
    // The Tk9 modem's AT command mode and what a pass over it did.
    struct Tk9Tally {
        uint32_t done = 0;
        int errors = 0;  // 1 channel, 2 subchannel, 4 version, 8 saving
        int result = 1;
    };
    int Tk9Enter(uint32_t* flags, uint32_t start);
    int Tk9Leave(const Tk9Tally& tally, uint32_t* flags, uint32_t start);
    void Tk9GetVersion(char* version, Tk9Tally& tally, uint32_t start);
    void Tk9Save(Tk9Tally& tally, uint32_t start);
    int ThroughTerminal(const std::function<int()>& tk9);
    int RadioOverRadio(int32_t* channel, int32_t* subchannel, char* version, uint32_t* flags);
    void GetRadioVersion(char* version, char* answer, unsigned capacity, RadioTally& tally, uint32_t start);
    int RadioOutcome(const RadioTally& tally, uint32_t* flags, uint32_t start);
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
