/// @file smart_key.h
/// CSmart_Key: one session with an RSA smart card or USB token.
///
/// Every method returns a 16-bit status word (0x9000 = success, see status.h) and also
/// keeps it as the object's last status; no exception leaves a method. Connect_Port
/// returns the reader handle instead. An object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <qxapp/key_records.h>
#include <qxapp/status.h>

class CSmart_Key;

namespace qx {
namespace detail {
struct KeyAccess;
struct TokenServices;  // the doors of token_services.h
}
namespace layout {
struct KeyEntry;
}
// Narrow, documented ways in for card-issuing tools; provisioning.h describes them and
// adds std::span forms. Declared here because the class lets them in.
uint16_t IssueCard(CSmart_Key& key, const uint8_t* admin_pin, std::size_t admin_length,
                   const uint8_t* user_pin, std::size_t user_length);
uint16_t TransmitApdu(CSmart_Key& key, const uint8_t* command, std::size_t length,
                      std::vector<uint8_t>& response);
}  // namespace qx

using PUBLIC_KEY = qx::PUBLIC_KEY;
using PRIVATE_KEY = qx::PRIVATE_KEY;
using RSA_KEY_PROPERTY = qx::RSA_KEY_PROPERTY;

class CSmart_Key {
public:
    /// Does not touch the reader. The default port 21 is the first PC/SC reader.
    explicit CSmart_Key(int16_t port = 21);
    /// Does not close the reader port: call DisConnect first.
    ~CSmart_Key();
    /// Copies every field, the reader handle, cached PIN and last status included; the
    /// imported public key is copied into the target's own buffers.
    CSmart_Key(const CSmart_Key& other);
    CSmart_Key& operator=(const CSmart_Key& other);

