/*
 * Reads a sensor's identity, type, serial number and calibrations into members, and writes them
 * back, all over the serial port reached through link. Every exchange goes through SDISendCommand,
 * which wakes the line, writes the command, collects the answer into the shared reply buffer
 * through ReadReply, and retries or probes when nothing comes. SDIQueryValue and WriteStep repeat
 * that exchange and interpret the text. SDIGetSensorInfo resets the members and fills them in a
 * fixed order, because the type fallback needs info and the calibration choices need sensorType
 * and sensorVersion. Values that could not be read are recorded as bits in unread rather than
 * ending the read.
 */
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
// SDIGetSensorCalibration uses the 356 default for K7W and K7V, and the 353 default for N4Q, when
// their firmware falls inside the matching window.
const char kXaDefault356[] = "a 1 1.39619 2.03054 2.54573 2.9907";
const char kXaDefault353[] = "a 1 1.4724 2.03944 2.5652 2.9907";
// The old default as it follows the address in a reply.
const char kXaOldBody[] = " 1 1.44832 1.91683 2.35961 2.991";

// Copies src as a string, cutting it at cap - 1 characters and always terminating it, as snprintf
// does for any cap above zero.
void CopyText(char* dest, unsigned cap, const char* src) { std::snprintf(dest, cap, "%s", src); }

// A failure of the port under the reader (its read, write and wait fail
// with these two only), under the sensor layer's name for it; the number
// stays the port's.
SDIFailure FromPort(SerialResult port) {
    // Every port failure other than a missing argument becomes kPortClosed.
    return port == SerialFailure::kMissingArgument ? SDIFailure::kMissingArgument : SDIFailure::kPortClosed;
}

bool TypeIn(unsigned type, std::initializer_list<unsigned> types) {
    for (unsigned t : types)
        if (t == type) return true;
    return false;
}

}  // namespace

// Starts with nothing learnt: empty texts, type 0 and no unread bits. timeoutMs and retries take
// the same defaults that SDIInvokeQuarBSL restores.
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

// Sends a single byte; only the port's result is returned, and the count written is not checked.
SerialResult QuarSDI12::WriteChar(char c) {
    int written = 0;
    return link->Port().QSWrite(&c, 1, &written);
}

// Appends to reply from offset *count until the wait reports a count above zero, a read brings
// nothing, or kReplySize - 1 bytes are held. A failed wait or read ends the reply with the port's
// failure mapped by FromPort.
SDIResult QuarSDI12::ReadReply(unsigned* count) {
    *count = 0;
    for (;;) {
        const SerialResult w = link->Port().QSWait(timeoutMs, '\r');
        if (w.Failed()) {
            LogMessage(log, LogLevel::Detail, kSource,
                       "SDISendCommand got unexpected response (%d) from QCommWait", w.Code());
            return FromPort(w);
        }
        unsigned got = 0;
        // The read gets only the room left in reply less one byte, which SDISendCommand uses for
        // the terminator. The count added is clamped to that room even if the port reports more.
        const SerialResult r = link->Port().QSRead(reply + *count, kReplySize - 1 - *count, &got);
        if (r.Failed()) {
            LogMessage(log, LogLevel::Detail, kSource,
                       "SDISendCommand got unexpected response (%d) from QCommRead", r.Code());
            return FromPort(r);
        }
        *count += got < kReplySize - 1 - *count ? got : kReplySize - 1 - *count;
        // A long reply may take longer than one wait: go on while it comes.
        if (w.Count() > 0 || got == 0 || *count >= kReplySize - 1) return SDIResult::Done();
    }
}

