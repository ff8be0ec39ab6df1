/*
 * Makes record identifiers from libuuid's random UUIDs, written as 36 lower-case characters plus a
 * NUL.
 */
#include "archive/records.h"

#include <uuid/uuid.h>

namespace quarbsl::archive {

std::string NewRecordId() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

}  // namespace quarbsl::archive
