// The settings file's values as text, both ways, for every device class.
//
// A logger's file holds its record's values in the order of kLoggerValues;
// a sensor's its address, calibrations and type; an instrument's one line
// per value of settings_table::kValues, its twenty cal slots and its record
// sets. A number that was not captured is written empty, never as "0",
// which would be read back as a value to restore.
#include "facade/saved_settings.h"

#include <cstdio>
#include <cstring>

#include "facade/settings_file_form.h"
#include "facade/settings_table.h"
#include "image/catalogue.h"
#include "image/device_types.h"

namespace st = settings_table;
namespace form = info_file_form;
using st::FieldOf;
using st::kLoggerValues;
using st::LKind;
using st::LoggerValue;

namespace {

const char kHeader[] = "***** Auto-Generated Settings File -- DO NOT EDIT *****\r\n\r\n";
const char kSensorType[] = "Digital Sensor";
// Records of a set in the file are numbered with two digits, "user00".."user99".
constexpr int kMaxFileRecords = 100;

// The type line and, after it, the format line every writer puts first.
void PutTypeAndFormat(std::string* out, const char* type, std::size_t cap) {
    form::AppendText(out, "type", type, cap);
    form::AppendFormat(out, "%s=\"%d\"\r\n", form::kFormatKey, form::kFormatVersion);
}

void PutEmpty(std::string* out, const char* key) { form::AppendFormat(out, "%s=\"\"\r\n", key); }

// A whole file: header, values, checksum line.
std::string Closed(const std::string& values) {
    std::string text = kHeader + values;
    text += form::ChecksumLine(text);
    return text;
}

// Reads a value holding five unsigned numbers into v; true when all five
// were read (v is unchanged otherwise).
bool FindFive(const char* text, const char* key, uint8_t v[5]) {
    char value[64];
    if (!FindText(text, key, value, sizeof value)) return false;
    unsigned n[5];
    if (std::sscanf(value, "%u %u %u %u %u", &n[0], &n[1], &n[2], &n[3], &n[4]) != 5) return false;
    for (int i = 0; i < 5; ++i) v[i] = static_cast<uint8_t>(n[i]);
    return true;
}

// A number of the file: only a value with digits counts as captured.
bool FindHeldNumber(const char* text, const char* key, int32_t* out) {
    char digits[32];
    return FindText(text, key, digits, sizeof digits) && FindNumber(text, key, out);
}

void AddKey(std::vector<std::string>* keys, const char* key) {
    for (const std::string& k : *keys)
        if (k == key) return;
    keys->emplace_back(key);
}

// The keys of `keys` the text lacks.
std::vector<std::string> Lacking(const char* text, const std::vector<std::string>& keys) {
    std::vector<std::string> missing;
    for (const std::string& k : keys)
        if (!form::ValueStart(text, k.c_str())) missing.push_back(k);
    return missing;
}

// A whole file's reading: its checks, then its values over a copy of *s,
// which takes them only when all went well.
template <class Settings>
FacadeResult ParseWhole(const std::string& text, const std::string& deviceSerial, Settings* s,
                        saved_settings::ReadNotes* notes,
                        std::vector<std::string> (*wholeFileKeys)(const Settings&)) {
    if (const FacadeResult checked = saved_settings::CheckText(text, deviceSerial, notes);
        checked != FacadeResult::Done())
        return checked;
    Settings read = *s;
    const FacadeResult r = ParseValues(text.c_str(), &read);
    if (r != FacadeResult::Done()) return r;
    notes->missing = Lacking(text.c_str(), wholeFileKeys(read));
    *s = read;
    return FacadeResult::Done();
}

}  // namespace

// ---------------------------------------------------------------- both domains

namespace saved_settings {

FacadeResult CheckText(const std::string& text, const std::string& deviceSerial, ReadNotes* notes) {
    FacadeFailure code = FacadeFailure::kFileBadBytes;
    if ((notes->problem = form::FindDamage(text, &code))) return code;
    if (deviceSerial.empty()) return FacadeResult::Done();
    char sn[QuarSDI12::kSerialSize];
    if (!FindText(text.c_str(), "sn", sn, sizeof sn) || deviceSerial == sn) return FacadeResult::Done();
    notes->otherSerial = sn;
    notes->problem = "it belongs to another device";
    return FacadeFailure::kFileOtherDevice;
}

RecordLines ParseRecords(const char* text, const char* word) {
    RecordLines set;
    char key[16];
    while (set.lines < kMaxFileRecords) {
        std::snprintf(key, sizeof key, "%s%02d", word, set.lines);
        if (!form::ValueStart(text, key)) break;
        ++set.lines;
    }
    for (int i = 0; i < set.lines; ++i) {
        std::snprintf(key, sizeof key, "%s%02d", word, i);
        InstRecord record{};
        if (!FindText(text, key, record.text, sizeof record.text)) break;
        set.records.push_back(record);
    }
    return set;
}

}  // namespace saved_settings

