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

#include "facade/facade_result.h"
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
    FacadeResult QPConnect(const char* portName, uint8_t baudIndex, unsigned attempts, DeviceInfo* info);
    FacadeResult QPLogin();
    FacadeResult QPDisconnect(bool sendLogout);
    FacadeResult QPCheckFirmware(bool firstBoot);
    FacadeResult QPEraseData();
    FacadeResult QPCheckBattery(int32_t* percent);
    FacadeResult QPSetTime();

    // Settings capture and restore. newSerial may be null. QPSaveInfo is
    // the capture (for a sensor, with the values it lost taken from an
    // earlier file at path) followed by the settings file; a caller that
    // names the file after what the capture found, and chooses the earlier
    // file itself, calls the steps in turn. QPSensorUncaptured names the
    // sensor values the capture could not read and are still missing:
    // FacadeFailure::kRestoreIncomplete when there are any, else 1.
    FacadeResult QPSaveInfo(const char* path);
    FacadeResult QPCaptureInfo();
    FacadeResult QPSensorUncaptured();
    FacadeResult QPKeepInfo(const char* path);
    FacadeResult QPRestoreInfo(const char* path, const char* newSerial);
    // Reads the restored settings back from the device and compares them
    // with what was restored, logging each difference: 1 when all agree,
    // kRestoreDiffers, kNotForDevice without restored settings, or the read's error.
    FacadeResult QPVerifyRestore();
    // The serial number the connected logger or instrument holds now ("" when
    // it holds none or does not give one): 1, or kNotForDevice for a device type
    // without settings handling.
    FacadeResult QPSerialNumber(char* out, std::size_t n);
    // Adds a value to those the capture could not read, and logs it.
    void NoteUncaptured(const char* name);

    // Single values and the settings of bench instruments and the reader.
    FacadeResult GetValueString(const char* command, unsigned timeoutMs, char* dest, std::size_t n);
    FacadeResult GetValueLong(const char* command, unsigned timeoutMs, int32_t* out);
    // optional: values asked too, whose absence is no failure.
    FacadeResult GetInstInfo(uint32_t mask, uint32_t optional = 0);
    FacadeResult SetInstInfo(uint32_t mask);
    FacadeResult SendOKCommand(const char* command);

    // User and equation record sets.
    FacadeResult GetRecords_Serial(InstRecordList* list, int kind);
    FacadeResult SetRecords_Serial(InstRecordList* list, int kind);
    FacadeResult AlphabetizeRecords(InstRecordList* list, int kind);
    FacadeResult ExtractNames(InstRecordList* list, int kind);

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
    FacadeResult Exchange(const char* command, unsigned timeoutMs, char* answer, unsigned size,
                          uint32_t* elapsedMs);
    FacadeResult GetOneValue(uint32_t bit);
    // GetValueString, where an answer without a value may mean an empty one.
    FacadeResult ReadText(const char* command, unsigned timeoutMs, char* dest, std::size_t n,
                          bool emptyIsValue);
    FacadeResult GetSlot(const char* command, int slot, FacadeResult* failure);
    FacadeResult EndOfSlots(const FacadeResult* results, int count, FacadeResult failure);
    FacadeResult GetValue(const char* word, const settings_table::Value& v, InstInfo& ii);
    FacadeResult SetOneValue(const settings_table::Bit& row);
    FacadeResult SetValue(const char* word, const settings_table::Value& v, const char* what);
    FacadeResult SetSerial();
    FacadeResult SetCalSlots();
    FacadeResult VerifyLogger();
    FacadeResult VerifyInstrument();
    FacadeResult VerifySensor();
    // Asks once more for the values the first pass could not read, and
    // names those it still cannot.
    FacadeResult RetryUncaptured(FacadeResult result);
    // The same for a logger: the values it keeps (HeldSettings) that the
    // first pass did not give are asked once more; done grows by those read.
    FacadeResult RetryLoggerUncaptured(uint32_t requested, uint32_t* done, FacadeResult result);
    // The slots the reads of cal slots ask: all but in a retry.
    static constexpr uint32_t kEverySlot = ~0u;
    uint32_t slotsToAsk = kEverySlot;
    FacadeResult SetText(const char* command, const char* value, const char* what, unsigned timeoutMs);
};

// Empties a record list, releasing its array.
void FreeRecords(InstRecordList* list);

// Records precede by name: case-insensitive, at most 32 characters; a record
// never precedes one of the same name, so sorting keeps their order.
bool RecordPrecedes(const InstRecord& a, const InstRecord& b);

// Standard Base64 decoding of one group of four characters into three bytes;
// a character outside the alphabet (and '=') contributes 0.
void DecodeBase64Group(const char* group, unsigned char out[3]);

// The category of a system error number.
FacadeFailure InfoFileError(int err);
// What is wrong with a refused settings file, for the user: "it was cut
// short", ...; null for any other result.
const char* InfoFileProblem(FacadeResult result);

// The settings file.
FacadeResult WriteInfoFile(Quar_protocol* qp, const char* path);
FacadeResult ReadInfoFile(Quar_protocol* qp, const char* path);
// The file as WriteInfoFile writes it, and the reading of such a text (path
// only names the file in log lines): ReadInfoFile without the disk.
FacadeResult ComposeInfoFile(Quar_protocol* qp, std::string* text);
FacadeResult ReadInfoText(Quar_protocol* qp, const std::string& text, const char* path);
// The serial number a settings file holds ("" when none), or the error of
// reading the file.
FacadeResult InfoFileSerialNumber(const char* path, char* out, std::size_t n);
FacadeResult WriteLoggerInfo(Quar_protocol* qp, std::FILE* file);
FacadeResult WriteSensorInfo(Quar_protocol* qp, std::FILE* file);
FacadeResult WriteInstrumentInfo(Quar_protocol* qp, std::FILE* file);
FacadeResult ReadLoggerInfo(Quar_protocol* qp, const char* text);
FacadeResult ReadSensorInfo(Quar_protocol* qp, const char* text);
FacadeResult ReadInstrumentInfo(Quar_protocol* qp, const char* text);
FacadeResult GetRecords_File(Quar_protocol* qp, InstRecordList* list, int kind, const char* text);

// Moves a settings file left by an earlier run aside, under its own name
// with the time it was last written ("<name>.settings.YYYYMMDD-HHMMSS.txt").
// 1 when moved (keptPath names the copy), 0 when there was none, or the
// category of the system error.
FacadeResult KeepEarlierInfoFile(Quar_protocol* qp, const char* path, char* keptPath, std::size_t n);

// A digital sensor whose update was cut after its settings were erased
// comes back without them, or with only some written back. When the
// settings file of that earlier run names the same sensor (vendor, model
// and serial number, or no serial number in a sensor that also lost its
// first calibration), the values missing
// from the capture are taken from it; a value the sensor holds is never
// replaced. 1 when something was taken, else 0 with the capture unchanged.
FacadeResult AdoptEarlierSensorFile(Quar_protocol* qp, const char* path);
// Asks the sensor for its type when the restored settings do not hold it
// (a settings file of an earlier version); the address to restore is kept.
// 1 when the type is known.
FacadeResult LearnSensorType(Quar_protocol* qp);

// Key lookup in a settings file's text: the first occurrence of the key as a
// plain substring, then the value after the next double quote. In a file
// with the format line the value's escapes are decoded.
bool FindText(const char* text, const char* key, char* dest, std::size_t n);
bool FindNumber(const char* text, const char* key, int32_t* out);
bool FindReal(const char* text, const char* key, double* out);
