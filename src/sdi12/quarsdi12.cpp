#include "sdi12/quarsdi12.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "diag/quarlog.h"
#include "image/device_types.h"
#include "instrument/kalen_protocol.h"
#include "sdi12/sdi12_replies.h"
#include "serial/quarserial.h"

namespace {

const char kSource[] = "QuarSDI12";

// Default second calibrations; they begin with a placeholder address and a
// blank, like a reply.
const char kXaDefaultOld[] = "a 1 1.44832 1.91683 2.35961 2.991";
const char kXaDefault356[] = "a 1 1.39619 2.03054 2.54573 2.9907";
const char kXaDefault353[] = "a 1 1.4724 2.03944 2.5652 2.9907";
// The old default as it follows the address in a reply.
const char kXaOldBody[] = " 1 1.44832 1.91683 2.35961 2.991";

void CopyText(char* dest, unsigned cap, const char* src) { std::snprintf(dest, cap, "%s", src); }

bool TypeIn(unsigned type, std::initializer_list<unsigned> types) {
    for (unsigned t : types)
        if (t == type) return true;
    return false;
}

}  // namespace

QuarSDI12::QuarSDI12(QuarLog* log_, KALEN_Protocol* link_)
    : address(0),
      info{},
      calX4{},
      calXa{},
      calXO{},
      hasXO(false),
      serialNumber{},
      sensorType(0),
      sensorVersion(0),
      numericType(false),
      unread(0),
      log(log_),
      link(link_),
      reply{},
      timeoutMs(kDefaultTimeoutMs),
      retries(kDefaultRetries) {}

int QuarSDI12::WriteChar(char c) {
    int written = 0;
    return link->QSWrite(&c, 1, &written);
}

int QuarSDI12::ReadReply(unsigned* count) {
    *count = 0;
    for (;;) {
        const int w = link->QSWait(timeoutMs, '\r');
        if (w < 0) {
            LogMessage(log, LogLevel::Detail, kSource,
                       "SDISendCommand got unexpected response (%d) from QCommWait", w);
            return w;
        }
        unsigned got = 0;
        const int r = link->QSRead(reply + *count, kReplySize - 1 - *count, &got);
        if (r < 0) {
            LogMessage(log, LogLevel::Detail, kSource,
                       "SDISendCommand got unexpected response (%d) from QCommRead", r);
            return r;
        }
        *count += got < kReplySize - 1 - *count ? got : kReplySize - 1 - *count;
        // A long reply may take longer than one wait: go on while it comes.
        if (w > 0 || got == 0 || *count >= kReplySize - 1) return 1;
    }
}

int QuarSDI12::SDISendCommand(const char* command, char* buffer, unsigned* length, uint32_t* elapsedMs) {
    const uint32_t start = TickMs();
    int result = 1;
    bool leadChar = true;
    bool writeFailed = false;
    unsigned received = 0;
    if (!command || !link) {
        if (buffer && length && *length > 0) buffer[0] = '\0';
        if (length) *length = 0;
        if (elapsedMs) *elapsedMs = 0;
        return kMissingArgument;
    }
    for (unsigned i = 0; i < retries;) {
        if (leadChar) {
            WriteChar('|');
            SleepMs(175);
            link->QSFlush(1);
            reply[0] = '\0';
        }
        int written = 0;
        int r = link->QSWrite(command, static_cast<int>(std::strlen(command)), &written);
        if (r < 0) {
            LogMessage(log, LogLevel::Detail, kSource,
                       "SDISendCommand got unexpected response (%d) from QCommWrite", r);
            result = r;
            writeFailed = true;
            break;
        }
        LogMessage(log, LogLevel::Detail, kSource, "SDISendCommand sent \"%s\"", command);
        unsigned count = 0;
        r = ReadReply(&count);
        if (r < 0) {
            result = r;
            break;
        }
        reply[count] = '\0';
        if (count > 0) {
            received = count;
            LogMessage(log, LogLevel::Detail, kSource, "SDISendCommand received \"%s\"", reply);
            result = 1;
            break;
        }
        // Nothing came back: is a sensor there at all?
        if (i == 1) result = kUnconfirmed;
        for (int k = 0; k < 3; ++k) {
            WriteChar('|');
            SleepMs(30);
        }
        link->QSFlush(1);
        reply[0] = '\0';
        link->QSWrite("?!", 2, &written);
        link->QSWait(500, '\r');
        count = 0;
        r = link->QSRead(reply, kReplySize - 1, &count);
        reply[0] = '\0';
        if (r < 0 || count == 0) {
            result = kNoSensor;
            break;
        }
        leadChar = !leadChar;
        ++i;
    }
    const uint32_t elapsed = writeFailed ? 0 : TickMs() - start;
    if (elapsedMs) *elapsedMs = elapsed;
    if (result < 0) {
        if (buffer && length && *length > 0) buffer[0] = '\0';
        if (length) *length = 0;
        return result;
    }
    if (buffer && length && *length > 0) {
        unsigned n = received < *length - 1 ? received : *length - 1;
        std::memcpy(buffer, reply, n);
        buffer[n] = '\0';
        *length = n;
        if (n < received)
            LogMessage(log, LogLevel::Detail, kSource, "DeviceCommand got %d more bytes than expected (%s)",
                       int(received - n), command);
    }
    return static_cast<int>(received);
}

