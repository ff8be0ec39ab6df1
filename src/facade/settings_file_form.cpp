// The settings file's form: format line, escaped values, checksum line.
//
// A file of the current form is pure printable ASCII with CR LF line ends:
// every other value byte, and the quote that would end the value and the
// '%' that starts an escape, travel as "%XX". The last line holds the
// CRC-32 of all that comes before it, so a file cut short, changed or
// padded is known before a single value of it reaches the device.
#include "facade/settings_file_form.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "facade/quar_protocol.h"

namespace info_file_form {

namespace {

constexpr uint32_t kCrcPolynomial = 0xEDB88320u;  // reflected 0x04C11DB7

constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? kCrcPolynomial ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool Printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

bool NeedsEscape(unsigned char c) { return !Printable(c) || c == '"' || c == '%'; }

// What HexValue and EscapedByte give for a character that is no hex digit.
constexpr int kNoHexDigit = -1;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return kNoHexDigit;
}

// The byte of the escape at p ("%XX"), or kNoHexDigit when p holds none.
int EscapedByte(const char* p) {
    if (p[0] != '%') return kNoHexDigit;
    const int high = HexValue(p[1]);
    const int low = high < 0 ? kNoHexDigit : HexValue(p[2]);
    return low < 0 ? kNoHexDigit : high * 16 + low;
}

// The checksum line as written, without its line end: "checksum="XXXXXXXX"".
constexpr std::size_t kChecksumLineSize = sizeof kChecksumKey - 1 + 2 + 8 + 1;

// Bytes of a file of the earlier form that no settings text holds.
const char* EarlierFormDamage(const std::string& text, FacadeFailure* code) {
    for (unsigned char c : text) {
        if (c >= 0x20 || c == '\t' || c == '\r' || c == '\n') continue;
        *code = FacadeFailure::kFileBadBytes;
        return "it holds control bytes that no settings file holds";
    }
    return nullptr;
}

// Bytes the writer of the current form never writes: anything outside
// printable ASCII but CR LF line ends, and escapes that do not decode.
bool CurrentFormBytesFit(const std::string& text) {
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            if (i + 1 >= n || text[i + 1] != '\n') return false;
            ++i;
        } else if (c == '%') {
            if (EscapedByte(text.c_str() + i) <= 0) return false;  // "%00" is never written
            i += 2;
        } else if (!Printable(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

uint32_t Crc32(const char* data, std::size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i)
        c = kCrcTable[(c ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void AppendEscaped(std::string* out, const char* value, std::size_t n) {
    for (std::size_t i = 0; i < n && value[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (!NeedsEscape(c)) {
            *out += static_cast<char>(c);
            continue;
        }
        const char escape[3] = {'%', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
        out->append(escape, sizeof escape);
    }
}

void AppendText(std::string* out, const char* key, const char* value, std::size_t cap) {
    *out += key;
    *out += "=\"";
    AppendEscaped(out, value, cap);
    *out += "\"\r\n";
}

void AppendFormat(std::string* out, const char* format, ...) {
    char line[512];
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0) out->append(line, std::min<std::size_t>(std::size_t(n), sizeof line - 1));
}

void CopyEscaped(const char* v, char* dest, std::size_t n) {
    std::size_t i = 0;
    while (i + 1 < n && *v != '\0' && *v != '"') {
        const int byte = EscapedByte(v);
        if (byte > 0) {
            dest[i++] = static_cast<char>(byte);
            v += 3;
        } else {
            dest[i++] = *v++;
        }
    }
    dest[i] = '\0';
}

const char* ValueStart(const char* text, const char* key) {
    if (!text || !key || !*key) return nullptr;
    const std::size_t n = std::strlen(key);
    for (const char* k = std::strstr(text, key); k; k = std::strstr(k + 1, key)) {
        if (k != text && k[-1] != '\n') continue;
        if (k[n] == '=' && k[n + 1] == '"') return k + n + 2;
    }
    return nullptr;
}

bool HasFormatLine(const char* text) { return ValueStart(text, kFormatKey) != nullptr; }

std::string ChecksumLine(const std::string& text) {
    char line[kChecksumLineSize + 3];
    std::snprintf(line, sizeof line, "%s=\"%08X\"\r\n", kChecksumKey,
                  unsigned(Crc32(text.data(), text.size())));
    return line;
}

const char* FindDamage(const std::string& text, FacadeFailure* code) {
    if (text.find('\0') != std::string::npos) {
        *code = FacadeFailure::kFileBadBytes;
        return "it holds NUL bytes";
    }
    const char* format = ValueStart(text.c_str(), kFormatKey);
    if (!format) return EarlierFormDamage(text, code);

    char* end = nullptr;
    const long version = std::strtol(format, &end, 10);
    if (end == format || *end != '"' || version < kFormatVersion) {
        *code = FacadeFailure::kFileBadBytes;
        return "its format line is damaged";
    }
    if (version > kFormatVersion) {
        *code = FacadeFailure::kFileNewerForm;
        return "it was written by a newer version of this program";
    }
    // The checksum line closes the file: it is the last line, whole.
    const std::size_t size = text.size();
    const std::size_t lineSize = kChecksumLineSize + 2;
    const std::size_t lineStart = size >= lineSize ? size - lineSize : 0;
    const bool closed = size >= lineSize && (lineStart == 0 || text[lineStart - 1] == '\n') &&
                        text.compare(lineStart, sizeof kChecksumKey - 1, kChecksumKey) == 0 &&
                        text.compare(size - 2, 2, "\r\n") == 0;
    if (!closed) {
        *code = FacadeFailure::kFileCut;
        return "it was cut short (its checksum line is missing)";
    }
    if (!CurrentFormBytesFit(text)) {
        *code = FacadeFailure::kFileBadBytes;
        return "it holds bytes that this program never writes";
    }
    if (ChecksumLine(text.substr(0, lineStart)) != text.substr(lineStart)) {
        *code = FacadeFailure::kFileChecksum;
        return "its contents do not match its checksum";
    }
    return nullptr;
}

}  // namespace info_file_form

// ---------------------------------------------------------------- lookups

bool FindText(const char* text, const char* key, char* dest, std::size_t n) {
    if (!dest || n == 0) return false;
    dest[0] = '\0';
    const char* v = info_file_form::ValueStart(text, key);
    if (!v) return false;
    // Values of the earlier form stand as they were written.
    if (info_file_form::HasFormatLine(text)) {
        info_file_form::CopyEscaped(v, dest, n);
        return dest[0] != '\0';
    }
    std::size_t i = 0;
    while (i + 1 < n && v[i] != '\0' && v[i] != '"') {
        dest[i] = v[i];
        ++i;
    }
    dest[i] = '\0';
    return dest[0] != '\0';
}

bool FindNumber(const char* text, const char* key, int32_t* out) {
    const char* v = info_file_form::ValueStart(text, key);
    if (!v || !out) return false;
    long value = std::strtol(v, nullptr, 10);
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    *out = static_cast<int32_t>(value);
    return true;
}

bool FindReal(const char* text, const char* key, double* out) {
    const char* v = info_file_form::ValueStart(text, key);
    if (!v || !out) return false;
    *out = std::strtod(v, nullptr);
    return true;
}