    // --- Session -----------------------------------------------------------------
    uint16_t Get_Handle(uint32_t* handle);
    /// Card information record (15 bytes): version (2), -, type letter, ..., free memory (2).
    uint16_t Get_Info(uint8_t* info, int16_t* length);
    uint16_t Get_ErrorInfo(uint32_t first, uint32_t second);
    uint16_t B64_Code(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
    /// The last status word a method obtained. After Connect_Port returned 0 it tells why:
    /// a reader status (0xE001 no reader at any port scanned, 0xE003 no card, ...), the
    /// card's answer to GET INFO, or 0x9000 when the card answered but is not of this
    /// family.
    uint16_t Get_LastStatus() const { return m_Status; }

    // --- Reader connection ---------------------------------------------------------
    /// Opens the first port that answers (21..24 then 1..4, or 0..4), resets the card,
    /// reads its information record and sets the capability flags. Returns the reader
    /// handle, 0 when the card was not accepted (the port then stays open).
    uint32_t Connect_Port(int16_t port);
    uint16_t DisConnect();
    /// atr: at least 52 bytes.
    uint16_t Reset_Card(uint8_t* atr, int32_t* length);
    uint16_t Set_TimeOut(uint32_t first, uint32_t second);

    // --- APDU exchange -------------------------------------------------------------
    /// GET RESPONSE; buffer: at least 256 bytes; the low byte of expected is Le.
    uint16_t Get_Response(uint8_t* buffer, int32_t expected);

    // --- Card commands ---------------------------------------------------------------
    uint16_t Select_File(const uint8_t* file_id);
    uint16_t Get_Challenge(uint8_t* out, uint32_t count);
    uint16_t External_Authenticate(uint8_t key_type);

    // --- Card issuance ---------------------------------------------------------------
    uint16_t Create_Card(int16_t option);
    uint16_t Clear_AppDir(const uint8_t* name, int16_t length);

    // --- Container list --------------------------------------------------------------
    /// record 0 reads every record: the buffer then needs 128 bytes per record (1280).
    uint16_t Read_ContainerList(uint8_t* out, int16_t* out_length, int16_t record);
    /// Writes `length` bytes (at most 128) as record `record`, padded with 0xFF to 128
    /// bytes in a copy: the caller's buffer is left as it was.
    uint16_t Update_ContainerList(uint8_t* record_data, int16_t length, int16_t record);
    uint16_t Select_KeyContainer(const uint8_t* name, int16_t length, uint8_t* file_id);
    uint16_t Create_KeyContainer(const uint8_t* name, int16_t length);
    uint16_t Active_KeyContainer(const uint8_t* name, int16_t length);
    uint16_t Revoke_KeyContainer(const uint8_t* name, int16_t length);

    // --- PIN services ------------------------------------------------------------------
    uint16_t VerifyPin();
    uint16_t ChangePin(const uint8_t* old_pin, uint32_t old_length, const uint8_t* new_pin,
                       uint32_t new_length);
    /// input: L1, L1 bytes of administrator PIN, L2, L2 bytes of new user PIN;
    /// length: the input's size in bytes, so that lengths running past its end are refused,
    /// or 0 for "not given" (the embedded lengths alone then say how much is read).
    uint16_t UnBlockPin(const uint8_t* input, uint32_t length);
    uint16_t Verify_MPin(const uint8_t* pin, uint32_t length);
    uint16_t Verify_PersonPin(const uint8_t* pin, uint32_t length);
    uint16_t Change_MPin(const uint8_t* data, uint32_t length);
    uint16_t Change_PersonPin(const uint8_t* data, uint32_t length);
    uint16_t UnBlock_MPin(const uint8_t* new_pin, uint32_t length);
    uint16_t UnBlock_PersonPin(const uint8_t* new_pin, uint32_t length);

    // --- Key properties ------------------------------------------------------------------
    uint16_t Modify_RSAKeyProperty(const char* value, int16_t position, int16_t count);
    uint16_t Read_RSAKeyProperty(RSA_KEY_PROPERTY* property);
    uint16_t KeyIsValid(int16_t* exchange_state, int16_t* sign_state);

    // --- Key slots, key generation, import and export -----------------------------------
    // Key type (slot of the selected container): 0 exchange 1024, 1 exchange 512,
    // 2 signature 1024, 3 signature 512. Records reference buffers large enough for the
    // key (modulus 128, exponent 5, components 64 bytes each).
    /// Generates a pair into the slot and returns both keys (plain export of the private key).
    uint16_t GenerateRSAKey_LoadPubandPri(PUBLIC_KEY* public_key, PRIVATE_KEY* private_key,
                                          int16_t key_type);
    /// Generates a pair into the slot and returns the public key only.
    uint16_t GenerateRSAKey_LoadPub(PUBLIC_KEY* public_key, int16_t key_type);
    /// The stored public key of the exchange (kind 0) or signature (kind 1) key.
    uint16_t Get_PublicKey(PUBLIC_KEY* public_key, int16_t kind);
    /// Keeps a public key for later encryption and verification (host or card, by the
    /// card's capabilities). bits must be 1024 or 512.
    uint16_t ImportPubkey(const PUBLIC_KEY* public_key);
    uint16_t SavePubkey(const PUBLIC_KEY* public_key, int16_t key_type);
    uint16_t SavePrikey(const PRIVATE_KEY* private_key, int16_t key_type);
    uint16_t Create_PublickeyFile(int16_t key_type);
    uint16_t Create_PrivatekeyFile(int16_t key_type);

    // --- Symmetric ciphers -----------------------------------------------------------------
    /// direction 0 encrypt, 1 decrypt; mode 0 ECB, 1 CBC (input = IV || data).
    uint16_t EnDe_Software(int16_t direction, const uint8_t* key, int32_t key_length,
                           const uint8_t* in, uint32_t in_length, uint8_t* out,
                           uint32_t* out_length, int16_t mode);
    uint16_t RC2_EnDe(int16_t direction, const uint8_t* key, int32_t key_length,
                      const uint8_t* in, uint32_t in_length, uint8_t* out, uint32_t* out_length,
                      int16_t mode);
    /// The card's own block cipher: 16-byte key, input a multiple of 16, at most 240 bytes.
    uint16_t SSF33_EnDe(uint8_t operation, const uint8_t* key, uint32_t key_length,
                        const uint8_t* in, uint32_t in_length, uint8_t* out,
                        uint32_t* out_length);
    /// response: at least 256 bytes.
    uint16_t Create_SessionKey(const uint8_t* data, int16_t length, uint8_t* response);

    // --- Certificate files, CSP information file, digital envelopes ---------------------
    // All work on the container directory currently selected. A certificate file holds a
    // 2-byte big-endian length and at most 2048 certificate bytes. The generic family
    // names the file; the Ex (exchange) and Si (signature) families use file 0002 and keep
    // the key property digits 9 / 10 (certificate stored) in step.
    /// Creates a 2050-byte certificate file (container master key); 6A84 when the card
    /// reports less than 2066 bytes free. The second argument is not used.
    uint16_t Create_CertificateFile(const uint8_t* file_id, int16_t unused);
    /// Only when property digit 9 (10) is 2; sets it to 0. The argument is not used.
    uint16_t Create_CerFileEx(uint32_t unused);
    uint16_t Create_CerFileSi(uint32_t unused);
    /// out: at least 2048 bytes. A stored length over 2048 is refused (0x1006); a block
    /// that cannot be read ends the read with its status and a length of 0.
    uint16_t Read_CertificateFile(uint8_t* out, uint32_t* out_length, const uint8_t* file_id);
    /// Only when property digit 9 (10) is 1; otherwise status 0 and length 0.
    uint16_t Read_CerFileEx(uint8_t* out, uint32_t* out_length);
    uint16_t Read_CerFileSi(uint8_t* out, uint32_t* out_length);
    /// length 0 takes the length from the certificate's DER header. Over 2048 bytes, a
    /// header without a length rule, or a DER SEQUENCE whose header disagrees with the
    /// length given, is refused with 0 before anything is sent.
    uint16_t Update_CertificateFile(const uint8_t* certificate, uint32_t length, const uint8_t* file_id);
    /// Also sets digit 9 to 1 and digit 12 to 0 (Si: digit 10 to 1, digit 11 to 0); a
    /// digit of 2 makes the file first.
    uint16_t Update_CerFileEx(const uint8_t* certificate, uint32_t length);
    uint16_t Update_CerFileSi(const uint8_t* certificate, uint32_t length);
    uint16_t Del_CertificateFile(const uint8_t* file_id);
    /// Delete no file: Ex sets digits 9 and 11 to 0, Si digits 10 and 12.
    uint16_t Del_CerFileEx();
    uint16_t Del_CerFileSi();
    /// selector 0 exchange, 1 signature: a stored certificate's digit back to 0 (its bytes
    /// stay in the file); 0x1004 when none is stored.
    uint16_t Revoke_Certicate(int16_t selector);
    /// Digits 9 and 10 as decimal values (a letter gives 0); both -1 when the read fails.
    uint16_t CERIsValid(int16_t* exchange_state, int16_t* sign_state);
    /// out: at least 12 bytes.
    uint16_t Read_CSPinfoFile(uint8_t* out, uint32_t* out_length);
    /// 1 to 12 bytes, written from offset 0; other lengths are refused with 0.
    uint16_t Update_CSPinfoFile(const uint8_t* data, uint32_t length);
    /// Seals data for the container's exchange key (on the card). enciphered: at least
    /// length rounded up to a multiple of 8 bytes; key_block: exactly 128 bytes are
    /// written (a 512-bit key's 64-byte block is followed by 64 zero bytes). Status 0 and
    /// length 0 when the container has no exchange key.
    uint16_t Generate_Envelope(const uint8_t* data, uint32_t length, uint8_t* enciphered,
                               uint32_t* enciphered_length, uint8_t* key_block);
    /// Opens an envelope with the exchange private key (user PIN). key_block: 128 bytes;
    /// enciphered_length: a multiple of 8; out: at least enciphered_length bytes. Trailing
    /// 0x00 bytes of the data do not survive the envelope's zero padding.
    uint16_t Open_Envelope(const uint8_t* key_block, const uint8_t* enciphered,
                           uint32_t enciphered_length, uint8_t* out, uint32_t* out_length);

    // --- RSA encryption, hashing, signing and verification ----------------------------
    // RSA blocks (input and output) travel least significant byte first. K is the modulus
    // length in bytes of the key used: 128 (1024 bits) or 64 (512 bits).

    /// Encrypts with the container's exchange public key, or with the key imported by
    /// ImportPubkey. The message is cut into blocks of K-1 bytes; every block but the last
    /// is encrypted raw, the last one padded (type 3). out: K bytes per block. Refused with
    /// 0 before anything is sent: an empty message, and a last block of more than K-11
    /// bytes (a message whose length leaves 118..127 bytes, or 54..63 for 512 bits).
    uint16_t RSA_Encrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* out_length);
    /// Decrypts what RSA_Encrypt produced, with the container's exchange private key (the
    /// user PIN is proved first). in: whole blocks of K bytes; out: K-1 bytes per block.
    uint16_t RSA_Decrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* out_length);
    /// Smoke sequence: select AD F1, read the key states, import its exchange public key and
    /// encrypt 100 bytes with it. Returns the encryption's status.
    uint16_t appfuntest();

    /// Digests on the card or the host (capability flags); digest: 20 (SHA-1) / 16 (MD5)
    /// bytes. An empty message is allowed.
    uint16_t SHA1_Compress(const uint8_t* message, uint32_t length, uint8_t* digest,
                           uint32_t* digest_length);
    uint16_t MD5_Compress(const uint8_t* message, uint32_t length, uint8_t* digest,
                          uint32_t* digest_length);

    /// Signs with the exchange or the signature private key (user PIN proved first). 20 bytes
    /// are signed as a SHA-1 digest, 16 as an MD5 digest (PKCS #1 v1.5 DigestInfo), anything
    /// else as it is; data longer than K-1 bytes are signed in pieces of K-1, all but the
    /// last raw. signature: K bytes per piece. Refused with 0: empty data, a last piece of
    /// more than K-11 bytes.
    uint16_t DigitalSign_Exchangekey(const uint8_t* data, uint32_t length, uint8_t* signature,
                                     uint32_t* signature_length);
    uint16_t DigitalSign_Signkey(const uint8_t* data, uint32_t length, uint8_t* signature,
                                 uint32_t* signature_length);
    /// 0x9000 when the signature is exactly the one of `expected` under the public key (the
    /// container's, or the imported one); 0 when it is not; otherwise the status that stopped
    /// the check. `expected` is only read.
    uint16_t VerifySign_Exchangekey(const uint8_t* signature, uint32_t signature_length,
                                    const uint8_t* expected, uint32_t expected_length);
    uint16_t VerifySign_Signkey(const uint8_t* signature, uint32_t signature_length,
                                const uint8_t* expected, uint32_t expected_length);
    /// Do nothing; return the last status.
    uint16_t DigitalSign(const uint8_t* data, uint32_t length, uint8_t* signature,
                         uint32_t* signature_length);
    uint16_t Signature_Verify(const uint8_t* first, uint32_t first_length, const uint8_t* second,
                              uint32_t second_length);