// Returns the reply length as its value. While leadChar is set, each round first writes '|',
// pauses 175 ms and flushes; a non-empty reply ends the loop. An empty reply triggers three '|'
// and a "?!" probe. No answer to the probe gives kNoSensor at once; an answer toggles leadChar, so
// the next round goes without the lead byte. From the second round on, an unanswered round leaves
// kUnconfirmed.
SDIResult QuarSDI12::SDISendCommand(const char* command, char* buffer, unsigned* length,
                                    uint32_t* elapsedMs) {
    const uint32_t start = TickMs();
    SDIResult result = SDIResult::Done();
    bool leadChar = true;
    bool writeFailed = false;
    unsigned received = 0;
    // Without a command or a link nothing is sent, and the outputs are zeroed so callers can still
    // read buffer and length.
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
            link->Port().QSFlush(1);
            reply[0] = '\0';
        }
        int written = 0;
        SerialResult r = link->Port().QSWrite(command, static_cast<int>(std::strlen(command)), &written);
        if (r.Failed()) {
            LogMessage(log, LogLevel::Detail, kSource,
                       "SDISendCommand got unexpected response (%d) from QCommWrite", r.Code());
            result = FromPort(r);
            writeFailed = true;
            break;
        }
        LogMessage(log, LogLevel::Detail, kSource, "SDISendCommand sent \"%s\"", command);
        unsigned count = 0;
        const SDIResult read = ReadReply(&count);
        if (read.Failed()) {
            result = read;
            break;
        }
        // Terminating reply lets it be logged here and searched as text by the callers after the
        // copy below.
        reply[count] = '\0';
        if (count > 0) {
            received = count;
            LogMessage(log, LogLevel::Detail, kSource, "SDISendCommand received \"%s\"", reply);
            result = SDIResult::Done();
            break;
        }
        // Nothing came back: is a sensor there at all?
        if (i == 1) result = kUnconfirmed;
        for (int k = 0; k < 3; ++k) {
            WriteChar('|');
            SleepMs(30);
        }
        link->Port().QSFlush(1);
        reply[0] = '\0';
        link->Port().QSWrite("?!", 2, &written);
        link->Port().QSWait(500, '\r');
        count = 0;
        r = link->Port().QSRead(reply, kReplySize - 1, &count);
        // The probe's answer only shows whether a sensor is there, so it is discarded and reply is
        // left empty.
        reply[0] = '\0';
        if (r.Failed() || count == 0) {
            result = kNoSensor;
            break;
        }
        leadChar = !leadChar;
        ++i;
    }
    // A write failure reports 0 ms; every other outcome reports the time since entry.
    const uint32_t elapsed = writeFailed ? 0 : TickMs() - start;
    if (elapsedMs) *elapsedMs = elapsed;
    // On failure buffer is an empty string and *length is 0, so the callers' strstr checks find
    // nothing.
    if (result.Failed()) {
        if (buffer && length && *length > 0) buffer[0] = '\0';
        if (length) *length = 0;
        return result;
    }
    // Copies at most *length - 1 bytes. With 40 received and *length 32, 31 bytes are copied,
    // *length becomes 31, 9 bytes are logged as extra, and the value returned is still 40.
    if (buffer && length && *length > 0) {
        unsigned n = received < *length - 1 ? received : *length - 1;
        std::memcpy(buffer, reply, n);
        buffer[n] = '\0';
        *length = n;
        if (n < received)
            LogMessage(log, LogLevel::Detail, kSource, "DeviceCommand got %d more bytes than expected (%s)",
                       int(received - n), command);
    }
    // If every round went unanswered with no failure set, as can happen when retries is 1, the
    // value is 0 and the buffer is empty.
    return SDIResult::Value(static_cast<int>(received));
}

// Asks "?I!" and stores the parsed address, info text and version. The version is also the value
// returned.
SDIResult QuarSDI12::SDIGetSensorVersion() {
    char buf[kReplySize];
    unsigned len = sizeof buf;
    const SDIResult r = SDISendCommand("?I!", buf, &len, nullptr);
    if (r.Failed()) {
        LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorVersion received error %i", r.Code());
        return r;
    }
    const sdi12::IdentReply ident = sdi12::ParseIdentReply(buf, len);
    address = ident.address;
    std::memcpy(info, ident.info, sizeof info);
    sensorVersion = ident.version;
    LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorVersion found sensor info: %s", info);
    return SDIResult::Value(static_cast<int>(sensorVersion));
}

