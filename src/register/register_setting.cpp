/*
 * Picks the register URL from the command-line option, then the QUARBSL_REGISTER variable, then a
 * stored settings file, and records where the URL came from. StoredSettingsPath builds the file's
 * location. StoredRegister reads that INI-style file line by line, taking the first "Register" key
 * under [General], and Unescape undoes the store's quoting. An empty URL means no register was
 * found.
 */
#include "register/register_setting.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace quarbsl::reg {

namespace {

// Where the window's settings store keeps the program's settings.
constexpr char kSettingsFolder[] = "Quarnel Devices, Inc";
constexpr char kSettingsFile[] = "QuarBSL.conf";

// Strips spaces, tabs and carriage returns at both ends; an all-blank line gives an empty string.
std::string Trim(const std::string& s) {
    const std::size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// A value as the settings store writes it: quoted when it holds ',', ';'
// or '=', with backslash escapes ("\\", "\"", "\xHHHH").
std::string Unescape(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // Quotes are dropped wherever they stand, not only at the ends.
        if (c == '"') continue;
        // A backslash that is the last character is kept as a plain character.
        if (c != '\\' || i + 1 == raw.size()) {
            out += c;
            continue;
        }
        const char e = raw[++i];
        if (e == 'x') {
            // Reads at most four hex digits after "\x", so "\x12345" uses "1234" and leaves "5" as
            // text.
            std::size_t j = i + 1;
            unsigned code = 0;
            while (j < raw.size() && j < i + 5 && std::isxdigit(static_cast<unsigned char>(raw[j])))
                code = code * 16 + static_cast<unsigned>(std::stoi(raw.substr(j++, 1), nullptr, 16));
            // Only codes 1 to 127 are kept: "\x00e9" gives 0xE9 and adds nothing.
            if (code > 0 && code < 0x80) out += static_cast<char>(code);
            i = j - 1;
        } else {
            // Any other escaped character stands for itself, so "\\" gives one backslash.
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        }
    }
    return out;
}

}  // namespace

std::string StoredSettingsPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // XDG_CONFIG_HOME counts only when it is absolute; otherwise HOME/.config is used. With no
    // HOME the path is empty, which ChooseRegister and NoRegisterText treat as having no settings
    // file.
    if (config && *config == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return std::string();
        base = std::string(home) + "/.config";
    }
    return base + "/" + kSettingsFolder + "/" + kSettingsFile;
}

std::string StoredRegister(const std::string& settingsPath) {
    // A missing or unreadable file gives an empty result, because the first getline already fails.
    std::ifstream in(settingsPath);
    std::string line;
    bool general = false;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (!line.empty() && line.front() == '[') {
            // Every header switches the section, so keys are looked at only between [General] and
            // the next header.
            general = line == "[General]";
            continue;
        }
        const std::size_t eq = line.find('=');
        if (general && eq != std::string::npos && Trim(line.substr(0, eq)) == kRegisterSettingKey)
            return Unescape(Trim(line.substr(eq + 1)));
    }
    return std::string();
}

RegisterChoice ChooseRegister(const std::string& option, const std::string& settingsPath) {
    // An empty environment variable is passed over like an absent one, and an empty settingsPath
    // ends the search with no register.
    if (!option.empty()) return {option, "--register"};
    const char* variable = std::getenv(kRegisterVariable);
    if (variable && *variable) return {variable, kRegisterVariable};
    if (settingsPath.empty()) return {};
    const std::string stored = StoredRegister(settingsPath);
    if (stored.empty()) return {};
    return {stored, settingsPath};
}

}  // namespace quarbsl::reg
