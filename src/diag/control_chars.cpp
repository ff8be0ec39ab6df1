/*
 * Sorts each position of a text into a control to rewrite or a run of bytes to keep, and lets a
 * callback append each control's replacement. PieceAt makes the choice. C0 bytes and DEL are
 * one-byte controls. A byte from 0x80 to 0x9F that starts no valid UTF-8 character is a raw C1
 * control. A valid two-byte character with lead 0xC2 and second byte at most 0x9F is an encoded C1
 * control. EscapeControls and BlankControls differ only in the callback they give Rewrite.
 */
#include "diag/control_chars.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr unsigned char kDel = 0x7F;
constexpr unsigned char kC1First = 0x80;
constexpr unsigned char kC1Last = 0x9F;
// U+0080 to U+009F in UTF-8: this lead byte, then 0x80 to 0xBF.
constexpr unsigned char kC1Lead = 0xC2;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 character at text[at] (overlong
// forms, surrogates and values above U+10FFFF are not), or 0.
std::size_t Utf8Length(std::string_view text, std::size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    uint32_t value = 0;
    // Leads 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms, so the
    // overlong test below needs no two-byte case.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    // Checked before any continuation is read, so a character cut off by the end of the text
    // counts as invalid instead of reading past it.
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[at + i]);
        if (!IsContinuation(c)) return 0;
        value = (value << 6) | (c & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800, so it is overlong and yields 0.
    const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    return overlong || surrogate || value > 0x10FFFF ? 0 : length;
}

// What stands at text[at]: a control of `length` bytes (C1 of UTF-8 when
// `encoded`), or a run of `length` bytes to keep.
struct Piece {
    bool control;
    bool encoded;
    std::size_t length;
};

Piece PieceAt(std::string_view text, std::size_t at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == kDel) return {true, false, 1};
    if (c < kC1First) return {false, false, 1};
    const std::size_t length = Utf8Length(text, at);
    // An invalid sequence is judged by its first byte alone: 0x80 to 0x9F is a raw C1 control,
    // anything else is kept, and the next byte is examined on its own.
    if (length == 0) return {c <= kC1Last, false, 1};
    // text[at + 1] exists because Utf8Length found two bytes here; C2 9B is an encoded control, C2
    // A0 is kept.
    const bool c1 = c == kC1Lead && static_cast<unsigned char>(text[at + 1]) <= kC1Last;
    return {c1, c1, length};
}

template <class OnControl>
std::string Rewrite(std::string_view text, OnControl onControl) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Piece piece = PieceAt(text, at);
        if (piece.control)
            onControl(out, text, at, piece);
        else
            out.append(text.substr(at, piece.length));
        at += piece.length;
    }
    return out;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
    return Rewrite(text, [](std::string& out, std::string_view t, std::size_t at, const Piece& piece) {
        const unsigned char c = static_cast<unsigned char>(t[at + piece.length - 1]);
        char escape[8];
        if (piece.encoded)
            std::snprintf(escape, sizeof escape, "\\u00%02X", c);
        else if (c == '\n')
            std::snprintf(escape, sizeof escape, "\\n");
        else if (c == '\r')
            std::snprintf(escape, sizeof escape, "\\r");
        else if (c == '\t')
            std::snprintf(escape, sizeof escape, "\\t");
        else
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
        out += escape;
    });
}

std::string BlankControls(std::string_view text, bool keepLineFeeds) {
    return Rewrite(text, [keepLineFeeds](std::string& out, std::string_view t, std::size_t at, const Piece&) {
        // An encoded C1 control's two bytes become a single blank.
        out += keepLineFeeds && t[at] == '\n' ? '\n' : ' ';
    });
}
