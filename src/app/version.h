// The version lines both programs print for --version.
#pragma once

#include <string>

class FirmwareImage;

namespace app {

// "<program> <engine version>\nCommunication protocol version <x.y.z>\n":
// the two versions of the About text, then the facts of the firmware image
// the program carries (ImageFactsText).
std::string VersionText(const std::string& program);

// What identifies an image: its label and firmware version, and the size and
// SHA-256 of its listing, the file --dump-image writes, so that a listing can
// be checked with sha256sum:
// "Firmware image: <label>, version <x.yy>\n"
// "Image listing: <n> bytes, SHA-256 <64 hex digits>\n"
std::string ImageFactsText(const FirmwareImage& image, int version);

}  // namespace app