SDIResult QuarSDI12::SDISetSensorAddress(char a) {
    char cmd[8];
    // The command names '0' as the address to change. Success is judged only by the reply starting
    // with the new address a.
    std::snprintf(cmd, sizeof cmd, "0A%c!", a);
    char buf[kReplySize];
    unsigned len = sizeof buf;
    const SDIResult r = SDISendCommand(cmd, buf, &len, nullptr);
    if (r.Failed()) {
        LogMessage(log, LogLevel::Detail, kSource, "SDISetSensorAddress received error %i", r.Code());
        return r;
    }
    if (len > 0 && buf[0] == a) {
        LogMessage(log, LogLevel::Detail, kSource,
                   "SDISetSensorAddress successfully set sensor address to '%c'", a);
        return SDIResult::Done();
    }
    LogMessage(log, LogLevel::Detail, kSource, "SDISetSensorAddress could not set sensor address to '%c'", a);
    return kRefused;
}

SDIResult QuarSDI12::SDIGetSensorCalibration() {
    // PL-8 returns 0, and the calibration members keep whatever they held.
    if (sensorType == kSensorPL8) {
        LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorCalibration no calibration for version PL-8");
        return SDIResult::Value(0);
    }
    char buf[kReplySize];
    unsigned len = 0;
    SDIResult r = SDIResult::Value(0);
    // Up to three attention requests are sent, stopping at the first non-empty reply. Their
    // failure is only logged, and the reads below go ahead anyway.
    for (int k = 0; k < 3; ++k) {
        len = sizeof buf;
        r = SDISendCommand("?!", buf, &len, nullptr);
        if (r.Count() > 0) break;
    }
    if (r.Count() < 1)
        LogMessage(log, LogLevel::Detail, kSource,
                   "SDIGetSensorCalibration \"attention sequence\" received error %i", r.Code());

    r = SDIQueryValue("?X4!", calX4, kCalSize);
    // A refused or over-long X4 only marks kUnreadCalibration, and the Xa and XO reads still run;
    // any other failure ends the whole read.
    if (r == kReadRefused || r == kTooLong) {
        // The sensor holds a calibration that could not be read; the rest is.
        unread |= kUnreadCalibration;
    } else if (r.Failed()) {
        LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorCalibration received error %i looking for X4",
                   r.Code());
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
        bool ok = !r.Failed();
        // The defaults below look at the reply as it came.
        if (ok) std::snprintf(buf, sizeof buf, "%s", reply);
        if (!ok) {
            LogMessage(log, LogLevel::Detail, kSource,
                       "SDIGetSensorCalibration received error %i looking for Xa", r.Code());
            // Only WPX1 ends the read on an Xa failure, and not for a refusal or an over-long
            // value. Other types go on with an empty buf.
            if (sensorType == kSensorWPX1 && r != kReadRefused && r != kTooLong) return r;
            buf[0] = '\0';
        }
        const char* text = buf;
        bool usedDefault = false;
        // A reply under 9 characters, or none at all, counts as short and lets a default stand in.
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
        // For K7W: version 300 with a short reply takes kXaDefaultOld, and version 360 with a
        // short reply takes kXaDefault356. Version 360 keeps a reply whose body matches kXaOldBody
        // and replaces any other body with kXaDefault356. Version 400, above the window, keeps the
        // reply as read, even when it is short.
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
        // The second calibration is marked unread only when its read failed and no default took
        // its place.
        if (!ok && !usedDefault) unread |= kUnreadCalibration2;
        LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorCalibration %s calibration Xa \"%s\"",
                   usedDefault ? "set" : "found", calXa);
    }

    if (sensorType == kSensorZephra9) {
        // With refusalIsAnswer, one "ERROR" reply stops the retries. hasXO is set only on a clean
        // read, so SDISetSensorCalibration writes XO back only then. A refusal is logged but not
        // marked unread.
        r = SDIQueryValue("?XO!", calXO, kCalSize, true);
        hasXO = r == SDIResult::Done();
        if (r == kReadRefused) {
            LogMessage(log, LogLevel::Detail, kSource,
                       "SDIGetSensorCalibration received \"ERROR\" response looking for XO");
        } else if (r.Failed()) {
            LogMessage(log, LogLevel::Detail, kSource,
                       "SDIGetSensorCalibration received error %i looking for XO", r.Code());
            unread |= kUnreadCalibration3;
        } else {
            LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorCalibration found calibration XO \"%s\"",
                       calXO);
        }
    }
    return SDIResult::Done();
}

