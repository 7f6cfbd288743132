/*
 * Builds the protected parts of card commands under DES or two-key triple DES. Wrap_SMCommand
 * enciphers a length-prefixed, padded data field and appends a 4-byte MAC over challenge, header
 * and ciphertext; Encrypt_SMData only enciphers, and Compute_SMMac only computes the MAC.
 * Wrap_SMCommand passes bytes straight to the maths routines. The other two turn key and input
 * into NUL-terminated hexadecimal text in self-wiping buffers, call the hexadecimal routines, then
 * decode the text result, rejecting any result that is not exactly the expected number of digits.
 * Every function checks its arguments and output capacity before any cryptographic call and keeps
 * no state between calls.
 */
#include "crypto/secure_messaging.h"

#include <algorithm>
#include <cstring>

#include "crypto/byte_utils.h"
#include "common/bytes.h"
#include "platform/maths/maths.h"
#include <qxapp/status.h>

namespace qx {
namespace {

constexpr size_t kBlock = 8;
constexpr size_t kMacOutput = 8;
constexpr uint16_t kNoKey = 1;   // Wrap_SMCommand's answer to key type 0

// ISO/IEC 9797-1 method 2: 80 then zeros up to the next block boundary; a whole block
// when the length is already a multiple of 8.
void PadMethod2(SecureBytes& b) {
    b.push_back(0x80);
    while (b.size() % kBlock != 0) b.push_back(0x00);
}

// 80 then zeros, only when the length is not a multiple of 8 already.
void PadIfNeeded(SecureBytes& b) {
    if (b.size() % kBlock != 0) PadMethod2(b);
}

// Hexadecimal text of bytes, NUL-terminated, in a buffer that wipes itself (key text).
SecureBytes HexText(ByteView bytes) {
    SecureBytes text(2 * bytes.size() + 1);
    Format_Hex(bytes.data(), static_cast<uint32_t>(bytes.size()), reinterpret_cast<char*>(text.data()));
    return text;
}

const char* Chars(const SecureBytes& text) { return reinterpret_cast<const char*>(text.data()); }

// Decodes the NUL-terminated hexadecimal result of a maths routine into exactly n bytes.
bool DecodeResult(const SecureBytes& text, size_t n, SecureBytes& bytes) {
    // strnlen is bounded by the buffer, so a result with no terminator measures 2n+1 in a 2n+1
    // buffer and is rejected; only exactly 2n digits are decoded, and the decoder must then report
    // n bytes.
    const size_t digits = strnlen(Chars(text), text.size());
    if (digits != 2 * n) return false;
    bytes.resize(n);
    return MathHexToBytes(Chars(text), bytes.data()) == static_cast<int32_t>(n);
}

}  // namespace

uint16_t Wrap_SMCommand(const uint8_t* challenge, const uint8_t* header, const uint8_t* part1,
                        uint16_t part1_length, const uint8_t* part2, uint16_t part2_length,
                        const uint8_t* key, int16_t key_type, uint8_t* out, uint16_t* out_length) {
    // Key type 0 is answered before any pointer is checked, so a caller with no key gets 1 even
    // with null arguments, and out_length is left as it was.
    if (key_type == 0) return kNoKey;
    if ((key_type != 16 && key_type != 8) || !key || !challenge || !header || !out || !out_length ||
        (part1_length > 0 && !part1) || (part2_length > 0 && !part2))
        return kStRefused;
    // The two 16-bit lengths are summed in size_t, so 200 + 200 gives 400 and is refused by the
    // 246 limit rather than wrapping.
    const size_t data_length = size_t{part1_length} + part2_length;
    if (data_length > kSmMaxWrapData) return kStRefused;
    // 1 length byte + data, always padded: at most 248 bytes, then 4 MAC bytes.
    const size_t block_length = ((1 + data_length) / kBlock + 1) * kBlock;
    // The capacity must hold ciphertext and MAC before anything is enciphered: 10 data bytes give
    // (11/8+1)*8 = 16 block bytes, so at least 20 are needed.
    if (*out_length < block_length + kSmMacLength) return kStRefused;

    SecureBytes block;
    // The length byte counts part1 and part2 together; at most 246, so it always fits one byte.
    block.push_back(static_cast<uint8_t>(data_length));
    block.append({part1, part1_length});
    block.append({part2, part2_length});
    // Method 2 always adds the 80 byte, so 7 data bytes plus the length byte (8 bytes) grow to 16.
    PadMethod2(block);

    const bool triple = key_type == 16;
    Bytes cipher(block.size());
    uint32_t cipher_length = static_cast<uint32_t>(cipher.size());
    uint16_t sw = triple ? MathTripleDesEncrypt(block.data(), static_cast<uint32_t>(block.size()),
                                                key, 16, 0, cipher.data(), &cipher_length)
                         : MathDesEncrypt(block.data(), static_cast<uint32_t>(block.size()), key, 8,
                                          0, cipher.data(), &cipher_length);
    if (sw != kSwSuccess) return sw;
    // The ciphertext must be exactly the padded block's length; any other length is a maths
    // failure and out is untouched.
    if (cipher_length != block.size()) return kMathFailure;
    // The ciphertext and its length are stored before the MAC is computed, so a later MAC failure
    // still leaves them in out.
    std::copy(cipher.begin(), cipher.end(), out);
    *out_length = static_cast<uint16_t>(cipher_length);

    // challenge ‖ header ‖ ciphertext ‖ 80 00 00: the header's 5 bytes and the 3 closing
    // bytes complete a block, since the ciphertext is whole blocks.
    Bytes mac_input(challenge, challenge + kSmChallengeLength);
    mac_input.insert(mac_input.end(), header, header + kSmHeaderLength);
    mac_input.insert(mac_input.end(), cipher.begin(), cipher.end());
    // With 16 ciphertext bytes the MAC input is 8 + 5 + 16 + 3 = 32 bytes, four whole blocks.
    mac_input.insert(mac_input.end(), {0x80, 0x00, 0x00});

    // The routine may give a full 8-byte MAC; only the first 4 bytes are kept.
    uint8_t mac[kMacOutput];
    uint32_t mac_length = kMacOutput;
    sw = triple ? MathTripleDesMac(mac_input.data(), static_cast<uint32_t>(mac_input.size()), key,
                                   16, mac, &mac_length)
                : MathDesMac(mac_input.data(), static_cast<uint32_t>(mac_input.size()), key, 8, mac,
                             &mac_length);
    if (sw != kSwSuccess) return sw;
    if (mac_length < kSmMacLength) return kMathFailure;
    // The 4 MAC bytes go right after the ciphertext, giving 16 + 4 = 20 output bytes in the
    // example above.
    std::copy(mac, mac + kSmMacLength, out + cipher_length);
    *out_length = static_cast<uint16_t>(cipher_length + kSmMacLength);
    return kSwSuccess;
}

uint16_t Encrypt_SMData(const uint8_t* key, uint32_t key_length, const uint8_t* data,
                        uint32_t data_length, uint8_t* out, uint32_t* out_length) {
    if (!out_length) return kStRefused;
    // The stated capacity is read first, and out_length is zeroed so every refusal or failure
    // below reports 0 bytes written.
    const uint32_t capacity = *out_length;
    *out_length = 0;
    if ((key_length != 16 && key_length != 8) || !key || !out || (data_length > 0 && !data) ||
        data_length > kSmMaxEncryptData)
        return kStRefused;

    SecureBytes block;
    block.push_back(static_cast<uint8_t>(data_length));
    block.append({data, data_length});
    // Padding is added only when needed: 7 data bytes plus the length byte make 8 and stay 8; 8
    // data bytes make 9 and grow to 16; 255 make 256 with no padding.
    PadIfNeeded(block);
    if (capacity < block.size()) return kStRefused;

    // The hexadecimal routines take text, so key and block are written out as hex in wiping
    // buffers.
    const SecureBytes key_text = HexText({key, key_length});
    const SecureBytes block_text = HexText(block);
    SecureBytes result(2 * block.size() + 1);
    char* result_text = reinterpret_cast<char*>(result.data());
    const uint16_t sw = key_length == 16
                            ? MathTripleDesEncryptHex(Chars(block_text), Chars(key_text), 0, result_text)
                            : MathDesEncryptHex(Chars(block_text), Chars(key_text), 0, result_text);
    if (sw != kSwSuccess) return sw;
    SecureBytes cipher;
    // The decoded ciphertext must be exactly as long as the block that was enciphered.
    if (!DecodeResult(result, block.size(), cipher)) return kMathFailure;
    std::copy(cipher.data(), cipher.data() + cipher.size(), out);
    *out_length = static_cast<uint32_t>(cipher.size());
    return kSwSuccess;
}

uint16_t Compute_SMMac(const uint8_t* key, uint32_t key_length, const uint8_t* challenge,
                       const uint8_t* data, uint32_t data_length, uint8_t* mac) {
    if ((key_length != 16 && key_length != 8) || !key || !challenge || !mac ||
        (data_length > 0 && !data) || data_length > kSmMaxMacData)
        return kStRefused;

    // The 8-byte challenge leads the MAC input: a 5-byte header gives 13 bytes, padded with 80 00
    // 00 to 16.
    SecureBytes input(ByteView{challenge, kSmChallengeLength});
    input.append({data, data_length});
    PadMethod2(input);

    const SecureBytes key_text = HexText({key, key_length});
    const SecureBytes input_text = HexText(input);
    SecureBytes result(2 * kMacOutput + 1);
    char* result_text = reinterpret_cast<char*>(result.data());
    const uint16_t sw = key_length == 16
                            ? MathTripleDesMacHex(Chars(input_text), Chars(key_text), result_text)
                            : MathDesMacHex(Chars(input_text), Chars(key_text), result_text);
    if (sw != kSwSuccess) return sw;
    SecureBytes full;
    if (!DecodeResult(result, kMacOutput, full)) return kMathFailure;
    // Only the first 4 of the 8 decoded MAC bytes reach the caller.
    std::copy(full.data(), full.data() + kSmMacLength, mac);
    return kSwSuccess;
}

}  // namespace qx
