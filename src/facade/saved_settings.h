// The settings file as text: the values it keeps for a device, one plain
// value type per domain (a digital sensor; a logger or bench instrument),
// and the pure functions that read them from a file's text and write a
// file's text from them. Nothing here talks to a device, logs or touches the
// disk: the facade fills a SavedSettings from the device and applies one to
// it, and settings_file.cpp reads and writes the file around these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "facade/quar_protocol.h"

namespace saved_settings {

// What reading a text found besides the values, for the log and the user.
struct ReadNotes {
    // Why the text was refused (the result says which refusal it is).
    const char* problem = nullptr;
    // The serial number a file for another device names.
    std::string otherSerial;
    // The keys a whole file for the device holds that the text lacks.
    std::vector<std::string> missing;
};

// The whole file's checks, before any value is taken: damage (cut short,
// checksum, stray bytes, a newer form) and a serial number other than the
// one the device gave (none given: not checked). 1, or the refusal with
// notes->problem (and otherSerial) set.
FacadeResult CheckText(const std::string& text, const std::string& deviceSerial, ReadNotes* notes);

// One set of user or equation records as the file gives it.
struct RecordLines {
    int lines = 0;                    // "user00", "user01"... lines in a row
    std::vector<InstRecord> records;  // read up to the first empty value
};
// The records of kind "user" or "eqn" in a text.
RecordLines ParseRecords(const char* text, const char* word);

}  // namespace saved_settings

namespace sensor_file {

// What the settings file keeps of a digital sensor.
struct SavedSettings {
    char address = '0';
    char info[QuarSDI12::kInfoSize] = {};  // vendor, model and version ("identity")
    char calX4[QuarSDI12::kCalSize] = {};
    char calXa[QuarSDI12::kCalSize] = {};
    char calXO[QuarSDI12::kCalSize] = {};
    bool hasXO = false;
    char serialNumber[QuarSDI12::kSerialSize] = {};
    uint8_t sensorType = 0;  // 0: unknown (a file of an earlier version)
    bool numericType = false;
};

// The file's text for the settings: header, values and checksum line.
std::string Write(const SavedSettings& s);
// The values alone, from the type line to the last value.
std::string WriteValues(const SavedSettings& s);

// Reads a file's text: CheckText, then the values. 1, a refusal, or
// FacadeFailure::kUnexpectedAnswer when it is no sensor's file; *s is only changed on 1.
FacadeResult Parse(const std::string& text, const std::string& deviceSerial, SavedSettings* s,
                   saved_settings::ReadNotes* notes);
// The values of a text taken as it stands (no checks): 1 or FacadeFailure::kUnexpectedAnswer.
FacadeResult ParseValues(const char* text, SavedSettings* s);

}  // namespace sensor_file

namespace instrument_file {

// What the settings file keeps of a logger or a bench instrument.
struct SavedSettings {
    int8_t deviceType = 0;
    // A logger's values; logger.validMask holds the settings bits of those
    // given (written, and when read the bits that are sent back).
    InstrumentRecord logger{};
    // A bench instrument's values; info.validMask holds the bits given.
    InstInfo info{};
    // Whether the file's type holds each record set; then what it gave.
    bool readsUser = false;
    bool readsEqn = false;
    saved_settings::RecordLines userRecords;
    saved_settings::RecordLines eqnRecords;
};

// The file's text for the settings: header, values and checksum line.
std::string Write(const SavedSettings& s);
// The values alone, from the type line to the last value.
std::string WriteValues(const SavedSettings& s);

// Reads a file's text for s->deviceType: CheckText, then the values, over
// what *s holds (a number the text does not give keeps its value; a value
// of the text's kinds that it leaves empty is emptied). 1, a refusal, or
// FacadeFailure::kUnexpectedAnswer when the file is not for this type; *s is only
// changed on 1.
FacadeResult Parse(const std::string& text, const std::string& deviceSerial, SavedSettings* s,
                   saved_settings::ReadNotes* notes);
// The values of a text taken as it stands (no checks): 1 or FacadeFailure::kUnexpectedAnswer.
FacadeResult ParseValues(const char* text, SavedSettings* s);

}  // namespace instrument_file
