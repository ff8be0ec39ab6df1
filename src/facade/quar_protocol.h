// The update-protocol facade: the device operations at the level of the
// update steps (connect, login, checks, erase, clock), the capture and
// restore of a device's settings, and the settings file that keeps a copy of
// them on disk while the firmware is replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "image/catalogue.h"
#include "instrument/kalen_protocol.h"
#include "sdi12/quarsdi12.h"

class QuarLog;
namespace settings_table {
struct Value;
struct Bit;
}  // namespace settings_table

// One user or equation record of a bench instrument.
struct InstRecord {
    char name[33];   // derived from the text before the set is sent back
    char text[257];  // the record as the instrument gives it
};

// An owned array of records; null when there is none. The array may hold
// more records than count when some could not be read.
struct InstRecordList {
    int32_t count = 0;
    std::unique_ptr<InstRecord[]> records;
};

// Results of the facade's operations besides 1 (done) and 0 (nothing asked,
// no records). The numbers reach log lines and the update's messages. Codes
// of the serial port and of the instrument protocol (InstrumentFailure)
// pass through unchanged, among them -80 and -81: the loader answered
// instead of the application.
constexpr int kQPCorruptFirmware = -1;   // the device reports corrupt firmware code
constexpr int kQPMissingArgument = -10;  // an argument is missing, or a record list without its array
constexpr int kQPBadRecordKind = -11;    // a record kind other than kRecordKindEqn and kRecordKindUser
constexpr int kQPSerialRefused = -12;    // the device refused the serial number
constexpr int kQPNotForDevice = -13;     // the operation does not apply to this device type or device
constexpr int kQPNothingAnswered =
    CodeOf(InstrumentFailure::kNobodyListening);  // nothing answered on the port
constexpr int kQPLoginFailed = -25;               // the service login failed
constexpr int kQPUnexpectedAnswer = -30;  // the device answered, but not as expected; no progress on a mask
constexpr int kQPNeverSetUp = -36;        // a logger that was never set up: nothing captured
constexpr int kQPNoMemory = -60;          // no memory for the records
constexpr int kQPMemoryFailed = -65;      // the device's data memory reports a failure
constexpr int kQPNotSupported = -120;     // the device or its firmware version is not supported
// Read back after a restore, the device holds other values than were sent.
constexpr int kRestoreDiffers = -39;
// Some of the values could not be captured or put back; the others were.
constexpr int kRestoreIncomplete = CodeOf(InstrumentFailure::kSomeFailed);

// A failure of one value (refused, not understood, answered without a
// value), after which a pass over a mask goes on with the next; any other
// failure (the device stopped answering, echoes) ends it.
inline bool OneValueFailed(int r) {
    return r == CodeOf(InstrumentFailure::kRejected) || r == kQPUnexpectedAnswer ||
           r == CodeOf(InstrumentFailure::kEmptyAnswer);
}

// Record kinds and the command words that go with them.
constexpr int kRecordKindEqn = 1;
constexpr int kRecordKindUser = 2;

constexpr int kInstCalSlots = 20;
constexpr std::size_t kUncapturedSize = 256;

// Settings of bench instruments and of the hand-held reader. validMask says
// which values are held; the bit of each field is given beside it.
struct InstInfo {
    uint32_t validMask;
    char sn[16];                   // 0x2
    char name[9];                  // 0x1
    char location[257];            // 0x1000000
    int32_t lang;                  // 0x8
    int32_t contr;                 // 0x10
    int32_t units;                 // 0x80
    int32_t intValue;              // 0x200
    char config[65];               // 0x800
    char autosec[64];              // 0x4000
    char calprefs[257];            // 0x400000 (type 16)
    char SNDUnits[257];            // 0x800000
    char sample[257];              // 0x100000
    char chai[17];                 // 0x2000000
    char fvals[257];               // 0x20, 0x400000
    char uvals[257];               // 0x40, 0x400000 (type 16)
    char adc[17];                  // 0x100
    char adccal[64];               // 0x400
    char wtoffset[64];             // 0x1000
    char wtfactory[64];            // 0x20000
    char p1offset[64];             // 0x2000
    char sys[257];                 // 0x80000000
    char adc15[257];               // 0x40000
    char adc30[257];               // 0x80000
    char extCal[17];               // 0x4000000
    char tadj[257];                // 0x20000000
    char hadj[257];                // 0x40000000, with tau
    int32_t tau;                   // 0x40000000
    char usage[257];               // 0x8000
    char cal[kInstCalSlots][257];  // 0x200000 calibration records, 0x4 laser values
};

// Test seam of the settings-file writer: when set, it is called with the
// temporary file's path after the new contents were flushed to disk and
// before the temporary file replaces the settings file.
using InfoFileCommitHook = void (*)(const char* tempPath);
void SetInfoFileCommitHook(InfoFileCommitHook hook);

class Quar_protocol {
public:
    explicit Quar_protocol(QuarLog* log);
    ~Quar_protocol();
    Quar_protocol(const Quar_protocol&) = delete;
    Quar_protocol& operator=(const Quar_protocol&) = delete;

