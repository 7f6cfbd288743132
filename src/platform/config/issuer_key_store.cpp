/*
 * Reads issuer.key through the private-file checks, capped at kMaxIssuerKeyValue bytes.
 */
#include "platform/config/issuer_key_store.h"

#include "platform/config/system_directory.h"

namespace qx::config {

PrivateFile ReadIssuerKeyValue() {
    return ReadPrivateSystemFile(kIssuerKeyFile, kMaxIssuerKeyValue);
}

}  // namespace qx::config