// Sends command up to retries times and returns Done on the first reply containing "OK". Any
// "ERROR" reply sets kWriteError; a first reply with neither text sets kUnconfirmed. If the last
// send itself failed, that failure is returned instead. The value "SN" for what selects the
// serial-number wording in the log.
SDIResult QuarSDI12::WriteStep(const char* command, const char* what, const char* text) {
    SDIResult result = SDIResult::Value(0);
    SDIResult lastSend = SDIResult::Value(0);
    for (unsigned i = 0; i < retries; ++i) {
        char buf[kReplySize];
        unsigned len = sizeof buf;
        lastSend = SDISendCommand(command, buf, &len, nullptr);
        if (!lastSend.Failed() && std::strstr(buf, "OK")) {
            if (std::strcmp(what, "SN") == 0)
                LogMessage(log, LogLevel::Detail, kSource,
                           "SDISetSensorSN successfully set sensor serial number to \"%s\"", text);
            else
                LogMessage(log, LogLevel::Detail, kSource,
                           "SDISetSensorCalibration successfully set sensor %s calibration to \"%s\"", what,
                           text);
            return SDIResult::Done();
        }
        if (!lastSend.Failed() && std::strstr(buf, "ERROR"))
            result = kWriteError;
        else if (result == SDIResult::Value(0))
            result = kUnconfirmed;
    }
    if (lastSend.Failed()) {
        if (std::strcmp(what, "SN") == 0)
            LogMessage(log, LogLevel::Detail, kSource,
                       "SDISetSensorSN received error %i setting serial number.", lastSend.Code());
        else
            LogMessage(log, LogLevel::Detail, kSource, "SDISetSensorCalibration received error %i for %s",
                       lastSend.Code(), what);
        result = lastSend;
    }
    return result;
}

// Writes X5 from firstText, or from calX4 when it is null, then Xb from calXa when
// WritesSecondCalibration says so, then XO for Zephra9 when hasXO is set. A step's result replaces
// the one so far unless that one failed and the new one did not, so a failure survives later
// successes. PL-8 or an empty first value returns 0 without sending anything.
SDIResult QuarSDI12::SDISetSensorCalibration(const char* firstText) {
    if (sensorType == kSensorPL8) {
        LogMessage(log, LogLevel::Detail, kSource, "SDISetSensorCalibration skipped PL-8");
        return SDIResult::Value(0);
    }
    const char* first = firstText ? firstText : calX4;
    if (!first[0]) {
        LogMessage(log, LogLevel::Detail, kSource,
                   "SDISetSensorCalibration doesn't have a valid X5 calibration string");
        return SDIResult::Value(0);
    }
    // Leaves room for "?X5", a value of up to kCalSize - 1 characters, "!" and the terminator.
    char cmd[kCalSize + 8];
    std::snprintf(cmd, sizeof cmd, "?X5%s!", first);
    SDIResult result = WriteStep(cmd, "X5", first);
    if (WritesSecondCalibration()) {
        std::snprintf(cmd, sizeof cmd, "?Xb%s!", calXa);
        const SDIResult s = WriteStep(cmd, "Xb", calXa);
        if (s.Failed() || !result.Failed()) result = s;
    }
    if (sensorType == kSensorZephra9 && hasXO) {
        std::snprintf(cmd, sizeof cmd, "?XO%s!", calXO);
        const SDIResult s = WriteStep(cmd, "XO", calXO);
        if (s.Failed() || !result.Failed()) result = s;
    }
    if (result != SDIResult::Done())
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

// A failed read marks kUnreadSerial. An empty serial number read without failure returns 0 rather
// than Done.
SDIResult QuarSDI12::SDIGetSensorSN() {
    const SDIResult r = SDIQueryValue("?X#!", serialNumber, kSerialSize);
    if (r.Failed()) {
        LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorSN received error %i looking for X#",
                   r.Code());
        unread |= kUnreadSerial;
        return r;
    }
    if (!serialNumber[0]) return SDIResult::Value(0);
    LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorSN found SN \"%s\"", serialNumber);
    return SDIResult::Done();
}