    // Connect, login and device checks.
    int QPConnect(const char* portName, uint8_t baudIndex, unsigned attempts, DeviceInfo* info);
    int QPLogin();
    int QPDisconnect(bool sendLogout);
    int QPCheckFirmware(bool firstBoot);
    int QPEraseData();
    int QPCheckBattery(int32_t* percent);
    int QPSetTime();

    // Settings capture and restore. newSerial may be null. QPSaveInfo is
    // the capture (for a sensor, with the values it lost taken from an
    // earlier file at path) followed by the settings file; a caller that
    // names the file after what the capture found, and chooses the earlier
    // file itself, calls the steps in turn. QPSensorUncaptured names the
    // sensor values the capture could not read and are still missing:
    // kRestoreIncomplete when there are any, else 1.
    int QPSaveInfo(const char* path);
    int QPCaptureInfo();
    int QPSensorUncaptured();
    int QPKeepInfo(const char* path);
    int QPRestoreInfo(const char* path, const char* newSerial);
    // Reads the restored settings back from the device and compares them
    // with what was restored, logging each difference: 1 when all agree,
    // kRestoreDiffers, kQPNotForDevice without restored settings, or the read's error.
    int QPVerifyRestore();
    // The serial number the connected logger or instrument holds now ("" when
    // it holds none or does not give one): 1, or kQPNotForDevice for a device type
    // without settings handling.
    int QPSerialNumber(char* out, std::size_t n);
    // Adds a value to those the capture could not read, and logs it.
    void NoteUncaptured(const char* name);

    // Single values and the settings of bench instruments and the reader.
    int GetValueString(const char* command, unsigned timeoutMs, char* dest, std::size_t n);
    int GetValueLong(const char* command, unsigned timeoutMs, int32_t* out);
    // optional: values asked too, whose absence is no failure.
    int GetInstInfo(uint32_t mask, uint32_t optional = 0);
    int SetInstInfo(uint32_t mask);
    int SendOKCommand(const char* command);

    // User and equation record sets.
    int GetRecords_Serial(InstRecordList* list, int kind);
    int SetRecords_Serial(InstRecordList* list, int kind);
    int AlphabetizeRecords(InstRecordList* list, int kind);
    int ExtractNames(InstRecordList* list, int kind);

    // The comm port of every conversation; the instrument protocol opens and
    // talks on it, the SDI-12 layer talks through the instrument protocol and
    // goes first, and the loader host is handed the same port.
    CommPort& Port() { return *line; }

private:
    const std::unique_ptr<QuarSerial> line;  // before the protocols: it outlives them

public:
    const std::unique_ptr<KALEN_Protocol> protocol;
    const std::unique_ptr<QuarSDI12> sdi;
    InstrumentRecord settings;
    InstInfo instInfo;
    int8_t deviceType;
    DeviceInfo deviceInfo;
    bool settingsCaptured;
    InstRecordList userRecords;
    InstRecordList eqnRecords;
    QuarLog* log;
    uint32_t savedMask;
    // Values the device holds but the last capture could not read (they went
    // unanswered, were refused or are longer than their field), by name:
    // "config, sn"; empty when it read all. Cleared by the next capture and
    // by a restore from the file.
    char uncaptured[kUncapturedSize];
    // Bits of instInfo whose read failed in the last GetInstInfo, or that it
    // never asked for because the device stopped answering.
    uint32_t failedMask;
    // Bits of instInfo the device answered without a value in the last
    // GetInstInfo: it holds them empty, which is no failed read.
    uint32_t emptyMask;
    // The cal slots (bit n for slot n; the laser values' slots too) the
    // device holds but did not give in the last read of their row: refused,
    // unanswered or longer than the slot. An empty slot is no failure.
    uint32_t failedSlots;
    // The serial number the device gave in this run ("" when it gave none):
    // a settings file naming another is refused.
    std::string deviceSerial;
    // The keys a whole settings file for the device holds that the last file
    // read lacked, separated by blanks ("" when none).
    std::string infoFileMissing;

private:
    // One "get"/"set" exchange with the prompt '>'; answer holds size bytes.
    int Exchange(const char* command, unsigned timeoutMs, char* answer, unsigned size, uint32_t* elapsedMs);
    int GetOneValue(uint32_t bit);
    // GetValueString, where an answer without a value may mean an empty one.
    int ReadText(const char* command, unsigned timeoutMs, char* dest, std::size_t n, bool emptyIsValue);
    int GetSlot(const char* command, int slot, int* failure);
    int EndOfSlots(const int* results, int count, int failure);
    int GetValue(const char* word, const settings_table::Value& v, InstInfo& ii);
    int SetOneValue(const settings_table::Bit& row);
    int SetValue(const char* word, const settings_table::Value& v, const char* what);
    int SetSerial();
    int SetCalSlots();
    int VerifyLogger();
    int VerifyInstrument();
    int VerifySensor();
    // Asks once more for the values the first pass could not read, and
    // names those it still cannot.
    int RetryUncaptured(int result);
    // The same for a logger: the values it keeps (HeldSettings) that the
    // first pass did not give are asked once more; done grows by those read.
    int RetryLoggerUncaptured(uint32_t requested, uint32_t* done, int result);
    // The slots the reads of cal slots ask: all but in a retry.
    static constexpr uint32_t kEverySlot = ~0u;
    uint32_t slotsToAsk = kEverySlot;
    int SetText(const char* command, const char* value, const char* what, unsigned timeoutMs);
};