// ---------------------------------------------------------------- sensor

namespace sensor_file {

std::string WriteValues(const SavedSettings& s) {
    std::string out;
    PutTypeAndFormat(&out, kSensorType, 64);
    form::AppendText(&out, "identity", s.info, sizeof s.info);
    form::AppendText(&out, "address", &s.address, 1);
    form::AppendFormat(&out, "addressInt=\"%i\"\r\n", int(s.address));
    form::AppendText(&out, "calibration", s.calX4, sizeof s.calX4);
    form::AppendText(&out, "calibration2", s.calXa, sizeof s.calXa);
    form::AppendText(&out, "sn", s.serialNumber, sizeof s.serialNumber);
    // Last, so that no lookup of the keys above can land in these lines:
    // the type decides which calibrations the sensor takes back, and a run in
    // a new process would otherwise have to ask a sensor that was just
    // reprogrammed.
    form::AppendFormat(&out, "sensorType=\"%u\"\r\n", unsigned(s.sensorType));
    form::AppendFormat(&out, "numericType=\"%d\"\r\n", s.numericType ? 1 : 0);
    if (s.hasXO) form::AppendText(&out, "calibration3", s.calXO, sizeof s.calXO);
    return out;
}

std::string Write(const SavedSettings& s) { return Closed(WriteValues(s)); }

FacadeResult ParseValues(const char* text, SavedSettings* s) {
    if (!std::strstr(text, "type=\"Digital Sensor\"")) return FacadeFailure::kUnexpectedAnswer;
    int32_t address = 0;
    // Without the line the sensor keeps the default SDI-12 address.
    s->address = FindNumber(text, "addressInt", &address) && (address & 0xFF) != 0
                     ? static_cast<char>(address & 0xFF)
                     : '0';
    FindText(text, "calibration", s->calX4, sizeof s->calX4);
    FindText(text, "calibration2", s->calXa, sizeof s->calXa);
    FindText(text, "sn", s->serialNumber, sizeof s->serialNumber);
    FindText(text, "identity", s->info, sizeof s->info);
    // A file of an earlier version has no type: 0 leaves it to be asked.
    int32_t number = 0;
    s->sensorType = FindNumber(text, "sensorType", &number) ? static_cast<uint8_t>(number) : 0;
    s->numericType = FindNumber(text, "numericType", &number) && number != 0;
    s->hasXO = FindText(text, "calibration3", s->calXO, sizeof s->calXO);
    return FacadeResult::Done();
}

FacadeResult Parse(const std::string& text, const std::string& deviceSerial, SavedSettings* s,
                   saved_settings::ReadNotes* notes) {
    return ParseWhole<SavedSettings>(text, deviceSerial, s, notes, [](const SavedSettings&) {
        return std::vector<std::string>{"identity", "addressInt", "calibration", "calibration2", "sn"};
    });
}

}  // namespace sensor_file

// ---------------------------------------------------------------- logger

