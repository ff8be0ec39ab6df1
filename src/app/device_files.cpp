/*
 * Keeps track of firmware updates that began to replace a device's firmware. WriteUnfinishedNote
 * writes a note beside the settings file, as prose followed by key="value" lines; ReadNote parses
 * those lines back through NoteValue, so the keys and stage words must match on both sides.
 * FindUnfinishedRuns collects the notes of one product in a folder, plus a lone serial-less
 * settings file from an earlier version, newest first. MatchingRuns narrows that list to the runs
 * a connected device may belong to, and DescribeRun formats one run as a line. Every file name is
 * built as folder/product plus an escaped serial number, which FileNamePart and FromFileNamePart
 * keep reversible.
 */
#include "app/device_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/owned_file.h"
#include "diag/work_file.h"
#include "facade/quar_protocol.h"

namespace app {

namespace {

// Suffixes appended to a device's stem: one file holds the saved settings, the other holds the
// note.
const char kSettingsSuffix[] = ".settings.txt";
const char kNoteSuffix[] = ".unfinished.txt";
// A note is a few lines; anything larger is not one.
constexpr std::size_t kMaxNoteSize = 64 * 1024;
// A settings file's serial number has at most this many characters.
constexpr std::size_t kSerialSize = 32;

bool EndsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Stage words written into a note. Unknown writes an empty value, which StageOf reads back as
// Unknown, as it does any other word.
const char* StageWord(UnfinishedStage stage) {
    switch (stage) {
    case UnfinishedStage::Loader:
        return "loader";
    case UnfinishedStage::Written:
        return "written";
    case UnfinishedStage::Unknown:
        break;
    }
    return "";
}

UnfinishedStage StageOf(const std::string& word) {
    if (word == "loader") return UnfinishedStage::Loader;
    if (word == "written") return UnfinishedStage::Written;
    return UnfinishedStage::Unknown;
}

// The value of a note's line key="value" (values are FileNamePart texts, so
// they hold no quote); found is false when the line is missing.
std::string NoteValue(const std::string& text, const std::string& key, bool* found = nullptr) {
    const std::string head = key + "=\"";
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        // Only a match at the very start of the text or right after a newline counts. So "sn" is
        // not found inside a line such as xsn="..." or within the prose lines above the keys.
        if (at != 0 && text[at - 1] != '\n') continue;
        const std::size_t start = at + head.size();
        const std::size_t end = text.find('"', start);
        // A value with no closing quote ends the search, and found is false.
        if (end == std::string::npos) break;
        if (found) *found = true;
        // The value is unescaped, so sn="A%2FB" gives "A/B".
        return FromFileNamePart(text.substr(start, end - start));
    }
    if (found) *found = false;
    return std::string();
}

// A regular file's text and time, read without following a link; false
// when it is not one.
bool ReadSmallFile(const std::string& path, std::string* text, std::time_t* when) {
    const OwnedFd fd(workfile::Open(path.c_str(), O_RDONLY));
    if (fd.get() < 0) return false;
    struct stat st {};
    // Anything that is not a regular file, or is larger than kMaxNoteSize, is refused before
    // reading.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kMaxNoteSize)
        return false;
    text->assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // read may return fewer bytes than asked for. The loop goes on until the fstat size is
    // reached, stops early at end of file or on an error, and keeps what it got.
    while (got < text->size()) {
        const ssize_t n = ::read(fd.get(), text->data() + got, text->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text->resize(got);
    *when = st.st_mtime;
    return true;
}

bool IsRegularFile(const std::string& path, std::time_t* when) {
    struct stat st {};
    // lstat looks at a link itself, so a symbolic link carrying the settings file's name does not
    // count as the file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *when = st.st_mtime;
    return true;
}

std::string FileSerialNumber(const std::string& settingsFile) {
    char serial[kSerialSize] = "";
    // Empty when InfoFileSerialNumber fails. The kSerialSize buffer is passed with its size.
    if (InfoFileSerialNumber(settingsFile.c_str(), serial, sizeof serial).Failed()) return std::string();
    return serial;
}

// A note in folder: the lines of this version, or the text of an earlier
// one, which only named the product's own settings file.
UnfinishedRun ReadNote(const std::string& folder, const std::string& path, const std::string& text,
                       const std::string& product) {
    UnfinishedRun run;
    run.note = path;
    bool typed = false;
    const std::string type = NoteValue(text, "type", &typed);
    // A note without a type line comes from an earlier version. Its settings file is the product's
    // serial-less one, and only the serial number read from that file is filled in.
    if (!typed) {
        run.settingsFile = SettingsFileOf(DeviceFileStem(folder, product, std::string()));
        run.serialNumber = FileSerialNumber(run.settingsFile);
        return run;
    }
    // atoi gives 0 for a missing or non-numeric value. WriteUnfinishedNote writes type and version
    // as numbers.
    run.deviceType = std::atoi(type.c_str());
    run.serialNumber = NoteValue(text, "sn");
    run.model = NoteValue(text, "model");
    run.version = std::atoi(NoteValue(text, "version").c_str());
    run.stage = StageOf(NoteValue(text, "stage"));
    run.port = NoteValue(text, "port");
    // The settings file is beside the note: the one it names (a file of
    // this product, never a path), else the device's own.
    const std::string named = NoteValue(text, "settings");
    // A named file is used only when it has no slash, starts with the product and ends with the
    // settings suffix, so it is always looked up inside folder. Example: product "P" and
    // settings="P%201.settings.txt" give folder/P 1.settings.txt.
    const bool plain = named.find('/') == std::string::npos && named.rfind(product, 0) == 0 &&
                       EndsWith(named, kSettingsSuffix);
    run.settingsFile =
        plain ? folder + "/" + named : SettingsFileOf(DeviceFileStem(folder, product, run.serialNumber));
    return run;
}

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Keeps ASCII letters and digits, '-', '_', and '.' unless it comes first; every other byte
// becomes %XX in upper-case hex. Example: "A/B 1" gives "A%2FB%201" and ".x" gives "%2Ex", so a
// part never starts with a dot and never holds a quote, slash or newline.
std::string FileNamePart(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool plain = std::isalnum(c) || c == '-' || c == '_' || (c == '.' && i != 0);
        // isalnum may accept bytes above 0x7F in some locales, so this check escapes them anyway.
        if (plain && c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// Reverses FileNamePart: '%' followed by two hex digits becomes one byte, and any other '%' stays
// as it is. Example: "A%2FB" gives "A/B", and "50%" stays "50%".
std::string FromFileNamePart(const std::string& part) {
    std::string out;
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (part[i] == '%' && i + 2 < part.size() && IsHexDigit(part[i + 1]) && IsHexDigit(part[i + 2])) {
            out += static_cast<char>(std::strtol(part.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += part[i];
        }
    }
    return out;
}

// Builds folder/product, adding a space and the escaped serial when there is one: folder "/w",
// product "P" and serial "1 2" give "/w/P 1%202".
std::string DeviceFileStem(const std::string& folder, const std::string& product, const std::string& serial) {
    std::string stem = folder + "/" + product;
    if (!serial.empty()) stem += " " + FileNamePart(serial);
    return stem;
}

std::string SettingsFileOf(const std::string& stem) { return stem + kSettingsSuffix; }
std::string UnfinishedNoteOf(const std::string& stem) { return stem + kNoteSuffix; }

// Writes a first paragraph for people, then the key lines that ReadNote reads back. Returns
// WriteWhole's result.
int WriteUnfinishedNote(const UnfinishedRun& run, const std::string& product) {
    // Device texts appear as file-name parts only: a serial number cannot
    // make a line of its own.
    std::string text = "The update of the " + product + " " +
                       (run.serialNumber.empty() ? std::string("without a serial number")
                                                 : "with serial number " + FileNamePart(run.serialNumber)) +
                       " on " + FileNamePart(run.port) + " began to replace its firmware.\n" +
                       "Until it is finished, the settings to put back are in\n" + run.settingsFile + "\n\n";
    // The values are file-name parts: one line each, never a quote.
    auto line = [&text](const char* key, const std::string& value) {
        text += std::string(key) + "=\"" + FileNamePart(value) + "\"\n";
    };
    line("type", std::to_string(run.deviceType));
    line("sn", run.serialNumber);
    line("model", run.model);
    line("version", std::to_string(run.version));
    line("stage", StageWord(run.stage));
    line("port", run.port);
    // Only the file name is stored, and ReadNote looks for it in the note's own folder.
    const std::size_t slash = run.settingsFile.rfind('/');
    line("settings", slash == std::string::npos ? run.settingsFile : run.settingsFile.substr(slash + 1));
    return workfile::WriteWhole(run.note, text);
}

std::vector<UnfinishedRun> FindUnfinishedRuns(const std::string& folder, const std::string& product) {
    std::vector<UnfinishedRun> runs;
    // A folder that cannot be opened gives an empty list.
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return runs;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    // Names are sorted so the order does not depend on readdir. Runs with the same time keep this
    // order through the stable sort below.
    std::sort(names.begin(), names.end());

    const std::string ownNote = product + kNoteSuffix;
    for (const std::string& name : names) {
        // A note belongs to this product when it is the product's own serial-less note, or when it
        // starts with the product and a space and ends with the note suffix. Notes of other
        // products in the same folder are skipped.
        const bool ours =
            name == ownNote || (name.rfind(product + " ", 0) == 0 && EndsWith(name, kNoteSuffix));
        if (!ours) continue;
        const std::string path = folder + "/" + name;
        std::string text;
        std::time_t when = 0;
        // An unreadable, non-regular or oversized note is skipped silently.
        if (!ReadSmallFile(path, &text, &when)) continue;
        UnfinishedRun run = ReadNote(folder, path, text, product);
        run.when = when;
        runs.push_back(run);
    }
    // A settings file of an earlier version, which left no note, counts too.
    const std::string own = SettingsFileOf(DeviceFileStem(folder, product, std::string()));
    // A lone settings file is added only when no note already names it, so it is never listed
    // twice.
    const bool noted =
        std::any_of(runs.begin(), runs.end(), [&](const UnfinishedRun& r) { return r.settingsFile == own; });
    std::time_t when = 0;
    if (!noted && IsRegularFile(own, &when)) {
        UnfinishedRun run;
        run.settingsFile = own;
        run.serialNumber = FileSerialNumber(own);
        run.when = when;
        runs.push_back(run);
    }
    // Newest first, by the file's modification time.
    std::stable_sort(runs.begin(), runs.end(),
                     [](const UnfinishedRun& a, const UnfinishedRun& b) { return a.when > b.when; });
    return runs;
}

// Keeps the runs a device may belong to. The type must match, and a negative run type matches any.
// A device in its loader then matches every run of that type, and a device with a serial number
// matches only that number. A device without one needs a run whose firmware was written, or a note
// with no stage, plus a fitting model and version, where an empty model or a zero version matches
// anything.
std::vector<UnfinishedRun> MatchingRuns(const std::vector<UnfinishedRun>& runs, const DeviceSeen& device) {
    std::vector<UnfinishedRun> found;
    for (const UnfinishedRun& run : runs) {
        const bool sameType = run.deviceType < 0 || run.deviceType == device.deviceType;
        if (!sameType) continue;
        bool match = false;
        if (device.inLoader) {
            match = true;
        } else if (!device.serialNumber.empty()) {
            match = run.serialNumber == device.serialNumber;
        } else {
            const bool runsItsFirmware = run.stage == UnfinishedStage::Written ||
                                         (run.stage == UnfinishedStage::Unknown && !run.note.empty());
            const bool sameModel = run.model.empty() || device.model.empty() || run.model == device.model;
            const bool sameVersion = run.version == 0 || device.version == 0 || run.version == device.version;
            match = runsItsFirmware && sameModel && sameVersion;
        }
        if (match) found.push_back(run);
    }
    // An earlier version's lone settings file counts only when no note does.
    const bool noted =
        std::any_of(found.begin(), found.end(), [](const UnfinishedRun& r) { return !r.note.empty(); });
    // When any note matched, lone settings files without a note are dropped; when none did, they
    // stay.
    if (noted)
        found.erase(
            std::remove_if(found.begin(), found.end(), [](const UnfinishedRun& r) { return r.note.empty(); }),
            found.end());
    return found;
}

std::string DescribeRun(const UnfinishedRun& run, const std::string& product) {
    char when[32] = "";
    std::tm tm{};
    // The time is shown only when it is non-zero and converts to local time. The settings file's
    // path always ends the line.
    if (run.when && localtime_r(&run.when, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
    std::string text =
        "- " + product +
        (run.serialNumber.empty() ? " without a serial number" : " serial number " + run.serialNumber);
    if (when[0]) text += ", left " + std::string(when);
    if (!run.port.empty()) text += " on " + run.port;
    return text + ": " + run.settingsFile;
}

}  // namespace app
