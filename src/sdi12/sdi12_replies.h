// SDI-12 sensor replies read as values, without a port. A reply is what
// SDISendCommand hands back: its bytes (length of them where a length is
// asked for) and a NUL behind them, the sensor's address first, usually
// ending in "\r\n". Nothing is read past that NUL.
#pragma once

#include <cstdint>

#include "sdi12/sdi12_result.h"

namespace sdi12 {

// "?I!": the address, the identification text from the fourth character up
// to the CR (at most infoSize - 1 characters), and the firmware version in
// the three characters from the eighteenth on (0 when there are none, or
// when they are no version: "-12" is not read as a huge number).
struct IdentReply {
    char address = 0;
    char info[37] = {};
    uint32_t version = 0;
};
IdentReply ParseIdentReply(const char* reply, unsigned length);

// The value behind the address character and one blank, up to the CR, into
// dest of cap bytes. False when the value does not fit: dest then holds its
// beginning only.
bool ReplyValue(char* dest, unsigned cap, const char* reply);

// A reply whose value is the word the sensors refuse a command with.
bool RefusedReply(const char* reply);

// The serial number an identification reply carries behind its version
// field (up to the CR), into dest of cap bytes; "" when it carries none.
void IdentSerial(const char* reply, unsigned length, char* dest, unsigned cap);

// "?X#!": the serial number into dest (cap bytes); false when the reply
// holds none (shorter than two characters, or a CR right after the address).
bool ParseSerialReply(const char* reply, unsigned length, char* dest, unsigned cap);

// "?X8!": up to three characters behind the address and one blank: digits
// give a numeric type, anything else its first character as the type.
struct TypeReply {
    bool found = false;
    bool numeric = false;
    uint8_t type = 0;
};
TypeReply ParseTypeReply(const char* reply);

// The type of an older sensor that does not know "?X8!", from the model in
// its identification text; 0 when the model is not one of them.
uint8_t TypeFromModel(const char* info);

// "-1" standing as a value (before a blank or the CR) becomes "+0", as the
// older calibrations of some types need; true when something changed.
bool ReplaceMinusOnes(char* calibration);

// What a sensor answered to its firmware check "?post!": done when good,
// kCorruptCode corrupt, kNoVerdict neither.
SDIResult ClassifyCheckReply(const char* reply);

}  // namespace sdi12
