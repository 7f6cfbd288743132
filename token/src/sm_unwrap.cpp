/*
 * Checks and deciphers a secure-messaging data field. The retail MAC over challenge, header and
 * ciphertext is verified before anything is deciphered. The leading length byte and the padding of
 * the plain block are then checked against the chosen padding rule.
 */
#include "sm_unwrap.h"

#include <openssl/crypto.h>

#include "card_status.h"
#include "eeprom.h"
#include "platform/maths/maths.h"

namespace qx::token {
namespace {

constexpr size_t kMacSize = 4;
constexpr size_t kBlock = 8;

void CheckMac(const Challenge& challenge, const std::array<uint8_t, 5>& header,
              ByteView ciphertext, ByteView mac, ByteView key) {
    Bytes input(challenge.begin(), challenge.end());
    input.insert(input.end(), header.begin(), header.end());
    input.insert(input.end(), ciphertext.begin(), ciphertext.end());
    // Example: 16 bytes of ciphertext give 8 + 5 + 16 + 1 = 30 bytes, which two zeros pad to 32.
    input.push_back(0x80);
    while (input.size() % kBlock != 0) input.push_back(0x00);
    uint8_t full[kBlock];
    uint32_t length = sizeof full;
    Require(MathTripleDesMac(input.data(), static_cast<uint32_t>(input.size()), key.data(),
                             static_cast<uint32_t>(key.size()), full, &length) == kSwSuccess,
            kSwInternal);
    // Only the first four bytes are compared, and the comparison takes the same time wherever they
    // differ.
    Require(CRYPTO_memcmp(full, mac.data(), kMacSize) == 0, kSwSmMacWrong);
}

// Length of a plain block holding L + 1 bytes under the given padding rule.
size_t PaddedLength(size_t content, SmPadding padding) {
    // Example: content 8 stays 8 when padding only as needed but becomes 16 under kAlways; content
    // 5 gives 8 either way.
    if (padding == SmPadding::kWhenNeeded && content % kBlock == 0) return content;
    return (content / kBlock + 1) * kBlock;
}

}  // namespace

SecureBytes UnwrapSm(const Challenge& challenge, const std::array<uint8_t, 5>& header,
                     ByteView data, ByteView key, SmPadding padding) {
    // The data field must hold at least one cipher block plus the MAC, and its ciphertext must be
    // whole blocks.
    Require(data.size() >= kBlock + kMacSize && (data.size() - kMacSize) % kBlock == 0, kSwLength);
    Require(key.size() == kKeySize, kSwInternal);
    const ByteView ciphertext = data.first(data.size() - kMacSize);
    CheckMac(challenge, header, ciphertext, data.last(kMacSize), key);

    SecureBytes plain(ciphertext.size());
    uint32_t length = static_cast<uint32_t>(plain.size());
    Require(MathTripleDesDecrypt(ciphertext.data(), static_cast<uint32_t>(ciphertext.size()),
                                 key.data(), kKeySize, 0, plain.data(), &length) == kSwSuccess &&
                length == plain.size(),
            kSwInternal);

    // Example: 16 plain bytes with L = 10 give content 11. Byte 11 must be 80 and bytes 12-15
    // zero, and bytes 1-10 are returned.
    const size_t content = 1 + size_t{plain[0]};
    Require(PaddedLength(content, padding) == plain.size(), kSwData);
    if (content < plain.size()) {
        Require(plain[content] == 0x80, kSwData);
        for (size_t i = content + 1; i < plain.size(); ++i) Require(plain[i] == 0x00, kSwData);
    }
    return SecureBytes(plain.view().subspan(1, content - 1));
}

}  // namespace qx::token
