// Mechanisms: RSA PKCS #1 v1.5 and raw signing and decryption with the card's private-key
// operation, hash-and-sign with the hash on the host, digests, random bytes.
#include "objects.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <qxapp/status.h>
#include <qxapp/token_services.h>

namespace qx::p11 {
namespace {

// One row of the mechanism table; C_GetMechanismInfo reports `flags` as stored and treats a row
// whose flags are exactly CKF_DIGEST as a digest with no key size.
struct MechanismEntry {
    CK_MECHANISM_TYPE type;
    CK_FLAGS flags;
};

// Key size range in bits reported for every non-digest mechanism; kMaxBits / 8 = 128 also caps the
// data a raw signing operation may gather in C_SignUpdate.
constexpr CK_ULONG kMinBits = 512;
constexpr CK_ULONG kMaxBits = 1024;

// Backs both C_GetMechanismList and C_GetMechanismInfo: the list is reported in this order, and
// the declared size is the count reported.
constexpr std::array<MechanismEntry, 10> kMechanisms = {{
    {CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, CKF_HW | CKF_SIGN | CKF_DECRYPT},
    {CKM_RSA_X_509, CKF_HW | CKF_SIGN | CKF_DECRYPT},
    {CKM_SHA1_RSA_PKCS, CKF_HW | CKF_SIGN},
    {CKM_SHA256_RSA_PKCS, CKF_HW | CKF_SIGN},
    {CKM_SHA384_RSA_PKCS, CKF_HW | CKF_SIGN},
    {CKM_SHA512_RSA_PKCS, CKF_HW | CKF_SIGN},
    {CKM_MD5, CKF_DIGEST},
    {CKM_SHA_1, CKF_DIGEST},
    {CKM_SHA256, CKF_DIGEST},
}};

// Host hash for a mechanism, shared by digesting and hash-and-sign; nullptr for CKM_RSA_PKCS and
// CKM_RSA_X_509 is what makes InitKeyOperation gather raw data instead of hashing.
const EVP_MD* DigestOf(CK_MECHANISM_TYPE m) {
    switch (m) {
    case CKM_MD5: return EVP_md5();
    case CKM_SHA_1:
    case CKM_SHA1_RSA_PKCS: return EVP_sha1();
    case CKM_SHA256:
    case CKM_SHA256_RSA_PKCS: return EVP_sha256();
    case CKM_SHA384_RSA_PKCS: return EVP_sha384();
    case CKM_SHA512_RSA_PKCS: return EVP_sha512();
    default: return nullptr;
    }
}

// DER DigestInfo prefixes (RFC 8017, 9.2 note 1).
Bytes DigestInfoPrefix(CK_MECHANISM_TYPE m) {
    // FinishSign puts the returned prefix in front of the raw digest; the empty result for every
    // other mechanism is what IsSignMechanism uses to recognise hash-and-sign mechanisms. The
    // SHA-1 prefix is 15 bytes, the other three 19.
    switch (m) {
    case CKM_SHA1_RSA_PKCS:
        return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    case CKM_SHA256_RSA_PKCS:
        return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case CKM_SHA384_RSA_PKCS:
        return {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    case CKM_SHA512_RSA_PKCS:
        return {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    default: return {};
    }
}

// True for the two raw mechanisms and the four hash-and-sign ones; digest-only mechanisms have no
// prefix and fail here.
bool IsSignMechanism(CK_MECHANISM_TYPE m) {
    return m == CKM_RSA_PKCS || m == CKM_RSA_X_509 || !DigestInfoPrefix(m).empty();
}

// The card's private-key operation on a big-endian k-byte block; the library takes and
// gives operands least significant byte first, so the order turns here and nowhere else.
CK_RV PrivateOperation(Slot& slot, const Container& c, const Bytes& block, Secret* result) {
    // k is the block length, which callers set to the modulus length; PrivateKeyOperation refuses
    // an operand or result of any other length with 0, and that becomes CKR_DATA_INVALID below.
    const size_t k = block.size();
    Bytes operand(block.rbegin(), block.rend());
    Bytes out(k);
    if (CK_RV rv = Connect(slot); rv != CKR_OK) return rv;
    uint16_t sw = SelectContainer(slot, c.number);
    if (sw == kSwSuccess) sw = PrivateKeyOperation(slot.key, c.kind, operand, out);
    // The reversed operand copy is wiped on every path, before the status is examined.
    OPENSSL_cleanse(operand.data(), operand.size());
    if (sw != kSwSuccess) {
        OPENSSL_cleanse(out.data(), out.size());
        // Length refusals (0) and operands the maths layer rejects become CKR_DATA_INVALID, which
        // Decrypt turns into CKR_ENCRYPTED_DATA_INVALID; every other status goes through
        // MapStatus.
        if (sw == kStRefused || sw == kMathBadInput) return CKR_DATA_INVALID;
        return MapStatus(slot, sw);
    }
    // Back to big-endian before the result leaves; the local buffer is wiped after Assign on
    // success as well as on failure.
    std::reverse(out.begin(), out.end());
    result->Assign(out.data(), out.size());
    OPENSSL_cleanse(out.data(), out.size());
    return CKR_OK;
}

// 00 01 FF..FF 00 data, at least 8 bytes of FF.
std::optional<Bytes> SignatureBlock(const Bytes& data, size_t k) {
    // Needs 3 fixed bytes plus at least 8 of FF. With k = 128 and a 35-byte SHA-1 DigestInfo
    // (15-byte prefix, 20-byte hash), the separator lands at index 128 - 35 - 1 = 92, FF fills
    // indices 2 to 91 and the data indices 93 to 127. Data of k - 10 bytes or more is refused.
    if (data.size() + 11 > k) return std::nullopt;
    Bytes block(k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[k - data.size() - 1] = 0x00;
    std::copy(data.begin(), data.end(), block.end() - static_cast<std::ptrdiff_t>(data.size()));
    return block;
}

// Constant-time helpers: all ones when the condition holds, else zero.
constexpr unsigned kTopBit = sizeof(size_t) * 8 - 1;
// ~x & (x - 1) has its top bit set only for x = 0, where both halves are all ones; for x = 5 it is
// ~5 & 4, top bit clear. Shifting that bit down and negating gives all ones or zero without a
// branch.
inline size_t MaskZero(size_t x) { return 0 - ((~x & (x - 1)) >> kTopBit); }
// Equal values differ in no bit, so their XOR is zero.
inline size_t MaskEqual(size_t a, size_t b) { return MaskZero(a ^ b); }
// For a and b far below 2^kTopBit.
inline size_t MaskLess(size_t a, size_t b) { return 0 - ((a - b) >> kTopBit); }

}  // namespace

// PKCS #1 v1.5 type-2 unpadding of a k-byte big-endian block in constant time: every byte
// is read and every mask computed whatever the block holds, the message is copied to
// `out` (k bytes) by masked moves, and validity becomes known only as the one result.
// Returns the message length, or -1 for any malformed block (one answer for all faults).
long UnpadType2(const uint8_t* block, size_t k, uint8_t* out) {
    // Bytes 0 and 1 must be 00 02; every later condition is ANDed into good rather than returned
    // early.
    size_t good = MaskZero(block[0]) & MaskEqual(block[1], 2);
    size_t zero_index = 0;
    // looking stays all ones until the first zero byte at index 2 or later; zero_index takes only
    // that first index, since later zeros are masked out by looking.
    size_t looking = ~size_t{0};
    for (size_t i = 2; i < k; ++i) {
        const size_t is_zero = MaskZero(block[i]);
        zero_index |= i & looking & is_zero;
        looking &= ~is_zero;
    }
    good &= ~looking;                            // a separator exists
    // The first zero must sit at index 10 or later, leaving indices 2 to 9 as padding; a zero at
    // index 2 gives zero_index 2 and clears good.
    good &= ~MaskLess(zero_index, 10);           // at least 8 padding bytes
    const size_t start = zero_index + 1;
    // Without a separator zero_index is 0, so start is 1 and length k - 1; the copy still runs
    // with these values, but good is already zero.
    const size_t length = k - start;
    // out[j] = block[start + j], by a masked scan of every candidate start.
    std::memset(out, 0, k);
    // Every start from 11, the first valid one, to k is visited and every byte below k is read, so
    // the memory touched does not depend on the block; only the pass with s == start writes.
    // Example: k = 64 and the separator at index 20 give start 21, length 43 and out[0..42] =
    // block[21..63].
    for (size_t s = 11; s <= k; ++s) {
        const size_t take = MaskEqual(s, start);
        for (size_t j = 0; j + s < k; ++j)
            out[j] = static_cast<uint8_t>((out[j] & ~take) | (block[s + j] & take));
    }
    // With good all ones this is length | 0; with good zero it is 0 | all ones, which reads back
    // as -1.
    const long result = static_cast<long>(length & good) | static_cast<long>(~good & static_cast<size_t>(-1));
    return result;
}

}  // namespace qx::p11

using namespace qx::p11;

namespace {

// Shared check-and-arm step of C_SignInit and C_DecryptInit: signing accepts any IsSignMechanism
// type, decryption only the two raw RSA types, neither takes parameters, and the slot must have a
// user logged in. Every failed check returns before the session is changed; only after all pass is
// its previous state ended and the new operation recorded.
CK_RV InitKeyOperation(Session& session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key, Operation op) {
    if (!mechanism) return CKR_ARGUMENTS_BAD;
    if (session.op != Operation::kNone) return CKR_OPERATION_ACTIVE;
    const CK_MECHANISM_TYPE m = mechanism->mechanism;
    if (op == Operation::kSign ? !IsSignMechanism(m) : (m != CKM_RSA_PKCS && m != CKM_RSA_X_509))
        return CKR_MECHANISM_INVALID;
    if (mechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    if (session.slot->login != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
    const Container* c = nullptr;
    ObjectKind kind{};
    if (CK_RV rv = ResolveObject(session, key, &c, &kind); rv != CKR_OK)
        return rv == CKR_OBJECT_HANDLE_INVALID ? CKR_KEY_HANDLE_INVALID : rv;
    if (kind != ObjectKind::kPrivateKey) return CKR_KEY_TYPE_INCONSISTENT;
    // Decryption is allowed only with a container's kind 0 key, the exchange key in
    // PrivateKeyOperation's terms; signing takes either kind.
    if (op == Operation::kDecrypt && c->kind != 0) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    session.EndOperation();
    // Hash-and-sign mechanisms get a digest context fed by every update; raw mechanisms leave md
    // empty and collect data in session.data, which is how FinishSign and the sign entry points
    // tell the two apart.
    if (const EVP_MD* md = op == Operation::kSign ? DigestOf(m) : nullptr) {
        session.md.reset(EVP_MD_CTX_new());
        if (!session.md || !EVP_DigestInit_ex(session.md.get(), md, nullptr)) return CKR_HOST_MEMORY;
    }
    session.op = op;
    session.mechanism = m;
    session.key = key;
    return CKR_OK;
}

// Rebuilds the gathered data as one Secret by joining old and new bytes in a temporary, which is
// wiped once assigned.
void Append(Session& session, const uint8_t* data, CK_ULONG length) {
    Bytes joined = session.data.bytes();
    joined.insert(joined.end(), data, data + length);
    session.data.Assign(joined.data(), joined.size());
    OPENSSL_cleanse(joined.data(), joined.size());
}

// Signs what the session has gathered. A null buffer asks for the length only and keeps
// the operation; a short one answers CKR_BUFFER_TOO_SMALL with the length and keeps it too.
CK_RV FinishSign(Session& session, CK_BYTE_PTR signature, CK_ULONG_PTR length) {
    // The key handle is resolved again at finish time; a failure ends the operation.
    const Container* c = nullptr;
    ObjectKind kind{};
    CK_RV rv = ResolveObject(session, session.key, &c, &kind);
    if (rv != CKR_OK) {
        session.EndOperation();
        return rv;
    }
    // k is the modulus length: 128 bytes for a 1024-bit key, 64 for a 512-bit one.
    const size_t k = c->bits / 8;
    if (!signature) {
        *length = k;
        return CKR_OK;
    }
    if (*length < k) {
        *length = k;
        return CKR_BUFFER_TOO_SMALL;
    }
    Bytes block;
    // Raw X.509 signing left-pads the data with zeros to k bytes: 20 bytes with k = 128 give 108
    // zeros followed by the data.
    if (session.mechanism == CKM_RSA_X_509) {
        const Bytes& data = session.data.bytes();
        if (data.size() > k) rv = CKR_DATA_LEN_RANGE;
        else {
            block.assign(k - data.size(), 0);
            block.insert(block.end(), data.begin(), data.end());
        }
    } else {
        Bytes digest_info;
        // With a hash the block carries prefix plus digest; CKM_RSA_PKCS without a hash pads the
        // gathered bytes as they are, so the caller must supply the DigestInfo.
        if (session.md) {
            std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
            unsigned int n = 0;
            if (!EVP_DigestFinal_ex(session.md.get(), digest.data(), &n)) rv = CKR_FUNCTION_FAILED;
            digest_info = DigestInfoPrefix(session.mechanism);
            digest_info.insert(digest_info.end(), digest.begin(), digest.begin() + n);
        } else {
            digest_info = session.data.bytes();
        }
        if (rv == CKR_OK) {
            auto padded = SignatureBlock(digest_info, k);
            // Too long a DigestInfo is the key's fault when the module hashed (SHA-512 needs 19 +
            // 64 + 11 = 94 bytes, more than a 64-byte key) and the data's fault otherwise.
            if (!padded) rv = session.md ? CKR_KEY_SIZE_RANGE : CKR_DATA_LEN_RANGE;
            else block = std::move(*padded);
        }
    }
    Secret result;
    if (rv == CKR_OK) rv = PrivateOperation(*session.slot, *c, block, &result);
    // From here the operation ends whatever the outcome, so a failed card operation needs a new
    // C_SignInit.
    session.EndOperation();
    if (rv != CKR_OK) return rv;
    std::memcpy(signature, result.bytes().data(), k);
    *length = k;
    return CKR_OK;
}

// Body of C_Decrypt: the ciphertext must be exactly one modulus long; the private operation's
// block is returned as it is for CKM_RSA_X_509 and unpadded for CKM_RSA_PKCS.
CK_RV Decrypt(Session& session, CK_BYTE_PTR in, CK_ULONG in_length, CK_BYTE_PTR out, CK_ULONG_PTR out_length) {
    const Container* c = nullptr;
    ObjectKind kind{};
    CK_RV rv = ResolveObject(session, session.key, &c, &kind);
    if (rv != CKR_OK) {
        session.EndOperation();
        return rv;
    }
    const size_t k = c->bits / 8;
    if (in_length != k) {
        session.EndOperation();
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    // A length query answers the largest possible output without touching the card: k for raw, k -
    // 11 for PKCS #1, since at least 11 bytes are padding.
    if (!out) {
        *out_length = session.mechanism == CKM_RSA_X_509 ? k : k - 11;
        return CKR_OK;
    }
    Secret result;
    // The private operation runs before the output buffer is measured, so a short buffer costs one
    // card operation and the retry repeats it.
    rv = PrivateOperation(*session.slot, *c, Bytes(in, in + in_length), &result);
    if (rv != CKR_OK) {
        session.EndOperation();
        return rv == CKR_DATA_INVALID ? CKR_ENCRYPTED_DATA_INVALID : rv;
    }
    if (session.mechanism == CKM_RSA_X_509) {
        if (*out_length < k) {
            *out_length = k;
            return CKR_BUFFER_TOO_SMALL;
        }
        std::memcpy(out, result.bytes().data(), k);
        *out_length = k;
        session.EndOperation();
        return CKR_OK;
    }
    Secret message;
    Bytes scratch(k);
    // The unpadding writes all k bytes of scratch whatever the block holds; the message length
    // becomes known only from n.
    const long n = UnpadType2(result.bytes().data(), k, scratch.data());
    message.Assign(scratch.data(), scratch.size());
    OPENSSL_cleanse(scratch.data(), scratch.size());
    if (n < 0) {
        session.EndOperation();
        return CKR_ENCRYPTED_DATA_INVALID;
    }
    // A short buffer keeps the operation active and reports the exact length, so the caller can
    // retry with the same ciphertext.
    if (*out_length < static_cast<CK_ULONG>(n)) {
        *out_length = static_cast<CK_ULONG>(n);
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, message.bytes().data(), static_cast<size_t>(n));
    *out_length = static_cast<CK_ULONG>(n);
    session.EndOperation();
    return CKR_OK;
}

}  // namespace

extern "C" {

// Two-call pattern: once the slot is found *count always gets the table size, a null list stops
// there, and a list shorter than the table gets CKR_BUFFER_TOO_SMALL with nothing written.
CK_RV C_GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    return Guarded([&]() -> CK_RV {
        Slot* slot = nullptr;
        if (CK_RV rv = FindSlot(id, &slot); rv != CKR_OK) return rv;
        if (!count) return CKR_ARGUMENTS_BAD;
        const CK_ULONG capacity = *count;
        *count = kMechanisms.size();
        if (!list) return CKR_OK;
        if (capacity < kMechanisms.size()) return CKR_BUFFER_TOO_SMALL;
        for (size_t i = 0; i < kMechanisms.size(); ++i) list[i] = kMechanisms[i].type;
        return CKR_OK;
    });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    return Guarded([&]() -> CK_RV {
        Slot* slot = nullptr;
        if (CK_RV rv = FindSlot(id, &slot); rv != CKR_OK) return rv;
        if (!info) return CKR_ARGUMENTS_BAD;
        for (const auto& m : kMechanisms)
            if (m.type == type) {
                // A row whose flags are CKF_DIGEST alone is a digest and reports 0 for both key
                // sizes; every other row reports 512 to 1024 bits.
                const bool digest = m.flags == CKF_DIGEST;
                info->ulMinKeySize = digest ? 0 : kMinBits;
                info->ulMaxKeySize = digest ? 0 : kMaxBits;
                info->flags = m.flags;
                return CKR_OK;
            }
        return CKR_MECHANISM_INVALID;
    });
}

CK_RV C_SignInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return Guarded([&] {
        return WithSession(handle, [&](Session& s) { return InitKeyOperation(s, mechanism, key, Operation::kSign); });
    });
}

CK_RV C_Sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
             CK_ULONG_PTR signature_length) {
    return Guarded([&] {
        return WithSession(handle, [&](Session& s) -> CK_RV {
            if (s.op != Operation::kSign) return CKR_OPERATION_NOT_INITIALIZED;
            if ((!data && length) || !signature_length) {
                s.EndOperation();
                return CKR_ARGUMENTS_BAD;
            }
            // A null signature is a length query: FinishSign answers before touching the digest or
            // the data, so nothing needs saving.
            if (!signature) return FinishSign(s, nullptr, signature_length);
            if (s.md) {
                // A length query or a short buffer keeps the operation: digest a copy.
                std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> saved(EVP_MD_CTX_new());
                if (!saved || !EVP_MD_CTX_copy_ex(saved.get(), s.md.get())) return CKR_HOST_MEMORY;
                if (length && !EVP_DigestUpdate(s.md.get(), data, length)) return CKR_FUNCTION_FAILED;
                const CK_RV rv = FinishSign(s, signature, signature_length);
                // On CKR_BUFFER_TOO_SMALL the context from before this call's data is put back, so
                // a retry with the same data is not hashed twice; any other result has already
                // ended the operation.
                if (rv == CKR_BUFFER_TOO_SMALL) s.md = std::move(saved);
                return rv;
            }
            // Same rule for raw mechanisms: the bytes gathered before this call are restored when
            // the buffer is short.
            const Bytes saved = s.data.bytes();
            Append(s, data, length);
            const CK_RV rv = FinishSign(s, signature, signature_length);
            if (rv == CKR_BUFFER_TOO_SMALL) s.data.Assign(saved.data(), saved.size());
            return rv;
        });
    });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length) {
    return Guarded([&] {
        return WithSession(handle, [&](Session& s) -> CK_RV {
            if (s.op != Operation::kSign) return CKR_OPERATION_NOT_INITIALIZED;
            if (!data && length) {
                s.EndOperation();
                return CKR_ARGUMENTS_BAD;
            }
            if (s.md) {
                if (length && !EVP_DigestUpdate(s.md.get(), data, length)) return CKR_FUNCTION_FAILED;
                return CKR_OK;
            }
            // Raw mechanisms sign one block: more than a modulus never fits.
            if (s.data.bytes().size() + length > kMaxBits / 8) {
                s.EndOperation();
                return CKR_DATA_LEN_RANGE;
            }
            Append(s, data, length);
            return CKR_OK;
        });
    });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG_PTR signature_length) {
    return Guarded([&] {
        return WithSession(handle, [&](Session& s) -> CK_RV {
            if (s.op != Operation::kSign) return CKR_OPERATION_NOT_INITIALIZED;
            if (!signature_length) {
                s.EndOperation();
                return CKR_ARGUMENTS_BAD;
            }
            // A length query and raw mechanisms need no saved context, because FinishSign
            // finalises the digest only when it actually signs.
            if (!signature || !s.md) return FinishSign(s, signature, signature_length);
            std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> saved(EVP_MD_CTX_new());
            if (!saved || !EVP_MD_CTX_copy_ex(saved.get(), s.md.get())) return CKR_HOST_MEMORY;
            const CK_RV rv = FinishSign(s, signature, signature_length);
            if (rv == CKR_BUFFER_TOO_SMALL) s.md = std::move(saved);
            return rv;
        });
    });
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return Guarded([&] {
        return WithSession(handle, [&](Session& s) { return InitKeyOperation(s, mechanism, key, Operation::kDecrypt); });
    });
}

CK_RV C_Decrypt(CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG in_length, CK_BYTE_PTR out,
                CK_ULONG_PTR out_length) {
    return Guarded([&] {
        return WithSession(handle, [&](Session& s) -> CK_RV {
            if (s.op != Operation::kDecrypt) return CKR_OPERATION_NOT_INITIALIZED;
            if ((!in && in_length) || !out_length) {
                s.EndOperation();
                return CKR_ARGUMENTS_BAD;
            }
            return Decrypt(s, in, in_length, out, out_length);
        });
    });
}

CK_RV C_DigestInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism) {
    return Guarded([&] {
        return WithSession(handle, [&](Session& s) -> CK_RV {
            if (!mechanism) return CKR_ARGUMENTS_BAD;
            if (s.op != Operation::kNone) return CKR_OPERATION_ACTIVE;
            const CK_MECHANISM_TYPE m = mechanism->mechanism;
            // Only the three digest-only mechanisms are accepted, although DigestOf also knows
            // SHA-384 and SHA-512 for signing.
            if (m != CKM_MD5 && m != CKM_SHA_1 && m != CKM_SHA256) return CKR_MECHANISM_INVALID;
            s.md.reset(EVP_MD_CTX_new());
            if (!s.md || !EVP_DigestInit_ex(s.md.get(), DigestOf(m), nullptr)) return CKR_HOST_MEMORY;
            s.op = Operation::kDigest;
            s.mechanism = m;
            return CKR_OK;
        });
    });
}

namespace {
// A length query or a short buffer leaves the context untouched; finalising ends the operation
// even when it fails.
CK_RV DigestFinish(Session& s, CK_BYTE_PTR digest, CK_ULONG_PTR length) {
    const auto n = static_cast<CK_ULONG>(EVP_MD_CTX_get_size(s.md.get()));
    if (!digest) {
        *length = n;
        return CKR_OK;
    }
    if (*length < n) {
        *length = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    unsigned int written = 0;
    const bool ok = EVP_DigestFinal_ex(s.md.get(), digest, &written);
    s.EndOperation();
    if (!ok) return CKR_FUNCTION_FAILED;
    *length = written;
    return CKR_OK;
}
}  // namespace

CK_RV C_Digest(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR digest,
               CK_ULONG_PTR digest_length) {
    return Guarded([&] {
        return WithSession(handle, [&](Session& s) -> CK_RV {
            if (s.op != Operation::kDigest) return CKR_OPERATION_NOT_INITIALIZED;
            if ((!data && length) || !digest_length) {
                s.EndOperation();
                return CKR_ARGUMENTS_BAD;
            }
            const auto n = static_cast<CK_ULONG>(EVP_MD_CTX_get_size(s.md.get()));
            // Data is hashed only once the buffer is big enough, so a length query or short-buffer
            // call followed by a retry with the same data digests it once.
            if (!digest || *digest_length < n) return DigestFinish(s, digest, digest_length);
            if (length && !EVP_DigestUpdate(s.md.get(), data, length)) return CKR_FUNCTION_FAILED;
            return DigestFinish(s, digest, digest_length);
        });
    });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length) {
    return Guarded([&] {
        return WithSession(handle, [&](Session& s) -> CK_RV {
            if (s.op != Operation::kDigest) return CKR_OPERATION_NOT_INITIALIZED;
            if (!data && length) return CKR_ARGUMENTS_BAD;
            if (length && !EVP_DigestUpdate(s.md.get(), data, length)) return CKR_FUNCTION_FAILED;
            return CKR_OK;
        });
    });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR digest, CK_ULONG_PTR length) {
    return Guarded([&] {
        return WithSession(handle, [&](Session& s) -> CK_RV {
            if (s.op != Operation::kDigest) return CKR_OPERATION_NOT_INITIALIZED;
            if (!length) return CKR_ARGUMENTS_BAD;
            return DigestFinish(s, digest, length);
        });
    });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG length) {
    return Guarded([&] {
        return WithSession(handle, [&](Session& s) -> CK_RV {
            if (!out && length) return CKR_ARGUMENTS_BAD;
            // Length 0 still checks the session and connects, but draws no challenge.
            if (CK_RV rv = CheckSession(s); rv != CKR_OK) return rv;
            if (CK_RV rv = Connect(*s.slot); rv != CKR_OK) return rv;
            // The card draws 8 bytes per challenge.
            for (CK_ULONG done = 0; done < length;) {
                uint8_t piece[8];
                const uint16_t sw = s.slot->key.Get_Challenge(piece, sizeof piece);
                if (sw != qx::kSwSuccess) return MapStatus(*s.slot, sw);
                // For length 20 three challenges are drawn and 8, 8 and 4 bytes copied; the rest
                // of the last piece is dropped.
                const CK_ULONG n = std::min<CK_ULONG>(sizeof piece, length - done);
                std::memcpy(out + done, piece, n);
                done += n;
            }
            return CKR_OK;
        });
    });
}

}  // extern "C"
