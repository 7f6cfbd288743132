// The private key of a host-RSA container, read from its key file.
#include <qxapp/smart_key.h>

// Host RSA keeps the private key as a blob in the container's plain private key file; the
// reader of that blob is not wired in yet, so the host paths refuse (0) for now.
uint16_t CSmart_Key::Load_PrivateKeyBlob(const uint8_t*, PRIVATE_KEY*) { return m_Status = qx::kStRefused; }
