// The text command protocol of the instruments, loggers and the reader: one
// conversation on one comm port. Commands end in a carriage return; answers
// end in the prompt '>' (a few in "OK" or '!'). Results are integers:
// positive for success, 0 for nothing done, negative codes for failures.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "instrument/instrument_record.h"
#include "serial/quarserial.h"

class QuarLog;
namespace kalen {
struct SettingRow;
struct VersionInfo;
struct SettingValue;
}  // namespace kalen

class KALEN_Protocol : public QuarSerial {
public:
    static constexpr unsigned kAnswerSize = 2049;

    // Results of the operations below besides 1 (done) and 0 (nothing to
    // do). The numbers reach log lines and the messages of the update, so
    // they never change. A failure of the port itself comes up from
    // QuarSerial as kQSPortClosed, the same number as kNoAnswer.
    //
    // The instrument lacks the capability, option or command set; nothing
    // was done although something was asked; a bad ADC calibration value.
    static constexpr int kNotSupported = -1;
    // An argument is missing, or a link type that is not listed.
    static constexpr int kMissingArgument = -10;
    // An option or value not allowed (link type 0 among them), or a show
    // command the instrument does not serve.
    static constexpr int kOutOfRange = -11;
    // Radio settings over the radio link; the trait without its capability.
    static constexpr int kWriteRefused = -12;
    // Firmware below 1.10, or a link type this build does not serve.
    static constexpr int kTooOld = -13;
    // Nothing answers (serial or radio), or the host cannot change its baud rate.
    static constexpr int kNobodyListening = -20;
    // No attempt received a byte; no answer to the version command; the port failed.
    static constexpr int kNoAnswer = -21;
    // The last attempt received nothing; nobody answered the query; a quiet radio logout.
    static constexpr int kLastTrySilent = -22;
    // The host radio modem would not take commands, or radio items asked of
    // an instrument without a radio.
    static constexpr int kNoRadioModem = -23;
    static constexpr int kUnexpectedAnswer = -30;  // the answer does not parse, or the value is not in it
    static constexpr int kEmptyAnswer = -31;       // an empty line and the prompt only, where a value belongs
    // The answer holds the command itself, or a bare prompt to the version command.
    static constexpr int kEcho = -32;
    static constexpr int kRelayActive = -33;  // the query heard its own probe: a relay must be active
    static constexpr int kRejected =
        -34;  // the last attempt was answered "ERROR", "Unsupported" or with a '?'
    static constexpr int kSomeFailed = -35;           // some items were done and others failed
    static constexpr int kNoName = -36;               // an empty answer to the name query
    static constexpr int kIdentityUnconfirmed = -37;  // the erase could not confirm whom it talks to
    static constexpr int kCancelled = -40;            // the progress hook asked to stop
    static constexpr int kNoRadio =
        -45;  // the instrument reports "No Radio" or a radio version starting "00"
    // The checks of an instrument name.
    static constexpr int kNameBadCharacter = -50;   // a space, a control character, 127 or 255
    static constexpr int kNameForbidden = -51;      // one of ? \ " / < > * | : ; ,
    static constexpr int kNameReserved = -52;       // a reserved word
    static constexpr int kNameMissing = -53;        // no name, or an empty one
    static constexpr int kNameTooLong = -54;        // longer than 8 characters
    static constexpr int kNameHighCharacter = -56;  // a character of 128 or more
    static constexpr int kMemoryBroken = -65;    // the instrument's data memory is broken (the erase failed)
    static constexpr int kLoaderAnswered = -80;  // the bootstrap loader answered the version command
    static constexpr int kLoaderWaiting = -81;   // the version command was answered twice with '$'

    // Call-outs for a host that shows progress or records raw traffic. The
    // progress hook answers false to cancel; phases: 1 progress, 2 finished,
    // 4 query attempt. The defaults answer true and discard the text.
    using ProgressFn = bool (*)(void* context, uint32_t total, uint32_t done, int phase);
    using TraceFn = void (*)(void* context, const char* text);

    explicit KALEN_Protocol(QuarLog* log);
    ~KALEN_Protocol();
    KALEN_Protocol(const KALEN_Protocol&) = delete;
    KALEN_Protocol& operator=(const KALEN_Protocol&) = delete;

    // --- exchange ---
    int Configure(LinkOptions* record, int direction);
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
    int Tk9Config(int32_t* channel, int32_t* subchannel, char* version, int direction, uint32_t* flags);
    int MSRadioCommand(int32_t* channel, int32_t* subchannel, char* version, int direction, uint32_t* flags);
    void SetCapabilities();

    // --- settings (direction 1 sets, any other value gets) ---
    int DeviceSettings(InstrumentRecord* record, uint32_t* mask, int direction);
    int NameCommand(char* name, int direction);
    int DeviceIDCommand(char* id, int direction);
    int ReportCommand(int32_t* mode, int direction);
    int DepthCommand(uint8_t* depths, int direction);
    int LatitudeCommand(double* latitude, int direction);
    int LongitudeCommand(double* longitude, int direction);
    int TimeZoneCommand(int32_t* zone, int direction);
    int SiteCommand(char* site, int direction);
    int SNCommand(char* serial, int direction);
    int WakeCommand(int32_t* interval, int direction);
    int PADCCommand(int32_t* rate, int direction);
    int PortsCommand(uint8_t* ports, int direction);
    int TraitCommand(int32_t* trait, int direction);
    int RmodeCommand(int32_t* mode, int direction);
    int DataParameterCommand(int32_t* value, int direction);
    int QuarBuildCommand(char* build, int direction);
    int ADCcalCommand(int range, uint8_t* slopes, uint8_t* offsets, int direction);
    int APNCommand(char* apn, int direction);
    int APNUserCommand(char* user, int direction);
    int APNPasswdCommand(char* password, int direction);
    int AuthKeyCommand(char* key, int direction);
    int HostCommand(char* host, int direction);
    int IPPortCommand(int32_t* port, int direction);
    int DeviceTime(long* value, int direction);
    int EraseData();
    // 1 with the modem, 0 without, kModemNotKnown before the trait is known.
    static constexpr int kModemNotKnown = -1;
    int HasRadioModem() const;
    int HasCellModem() const;
    // The settings of mask this instrument keeps, as its command set,
    // capabilities, kind and trait say (a modem not yet known to be missing
    // counts as fitted). A setting it keeps but a read pass did not give
    // was refused or went unanswered; one it does not keep is simply absent.
    uint32_t HeldSettings(uint32_t mask) const;

    int status;
    // The settings the last read pass of DeviceSettings found empty: the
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
    int SettingCommand(const kalen::SettingRow& row, void* field, int direction);
    // Whether the instrument has the setting of a row (its capability or modem).
    bool GateOpen(const kalen::SettingRow& row) const;
    // Old firmware that has the measurement interval but no PADC rate.
    bool LacksPadc() const;
    int SettingGet(const kalen::SettingRow& row, void* field, uint32_t start);
    int SettingSet(const kalen::SettingRow& row, void* field, uint32_t start);
    void TakeSetting(const kalen::SettingRow& row, const kalen::SettingValue& v, void* field, uint32_t start);
    int RunSettingsStep(uint32_t* pending, uint32_t* done, int direction, bool* tooOld);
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
};
