// The files a device's update keeps in the working folder, named after the
// device: "<product name> <serial number>.settings.txt" for its settings
// and "<product name> <serial number>.unfinished.txt" for the note that an
// update began to replace its firmware. A device without a serial number
// uses the product's name alone, as every device did in earlier versions.
//
// The note says which device the settings file belongs to (type, serial
// number, model), how far the update came and which firmware it wrote, so
// that a later run can tell a device that lost its identity in a cut from
// a newcomer, and never fills one device with another's settings.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace app {

// A text as part of a file name: letters, digits, '-', '_' and '.' (not at
// the start) stay; every other byte becomes "%XX" (two upper-case hex
// digits), so no name can leave the folder, hide itself or hold a line end.
std::string FileNamePart(const std::string& text);
// The inverse of FileNamePart for a text it made.
std::string FromFileNamePart(const std::string& part);

// The folder and the start of the names of a device's files.
std::string DeviceFileStem(const std::string& folder, const std::string& product, const std::string& serial);
std::string SettingsFileOf(const std::string& stem);
std::string UnfinishedNoteOf(const std::string& stem);

// How far an unfinished update came.
enum class UnfinishedStage {
    Unknown,  // a note or a settings file of an earlier version
    Loader,   // the firmware loader was started; the firmware may be erased
    Written,  // the new firmware was written whole; the device runs it
};

// One unfinished update found in a working folder.
struct UnfinishedRun {
    std::string note;          // its note; empty for a lone settings file of an earlier version
    std::string settingsFile;  // the settings to put back
    int deviceType = -1;       // catalogue type; -1 when not recorded
    std::string serialNumber;  // as the device gave it; empty when it had none
    std::string model;         // a sensor's vendor and model; empty when not known
    int version = 0;           // version (times 100) of the firmware being written; 0 when not recorded
    UnfinishedStage stage = UnfinishedStage::Unknown;
    std::string port;      // where it was updated
    std::time_t when = 0;  // when the note (or file) was last written
};

// Writes (or replaces) run.note through a new temporary file beside it that
// is renamed over it. 0, or the errno of the failure.
int WriteUnfinishedNote(const UnfinishedRun& run, const std::string& product);
// The unfinished updates of this product in folder, newest first.
std::vector<UnfinishedRun> FindUnfinishedRuns(const std::string& folder, const std::string& product);

// What a run knows of the device it found.
struct DeviceSeen {
    int deviceType = -1;
    bool inLoader = false;     // found in its loader: nothing else is known
    std::string serialNumber;  // empty: it gives none (a newcomer, or one that lost it)
    std::string model;         // a sensor's vendor and model
    int version = 0;           // the firmware it runs
};

// The unfinished updates that may be the device's own, in the order given:
// - a device in its loader: every one of its type;
// - a device with a serial number: the ones with that serial number;
// - a device without one: those with a note whose new firmware it runs
//   (written whole, or a note of an earlier version; same type, and the
//   same model and version where both are known).
// A settings file of an earlier version without a note is offered only
// when no note is.
std::vector<UnfinishedRun> MatchingRuns(const std::vector<UnfinishedRun>& runs, const DeviceSeen& device);

// One line that names an unfinished update for the user.
std::string DescribeRun(const UnfinishedRun& run, const std::string& product);

}  // namespace app
