#pragma once
// Secrets in a settings text: values a station keeps for the device but
// never sends to the shared register (the logger's APN password and auth
// key). A snapshot goes to the register with them blank; a restore from
// such a snapshot leaves the device its own.

#include <string>
#include <vector>

namespace quarbsl::reg {

// The settings text with every secret's value blank ("passwd=\"\""), closed
// with a new checksum when it had a sound one. Other values, the lines'
// order and their line ends stay as they were.
std::string StripSecrets(const std::string& settingsText);

// A register snapshot made fit to restore: each secret line of the snapshot
// carries the value of the device's own settings text (its capture before
// the restore) instead of the blank. keptKeys: the file keys whose device
// value was kept, in the file's order.
struct KeptSecrets {
    std::string text;
    std::vector<std::string> keptKeys;
};
KeptSecrets KeepDeviceSecrets(const std::string& snapshotText, const std::string& deviceText);

// The line that tells the user which values the device kept; empty when
// none were.
std::string KeptSecretsMessage(const std::vector<std::string>& keptKeys);

}  // namespace quarbsl::reg