private:
    friend struct qx::detail::KeyAccess;
    friend uint16_t qx::IssueCard(CSmart_Key&, const uint8_t*, std::size_t, const uint8_t*, std::size_t);
    friend uint16_t qx::TransmitApdu(CSmart_Key&, const uint8_t*, std::size_t, std::vector<uint8_t>&);
    friend struct qx::detail::TokenServices;

    // APDU exchange. response_length: in = capacity of response, out = bytes received.
    uint16_t Send_Command(const uint8_t* command, int16_t length, uint8_t* response,
                          int16_t* response_length);

    // File commands.
    uint16_t Create_File(const uint8_t* file_type, const uint8_t* data, uint32_t length);
    uint16_t Delete_File(const uint8_t* file_id);
    uint16_t Clear_DF();
    uint16_t myRead_Binary(const uint8_t* p1, const uint8_t* p2, uint8_t* out, uint32_t expected,
                           int16_t mode, const uint8_t* mac);
    uint16_t myRead_Record(const uint8_t* p1, const uint8_t* p2, uint8_t* out, uint32_t expected,
                           int16_t mode, const uint8_t* mac);
    uint16_t myUpdate_Binary(const uint8_t* p1, const uint8_t* p2, const uint8_t* data,
                             uint32_t length, int16_t mode);
    uint16_t myUpdate_Record(const uint8_t* p1, const uint8_t* p2, const uint8_t* data,
                             uint32_t length, int16_t mode);

    // Key and PIN commands.
    uint16_t Verify_Pin(const uint8_t* pin, uint32_t length, uint8_t reference);
    uint16_t Change_Pin(const uint8_t* data, uint32_t length, uint8_t reference);
    uint16_t UnBlock_Pin(const uint8_t* data, uint32_t length, uint8_t reference);
    uint16_t Write_Key(const uint8_t* p1, const uint8_t* p2, const uint8_t* data, uint32_t length,
                       int16_t mode);
    uint16_t Read_KeyPara(int16_t number, uint8_t* out, int16_t expected);
    uint16_t Save_KeyPara(int16_t number, const uint8_t* data, int16_t length);

    // Card issuance.
    uint16_t CreateCard_Info(const uint8_t* pin_blob, int16_t length, int16_t option);
    uint16_t CreateCard_Defaul(const uint8_t* pin_blob, int16_t unused);
    uint16_t CreateADF_keycontainer(const uint8_t* file_id, uint16_t size);

    // Key generation and key files (host blobs or the card's RSA key files).
    uint16_t Generate_RSAKey(const uint8_t* public_id, const uint8_t* private_id,
                             PUBLIC_KEY* public_key, PRIVATE_KEY* private_key, int16_t mode,
                             int16_t size_code);
    uint16_t Generate_RSAKeySave(const uint8_t* public_id, const uint8_t* private_id,
                                 PUBLIC_KEY* public_key, int16_t mode, int16_t size_code);
    // size_code: the slot's size (0 = 1024, 1 = 512 bits); the file id cannot tell them.
    uint16_t Get_PubKey(const uint8_t* file_id, int16_t size_code, PUBLIC_KEY* public_key);
    // The selected transparent key file: a blob of `length` bytes from offset 0.
    uint16_t Write_KeyBlobFile(const uint8_t* blob, uint32_t length);
    // Reads the whole blob (head included) into buffer (512 bytes); length: its size.
    uint16_t Read_KeyBlobFile(uint8_t* buffer, uint32_t* length);
    // The steps both generation methods share; private_key null: only the public key is
    // handed back.
    uint16_t Generate_IntoSlot(PUBLIC_KEY* public_key, PRIVATE_KEY* private_key, int16_t key_type);
    // Creates one key file of a slot unless the property file already records it.
    uint16_t Ensure_KeyFile(const RSA_KEY_PROPERTY& property, int16_t key_type, bool public_file);

    // Symmetric cipher workers (host).
    uint16_t DES_Encrypt(const uint8_t* key, int32_t key_length, const uint8_t* in,
                         uint32_t in_length, uint8_t* out, uint32_t* out_length, int16_t mode);
    uint16_t DES_Decrypt(const uint8_t* key, int32_t key_length, const uint8_t* in,
                         uint32_t in_length, uint8_t* out, uint32_t* out_length, int16_t mode);
    uint16_t RC2_Encrypt(const uint8_t* key, int32_t key_length, const uint8_t* in,
                         uint32_t in_length, uint8_t* out, uint32_t* out_length, int16_t mode);
    uint16_t RC2_Decrypt(const uint8_t* key, int32_t key_length, const uint8_t* in,
                         uint32_t in_length, uint8_t* out, uint32_t* out_length, int16_t mode);

    // Certificate files and envelopes. digit: the key property digit of the family (9
    // exchange, 10 signature; 0 for the generic family, which leaves the property alone).
    uint16_t Create_CerFile(const uint8_t* file_id, int16_t digit);
    uint16_t Read_CerFile(const uint8_t* file_id, int16_t digit, uint8_t* out, uint32_t* out_length);
    uint16_t Update_CerFile(const uint8_t* file_id, int16_t digit, int16_t cleared_key_digit,
                            const uint8_t* certificate, uint32_t length);
    // Two key property digits, one after the other; the first failure ends it.
    uint16_t Set_PropertyDigits(int16_t first, const char* first_value, int16_t second,
                                const char* second_value);
    uint16_t GenerateEnvelope_Hardware(const uint8_t* file_id, const uint8_t* algorithm,
                                       const uint8_t* data, uint32_t length, uint8_t* enciphered,
                                       uint32_t* enciphered_length, uint8_t* key_block);
    uint16_t OpenEnvelope_Hardware(const uint8_t* file_id, const uint8_t* algorithm,
                                   const uint8_t* key_block, const uint8_t* enciphered,
                                   uint32_t length, uint8_t* out, uint32_t* out_length);
    // No host path: both return the last status.
    uint16_t GenerateEnvelope_Software(const uint8_t* algorithm, const uint8_t* data,
                                       uint32_t length, uint8_t* enciphered,
                                       uint32_t* enciphered_length, uint8_t* key_block);
    uint16_t OpenEnvelope_Software(const uint8_t* algorithm, const uint8_t* key_block,
                                   const uint8_t* enciphered, uint32_t length, uint8_t* out,
                                   uint32_t* out_length);

    // Loads one key entry: a fresh card challenge, the entry wrapped under its wrapping key
    // in secure-messaging form, WRITE KEY with CLA 84.
    uint16_t Load_KeyEntry(const qx::layout::KeyEntry& entry, const uint8_t* value);

    // Keeps a transformed user PIN (at most 16 bytes) as the object's PIN cache.
    void Cache_Pin(const uint8_t* pin, uint32_t length);
    // EXTERNAL AUTHENTICATE with a PIN key (reference 01 user PIN, 02 administrator PIN).
    uint16_t Prove_PinKey(uint8_t reference, const uint8_t* pin, uint32_t length);
    // Writes a new user PIN key under the PIN-change key and caches the new PIN.
    uint16_t Write_UserPinKey(const uint8_t* pin, uint32_t length);
    // UNBLOCK under the issuer key with the given reference (P2).
    uint16_t Unblock_WithIssuerKey(const uint8_t* new_pin, uint32_t length, uint8_t reference);

    void CopyFrom(const CSmart_Key& other);

    // RSA encryption, hashing and signing workers. key_bits: the size of the key the
    // container's key property names (1024 or 512), which sets the block size.
    uint16_t RSAEncrypt_Hardware(const uint8_t* file_id, uint32_t key_bits, const uint8_t* in,
                                 uint32_t length, uint8_t* out, uint32_t* out_length);
    uint16_t RSAEncrypt_Software(const PUBLIC_KEY* key, const uint8_t* in, uint32_t length,
                                 uint8_t* out, uint32_t* out_length);
    uint16_t RSADecrypt_Hardware(const uint8_t* file_id, uint32_t key_bits, const uint8_t* in,
                                 uint32_t length, uint8_t* out, uint32_t* out_length);
    uint16_t RSADecrypt_Software(const PRIVATE_KEY* key, const uint8_t* in, uint32_t length,
                                 uint8_t* out, uint32_t* out_length);
    uint16_t SHA1_Hardware(const uint8_t* message, uint32_t length, uint8_t* digest,
                           uint32_t* digest_length);
    uint16_t MD5_Hardware(const uint8_t* message, uint32_t length, uint8_t* digest,
                          uint32_t* digest_length);
    uint16_t SHA1_Software(const uint8_t* message, uint32_t length, uint8_t* digest,
                           uint32_t* digest_length);
    uint16_t MD5_Software(const uint8_t* message, uint32_t length, uint8_t* digest,
                          uint32_t* digest_length);
    uint16_t Hash_Hardware(uint8_t algorithm, uint32_t size, const uint8_t* message,
                           uint32_t length, uint8_t* digest, uint32_t* digest_length);
    uint16_t DigitalSign_Hardware(const uint8_t* file_id, uint32_t key_bits, const uint8_t* data,
                                  uint32_t length, uint8_t* signature, uint32_t* signature_length);
    uint16_t DigitalSign_Software(const PRIVATE_KEY* key, const uint8_t* data, uint32_t length,
                                  uint8_t* signature, uint32_t* signature_length);
    uint16_t SignVerify_Hardware(const uint8_t* file_id, uint32_t key_bits, const uint8_t* signature,
                                 uint32_t signature_length, const uint8_t* expected,
                                 uint32_t expected_length);
    uint16_t SignVerify_Software(const PUBLIC_KEY* key, const uint8_t* signature,
                                 uint32_t signature_length, const uint8_t* expected,
                                 uint32_t expected_length);
    // The public signing and verification methods for one key kind (0 exchange, 1 signature).
    uint16_t Sign_WithKind(int kind, const uint8_t* data, uint32_t length, uint8_t* signature,
                           uint32_t* signature_length);
    uint16_t Verify_WithKind(int kind, const uint8_t* signature, uint32_t signature_length,
                             const uint8_t* expected, uint32_t expected_length);
    // One RSA operation on the selected key file: 80 ins 40 00 K operand, no Le; the K-byte
    // result (operand order) into result. A result of any other length is refused (0).
    uint16_t RSA_CardBlock(uint8_t ins, const uint8_t* operand, uint32_t k, uint8_t* result);
    // Reads and decodes the private key blob of the selected container (host RSA).
    uint16_t Load_PrivateKeyBlob(const uint8_t* file_id, PRIVATE_KEY* key);

    int16_t m_Port;
    int32_t m_Slot;
    uint16_t m_Baud;
    int16_t m_PortOption;
    uint8_t m_PinLen;
    uint8_t m_Pin[16];
    int16_t m_PubKeyMode;
    PUBLIC_KEY m_PubKey;
    uint32_t m_hReader;
    uint16_t m_Status;
    // The key container directory the card last reported as selected (00 00 = none or
    // not a container): tells container 1 from the others when a directory is rebuilt
    // without naming it.
    uint8_t m_CurrentDf[2];
};
