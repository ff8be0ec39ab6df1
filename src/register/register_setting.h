#pragma once
// Which register a station sends to: the first of --register, the
// environment variable QUARBSL_REGISTER and the stored setting "Register"
// that names one. None: the station keeps its records to itself.

#include <string>

namespace quarbsl::reg {

inline constexpr char kRegisterVariable[] = "QUARBSL_REGISTER";
inline constexpr char kRegisterSettingKey[] = "Register";

// The program's stored settings (the window's settings store):
// $XDG_CONFIG_HOME (or ~/.config) / "Quarnel Devices, Inc" / QuarBSL.conf.
std::string StoredSettingsPath();

// The "Register" value of the stored settings' [General] section, or empty.
std::string StoredRegister(const std::string& settingsPath);

struct RegisterChoice {
    std::string url;     // empty: no register
    std::string origin;  // "--register", "QUARBSL_REGISTER" or the settings file's path
};
RegisterChoice ChooseRegister(const std::string& option,
                              const std::string& settingsPath = StoredSettingsPath());

}  // namespace quarbsl::reg
