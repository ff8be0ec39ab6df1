// SDI-12 access to a digital sensor plugged into the hand-held reader. The
// reader relays each command text to the sensor and the reply back; this
// class owns no port and talks through the serial operations of the
// instrument-protocol object it is given.
#pragma once

#include <cstdint>

#include "sdi12/sdi12_result.h"
#include "serial/serial_result.h"

class QuarLog;
class KALEN_Protocol;

class QuarSDI12 {
public:
    static constexpr unsigned kInfoSize = 37;    // 36 characters
    static constexpr unsigned kCalSize = 513;    // 512 characters
    static constexpr unsigned kSerialSize = 32;  // 31 characters
    // A reply holds the longest value with its address, a blank and the line
    // end, and more: a value longer than its field shows as one.
    static constexpr unsigned kReplySize = 1024;
    static constexpr unsigned kDefaultTimeoutMs = 2000;
    static constexpr unsigned kDefaultRetries = 5;
    // A value that could not be read is asked once more before it counts
    // as not read.
    static constexpr unsigned kValueReads = 2;

    // The failures, as QuarSDI12::kNoSensor and so on.
    using enum SDIFailure;

    QuarSDI12(QuarLog* log, KALEN_Protocol* link);
    QuarSDI12(const QuarSDI12&) = delete;
    QuarSDI12& operator=(const QuarSDI12&) = delete;

    // Sends one command and reads the reply line. buffer may be null; length
    // holds its capacity on entry and the copied length on return. Returns
    // the number of reply bytes received, or a failure.
    SDIResult SDISendCommand(const char* command, char* buffer, unsigned* length, uint32_t* elapsedMs);

    SDIResult SDIGetSensorVersion();
    SDIResult SDISetSensorAddress(char newAddress);
    SDIResult SDIGetSensorCalibration();
    SDIResult SDISetSensorCalibration(const char* firstText = nullptr);
    SDIResult SDIGetSensorSN();
    SDIResult SDISetSensorSN();
    SDIResult SDIGetSensorType();
    SDIResult SDISetSensorType(unsigned code);
    SDIResult SDIInvokeQuarBSL();
    SDIResult SDICheckBinary();
    SDIResult SDIGetSensorInfo();
    SDIResult SDISetSensorInfo();
    SDIResult SDIConvertCalibration();
    // Whether a restore of this sensor type writes the second calibration.
    bool WritesSecondCalibration() const;
    // Asks for one value ("?X4!", "?X#!" ...) and stores it behind the
    // address and one blank into dest (cap bytes): done, or kReadRefused,
    // kTooLong or the command's error after a second try. With
    // refusalIsAnswer an "ERROR" is the sensor's word that it has none and
    // is not asked again.
    SDIResult SDIQueryValue(const char* command, char* dest, unsigned cap, bool refusalIsAnswer = false);

    // Bits of the values the last SDIGetSensorInfo could not read although
    // the sensor may hold them (unread, below).
    static constexpr unsigned kUnreadSerial = 0x1;
    static constexpr unsigned kUnreadCalibration = 0x2;
    static constexpr unsigned kUnreadCalibration2 = 0x4;
    static constexpr unsigned kUnreadCalibration3 = 0x8;

    // The sensor information the settings capture saves and restores.
    char address;
    char info[kInfoSize];
    char calX4[kCalSize];
    char calXa[kCalSize];
    char calXO[kCalSize];
    bool hasXO;
    char serialNumber[kSerialSize];
    uint8_t sensorType;
    uint32_t sensorVersion;
    bool numericType;
    unsigned unread;

    QuarLog* log;
    KALEN_Protocol* link;
    char reply[kReplySize];
    uint32_t timeoutMs;
    uint32_t retries;

private:
    SerialResult WriteChar(char c);
    // Reads a reply into `reply` up to its CR while its bytes keep coming.
    SDIResult ReadReply(unsigned* count);
    // Sends a write command up to `retries` times until the sensor confirms
    // with "OK". what names the value in the log lines.
    SDIResult WriteStep(const char* command, const char* what, const char* text);
};
