/*
 * Reads the six bytes at offset 6 of QXAPP.INI in the system directory and compares them with
 * "update".
 */
#include "platform/config/single_container.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/config/system_directory.h"

namespace qx {

bool SingleContainerMode() {
    const std::string path = config::SystemFilePath("QXAPP.INI");
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char bytes[6] = {};
    // A failed seek or a short read gives false before any comparison, and the file is closed
    // either way.
    const bool on = std::fseek(f, 6, SEEK_SET) == 0 && std::fread(bytes, 1, sizeof bytes, f) == sizeof bytes &&
                    std::memcmp(bytes, "update", sizeof bytes) == 0;
    std::fclose(f);
    return on;
}

}  // namespace qx