// Tries up to kValueReads times and returns Done on the first reply that is neither a refusal nor
// longer than cap - 1, with ReplyValue writing the value into dest. A refusal gives kReadRefused
// and, with refusalIsAnswer, stops at once. An over-long value gives kTooLong, and a failed send
// keeps its own failure; both are retried. The last attempt's result is returned.
SDIResult QuarSDI12::SDIQueryValue(const char* command, char* dest, unsigned cap, bool refusalIsAnswer) {
    SDIResult r = SDIResult::Value(0);
    for (unsigned attempt = 0; attempt < kValueReads; ++attempt) {
        char buf[kReplySize];
        unsigned len = sizeof buf;
        r = SDISendCommand(command, buf, &len, nullptr);
        if (!r.Failed() && sdi12::RefusedReply(buf)) {
            r = kReadRefused;
            if (refusalIsAnswer) break;
        } else if (!r.Failed() && !sdi12::ReplyValue(dest, cap, buf)) {
            LogMessage(log, LogLevel::Detail, kSource,
                       "SDIQueryValue found a value longer than %u characters (%s)", cap - 1, command);
            r = kTooLong;
        } else if (!r.Failed()) {
            return SDIResult::Done();
        }
    }
    // A value that could not be read is not taken for the sensor's.
    dest[0] = '\0';
    return r;
}

SDIResult QuarSDI12::SDISetSensorSN() {
    if (!serialNumber[0]) {
        LogMessage(log, LogLevel::Detail, kSource, "SDISetSensorSN didn't find a valid serial number");
        return SDIResult::Value(0);
    }
    char cmd[63];
    std::snprintf(cmd, sizeof cmd, "?X#%s!", serialNumber);
    return WriteStep(cmd, "SN", serialNumber);
}

// Takes the type, and whether it is numeric, from a "?X8!" reply that names one. Otherwise it
// guesses the type from info, reading the version first if info is empty. If neither works the
// result is kNoVerdict, and sensorType keeps its value.
SDIResult QuarSDI12::SDIGetSensorType() {
    char buf[kReplySize];
    unsigned len = sizeof buf;
    SDIResult result = kNoVerdict;
    const SDIResult r = SDISendCommand("?X8!", buf, &len, nullptr);
    if (r.Failed()) {
        LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorType received error %i", r.Code());
    } else {
        const sdi12::TypeReply type = sdi12::ParseTypeReply(buf);
        if (type.found) {
            numericType = type.numeric;
            sensorType = type.type;
            result = SDIResult::Done();
        }
    }
    if (result != SDIResult::Done()) {
        // Older sensors do not know "?X8!": guess from the model field.
        if (!info[0]) SDIGetSensorVersion();
        if (const uint8_t guessed = sdi12::TypeFromModel(info)) {
            sensorType = guessed;
            result = SDIResult::Done();
        }
    }
    if (result == SDIResult::Done())
        LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorType found sensor type as \"%u\"",
                   unsigned(sensorType));
    else
        LogMessage(log, LogLevel::Detail, kSource, "SDIGetSensorType couldn't detirmine sensor type");
    return result;
}

SDIResult QuarSDI12::SDISetSensorType(unsigned code) {
    // Codes 0 and 255 are refused before anything is sent.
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
        // A family code is therefore sent as the sensor's current type. A current type outside the
        // family has already returned kRefused without sending.
        code = sensorType;
    }
    char cmd[16];
    // numericType, learnt by SDIGetSensorType, picks between the decimal form and a single
    // character whose code is the type.
    if (numericType)
        std::snprintf(cmd, sizeof cmd, "?X9 %u!", code);
    else
        std::snprintf(cmd, sizeof cmd, "?X9 %c!", static_cast<char>(code));
    char buf[kReplySize];
    unsigned len = sizeof buf;
    const SDIResult r = SDISendCommand(cmd, buf, &len, nullptr);
    if (r.Failed()) {
        LogMessage(log, LogLevel::Detail, kSource, "SDISetSensorType received error %i", r.Code());
        return r;
    }
    if (std::strstr(buf, "OK")) {
        LogMessage(log, LogLevel::Detail, kSource, "SDISetSensorType successfully set sensor type to \"%u\"",
                   code);
        return SDIResult::Done();
    }
    LogMessage(log, LogLevel::Detail, kSource, "SDISetSensorType could not set sensor type to \"%u\"", code);
    return kRefused;
}

