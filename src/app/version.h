// The version lines both programs print for --version.
#pragma once

#include <string>

namespace app {

// "<program> <engine version>\nCommunication protocol version <x.y.z>\n":
// the two versions of the About text.
std::string VersionText(const std::string& program);

}  // namespace app
