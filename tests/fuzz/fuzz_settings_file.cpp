// Settings files of any content, for any device type: the readers never
// crash or overflow, every text they fill stays terminated, the bits they
// report are bits the device type's file can hold, a refused file changes
// nothing, and what was read can be written again.
//
// The first byte chooses the device type; the rest is the file text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "facade/quar_protocol.h"
#include "facade/settings_table.h"

namespace {

namespace st = settings_table;

void Check(bool ok) {
    if (!ok) std::abort();
}

bool Terminated(const char* text, std::size_t size) { return std::memchr(text, '\0', size) != nullptr; }

void Clear(Quar_protocol& qp, int type) {
    std::memset(&qp.settings, 0, sizeof qp.settings);
    std::memset(&qp.instInfo, 0, sizeof qp.instInfo);
    FreeRecords(&qp.userRecords);
    FreeRecords(&qp.eqnRecords);
    QuarSDI12& s = *qp.sdi;
    s.address = '0';
    s.info[0] = s.calX4[0] = s.calXa[0] = s.serialNumber[0] = '\0';
    qp.savedMask = 0;
    qp.deviceType = static_cast<int8_t>(type);
}

void CheckRecords(const InstRecordList& list) {
    Check(list.count >= 0 && list.count <= 100);
    Check(list.count == 0 || list.records != nullptr);
    for (int i = 0; i < list.count; ++i) Check(Terminated(list.records[i].text, sizeof list.records[i].text));
}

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
    static std::vector<char> out(1 << 20);
    std::FILE* f = fmemopen(out.data(), out.size(), "wb");
    Check(f != nullptr);
    int r = 0;
    switch (row.cls) {
    case st::DeviceClass::Logger: r = WriteLoggerInfo(&qp, f); break;
    case st::DeviceClass::Sensor: r = WriteSensorInfo(&qp, f); break;
    case st::DeviceClass::Instrument: r = WriteInstrumentInfo(&qp, f); break;
    }
    std::fclose(f);
    Check(r == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static Quar_protocol* qp = new Quar_protocol(nullptr);
    const int type = data[0] % 26;
    const st::TypeRow* row = st::TypeRowOf(type);
    if (!row) return 0;
    std::vector<char> text(reinterpret_cast<const char*>(data) + 1, reinterpret_cast<const char*>(data) + size);
    text.push_back('\0');

    Clear(*qp, type);
    int r = 0;
    uint32_t mask = 0;
    switch (row->cls) {
    case st::DeviceClass::Logger:
        r = ReadLoggerInfo(qp, text.data());
        mask = qp->savedMask;
        // The radio sub-channel brings the trait along.
        Check((mask & ~(st::FileMask(*row) | kSetTrait)) == 0);
        break;
    case st::DeviceClass::Sensor: r = ReadSensorInfo(qp, text.data()); break;
    case st::DeviceClass::Instrument:
        r = ReadInstrumentInfo(qp, text.data());
        mask = qp->instInfo.validMask;
        Check((mask & ~st::FileMask(*row)) == 0);
        break;
    }
    Check(r == 1 || r == -30);
    if (r == -30) Check(mask == 0 && qp->userRecords.count == 0 && qp->eqnRecords.count == 0);
    CheckTexts(*qp);
    if (r == 1) WriteAgain(*qp, *row);
    return 0;
}