int QuarSDI12::SDIGetSensorVersion() {
    char buf[kReplySize];
    unsigned len = sizeof buf;
    int r = SDISendCommand("?I!", buf, &len, nullptr);
    if (r < 0) {
        LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorVersion received error %i", r);
        return r;
    }
    const sdi12::IdentReply ident = sdi12::ParseIdentReply(buf, len);
    address = ident.address;
    std::memcpy(info, ident.info, sizeof info);
    sensorVersion = ident.version;
    LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorVersion found sensor info: %s", info);
    return static_cast<int>(sensorVersion);
}

int QuarSDI12::SDISetSensorAddress(char a) {
    char cmd[8];
    std::snprintf(cmd, sizeof cmd, "0A%c!", a);
    char buf[kReplySize];
    unsigned len = sizeof buf;
    int r = SDISendCommand(cmd, buf, &len, nullptr);
    if (r < 0) {
        LogMessage(log, LogLevel::Detail, kSource, "SDISetSensorAddress received error %i", r);
        return r;
    }
    if (len > 0 && buf[0] == a) {
        LogMessage(log, LogLevel::Detail, kSource,
                   "SDISetSensorAddress successfully set sensor address to '%c'", a);
        return 1;
    }
    LogMessage(log, LogLevel::Detail, kSource, "SDISetSensorAddress could not set sensor address to '%c'", a);
    return kRefused;
}

