// Settings files of any content, for any device type: the readers never
// crash or overflow, every text they fill stays terminated, the bits they
// report are bits the device type's file can hold, a refused file changes
// nothing, and what was read can be written again.
//
// The same bytes then fill every value the device type's file holds: the
// file written from them reads back to exactly those values.
//
// The first byte chooses the device type; the rest is the file text, and
// the pool the values are drawn from.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "facade/quar_protocol.h"
#include "facade/settings_table.h"

namespace {

namespace st = settings_table;

// A failed check aborts, which the fuzzer reports with the input that caused it.
void Check(bool ok) {
    if (!ok) std::abort();
}

bool Terminated(const char* text, std::size_t size) { return std::memchr(text, '\0', size) != nullptr; }

// The protocol objects are static and reused across inputs, so everything a reader fills is reset
// first; without it a previous input's values would pass or fail this one's checks.
void Clear(Quar_protocol& qp, int type) {
    std::memset(&qp.settings, 0, sizeof qp.settings);
    std::memset(&qp.instInfo, 0, sizeof qp.instInfo);
    // Both record lists are freed, leaving count 0 as the checks expect.
    FreeRecords(&qp.userRecords);
    FreeRecords(&qp.eqnRecords);
    QuarSDI12& s = *qp.sdi;
    s.address = '0';
    s.info[0] = s.calX4[0] = s.calXa[0] = s.serialNumber[0] = '\0';
    qp.savedMask = 0;
    qp.deviceType = static_cast<int8_t>(type);
}

// A list holds 0..100 records, has storage whenever it is non-empty, and each record text is
// terminated.
void CheckRecords(const InstRecordList& list) {
    Check(list.count >= 0 && list.count <= 100);
    Check(list.count == 0 || list.records != nullptr);
    for (int i = 0; i < list.count; ++i) Check(Terminated(list.records[i].text, sizeof list.records[i].text));
}

// Every text the tables describe, each cal slot, the sensor texts and both record lists are
// checked, whatever the read's result.
void CheckTexts(const Quar_protocol& qp) {
    for (const st::Value& v : st::kValues)
        if (v.kind == st::Kind::Text) Check(Terminated(st::TextOf(qp.instInfo, v), v.size));
    for (const auto& slot : qp.instInfo.cal) Check(Terminated(slot, sizeof slot));
    for (const st::LoggerValue& v : st::kLoggerValues)
        if (v.kind == st::LKind::Text) Check(Terminated(&st::FieldOf<char>(qp.settings, v), v.size));
    const QuarSDI12& s = *qp.sdi;
    Check(Terminated(s.calX4, sizeof s.calX4) && Terminated(s.calXa, sizeof s.calXa) &&
          Terminated(s.serialNumber, sizeof s.serialNumber));
    CheckRecords(qp.userRecords);
    CheckRecords(qp.eqnRecords);
}

// Writes what was read into memory; the writer must finish.
void WriteAgain(Quar_protocol& qp, const st::TypeRow& row) {
    // One 1 MiB buffer is reused, and fmemopen keeps the writing in memory.
    static std::vector<char> out(1 << 20);
    std::FILE* f = fmemopen(out.data(), out.size(), "wb");
    Check(f != nullptr);
    FacadeResult r = FacadeResult::Value(0);
    switch (SettingsFamilyOf(row.type)) {
    case SettingsFamily::None:
        break;
    case SettingsFamily::Logger:
        r = WriteLoggerInfo(&qp, f);
        break;
    case SettingsFamily::Sensor:
        r = WriteSensorInfo(&qp, f);
        break;
    case SettingsFamily::Instrument:
        r = WriteInstrumentInfo(&qp, f);
        break;
    }
    // The stream is closed before the result is checked, since a failed check aborts.
    std::fclose(f);
    Check(r == FacadeResult::Done());
}

// Draws values from the input, over and over; a NUL byte becomes a quote so
// that texts are long and full of what the file must escape.
class Pool {
public:
    Pool(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    // Input bytes are cycled by position modulo size, so a short input repeats; an empty one
    // yields 'x' every time.
    uint8_t Byte() {
        if (size_ == 0) return 'x';
        const uint8_t b = data_[at_++ % size_];
        return b == 0 ? '"' : b;
    }
    int32_t Number() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
        // Four bytes are joined high first, the top bit dropped and the sign taken from the low
        // bit: bytes 0,0,0,3 give 3, odd, so -3; INT32_MIN never results, so negating a result
        // never overflows.
        return static_cast<int32_t>(v & 0x7FFFFFFF) * ((v & 1) ? -1 : 1);
    }
    // A text of the length the next byte chooses, up to cap - 1 bytes.
    void Text(char* field, std::size_t cap) {
        // Length is (first*7 + second) % cap, leaving room for the NUL: with cap 16, bytes 10 and
        // 5 give 75 % 16 = 11.
        const std::size_t n = (std::size_t(Byte()) * 7 + Byte()) % cap;
        for (std::size_t i = 0; i < n; ++i) field[i] = static_cast<char>(Byte());
        field[n] = '\0';
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

bool Same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

void FillSensor(QuarSDI12& s, Pool& pool) {
    s.address = static_cast<char>(pool.Byte());
    pool.Text(s.info, sizeof s.info);
    pool.Text(s.calX4, sizeof s.calX4);
    pool.Text(s.calXa, sizeof s.calXa);
    pool.Text(s.serialNumber, sizeof s.serialNumber);
    pool.Text(s.calXO, sizeof s.calXO);
    // hasXO follows calXO, so the flag and the text always agree as the file must carry them.
    s.hasXO = s.calXO[0] != '\0';
    s.sensorType = pool.Byte();
    s.numericType = pool.Byte() & 1;
}

void CheckSensor(const QuarSDI12& a, const QuarSDI12& b) {
    Check(a.address == b.address && Same(a.info, b.info) && Same(a.calX4, b.calX4) &&
          Same(a.calXa, b.calXa) && Same(a.serialNumber, b.serialNumber) && a.hasXO == b.hasXO &&
          Same(a.calXO, b.calXO) && a.sensorType == b.sensorType && a.numericType == b.numericType);
}

void FillLogger(InstrumentRecord& s, int type, Pool& pool) {
    // Loggers of types not named here get the LumoZ word.
    const char* word = type == kDeviceTypeLumoK         ? "LumoK"
                       : type == kDeviceTypeVeltris     ? "Veltris"
                       : type == kDeviceTypeCirro       ? "Cirro"
                       : type == kDeviceTypeMarloLogger ? "Marlo"
                                                        : "LumoZ";
    std::snprintf(s.kindName, sizeof s.kindName, "%s", word);
    // Each logger value is filled by its kind; the remaining kind is five bytes.
    for (const st::LoggerValue& v : st::kLoggerValues) {
        switch (v.kind) {
        case st::LKind::Text:
            pool.Text(&st::FieldOf<char>(s, v), v.size);
            break;
        case st::LKind::Int:
        case st::LKind::Unsigned:
            st::FieldOf<int32_t>(s, v) = pool.Number();
            break;
        case st::LKind::Real:
            // Reals are whole thousandths, so the five-decimal comparison below sees them exactly.
            st::FieldOf<double>(s, v) = pool.Number() / 1000.0;
            break;
        default:
            for (int i = 0; i < 5; ++i) (&st::FieldOf<uint8_t>(s, v))[i] = pool.Byte();
        }
    }
    // Negating is safe because Number never yields INT32_MIN.
    if (s.reportMode < 0) s.reportMode = -s.reportMode;  // unsigned values of the file
    if (s.ipPort < 0) s.ipPort = -s.ipPort;
}

void CheckLogger(const InstrumentRecord& a, const InstrumentRecord& b, uint32_t fileMask) {
    for (const st::LoggerValue& v : st::kLoggerValues) {
        // Only values whose bit the type's file holds are compared, and the value under kSetTrait
        // is never compared.
        if (!(fileMask & v.bit) || v.bit == kSetTrait) continue;
        switch (v.kind) {
        case st::LKind::Text:
            Check(Same(&st::FieldOf<char>(a, v), &st::FieldOf<char>(b, v)));
            break;
        case st::LKind::Int:
        case st::LKind::Unsigned:
            Check(st::FieldOf<int32_t>(a, v) == st::FieldOf<int32_t>(b, v));
            break;
        case st::LKind::Real: {
            char x[32], y[32];
            // Reals are compared as "%+.5f" text: -1.234 prints "-1.23400" on both sides.
            std::snprintf(x, sizeof x, "%+.5f", st::FieldOf<double>(a, v));
            std::snprintf(y, sizeof y, "%+.5f", st::FieldOf<double>(b, v));
            Check(Same(x, y));
            break;
        }
        default:
            Check(std::memcmp(&st::FieldOf<uint8_t>(a, v), &st::FieldOf<uint8_t>(b, v), 5) == 0);
        }
    }
}

void FillRecords(InstRecordList& list, Pool& pool) {
    // A list gets 0..5 records.
    const int count = pool.Byte() % 6;
    list.count = count;
    // The records are value-initialised, so their texts start empty before filling.
    list.records.reset(count ? new InstRecord[count]() : nullptr);
    for (int i = 0; i < count; ++i) {
        pool.Text(list.records[i].text, sizeof list.records[i].text);
        // Without this the set would end at an empty record and the counts read back would differ.
        if (!list.records[i].text[0]) std::strcpy(list.records[i].text, "r");  // an empty one ends the set
    }
}

void CheckRecords(const InstRecordList& a, const InstRecordList& b) {
    // Counts must match and texts match in order.
    Check(a.count == b.count);
    for (int i = 0; i < a.count; ++i) Check(Same(a.records[i].text, b.records[i].text));
}

void FillInstrument(Quar_protocol& qp, const st::TypeRow& row, Pool& pool) {
    InstInfo& ii = qp.instInfo;
    for (const st::Value& v : st::kValues) {
        if (v.kind == st::Kind::Text) pool.Text(st::TextOf(ii, v), v.size);
        if (v.kind == st::Kind::Number) *st::NumberOf(ii, v) = pool.Number();
    }
    // Every cal slot is filled, whether or not the type's file carries it.
    for (auto& slot : ii.cal) pool.Text(slot, sizeof slot);
    // The valid mask is the type's whole file mask, so the writer writes every group the file
    // holds.
    ii.validMask = st::FileMask(row);
    // Record lists are filled only when the mask holds their bits.
    if (ii.validMask & 0x8000000) FillRecords(qp.userRecords, pool);
    if (ii.validMask & 0x10000000) FillRecords(qp.eqnRecords, pool);
}

// The values the reader of the type takes, as the writer had them.
void CheckInstrument(const Quar_protocol& w, const Quar_protocol& r, const st::TypeRow& row) {
    // Only groups the type's file holds are compared.
    const uint32_t fileMask = st::FileMask(row);
    for (std::size_t b = 0; b < st::kBitCount; ++b) {
        const st::Bit& bit = st::kBits[b];
        if (!(fileMask & bit.bit)) continue;
        // A group carries up to three values; only those the type carries and that have a key are
        // compared.
        for (int k = 0; k < 3; ++k) {
            if (!st::CarriesValue(bit, k, row.type)) continue;
            const st::Value& v = st::kValues[bit.values[k]];
            if (!v.key) continue;
            if (v.kind == st::Kind::Text) Check(Same(st::TextOf(w.instInfo, v), st::TextOf(r.instInfo, v)));
            if (v.kind == st::Kind::Number) Check(st::NumberOf(w.instInfo, v) == st::NumberOf(r.instInfo, v));
        }
        // Laser groups compare just the slots the laser table names; cal-slot groups compare all
        // slots.
        if (bit.form == st::Form::Laser)
            for (const auto& laser : st::kLaser)
                Check(Same(w.instInfo.cal[laser.slot], r.instInfo.cal[laser.slot]));
        if (bit.form == st::Form::CalSlots)
            for (int i = 0; i < kInstCalSlots; ++i) Check(Same(w.instInfo.cal[i], r.instInfo.cal[i]));
        // Record groups compare the whole lists.
        if (bit.form == st::Form::UserRecords) CheckRecords(w.userRecords, r.userRecords);
        if (bit.form == st::Form::EqnRecords) CheckRecords(w.eqnRecords, r.eqnRecords);
    }
}

// Every value the type's file holds, drawn from the input, written and read
// back whole.
void RoundTrip(int type, const st::TypeRow& row, const uint8_t* data, std::size_t size) {
    // Built once and reused; both are cleared to the same type on every call.
    static Quar_protocol* writer = new Quar_protocol(nullptr);
    static Quar_protocol* reader = new Quar_protocol(nullptr);
    Clear(*writer, type);
    Clear(*reader, type);
    Pool pool(data, size);
    switch (SettingsFamilyOf(row.type)) {
    case SettingsFamily::None:
        break;
    case SettingsFamily::Logger:
        FillLogger(writer->settings, type, pool);
        writer->settings.validMask = st::FileMask(row);
        break;
    case SettingsFamily::Sensor:
        FillSensor(*writer->sdi, pool);
        break;
    case SettingsFamily::Instrument:
        FillInstrument(*writer, row, pool);
        break;
    }
    std::string text;
    // Writing and reading back must both succeed, and the reader must report no value missing from
    // the file.
    Check(ComposeInfoFile(writer, &text) == FacadeResult::Done());
    Check(ReadInfoText(reader, text, "round trip") == FacadeResult::Done());
    Check(reader->infoFileMissing.empty());
    switch (SettingsFamilyOf(row.type)) {
    case SettingsFamily::None:
        break;
    case SettingsFamily::Logger:
        CheckLogger(writer->settings, reader->settings, st::FileMask(row));
        break;
    case SettingsFamily::Sensor:
        CheckSensor(*writer->sdi, *reader->sdi);
        break;
    case SettingsFamily::Instrument:
        CheckInstrument(*writer, *reader, row);
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte chooses the type, so an empty input has nothing to test.
    if (size < 1) return 0;
    static Quar_protocol* qp = new Quar_protocol(nullptr);
    const int type = data[0] % kDeviceTypeCount;
    const st::TypeRow* row = st::TypeRowOf(type);
    // Types without a table row have no settings file and are skipped.
    if (!row) return 0;
    std::vector<char> text(reinterpret_cast<const char*>(data) + 1,
                           reinterpret_cast<const char*>(data) + size);
    // The file text is terminated, so the readers see a C string; an embedded NUL ends it early.
    text.push_back('\0');

    Clear(*qp, type);
    FacadeResult r = FacadeResult::Value(0);
    uint32_t mask = 0;
    switch (SettingsFamilyOf(row->type)) {
    case SettingsFamily::None:
        break;
    case SettingsFamily::Logger:
        r = ReadLoggerInfo(qp, text.data());
        mask = qp->savedMask;
        // The radio sub-channel brings the trait along.
        Check((mask & ~(st::FileMask(*row) | kSetTrait)) == 0);
        break;
    case SettingsFamily::Sensor:
        r = ReadSensorInfo(qp, text.data());
        break;
    case SettingsFamily::Instrument:
        r = ReadInstrumentInfo(qp, text.data());
        mask = qp->instInfo.validMask;
        // An instrument read may report only bits of its type's file.
        Check((mask & ~st::FileMask(*row)) == 0);
        break;
    }
    // A read either succeeds or is refused as an unexpected answer.
    Check(r == FacadeResult::Done() || r == FacadeFailure::kUnexpectedAnswer);
    // A refused file leaves nothing behind: no reported bits and no records.
    if (r == FacadeFailure::kUnexpectedAnswer)
        Check(mask == 0 && qp->userRecords.count == 0 && qp->eqnRecords.count == 0);
    CheckTexts(*qp);
    // Only a successful read is written again, and the writer must finish.
    if (r == FacadeResult::Done()) WriteAgain(*qp, *row);

    // The whole file read the same way: refused, or read as the readers do.
    Clear(*qp, type);
    // The same text without the added NUL, embedded NULs kept, goes through the whole-file reader
    // after a fresh clear.
    const FacadeResult whole = ReadInfoText(qp, std::string(text.data(), text.size() - 1), "fuzz");
    // Besides success or refusal, any failure that InfoFileProblem names is allowed.
    Check(whole == FacadeResult::Done() || whole == FacadeFailure::kUnexpectedAnswer ||
          InfoFileProblem(whole) != nullptr);
    // A failed whole-file read reports no bits in either mask.
    if (whole.Failed()) Check(qp->savedMask == 0 && qp->instInfo.validMask == 0);

    // The bytes after the type byte feed the round trip; when there are none the pool yields 'x'
    // throughout.
    RoundTrip(type, *row, data + 1, size - 1);
    return 0;
}
