#include "register/secrets.h"

#include <cstring>

#include "facade/settings_file_form.h"
#include "facade/settings_table.h"

namespace quarbsl::reg {

namespace form = info_file_form;

namespace {

// The secrets, by the settings bit that carries each: its file key comes
// from the settings table.
const struct {
    uint32_t bit;
    const char* label;
} kSecrets[] = {
    {kSetApnPassword, "APN password"},
    {kSetAuthKey, "auth key"},
};

const char* KeyOf(uint32_t bit) {
    for (const settings_table::LoggerValue& v : settings_table::kLoggerValues)
        if (v.bit == bit) return v.key;
    return nullptr;
}

// Where the line of key starts and where its line end begins; false when
// the text has no such line.
bool FindLine(const std::string& text, const char* key, std::size_t* start, std::size_t* end) {
    const char* value = form::ValueStart(text.c_str(), key);
    if (!value) return false;
    *start = static_cast<std::size_t>(value - text.c_str()) - std::strlen(key) - 2;
    *end = text.find_first_of("\r\n", *start);
    if (*end == std::string::npos) *end = text.size();
    return true;
}

bool Sound(const std::string& text) {
    FacadeFailure code = FacadeFailure::kFileBadBytes;
    return form::HasFormatLine(text.c_str()) && !form::FindDamage(text, &code);
}

// A text of the current form closed again after its values changed.
std::string Reclose(std::string text) {
    std::size_t start = 0, end = 0;
    if (!FindLine(text, form::kChecksumKey, &start, &end)) return text;
    text.erase(start);
    return text + form::ChecksumLine(text);
}

// The text with the line of key replaced by line.
void ReplaceLine(std::string* text, const char* key, const std::string& line) {
    std::size_t start = 0, end = 0;
    if (FindLine(*text, key, &start, &end)) text->replace(start, end - start, line);
}

}  // namespace

std::string StripSecrets(const std::string& settingsText) {
    const bool sound = Sound(settingsText);
    std::string text = settingsText;
    for (const auto& secret : kSecrets) {
        const char* key = KeyOf(secret.bit);
        ReplaceLine(&text, key, std::string(key) + "=\"\"");
    }
    return sound ? Reclose(text) : text;
}

KeptSecrets KeepDeviceSecrets(const std::string& snapshotText, const std::string& deviceText) {
    KeptSecrets kept{snapshotText, {}};
    const bool sound = Sound(snapshotText);
    for (const auto& secret : kSecrets) {
        const char* key = KeyOf(secret.bit);
        std::size_t start = 0, end = 0;
        if (!FindLine(kept.text, key, &start, &end) || !FindLine(deviceText, key, &start, &end)) continue;
        ReplaceLine(&kept.text, key, deviceText.substr(start, end - start));
        kept.keptKeys.push_back(key);
    }
    if (sound) kept.text = Reclose(kept.text);
    return kept;
}

std::string KeptSecretsMessage(const std::vector<std::string>& keptKeys) {
    std::string labels;
    for (std::size_t i = 0; i < keptKeys.size(); ++i) {
        const char* label = keptKeys[i].c_str();
        for (const auto& secret : kSecrets)
            if (keptKeys[i] == KeyOf(secret.bit)) label = secret.label;
        labels += i == 0 ? "" : (i + 1 == keptKeys.size() ? " and " : ", ");
        labels += label;
    }
    if (labels.empty()) return labels;
    return "The register keeps no secrets: the device keeps its own " + labels + ".";
}

}  // namespace quarbsl::reg