int QuarSDI12::SDIGetSensorCalibration() {
    if (sensorType == kSensorPL8) {
        LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorCalibration no calibration for version PL-8");
        return 0;
    }
    char buf[kReplySize];
    unsigned len = 0;
    int r = 0;
    for (int k = 0; k < 3; ++k) {
        len = sizeof buf;
        r = SDISendCommand("?!", buf, &len, nullptr);
        if (r > 0) break;
    }
    if (r < 1)
        LogMessage(log, LogLevel::Detail, kSource,
                   "SDIGetSensorCalibration \"attention sequence\" received error %i", r);

    r = SDIQueryValue("?X4!", calX4, kCalSize);
    if (r == kReadRefused || r == kTooLong) {
        // The sensor holds a calibration that could not be read; the rest is.
        unread |= kUnreadCalibration;
    } else if (r < 0) {
        LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorCalibration received error %i looking for X4",
                   r);
        return r;
    } else {
        // "-1" as a value (before a blank or the line end) is stored as "+0".
        if ((sensorType == kSensorK7W || sensorType == kSensorK7V) && sdi12::ReplaceMinusOnes(reply)) {
            sdi12::ReplyValue(calX4, kCalSize, reply);
            LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorCalibration updated X4 to remove '-1'");
        }
        LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorCalibration found calibration X4 \"%s\"",
                   calX4);
    }

    if (TypeIn(sensorType, {kSensorWPX1, kSensorWPX3, kSensorOrbis62, kSensorN4Q, kSensorOrbis51,
                            kSensorOrbis52, kSensorK7W, kSensorK7V, kSensorZephra3, kSensorZephra9})) {
        r = SDIQueryValue("?Xa!", calXa, kCalSize);
        bool ok = r >= 0;
        // The defaults below look at the reply as it came.
        if (ok) std::snprintf(buf, sizeof buf, "%s", reply);
        if (!ok) {
            LogMessage(log, LogLevel::Detail, kSource,
                       "SDIGetSensorCalibration received error %i looking for Xa", r);
            if (sensorType == kSensorWPX1 && r != kReadRefused && r != kTooLong) return r;
            buf[0] = '\0';
        }
        const char* text = buf;
        bool usedDefault = false;
        const bool shortReply = !ok || std::strlen(buf) < 9;
        const unsigned v = sensorVersion;
        const char* bodyAfterAddress = buf[0] ? buf + 1 : buf;
        // Types 120/122 and 119 carry a second calibration whose default
        // depends on the firmware: below the window the old default, inside
        // it the window's own, which also replaces any other value there.
        struct XaWindow {
            unsigned first, last;
            const char* inside;
        };
        XaWindow window{0, 0, nullptr};
        if (sensorType == kSensorK7W || sensorType == kSensorK7V)
            window = {356, 399, kXaDefault356};
        else if (sensorType == kSensorN4Q)
            window = {353, 401, kXaDefault353};
        if (window.inside) {
            const bool inWindow = v >= window.first && v <= window.last;
            bool rowApplied = false;
            if (shortReply && v < window.first) {
                text = kXaDefaultOld;
                rowApplied = true;
            } else if (shortReply && inWindow) {
                text = window.inside;
                rowApplied = true;
            }
            usedDefault = rowApplied;
            if ((ok || rowApplied) && inWindow) {
                const char* body = rowApplied ? text + 1 : bodyAfterAddress;
                if (std::strncmp(body, kXaOldBody, sizeof kXaOldBody - 1) != 0) {
                    text = window.inside;
                    usedDefault = true;
                }
            }
        }
        sdi12::ReplyValue(calXa, kCalSize, text);
        if (!ok && !usedDefault) unread |= kUnreadCalibration2;
        LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorCalibration %s calibration Xa \"%s\"",
                   usedDefault ? "set" : "found", calXa);
    }

    if (sensorType == kSensorZephra9) {
        r = SDIQueryValue("?XO!", calXO, kCalSize, true);
        hasXO = r == 1;
        if (r == kReadRefused) {
            LogMessage(log, LogLevel::Detail, kSource,
                       "SDIGetSensorCalibration received \"ERROR\" response looking for XO");
        } else if (r < 0) {
            LogMessage(log, LogLevel::Detail, kSource,
                       "SDIGetSensorCalibration received error %i looking for XO", r);
            unread |= kUnreadCalibration3;
        } else {
            LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorCalibration found calibration XO \"%s\"",
                       calXO);
        }
    }
    return 1;
}

int QuarSDI12::WriteStep(const char* command, const char* what, const char* text) {
    int result = 0;
    int lastSend = 0;
    for (unsigned i = 0; i < retries; ++i) {
        char buf[kReplySize];
        unsigned len = sizeof buf;
        lastSend = SDISendCommand(command, buf, &len, nullptr);
        if (lastSend >= 0 && std::strstr(buf, "OK")) {
            if (std::strcmp(what, "SN") == 0)
                LogMessage(log, LogLevel::Detail, kSource,
                           "SDISetSensorSN successfully set sensor serial number to \"%s\"", text);
            else
                LogMessage(log, LogLevel::Detail, kSource,
                           "SDISetSensorCalibration successfully set sensor %s calibration to \"%s\"", what,
                           text);
            return 1;
        }
        if (lastSend >= 0 && std::strstr(buf, "ERROR"))
            result = kWriteError;
        else if (result == 0)
            result = kUnconfirmed;
    }
    if (lastSend < 0) {
        if (std::strcmp(what, "SN") == 0)
            LogMessage(log, LogLevel::Detail, kSource,
                       "SDISetSensorSN received error %i setting serial number.", lastSend);
        else
            LogMessage(log, LogLevel::Detail, kSource, "SDISetSensorCalibration received error %i for %s",
                       lastSend, what);
        result = lastSend;
    }
    return result;
}

int QuarSDI12::SDISetSensorCalibration(const char* firstText) {
    if (sensorType == kSensorPL8) {
        LogMessage(log, LogLevel::Detail, kSource, "SDISetSensorCalibration skipped PL-8");
        return 0;
    }
    const char* first = firstText ? firstText : calX4;
    if (!first[0]) {
        LogMessage(log, LogLevel::Detail, kSource,
                   "SDISetSensorCalibration doesn't have a valid X5 calibration string");
        return 0;
    }
    char cmd[kCalSize + 8];
    std::snprintf(cmd, sizeof cmd, "?X5%s!", first);
    int result = WriteStep(cmd, "X5", first);
    if (WritesSecondCalibration()) {
        std::snprintf(cmd, sizeof cmd, "?Xb%s!", calXa);
        int s = WriteStep(cmd, "Xb", calXa);
        if (s < 0 || result >= 0) result = s;
    }
    if (sensorType == kSensorZephra9 && hasXO) {
        std::snprintf(cmd, sizeof cmd, "?XO%s!", calXO);
        int s = WriteStep(cmd, "XO", calXO);
        if (s < 0 || result >= 0) result = s;
    }
    if (result != 1)
        LogMessage(log, LogLevel::Detail, kSource, "SDISetSensorCalibration did not set sensor calibration");
    return result;
}