namespace {

// The logger file forms: the type words each accepts and the capabilities
// a record read from it gets.
struct LoggerForm {
    int8_t types[3];
    const char* words[3];
    uint32_t capabilities;
    bool portNumberForm;  // also reads the ports of "Port number=" lines
};
const LoggerForm kLoggerForms[] = {
    {{3, 18, 19}, {"LumoZ", "Cirro", "Marlo"}, 0x707FFF7, false},
    {{2, 2, 2}, {"LumoK", nullptr, nullptr}, 0x474BE, true},
    {{4, 4, 4}, {"Veltris", nullptr, nullptr}, 0x24583, false},
};

const LoggerForm* LoggerFormOf(int type) {
    for (const LoggerForm& form : kLoggerForms)
        for (int8_t t : form.types)
            if (t == type) return &form;
    return nullptr;
}

bool HasTypeLine(const char* text, const LoggerForm& form) {
    for (const char* word : form.words) {
        if (!word) continue;
        char line[48];
        std::snprintf(line, sizeof line, "type=\"%s\"", word);
        if (std::strstr(text, line)) return true;
    }
    return false;
}

void PutLoggerValue(std::string* out, const LoggerValue& v, const InstrumentRecord& s) {
    const bool held = (s.validMask & v.bit) != 0;
    if (v.onlyWhenHeld && !held) return;
    if (v.kind == LKind::Text) return form::AppendText(out, v.key, &FieldOf<char>(s, v), v.size);
    if (!held) return PutEmpty(out, v.key);
    switch (v.kind) {
    case LKind::Int:
        return form::AppendFormat(out, "%s=\"%d\"\r\n", v.key, int(FieldOf<int32_t>(s, v)));
    case LKind::Unsigned:
        return form::AppendFormat(out, "%s=\"%u\"\r\n", v.key, unsigned(FieldOf<int32_t>(s, v)));
    case LKind::Real:
        return form::AppendFormat(out, "%s=\"%+.5f\"\r\n", v.key, FieldOf<double>(s, v));
    default: {
        const uint8_t* five = &FieldOf<uint8_t>(s, v);
        return form::AppendFormat(out, "%s=\"%u %u %u %u %u\"\r\n", v.key, unsigned(five[0]),
                                  unsigned(five[1]), unsigned(five[2]), unsigned(five[3]), unsigned(five[4]));
    }
    }
}

std::string LoggerValues(const InstrumentRecord& s) {
    std::string out;
    PutTypeAndFormat(&out, s.kindName, sizeof s.kindName);
    for (const LoggerValue& v : kLoggerValues) PutLoggerValue(&out, v, s);
    return out;
}

bool ReadLoggerValue(const char* text, const LoggerValue& v, InstrumentRecord& s) {
    char digits[32];
    switch (v.kind) {
    case LKind::Text:
        return FindText(text, v.key, &FieldOf<char>(s, v), v.size);
    case LKind::Int:
    case LKind::Unsigned:
        return FindHeldNumber(text, v.key, &FieldOf<int32_t>(s, v));
    case LKind::Real:
        return FindText(text, v.key, digits, sizeof digits) && FindReal(text, v.key, &FieldOf<double>(s, v));
    default:
        return FindFive(text, v.key, &FieldOf<uint8_t>(s, v));
    }
}

// The ports as "Port number="N" value" lines: a missing line keeps the
// value of the one before.
bool ReadPortNumberForm(const char* text, uint8_t ports[5]) {
    int32_t scratch = 0;
    for (int i = 0; i < 5; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "Port number=\"%d\" value", i + 1);
        FindNumber(text, key, &scratch);
        ports[i] = static_cast<uint8_t>(scratch & 0xFF);
    }
    return scratch > 0;
}

bool UsableCalByte(uint8_t b) { return b != 0 && b != 255; }

// The bits of the values read into s.
uint32_t ReadLoggerValues(const char* text, uint32_t fileMask, InstrumentRecord& s) {
    uint32_t m = 0;
    const uint8_t* slopes = nullptr;
    for (const LoggerValue& v : kLoggerValues) {
        if (!(fileMask & v.bit)) continue;
        const bool found = ReadLoggerValue(text, v, s);
        if (v.kind == LKind::CalSlopes) {
            slopes = &FieldOf<uint8_t>(s, v);
        } else if (v.kind == LKind::CalOffsets) {
            // A calibration with a first byte of 0 or 255 is not sent back.
            const uint8_t offset = FieldOf<uint8_t>(s, v);
            if (found && slopes && UsableCalByte(*slopes) && UsableCalByte(offset)) m |= v.bit;
        } else if (found) {
            m |= v.bit;
        }
    }
    return m;
}

FacadeResult ParseLogger(const char* text, instrument_file::SavedSettings* saved) {
    InstrumentRecord& s = saved->logger;
    const LoggerForm* form = LoggerFormOf(saved->deviceType);
    const st::TypeRow* row = st::TypeRowOf(saved->deviceType);
    if (!form || !row || !HasTypeLine(text, *form)) return FacadeFailure::kUnexpectedAnswer;
    const uint32_t fileMask = st::FileMask(*row);
    uint32_t m = ReadLoggerValues(text, fileMask, s);
    if ((fileMask & kSetPorts) && !(m & kSetPorts) && form->portNumberForm &&
        ReadPortNumberForm(text, s.ports))
        m |= kSetPorts;
    if (m & kSetRsch) {
        // The trait written back must say "known" and "radio fitted".
        s.trait = (fileMask & kSetTrait) ? (s.trait | 0x4001) : 0x4001;
        m |= kSetTrait;
    }
    s.capabilities = form->capabilities;
    s.validMask = m;
    return FacadeResult::Done();
}

}  // namespace