// Sends "?B!" once with a 1000 ms timeout, then sets kDefaultRetries and kDefaultTimeoutMs, not
// any earlier values. The reply is only searched for "No BSL". Otherwise ']' and 'P' are written
// 100 ms apart, and Done is reported without any answer from the sensor.
SDIResult QuarSDI12::SDIInvokeQuarBSL() {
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
    return SDIResult::Done();
}

SDIResult QuarSDI12::SDICheckBinary() {
    char buf[kReplySize];
    unsigned len = sizeof buf;
    const SDIResult r = SDISendCommand("?post!", buf, &len, nullptr);
    if (r.Failed()) {
        LogMessage(log, LogLevel::Detail, kSource, "SDICheckBinary received error %i", r.Code());
        return r;
    }
    // Anything ClassifyCheckReply gives other than Done or kCorruptCode is reported as kNoVerdict.
    const SDIResult check = sdi12::ClassifyCheckReply(buf);
    if (check == SDIResult::Done()) {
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

// Only version and calibration failures stop the read. Type and serial failures are passed over,
// and a serial failure still shows in unread. address is reset to the character '0'.
SDIResult QuarSDI12::SDIGetSensorInfo() {
    info[0] = calX4[0] = calXa[0] = calXO[0] = serialNumber[0] = '\0';
    hasXO = false;
    sensorVersion = 0;
    address = '0';
    sensorType = 0;
    unread = 0;
    SDIResult r = SDIGetSensorVersion();
    if (r.Failed()) return r;
    SDIGetSensorType();
    SDIGetSensorSN();
    r = SDIGetSensorCalibration();
    if (r.Failed()) return r;
    // DG9 and KLT sensors with firmware below 340 have their X4 rewritten by
    // SDIConvertCalibration.
    if ((sensorType == kSensorDG9 || sensorType == kSensorKLT) && sensorVersion < 340)
        SDIConvertCalibration();
    return SDIResult::Done();
}

// All three writes are tried whatever the earlier ones return. When several fail, the
// calibration's failure wins, then the address's, then the serial number's.
SDIResult QuarSDI12::SDISetSensorInfo() {
    // A serial number the sensor did not take is a setting lost as much as a
    // calibration: it is reported too, after the other two.
    const SDIResult s = SDISetSensorSN();
    const SDIResult a = SDISetSensorAddress(address);
    const SDIResult c = SDISetSensorCalibration(calX4);
    if (c.Failed()) return c;
    if (a.Failed()) return a;
    if (s.Failed()) return s;
    return SDIResult::Done();
}

// Converts a nine-number X4 into six fields: p0, a, b, c (always 0), d and p8. Example: p1 0.5 and
// p2 2.5 give span 2, a = -250 and b = 500; p4 10 and p5 20 give d = 15. With fewer than nine
// numbers parsed, a to d and any unparsed points stay 0, yet X4 is still rewritten. Version 340 or
// higher returns 0 and leaves X4 untouched.
SDIResult QuarSDI12::SDIConvertCalibration() {
    if (sensorVersion >= 340) return SDIResult::Value(0);
    double p[9] = {};
    const int n = std::sscanf(calX4, "%lf %lf %lf %lf %lf %lf %lf %lf %lf", &p[0], &p[1], &p[2], &p[3], &p[4],
                              &p[5], &p[6], &p[7], &p[8]);
    double a = 0, b = 0, c = 0, d = 0;
    if (n == 9) {
        const double span = p[2] - p[1];
        // Equal points give no slope; the calibration is left as it is.
        if (span == 0) return SDIResult::Value(0);
        a = -1000.0 * p[1] / span;
        b = 1000.0 / span;
        d = (p[4] + p[5]) / 2;
    }
    char out[kCalSize];
    // The text is built in a kCalSize buffer, so anything longer is cut at kCalSize - 1 characters
    // before it is copied into calX4.
    std::snprintf(out, sizeof out, "%0.3f %0.6e %0.6e %0.6e %0.1f %0.1f", p[0], a, b, c, d, p[8]);
    CopyText(calX4, kCalSize, out);
    return SDIResult::Done();
}
