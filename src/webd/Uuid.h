// A newly made random UUID in its usual text form (36 characters, upper-case hex, as
// tickets and tokens of the system are written).
#pragma once

#include <systemd/sd-id128.h>

#include <cctype>
#include <string>

namespace webd {

inline std::string newUuidString() {
    sd_id128_t id;
    if (sd_id128_randomize(&id) < 0) return {};
    char text[SD_ID128_UUID_STRING_MAX];
    std::string uuid = sd_id128_to_uuid_string(id, text);
    for (char& c : uuid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return uuid;
}

}  // namespace webd