bool QuarSDI12::WritesSecondCalibration() const {
    // A sensor whose type could not be learnt is offered its second
    // calibration all the same: its answer says whether it takes one.
    return TypeIn(sensorType, {kSensorWPX1, kSensorN4Q, kSensorOrbis62, kSensorOrbis51, kSensorOrbis52,
                               kSensorK7W, kSensorK7V, kSensorZephra3, kSensorZephra9}) ||
           (sensorType == kSensorNone && calXa[0]);
}

int QuarSDI12::SDIGetSensorSN() {
    const int r = SDIQueryValue("?X#!", serialNumber, kSerialSize);
    if (r < 0) {
        LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorSN received error %i looking for X#", r);
        unread |= kUnreadSerial;
        return r;
    }
    if (!serialNumber[0]) return 0;
    LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorSN found SN \"%s\"", serialNumber);
    return 1;
}

int QuarSDI12::SDIQueryValue(const char* command, char* dest, unsigned cap, bool refusalIsAnswer) {
    int r = 0;
    for (unsigned attempt = 0; attempt < kValueReads; ++attempt) {
        char buf[kReplySize];
        unsigned len = sizeof buf;
        r = SDISendCommand(command, buf, &len, nullptr);
        if (r >= 0 && sdi12::RefusedReply(buf)) {
            r = kReadRefused;
            if (refusalIsAnswer) break;
        } else if (r >= 0 && !sdi12::ReplyValue(dest, cap, buf)) {
            LogMessage(log, LogLevel::Detail, kSource,
                       "SDIQueryValue found a value longer than %u characters (%s)", cap - 1, command);
            r = kTooLong;
        } else if (r >= 0) {
            return 1;
        }
    }
    // A value that could not be read is not taken for the sensor's.
    dest[0] = '\0';
    return r;
}

int QuarSDI12::SDISetSensorSN() {
    if (!serialNumber[0]) {
        LogMessage(log, LogLevel::Detail, kSource, "SDISetSensorSN didn't find a valid serial number");
        return 0;
    }
    char cmd[63];
    std::snprintf(cmd, sizeof cmd, "?X#%s!", serialNumber);
    return WriteStep(cmd, "SN", serialNumber);
}

int QuarSDI12::SDIGetSensorType() {
    char buf[kReplySize];
    unsigned len = sizeof buf;
    int result = kNoVerdict;
    int r = SDISendCommand("?X8!", buf, &len, nullptr);
    if (r < 0) {
        LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorType received error %i", r);
    } else {
        const sdi12::TypeReply type = sdi12::ParseTypeReply(buf);
        if (type.found) {
            numericType = type.numeric;
            sensorType = type.type;
            result = 1;
        }
    }
    if (result != 1) {
        // Older sensors do not know "?X8!": guess from the model field.
        if (!info[0]) SDIGetSensorVersion();
        if (const uint8_t guessed = sdi12::TypeFromModel(info)) {
            sensorType = guessed;
            result = 1;
        }
    }
    if (result == 1)
        LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorType found sensor type as \"%u\"",
                   unsigned(sensorType));
    else
        LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorType couldn't detirmine sensor type");
    return result;
}