// Empties a record list, releasing its array.
void FreeRecords(InstRecordList* list);

// Records precede by name: case-insensitive, at most 32 characters; a record
// never precedes one of the same name, so sorting keeps their order.
bool RecordPrecedes(const InstRecord& a, const InstRecord& b);

// Standard Base64 decoding of one group of four characters into three bytes;
// a character outside the alphabet (and '=') contributes 0.
void DecodeBase64Group(const char* group, unsigned char out[3]);

// Results of reading and writing a settings file besides 1 and kQPMissingArgument. A
// system error is sorted into one of these; its number and text go to the
// log (a bare errno would read as one of the device layers' results).
constexpr int kInfoFileTooLarge = -60;    // over the size limit, or its text cannot be held
constexpr int kInfoFileNotFound = -102;   // no such file, or its folder is missing
constexpr int kInfoFileDenied = -105;     // the user may not read or write it there
constexpr int kInfoFileBadHandle = -106;  // the system lost the open file
constexpr int kInfoFileFailed = -107;     // any other system error (a full disk, an I/O error, a folder)
// A settings file that is there but not fit to be read is refused with one
// of these; the log names the file and what is wrong with it.
constexpr int kInfoFileCut = -150;          // it ends before its checksum line: cut short
constexpr int kInfoFileChecksum = -151;     // its contents do not match its checksum
constexpr int kInfoFileBadBytes = -152;     // it holds bytes a settings file never holds (NUL, control bytes)
constexpr int kInfoFileOtherDevice = -153;  // it names another serial number than the device gave
constexpr int kInfoFileNotRegular = -154;   // a pipe, device, folder or link in the file's place
constexpr int kInfoFileNewerForm = -155;    // written by a newer version of this program
// Read, but a value a whole file for the device holds was not in it (a file
// of the earlier form, cut short): the values it held were restored, the
// others were not.
constexpr int kInfoFileValuesMissing = -156;
// The category of a system error number.
int InfoFileError(int err);
// What is wrong with a refused settings file, for the user: "it was cut
// short", ...; null for any other result.
const char* InfoFileProblem(int result);

// The settings file.
int WriteInfoFile(Quar_protocol* qp, const char* path);
int ReadInfoFile(Quar_protocol* qp, const char* path);
// The file as WriteInfoFile writes it, and the reading of such a text (path
// only names the file in log lines): ReadInfoFile without the disk.
int ComposeInfoFile(Quar_protocol* qp, std::string* text);
int ReadInfoText(Quar_protocol* qp, const std::string& text, const char* path);
// The serial number a settings file holds ("" when none), or the error of
// reading the file.
int InfoFileSerialNumber(const char* path, char* out, std::size_t n);
int WriteLoggerInfo(Quar_protocol* qp, std::FILE* file);
int WriteSensorInfo(Quar_protocol* qp, std::FILE* file);
int WriteInstrumentInfo(Quar_protocol* qp, std::FILE* file);
int ReadLoggerInfo(Quar_protocol* qp, const char* text);
int ReadSensorInfo(Quar_protocol* qp, const char* text);
int ReadInstrumentInfo(Quar_protocol* qp, const char* text);
int GetRecords_File(Quar_protocol* qp, InstRecordList* list, int kind, const char* text);

// Moves a settings file left by an earlier run aside, under its own name
// with the time it was last written ("<name>.settings.YYYYMMDD-HHMMSS.txt").
// 1 when moved (keptPath names the copy), 0 when there was none, or the
// category of the system error.
int KeepEarlierInfoFile(Quar_protocol* qp, const char* path, char* keptPath, std::size_t n);

// A digital sensor whose update was cut after its settings were erased
// comes back without them, or with only some written back. When the
// settings file of that earlier run names the same sensor (vendor, model
// and serial number, or no serial number in a sensor that also lost its
// first calibration), the values missing
// from the capture are taken from it; a value the sensor holds is never
// replaced. 1 when something was taken, else 0 with the capture unchanged.
int AdoptEarlierSensorFile(Quar_protocol* qp, const char* path);
// Asks the sensor for its type when the restored settings do not hold it
// (a settings file of an earlier version); the address to restore is kept.
// 1 when the type is known.
int LearnSensorType(Quar_protocol* qp);

// Key lookup in a settings file's text: the first occurrence of the key as a
// plain substring, then the value after the next double quote. In a file
// with the format line the value's escapes are decoded.
bool FindText(const char* text, const char* key, char* dest, std::size_t n);
bool FindNumber(const char* text, const char* key, int32_t* out);
bool FindReal(const char* text, const char* key, double* out);
