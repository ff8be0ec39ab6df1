/*
 * Builds the --version text from the program name, the engine version, the protocol version and
 * the facts of the carried firmware image. ImageFactsText hashes the image listing with SHA-256,
 * so that a dumped listing can be checked against it.
 */
#include "app/version.h"

#include "app/engine.h"
#include "app/firmware_sums.h"
#include "app/productconfig.h"
#include "image/firmware_image.h"

namespace app {

std::string VersionText(const std::string& program) {
    const FirmwareImage carried(nullptr);
    return program + " " + QUARBSL_VERSION + "\nCommunication protocol version " + product::kProtocolVersion +
           "\n" + ImageFactsText(carried, product::kProduct.initialTargetVersion);
}

std::string ImageFactsText(const FirmwareImage& image, int version) {
    // The listing is built once and used for both its size and its hash.
    const std::string listing = image.Listing();
    return std::string("Firmware image: ") + image.imageLabel + ", version " +
           FormatVersion(static_cast<uint32_t>(version)) +
           "\nImage listing: " + std::to_string(listing.size()) + " bytes, SHA-256 " + Sha256Hex(listing) +
           "\n";
}

}  // namespace app
