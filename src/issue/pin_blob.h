// The PIN blob that issuance takes (CreateCard_Defaul, CreateCard_Info):
//   administrator PIN length | administrator PIN | user PIN length | user PIN
// both PINs already transformed. Built here only; CreateCard_Defaul parses it.
#pragma once

#include "common/bytes.h"

namespace qx {

inline SecureBytes MakePinBlob(ByteView admin, ByteView user) {
    SecureBytes blob;
    blob.push_back(static_cast<uint8_t>(admin.size()));
    blob.append(admin);
    blob.push_back(static_cast<uint8_t>(user.size()));
    blob.append(user);
    return blob;
}

}  // namespace qx
