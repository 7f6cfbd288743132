// Certificate files of the selected container. Content:
//   0-1   certificate length N, big-endian, at most 2048
//   2..   N certificate bytes, written and read in blocks of 128 at file offset 2 + 128k
//         (P1 P2 = the offset, big-endian)
// Key property digits: 9 / 10 a certificate is stored for the exchange / signature key
// (2: the file is to be created first), 11 / 12 the exchange / signature key state. Both
// families share file 0002: storing one family's certificate marks the container's key
// pair as that family's by clearing the other key's state digit.
#include <qxapp/smart_key.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "issue/card_layout.h"
#include "session/card_transaction.h"

namespace {

namespace L = qx::layout;

constexpr uint32_t kBlock = 128;
constexpr uint32_t kCapacity = L::kCertificateCapacity;
constexpr uint32_t kHeader = 2;
// Free memory a new certificate file needs: the file and the card's 16-byte entry for it.
constexpr uint32_t kRoomForFile = kCapacity + kHeader + 16;
constexpr uint8_t kDerSequence = 0x30;

constexpr int16_t kExchangeCertDigit = 9;
constexpr int16_t kSignCertDigit = 10;
constexpr int16_t kExchangeKeyDigit = 11;
constexpr int16_t kSignKeyDigit = 12;

constexpr uint8_t Hi(uint32_t v) { return static_cast<uint8_t>(v >> 8); }
constexpr uint8_t Lo(uint32_t v) { return static_cast<uint8_t>(v); }

int16_t CertDigit(const RSA_KEY_PROPERTY& p, int16_t digit) {
    return digit == kExchangeCertDigit ? p.exchangeCertFlag : p.signCertFlag;
}

// The total length a DER header announces (tag, then the length octets: short form, or
// long form with one or two bytes). Other forms have no length rule. Reads no byte at or
// past `available`.
std::optional<uint32_t> DerTotal(const uint8_t* c, uint32_t available) {
    if (available < 2) return std::nullopt;
    if (c[1] < 0x80) return c[1] + 2u;
    if (c[1] == 0x81 && available >= 3) return c[2] + 3u;
    if (c[1] == 0x82 && available >= 4) return (uint32_t{c[2]} << 8 | c[3]) + 4u;
    return std::nullopt;
}

// The length to store, or nothing for a certificate the file must not receive: one over
// 2048 bytes, a length 0 whose header has no length rule, or a DER SEQUENCE whose header
// says another length than the caller's (the stored certificate would be cut short or
// carry foreign bytes). Bytes that are not a DER SEQUENCE are stored as given.
std::optional<uint32_t> LengthToStore(const uint8_t* certificate, uint32_t length) {
    if (!certificate) return std::nullopt;
    const std::optional<uint32_t> total = length != 0 ? std::optional<uint32_t>(length)
                                                       : DerTotal(certificate, UINT32_MAX);
    if (!total || *total > kCapacity) return std::nullopt;
    if (length != 0 && certificate[0] == kDerSequence && DerTotal(certificate, length) != length)
        return std::nullopt;
    return total;
}

// CREATE FILE data of a certificate file made on demand: transparent, 2050 bytes, free
// access (issuance's file asks for key 03 to write; this one asks for nothing).
std::array<uint8_t, 13> OnDemandFile(const uint8_t* id) {
    constexpr uint32_t size = kCapacity + kHeader;
    return {id[0], id[1], Hi(size), Lo(size), 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

}  // namespace

// --- Workers ---------------------------------------------------------------------------

uint16_t CSmart_Key::Set_PropertyDigits(int16_t first, const char* first_value, int16_t second,
                                        const char* second_value) {
    if (Modify_RSAKeyProperty(first_value, first, 1) != qx::kSwSuccess) return m_Status;
    return Modify_RSAKeyProperty(second_value, second, 1);
}

// The card reports its free memory in GET INFO bytes 13-14. Too little is reported as
// the card's own "not enough memory" rather than as a success that created nothing.
uint16_t CSmart_Key::Create_CerFile(const uint8_t* file_id, int16_t digit) {
    uint8_t info[15] = {};
    int16_t length = 0;
    if (Get_Info(info, &length) != qx::kSwSuccess) return m_Status;
    if (length < static_cast<int16_t>(sizeof info)) return m_Status = qx::kRdTransmission;
    if ((uint32_t{info[13]} << 8 | info[14]) < kRoomForFile) return m_Status = qx::kSwNotEnoughMemory;

    if (digit != 0) {
        RSA_KEY_PROPERTY property;
        if (Read_RSAKeyProperty(&property) != qx::kSwSuccess) return m_Status;
        if (CertDigit(property, digit) != 2) return m_Status = qx::kStRefused;
    }
    if (External_Authenticate(L::kAuthContainerMasterKey) != qx::kSwSuccess) return m_Status;
    const uint8_t kind = L::kKindTransparent;
    const auto data = OnDemandFile(file_id);
    if (Create_File(&kind, data.data(), data.size()) != qx::kSwSuccess || digit == 0) return m_Status;
    return Modify_RSAKeyProperty("0", digit, 1);
}

// A block that cannot be read ends the read: the caller never gets a certificate with a
// gap in it reported as whole.
uint16_t CSmart_Key::Read_CerFile(const uint8_t* file_id, int16_t digit, uint8_t* out,
                                  uint32_t* out_length) {
    if (!out || !out_length) return m_Status = qx::kStRefused;
    *out_length = 0;
    if (digit != 0) {
        RSA_KEY_PROPERTY property;
        if (Read_RSAKeyProperty(&property) != qx::kSwSuccess) return m_Status;
        if (CertDigit(property, digit) != 1) return m_Status = qx::kStRefused;
    }
    if (Select_File(file_id) != qx::kSwSuccess) return m_Status;
    const uint8_t zero = 0;
    uint8_t header[kHeader];
    if (myRead_Binary(&zero, &zero, header, kHeader, 0, nullptr) != qx::kSwSuccess) return m_Status;
    const uint32_t total = uint32_t{header[0]} << 8 | header[1];
    if (total > kCapacity) return m_Status = qx::kStCertificateDamaged;
    for (uint32_t at = 0; at < total; at += kBlock) {
        const uint32_t offset = kHeader + at;
        const uint8_t p1 = Hi(offset), p2 = Lo(offset);
        if (myRead_Binary(&p1, &p2, out + at, std::min(kBlock, total - at), 0, nullptr) != qx::kSwSuccess)
            return m_Status;
    }
    *out_length = total;
    return m_Status;
}

// Everything about the certificate is checked before the first command: a file left
// half written would lose the certificate it held. The length header goes first and its
// failure ends the update too (a stale header would misreport the new bytes).
uint16_t CSmart_Key::Update_CerFile(const uint8_t* file_id, int16_t digit, int16_t cleared_key_digit,
                                    const uint8_t* certificate, uint32_t length) {
    const std::optional<uint32_t> total = LengthToStore(certificate, length);
    if (!total) return m_Status = qx::kStRefused;
    if (digit != 0) {
        RSA_KEY_PROPERTY property;
        if (Read_RSAKeyProperty(&property) != qx::kSwSuccess) return m_Status;
        if (CertDigit(property, digit) == 2 && Create_CerFile(file_id, digit) != qx::kSwSuccess)
            return m_Status;
    }
    if (External_Authenticate(L::kAuthContainerKey03) != qx::kSwSuccess) return m_Status;
    if (Select_File(file_id) != qx::kSwSuccess) return m_Status;

    const uint8_t zero = 0;
    const uint8_t header[kHeader] = {Hi(*total), Lo(*total)};
    if (myUpdate_Binary(&zero, &zero, header, kHeader, 0) != qx::kSwSuccess) return m_Status;
    for (uint32_t at = 0; at < *total; at += kBlock) {
        const uint32_t offset = kHeader + at;
        const uint8_t p1 = Hi(offset), p2 = Lo(offset);
        if (myUpdate_Binary(&p1, &p2, certificate + at, std::min(kBlock, *total - at), 0) != qx::kSwSuccess)
            return m_Status;
    }
    if (digit == 0) return m_Status;
    return Set_PropertyDigits(digit, "1", cleared_key_digit, "0");
}

// --- Generic family: the caller names the file ------------------------------------------

uint16_t CSmart_Key::Create_CertificateFile(const uint8_t* file_id, int16_t) {
    qx::CardTransaction transaction(m_hReader);
    if (!file_id) return m_Status = qx::kStRefused;
    return Create_CerFile(file_id, 0);
}

uint16_t CSmart_Key::Read_CertificateFile(uint8_t* out, uint32_t* out_length, const uint8_t* file_id) {
    qx::CardTransaction transaction(m_hReader);
    if (!file_id) return m_Status = qx::kStRefused;
    return Read_CerFile(file_id, 0, out, out_length);
}

uint16_t CSmart_Key::Update_CertificateFile(const uint8_t* certificate, uint32_t length,
                                            const uint8_t* file_id) {
    qx::CardTransaction transaction(m_hReader);
    if (!file_id) return m_Status = qx::kStRefused;
    return Update_CerFile(file_id, 0, 0, certificate, length);
}

uint16_t CSmart_Key::Del_CertificateFile(const uint8_t* file_id) {
    qx::CardTransaction transaction(m_hReader);
    if (!file_id) return m_Status = qx::kStRefused;
    if (External_Authenticate(L::kAuthContainerMasterKey) != qx::kSwSuccess) return m_Status;
    return Delete_File(file_id);
}

// --- Exchange and signature families: file 0002 and the property digits ------------------

uint16_t CSmart_Key::Create_CerFileEx(uint32_t) {
    qx::CardTransaction transaction(m_hReader);
    return Create_CerFile(L::kCertificateFile.data(), kExchangeCertDigit);
}

uint16_t CSmart_Key::Create_CerFileSi(uint32_t) {
    qx::CardTransaction transaction(m_hReader);
    return Create_CerFile(L::kCertificateFile.data(), kSignCertDigit);
}

uint16_t CSmart_Key::Read_CerFileEx(uint8_t* out, uint32_t* out_length) {
    qx::CardTransaction transaction(m_hReader);
    return Read_CerFile(L::kCertificateFile.data(), kExchangeCertDigit, out, out_length);
}

uint16_t CSmart_Key::Read_CerFileSi(uint8_t* out, uint32_t* out_length) {
    qx::CardTransaction transaction(m_hReader);
    return Read_CerFile(L::kCertificateFile.data(), kSignCertDigit, out, out_length);
}

uint16_t CSmart_Key::Update_CerFileEx(const uint8_t* certificate, uint32_t length) {
    qx::CardTransaction transaction(m_hReader);
    return Update_CerFile(L::kCertificateFile.data(), kExchangeCertDigit, kSignKeyDigit, certificate, length);
}

uint16_t CSmart_Key::Update_CerFileSi(const uint8_t* certificate, uint32_t length) {
    qx::CardTransaction transaction(m_hReader);
    return Update_CerFile(L::kCertificateFile.data(), kSignCertDigit, kExchangeKeyDigit, certificate, length);
}

// The file and its bytes stay on the card; only the digits change.
uint16_t CSmart_Key::Del_CerFileEx() {
    qx::CardTransaction transaction(m_hReader);
    return Set_PropertyDigits(kExchangeCertDigit, "0", kExchangeKeyDigit, "0");
}

uint16_t CSmart_Key::Del_CerFileSi() {
    qx::CardTransaction transaction(m_hReader);
    return Set_PropertyDigits(kSignCertDigit, "0", kSignKeyDigit, "0");
}

uint16_t CSmart_Key::Revoke_Certicate(int16_t selector) {
    qx::CardTransaction transaction(m_hReader);
    if (selector != 0 && selector != 1) return m_Status = qx::kStRefused;
    RSA_KEY_PROPERTY property;
    if (Read_RSAKeyProperty(&property) != qx::kSwSuccess) return m_Status;
    const int16_t digit = selector == 0 ? kExchangeCertDigit : kSignCertDigit;
    if (CertDigit(property, digit) != 1) return m_Status = qx::kStCertificateAbsent;
    return Modify_RSAKeyProperty("0", digit, 1);
}

// Byte 4 of the key property file holds digits 9 and 10.
uint16_t CSmart_Key::CERIsValid(int16_t* exchange_state, int16_t* sign_state) {
    qx::CardTransaction transaction(m_hReader);
    if (!exchange_state || !sign_state) return m_Status = qx::kStRefused;
    const uint8_t p1 = 0x80 | L::kKeyPropertySfi, p2 = 0x04;
    uint8_t byte = 0;
    if (myRead_Binary(&p1, &p2, &byte, 1, 0, nullptr) != qx::kSwSuccess) {
        *exchange_state = *sign_state = -1;
        return m_Status;
    }
    const auto decimal = [](unsigned digit) { return static_cast<int16_t>(digit <= 9 ? digit : 0); };
    *exchange_state = decimal(byte >> 4);
    *sign_state = decimal(byte & 0x0F);
    return m_Status;
}
