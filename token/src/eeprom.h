// Everything the card keeps across power cycles. The image file is this structure
// serialised; the card marks it changed whenever a command alters it, and the token
// commits it before the answer leaves.
#pragma once

#include <cstdint>
#include <memory>

#include <qxtoken/profile.h>

#include "node.h"
#include "common/bytes.h"

namespace qx::token {

inline constexpr size_t kKeySize = 16;

struct Eeprom {
    Profile profile;
    SecureBytes transport_key = SecureBytes(kKeySize, 0x00);  // a blank card's key 00
    uint64_t apdu_count = 0;   // every APDU the card has processed
    std::unique_ptr<Node> mf;  // null until CREATE FILE makes the MF

    // Not persisted: set by every change that has to reach the image.
    bool changed = false;
    void Touch() { changed = true; }
};

}  // namespace qx::token
