// A digital sensor found half way through an earlier update: its settings
// file is the copy that counts, and its type may have to be asked again.
#include <cstring>

#include "diag/quarlog.h"
#include "facade/quar_protocol.h"

namespace {

const char kSource[] = "Quar_protocol";
// The identification starts with the vendor (8 characters) and the model
// (6 characters); the version and what follows change with the firmware.
constexpr std::size_t kVendorModelChars = 14;

// The sensor fields the settings capture fills.
struct SensorCopy {
    char address;
    char info[QuarSDI12::kInfoSize];
    char calX4[QuarSDI12::kCalSize];
    char calXa[QuarSDI12::kCalSize];
    char calXO[QuarSDI12::kCalSize];
    bool hasXO;
    char serialNumber[QuarSDI12::kSerialSize];
    uint8_t sensorType;
    uint32_t sensorVersion;
    bool numericType;

    explicit SensorCopy(const QuarSDI12& s)
        : address(s.address),
          hasXO(s.hasXO),
          sensorType(s.sensorType),
          sensorVersion(s.sensorVersion),
          numericType(s.numericType) {
        std::memcpy(info, s.info, sizeof info);
        std::memcpy(calX4, s.calX4, sizeof calX4);
        std::memcpy(calXa, s.calXa, sizeof calXa);
        std::memcpy(calXO, s.calXO, sizeof calXO);
        std::memcpy(serialNumber, s.serialNumber, sizeof serialNumber);
    }
    void PutBack(QuarSDI12& s) const {
        s.address = address;
        s.hasXO = hasXO;
        std::memcpy(s.calX4, calX4, sizeof calX4);
        std::memcpy(s.calXa, calXa, sizeof calXa);
        std::memcpy(s.calXO, calXO, sizeof calXO);
        std::memcpy(s.serialNumber, serialNumber, sizeof serialNumber);
        std::memcpy(s.info, info, sizeof info);
        s.sensorType = sensorType;
        s.sensorVersion = sensorVersion;
        s.numericType = numericType;
    }
};

}  // namespace

FacadeResult AdoptEarlierSensorFile(Quar_protocol* qp, const char* path) {
    QuarSDI12& s = *qp->sdi;
    if (s.calX4[0] && s.calXa[0] && s.serialNumber[0]) return FacadeResult::Value(0);
    const SensorCopy captured(s);
    const bool read = !ReadInfoFile(qp, path).Failed();
    const SensorCopy saved(s);
    captured.PutBack(s);
    // The same sensor: same vendor and model, and the same serial number -
    // or none at all in a sensor that also lost its first calibration.
    const bool sameNumber = captured.serialNumber[0]
                                ? std::strcmp(captured.serialNumber, saved.serialNumber) == 0
                                : !captured.calX4[0];
    const bool sameSensor = read && saved.info[0] && sameNumber &&
                            std::strncmp(captured.info, saved.info, kVendorModelChars) == 0;
    if (!sameSensor) return FacadeResult::Value(0);
    // Only blanks are filled: a value the sensor holds is never replaced.
    bool filled = false;
    auto fill = [&filled](char* field, const char* value, std::size_t size) {
        if (field[0] || !value[0]) return;
        std::memcpy(field, value, size);
        filled = true;
    };
    fill(s.calX4, saved.calX4, sizeof s.calX4);
    fill(s.calXa, saved.calXa, sizeof s.calXa);
    fill(s.serialNumber, saved.serialNumber, sizeof s.serialNumber);
    if (!captured.hasXO && saved.hasXO) {
        std::memcpy(s.calXO, saved.calXO, sizeof s.calXO);
        s.hasXO = filled = true;
    }
    if (!filled) return FacadeResult::Value(0);
    // Without its first calibration the sensor has lost its address too.
    if (!captured.calX4[0]) s.address = saved.address;
    LogMessage(qp->log, LogLevel::Failure, kSource,
               "QPSaveInfo found settings missing in the sensor; took them from the earlier settings file %s",
               path);
    return FacadeResult::Done();
}

FacadeResult LearnSensorType(Quar_protocol* qp) {
    QuarSDI12& s = *qp->sdi;
    if (s.sensorType != kSensorNone) return FacadeResult::Done();
    // Asking may read the identification again, which names the sensor's
    // present address; the one to restore is the saved one.
    const char address = s.address;
    const FacadeResult r = FromSensor(s.SDIGetSensorType());
    s.address = address;
    LogMessage(qp->log, LogLevel::Result, kSource, "QPRestoreInfo asked the sensor for its type: %u (%d)",
               unsigned(s.sensorType), r.Code());
    return r;
}