int QuarSDI12::SDISetSensorType(unsigned code) {
    if (code == 0 || code == 255) {
        LogMessage(log, LogLevel::Detail, kSource, "SDISetSensorType didn't get a valid sensor type (%u)",
                   code);
        return kBadSensorType;
    }
    // A family code keeps the sensor's own type, when it is one of the family.
    if (const SensorTypeRow* family = SensorTypeRowOf(code); family && family->retypes[0] != kSensorNone) {
        if (!SensorTypeListed(family->retypes, sensorType)) {
            LogMessage(log, LogLevel::Detail, kSource,
                       "SDISetSensorType didn't get a valid %s Sensor type (%u)", family->familyWord,
                       unsigned(sensorType));
            return kRefused;
        }
        code = sensorType;
    }
    char cmd[16];
    if (numericType)
        std::snprintf(cmd, sizeof cmd, "?X9 %u!", code);
    else
        std::snprintf(cmd, sizeof cmd, "?X9 %c!", static_cast<char>(code));
    char buf[kReplySize];
    unsigned len = sizeof buf;
    int r = SDISendCommand(cmd, buf, &len, nullptr);
    if (r < 0) {
        LogMessage(log, LogLevel::Detail, kSource, "SDISetSensorType received error %i", r);
        return r;
    }
    if (std::strstr(buf, "OK")) {
        LogMessage(log, LogLevel::Detail, kSource, "SDISetSensorType successfully set sensor type to \"%u\"",
                   code);
        return 1;
    }
    LogMessage(log, LogLevel::Detail, kSource, "SDISetSensorType could not set sensor type to \"%u\"", code);
    return kRefused;
}

int QuarSDI12::SDIInvokeQuarBSL() {
    retries = 1;
    timeoutMs = 1000;
    char buf[kReplySize];
    unsigned len = sizeof buf;
    SDISendCommand("?B!", buf, &len, nullptr);
    retries = kDefaultRetries;
    timeoutMs = kDefaultTimeoutMs;
    if (std::strstr(buf, "No BSL")) {
        LogMessage(log, LogLevel::Detail, kSource, "SDIInvokeQuarBSL: sensor reported a missing QuarBSL");
        return kNoLoader;
    }
    WriteChar(']');
    SleepMs(100);
    WriteChar('P');
    SleepMs(100);
    return 1;
}

int QuarSDI12::SDICheckBinary() {
    char buf[kReplySize];
    unsigned len = sizeof buf;
    int r = SDISendCommand("?post!", buf, &len, nullptr);
    if (r < 0) {
        LogMessage(log, LogLevel::Detail, kSource, "SDICheckBinary received error %i", r);
        return r;
    }
    const int check = sdi12::ClassifyCheckReply(buf);
    if (check == 1) {
        LogMessage(log, LogLevel::Detail, kSource, "SDICheckBinary found good firmware");
        return check;
    }
    if (check == kCorruptCode) {
        LogMessage(log, LogLevel::Detail, kSource, "SDICheckBinary found corrupt firmware");
        return check;
    }
    LogMessage(log, LogLevel::Detail, kSource, "SDICheckBinary unable to check firmware");
    return kNoVerdict;
}

int QuarSDI12::SDIGetSensorInfo() {
    info[0] = calX4[0] = calXa[0] = calXO[0] = serialNumber[0] = '\0';
    hasXO = false;
    sensorVersion = 0;
    address = '0';
    sensorType = 0;
    unread = 0;
    int r = SDIGetSensorVersion();
    if (r < 0) return r;
    SDIGetSensorType();
    SDIGetSensorSN();
    r = SDIGetSensorCalibration();
    if (r < 0) return r;
    if ((sensorType == kSensorDG9 || sensorType == kSensorKLT) && sensorVersion < 340)
        SDIConvertCalibration();
    return 1;
}

int QuarSDI12::SDISetSensorInfo() {
    // A serial number the sensor did not take is a setting lost as much as a
    // calibration: it is reported too, after the other two.
    int s = SDISetSensorSN();
    int a = SDISetSensorAddress(address);
    int c = SDISetSensorCalibration(calX4);
    if (c < 0) return c;
    if (a < 0) return a;
    if (s < 0) return s;
    return 1;
}

int QuarSDI12::SDIConvertCalibration() {
    if (sensorVersion >= 340) return 0;
    double p[9] = {};
    const int n = std::sscanf(calX4, "%lf %lf %lf %lf %lf %lf %lf %lf %lf", &p[0], &p[1], &p[2], &p[3], &p[4],
                              &p[5], &p[6], &p[7], &p[8]);
    double a = 0, b = 0, c = 0, d = 0;
    if (n == 9) {
        const double span = p[2] - p[1];
        // Equal points give no slope; the calibration is left as it is.
        if (span == 0) return 0;
        a = -1000.0 * p[1] / span;
        b = 1000.0 / span;
        d = (p[4] + p[5]) / 2;
    }
    char out[kCalSize];
    std::snprintf(out, sizeof out, "%0.3f %0.6e %0.6e %0.6e %0.1f %0.1f", p[0], a, b, c, d, p[8]);
    CopyText(calX4, kCalSize, out);
    return 1;
}