// ---------------------------------------------------------------- instrument

namespace {

// A value is held when a row of the device type that carries it is valid.
bool ValueHeld(st::ValueId id, const InstInfo& ii, int type) {
    for (std::size_t b = 0; b < st::kBitCount; ++b) {
        const st::Bit& row = st::kBits[b];
        if (!(ii.validMask & row.bit)) continue;
        for (int k = 0; k < 3; ++k)
            if (row.values[k] == id && st::CarriesValue(row, k, type)) return true;
    }
    return false;
}

void PutValue(std::string* out, st::ValueId id, const InstInfo& ii, int type) {
    const st::Value& v = st::kValues[id];
    switch (v.kind) {
    case st::Kind::EmptyText:
        return PutEmpty(out, v.key);
    case st::Kind::Text:
        return form::AppendText(out, v.key, st::TextOf(ii, v), v.size);
    case st::Kind::Number:
        if (!ValueHeld(id, ii, type)) return PutEmpty(out, v.key);
        return form::AppendFormat(out, "%s=\"%ld\"\r\n", v.key, long(st::NumberOf(ii, v)));
    }
}

void PutRecords(std::string* out, const std::vector<InstRecord>& records, const char* word) {
    char key[16];
    for (std::size_t i = 0; i < records.size() && records[i].text[0] != '\0'; ++i) {
        std::snprintf(key, sizeof key, "%s%02d", word, int(i));
        form::AppendText(out, key, records[i].text, sizeof records[i].text);
    }
}

std::string InstrumentValues(const instrument_file::SavedSettings& s) {
    const InstInfo& ii = s.info;
    const int type = s.deviceType;
    const st::TypeRow* row = st::TypeRowOf(type);
    const uint32_t fileMask = row ? st::FileMask(*row) : 0;
    std::string out;
    PutTypeAndFormat(&out, DeviceTypeKey(type), 64);
    for (int id = 0; id < st::kValueCount; ++id)
        if (st::kValues[id].key) PutValue(&out, static_cast<st::ValueId>(id), ii, type);
    // All twenty slots, empty ones included: a used slot may follow an
    // empty one (the laser values leave slot 6 empty).
    if (fileMask & (st::BitRow(0x4)->bit | st::BitRow(0x200000)->bit)) {
        char key[16];
        for (int i = 0; i < kInstCalSlots; ++i) {
            std::snprintf(key, sizeof key, "cal%02d", i);
            form::AppendText(&out, key, ii.cal[i], sizeof ii.cal[i]);
        }
    }
    PutRecords(&out, s.userRecords.records, "user");
    PutRecords(&out, s.eqnRecords.records, "eqn");
    return out;
}

// A value of the file into its field. A number needs digits: an empty
// value is one that was not captured.
bool ReadValue(const char* text, const st::Value& v, InstInfo& ii) {
    if (!v.key) return false;
    if (v.kind == st::Kind::Text) return FindText(text, v.key, st::TextOf(ii, v), v.size);
    if (v.kind != st::Kind::Number) return false;
    return FindHeldNumber(text, v.key, st::NumberOf(ii, v));
}

bool ReadCalKey(const char* text, InstInfo& ii, int slot) {
    char key[8];
    std::snprintf(key, sizeof key, "cal%02d", slot);
    return FindText(text, key, ii.cal[slot], sizeof ii.cal[slot]);
}

bool ReadRecords(const char* text, const char* word, bool* reads, saved_settings::RecordLines* set) {
    *reads = true;
    *set = saved_settings::ParseRecords(text, word);
    return !set->records.empty();
}

// Whether any of the values of a bit that carries several was read.
bool ReadAny(const char* text, const st::Bit& row, InstInfo& ii, int type) {
    bool any = false;
    for (int k = 0; k < 3; ++k)
        if (st::CarriesValue(row, k, type) && ReadValue(text, st::kValues[row.values[k]], ii)) any = true;
    return any;
}

// The values of one bit; true when the bit is to be set.
bool ReadBit(const char* text, const st::Bit& row, instrument_file::SavedSettings* s) {
    InstInfo& ii = s->info;
    const st::Value& first = st::kValues[row.values[0] == st::vNone ? 0 : row.values[0]];
    bool any = false;
    switch (row.form) {
    case st::Form::Plain:
    case st::Form::Serial:
    case st::Form::Optional:
    case st::Form::UserValues:
        return ReadValue(text, first, ii);
    case st::Form::HadjTau:
        // hadj counts only together with tau.
        return ReadValue(text, st::kValues[row.values[1]], ii) && ReadValue(text, first, ii);
    case st::Form::PSet:
        return ReadAny(text, row, ii, s->deviceType);
    case st::Form::Laser:
        for (const auto& laser : st::kLaser) any = ReadCalKey(text, ii, laser.slot) || any;
        return any;
    case st::Form::CalSlots:
        // Every slot: a used one may follow an empty one.
        for (int slot = 0; slot < kInstCalSlots; ++slot) any = ReadCalKey(text, ii, slot) || any;
        return any;
    case st::Form::EqnRecords:
        return ReadRecords(text, "eqn", &s->readsEqn, &s->eqnRecords);
    case st::Form::UserRecords:
        return ReadRecords(text, "user", &s->readsUser, &s->userRecords);
    }
    return false;
}

FacadeResult ParseInstrument(const char* text, instrument_file::SavedSettings* s) {
    const int type = s->deviceType;
    const st::TypeRow* row = st::TypeRowOf(type);
    if (!row || SettingsFamilyOf(type) != SettingsFamily::Instrument) return FacadeFailure::kUnexpectedAnswer;
    char typeLine[64];
    std::snprintf(typeLine, sizeof typeLine, "type=\"%s\"", DeviceTypeKey(type));
    if (!std::strstr(text, typeLine)) return FacadeFailure::kUnexpectedAnswer;

    const uint32_t fileMask = st::FileMask(*row);
    uint32_t m = 0;
    for (std::size_t b = 0; b < st::kBitCount; ++b) {
        const st::Bit& bit = st::kBits[b];
        if ((fileMask & bit.bit) && ReadBit(text, bit, s)) m |= bit.bit;
    }
    s->info.validMask |= m;
    return FacadeResult::Done();
}

// The keys a whole file for the device holds, by the values its reader
// takes; sets and slots whose number varies are not counted. A logger value
// given in another form (a LumoK file's older port lines) is not missing.
std::vector<std::string> WholeFileKeys(const instrument_file::SavedSettings& s) {
    std::vector<std::string> keys;
    const int type = s.deviceType;
    const st::TypeRow* row = st::TypeRowOf(type);
    if (!row) return keys;
    const uint32_t fileMask = st::FileMask(*row);
    if (SettingsFamilyOf(type) == SettingsFamily::Logger) {
        for (const LoggerValue& v : kLoggerValues)
            if ((fileMask & v.bit) && !v.onlyWhenHeld && !(s.logger.validMask & v.bit)) AddKey(&keys, v.key);
        return keys;
    }
    for (std::size_t b = 0; b < st::kBitCount; ++b) {
        const st::Bit& bit = st::kBits[b];
        if (!(fileMask & bit.bit)) continue;
        for (int k = 0; k < 3; ++k)
            if (st::CarriesValue(bit, k, type) && st::kValues[bit.values[k]].key)
                AddKey(&keys, st::kValues[bit.values[k]].key);
    }
    return keys;
}

}  // namespace

namespace instrument_file {

std::string WriteValues(const SavedSettings& s) {
    if (SettingsFamilyOf(s.deviceType) == SettingsFamily::Logger) return LoggerValues(s.logger);
    return InstrumentValues(s);
}

std::string Write(const SavedSettings& s) { return Closed(WriteValues(s)); }

FacadeResult ParseValues(const char* text, SavedSettings* s) {
    if (SettingsFamilyOf(s->deviceType) == SettingsFamily::Logger) return ParseLogger(text, s);
    return ParseInstrument(text, s);
}

FacadeResult Parse(const std::string& text, const std::string& deviceSerial, SavedSettings* s,
                   saved_settings::ReadNotes* notes) {
    return ParseWhole<SavedSettings>(text, deviceSerial, s, notes, WholeFileKeys);
}

}  // namespace instrument_file
