#include "app/version.h"

#include "app/productconfig.h"

namespace app {

std::string VersionText(const std::string& program) {
    return program + " " + QUARBSL_VERSION + "\nCommunication protocol version " + product::protocolVersion + "\n";
}

}  // namespace app
