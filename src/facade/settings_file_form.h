// The settings file's own form around the values: the format line, the
// escaping of value bytes, and the checksum line that closes the file.
// Internal to the facade's settings-file code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "facade/facade_result.h"

namespace info_file_form {

// The line after the type line: files without it are of the earlier form,
// whose values were written raw and are read as they stand.
constexpr char kFormatKey[] = "fileFormat";
constexpr int kFormatVersion = 2;
// The last line: the CRC-32 (IEEE 802.3, as zlib and PNG use it) of every
// byte before it, as eight upper-case hex digits.
constexpr char kChecksumKey[] = "checksum";

uint32_t Crc32(const char* data, std::size_t n);

// Appends `value` (at most n bytes, up to its first NUL) with every byte
// that is not printable ASCII, and '"' and '%', as '%' and two upper-case
// hex digits.
void AppendEscaped(std::string* out, const char* value, std::size_t n);

// Appends the line key="value" with a text value held in a field of `cap`
// bytes, escaped.
void AppendText(std::string* out, const char* key, const char* value, std::size_t cap);

// Appends printf-formatted text.
void AppendFormat(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The value that starts at v, up to its closing quote, decoded into dest
// (at most n - 1 bytes, always terminated). Escapes that do not decode are
// copied as they stand.
void CopyEscaped(const char* v, char* dest, std::size_t n);

// The value of a key's line: the key at the start of a line, followed by
// '=' and a quote; null when there is no such line. A value holding another
// key's name (a serial number "config-7") is never taken for that key's line.
const char* ValueStart(const char* text, const char* key);

// Whether a file text carries the format line (its values are escaped).
bool HasFormatLine(const char* text);

// The closing line for the text before it.
std::string ChecksumLine(const std::string& text);

// What is wrong with a file's text as a whole, or null when nothing is:
// a NUL byte, control bytes, a file of the current form that is cut short,
// does not match its checksum, holds bytes the writer never writes, or is of
// a newer form. `code` receives the result that goes with it.
const char* FindDamage(const std::string& text, FacadeFailure* code);

}  // namespace info_file_form
