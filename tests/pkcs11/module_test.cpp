// The PKCS#11 module loaded as applications load it (dlopen, C_GetFunctionList), on an
// issued virtual token, and driven by pkcs11-tool and OpenSSL where they are installed.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "e2e/issued_token.h"

namespace {

using qx::testing::IssuedTokenTest;

// Fixture that loads the built module with dlopen, takes its function list and initializes it;
// every test starts with an initialized module and ends with it finalized and unloaded.
class ModuleTest : public IssuedTokenTest {
protected:
    // ASSERT failures here return from SetUp, and gtest then skips the test body. TearDown still
    // runs, which is why it checks f_ and handle_ for null.
    void SetUp() override {
        IssuedTokenTest::SetUp();
        // Gives this fixture an issued token to work against before the module is loaded.
        UseIssuedToken('I');
        ::setenv("QXAPP_READER", "virtual", 1);
        // RTLD_NOW resolves every symbol at load, so a module with a missing symbol fails here and
        // dlerror reports it. RTLD_LOCAL keeps the module's symbols out of the global namespace,
        // as an application loading a PKCS#11 module would.
        handle_ = ::dlopen(QX_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << ::dlerror();
        // C_GetFunctionList is the only symbol looked up by name; every other call goes through
        // the returned table f_.
        auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle_, "C_GetFunctionList"));
        ASSERT_NE(get, nullptr);
        ASSERT_EQ(get(&f_), CKR_OK);
        // The flag is CKF_OS_LOCKING_OK and no mutex callbacks are given, so the module may use
        // its own OS locking.
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        ASSERT_EQ(f_->C_Initialize(&args), CKR_OK);
    }
    // Undoes SetUp in reverse order: finalize, unload, then reset QXAPP_READER to "none". The
    // C_Finalize result is ignored because a test may already have finalized the module.
    void TearDown() override {
        if (f_) f_->C_Finalize(nullptr);
        if (handle_) ::dlclose(handle_);
        ::setenv("QXAPP_READER", "none", 1);
        IssuedTokenTest::TearDown();
    }

    // Opens a read-write session on kSlot. A failure is only an EXPECT, so the caller gets handle
    // 0 and its later calls fail on it.
    CK_SESSION_HANDLE Open() {
        CK_SESSION_HANDLE s = 0;
        EXPECT_EQ(f_->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
        return s;
    }
    // The PKCS#11 API takes a non-const byte pointer, so the PIN's characters are cast in place.
    // The length is the string's size and carries no terminator.
    CK_RV Login(CK_SESSION_HANDLE s, const std::string& pin, CK_USER_TYPE user = CKU_USER) {
        return f_->C_Login(s, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
    }
    // Reads the token flags fresh on each call, so the PIN counter flags can be sampled after
    // every login attempt.
    CK_FLAGS TokenFlags() {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(f_->C_GetTokenInfo(kSlot, &info), CKR_OK);
        return info.flags;
    }
    // A fresh 1024-bit pair with CKA_ID 42; the private and public handles.
    std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> Generate(CK_SESSION_HANDLE s, CK_ULONG bits = 1024) {
        // The public template fixes the modulus size and asks for a token object. The private
        // template carries the one-byte CKA_ID 0x42 and the label.
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_BYTE id[] = {0x42};
        // The label's length is sizeof label - 1, which leaves out the terminating NUL;
        // ObjectsFollowTheLoginAndKeepTheirSecrets expects a length of exactly 11 for it.
        char label[] = "pkcs11-test";
        CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &yes, sizeof yes}};
        CK_ATTRIBUTE priv[] = {{CKA_ID, id, sizeof id}, {CKA_LABEL, label, sizeof label - 1}};
        CK_OBJECT_HANDLE pub_handle = 0, priv_handle = 0;
        EXPECT_EQ(f_->C_GenerateKeyPair(s, &mechanism, pub, 2, priv, 2, &pub_handle, &priv_handle), CKR_OK);
        // The private handle comes first, matching the [priv, pub] bindings in the tests.
        return {priv_handle, pub_handle};
    }
    // The public key as OpenSSL sees it, from CKA_MODULUS and CKA_PUBLIC_EXPONENT.
    EVP_PKEY* PublicKey(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE pub) {
        // 256 bytes hold a modulus of up to 2048 bits, so the 512- and 1024-bit test keys fit. The
        // module writes the real lengths back into ulValueLen.
        std::vector<uint8_t> n(256), e(8);
        CK_ATTRIBUTE t[] = {{CKA_MODULUS, n.data(), n.size()}, {CKA_PUBLIC_EXPONENT, e.data(), e.size()}};
        EXPECT_EQ(f_->C_GetAttributeValue(s, pub, t, 2), CKR_OK);
        // Only the ulValueLen bytes the module wrote are converted, read as a big-endian unsigned
        // number. For a 1024-bit key that is 128 bytes of n.
        BIGNUM* bn_n = BN_bin2bn(n.data(), static_cast<int>(t[0].ulValueLen), nullptr);
        BIGNUM* bn_e = BN_bin2bn(e.data(), static_cast<int>(t[1].ulValueLen), nullptr);
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, bn_n);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, bn_e);
        // OSSL_PARAM_BLD_to_param builds the parameter array from the BIGNUMs. The builder and the
        // BIGNUMs are freed only after the key has been made from it.
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY* key = nullptr;
        EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
        EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(build);
        BN_free(bn_n);
        BN_free(bn_e);
        // The caller owns the returned key and must EVP_PKEY_free it.
        return key;
    }

    // The slot ID the module is expected to report for the issued token.
    // SlotAndTokenDescribeTheIssuedCard checks it, and every Open uses it.
    static constexpr CK_SLOT_ID kSlot = 21;
    void* handle_ = nullptr;
    CK_FUNCTION_LIST_PTR f_ = nullptr;
};

TEST_F(ModuleTest, SlotAndTokenDescribeTheIssuedCard) {
    CK_ULONG count = 0;
    // The first call passes a null list, which only asks for the count of slots with a token
    // present.
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    CK_SLOT_ID slot = 0;
    count = 0;
    // With count reset to 0, the call must refuse the buffer as too small and write back the real
    // count, 1. The retry at the next step then succeeds.
    EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, &slot, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    EXPECT_EQ(slot, kSlot);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(f_->C_GetTokenInfo(kSlot, &info), CKR_OK);
    // Token labels are space-padded and not NUL-terminated, so only the first six bytes are
    // compared.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 6), "QXapp ");
    EXPECT_EQ(info.flags & (CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED),
              CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED);
    CK_MECHANISM_INFO mechanism{};
    // For CKM_RSA_PKCS, key sizes are in bits: 512 to 1024.
    ASSERT_EQ(f_->C_GetMechanismInfo(kSlot, CKM_RSA_PKCS, &mechanism), CKR_OK);
    EXPECT_EQ(mechanism.ulMinKeySize, 512u);
    EXPECT_EQ(mechanism.ulMaxKeySize, 1024u);
    // Any slot other than kSlot, here 99, is refused as invalid.
    EXPECT_EQ(f_->C_GetTokenInfo(99, &info), CKR_SLOT_ID_INVALID);
}

TEST_F(ModuleTest, WrongPinCountsDownWithFlagsThenLocks) {
    const CK_SESSION_HANDLE s = Open();
    // A single wrong PIN is expected to set CKF_USER_PIN_COUNT_LOW right away.
    EXPECT_EQ(Login(s, "9999"), CKR_PIN_INCORRECT);
    EXPECT_TRUE(TokenFlags() & CKF_USER_PIN_COUNT_LOW);
    CK_RV rv = CKR_PIN_INCORRECT;
    bool final_try_seen = false;
    // Up to 20 further wrong attempts are made, stopping at the first answer that is not
    // CKR_PIN_INCORRECT. Before each attempt the flags are sampled, to catch
    // CKF_USER_PIN_FINAL_TRY on the last try.
    for (int i = 0; i < 20 && rv == CKR_PIN_INCORRECT; ++i) {
        final_try_seen |= (TokenFlags() & CKF_USER_PIN_FINAL_TRY) != 0;
        rv = Login(s, "9999");
    }
    EXPECT_TRUE(final_try_seen);
    // The attempt that uses up the counter answers CKR_PIN_LOCKED itself, not CKR_PIN_INCORRECT.
    EXPECT_EQ(rv, CKR_PIN_LOCKED);
    EXPECT_TRUE(TokenFlags() & CKF_USER_PIN_LOCKED);
    // Once the PIN is locked, even the correct user PIN is refused with CKR_PIN_LOCKED.
    EXPECT_EQ(Login(s, qx::testing::kUserPin), CKR_PIN_LOCKED);

    // The administrator sets a new user PIN, which clears the counter flags.
    EXPECT_EQ(Login(s, qx::testing::kAdminPin, CKU_SO), CKR_OK);
    // This is a non-const string because data() must give a mutable pointer for the
    // CK_UTF8CHAR_PTR cast.
    std::string fresh = "5678";
    EXPECT_EQ(f_->C_InitPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(fresh.data()), fresh.size()), CKR_OK);
    EXPECT_EQ(f_->C_Logout(s), CKR_OK);
    // The flags are read after C_Logout, so they describe the token with the new user PIN in
    // place.
    EXPECT_EQ(TokenFlags() & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_COUNT_LOW), 0u);
    EXPECT_EQ(Login(s, fresh), CKR_OK);
}

TEST_F(ModuleTest, SetPinChangesTheUserPin) {
    const CK_SESSION_HANDLE s = Open();
    // The strings are non-const so the lambda p can take mutable data() pointers for C_SetPIN.
    std::string old_pin = qx::testing::kUserPin, new_pin = "24680", wrong = "0000";
    auto p = [](std::string& x) { return reinterpret_cast<CK_UTF8CHAR_PTR>(x.data()); };
    // C_SetPIN runs in a session with no login; the old PIN given is checked, and a wrong one is
    // refused.
    EXPECT_EQ(f_->C_SetPIN(s, p(wrong), wrong.size(), p(new_pin), new_pin.size()), CKR_PIN_INCORRECT);
    EXPECT_EQ(f_->C_SetPIN(s, p(old_pin), old_pin.size(), p(new_pin), new_pin.size()), CKR_OK);
    // After the change, the old PIN counts as incorrect and only new_pin logs in.
    EXPECT_EQ(Login(s, old_pin), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(s, new_pin), CKR_OK);
}

TEST_F(ModuleTest, SignsAndDecryptsWithAGeneratedKey) {
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s, qx::testing::kUserPin), CKR_OK);
    // Generate's default makes a 1024-bit key, so its signatures and cipher blocks are 128 bytes.
    const auto [priv, pub] = Generate(s);
    ASSERT_NE(priv, 0u);
    EVP_PKEY* key = PublicKey(s, pub);

    // SHA256-RSA-PKCS, with the two-call convention on the signature length.
    const std::string message = "signed through the module";
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(f_->C_SignInit(s, &mechanism, priv), CKR_OK);
    CK_ULONG length = 0;
    auto* data = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(message.data()));
    // A null output buffer asks only for the signature length: 128 bytes for a 1024-bit modulus.
    ASSERT_EQ(f_->C_Sign(s, data, message.size(), nullptr, &length), CKR_OK);
    ASSERT_EQ(length, 128u);
    std::vector<uint8_t> signature(length);
    CK_ULONG short_length = 10;
    // A too-small buffer gets CKR_BUFFER_TOO_SMALL and the needed length, 128, written back. The
    // signing operation stays active, so the next call under the same C_SignInit still succeeds.
    ASSERT_EQ(f_->C_Sign(s, data, message.size(), signature.data(), &short_length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(short_length, 128u);
    ASSERT_EQ(f_->C_Sign(s, data, message.size(), signature.data(), &length), CKR_OK);
    EVP_MD_CTX* verify = EVP_MD_CTX_new();
    // OpenSSL checks the module's signature against the public key read back through PublicKey,
    // hashing the message with SHA-256 itself.
    ASSERT_EQ(EVP_DigestVerifyInit(verify, nullptr, EVP_sha256(), nullptr, key), 1);
    EXPECT_EQ(EVP_DigestVerify(verify, signature.data(), signature.size(),
                               reinterpret_cast<const uint8_t*>(message.data()), message.size()),
              1);
    EVP_MD_CTX_free(verify);

    // Decryption of what OpenSSL encrypts, and one answer for a block that is not type 2.
    EVP_PKEY_CTX* encrypt = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(encrypt), 1);
    // PKCS#1 v1.5 padding, which matches the module's CKM_RSA_PKCS decryption.
    EVP_PKEY_CTX_set_rsa_padding(encrypt, RSA_PKCS1_PADDING);
    std::vector<uint8_t> cipher(128);
    size_t cipher_length = cipher.size();
    ASSERT_EQ(EVP_PKEY_encrypt(encrypt, cipher.data(), &cipher_length,
                               reinterpret_cast<const uint8_t*>(message.data()), message.size()),
              1);
    EVP_PKEY_CTX_free(encrypt);
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(f_->C_DecryptInit(s, &rsa, priv), CKR_OK);
    std::vector<uint8_t> plain(128);
    // plain_length goes in as the buffer capacity and comes back as the length of the recovered
    // message.
    CK_ULONG plain_length = plain.size();
    ASSERT_EQ(f_->C_Decrypt(s, cipher.data(), cipher_length, plain.data(), &plain_length), CKR_OK);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<long>(plain_length)), message);

    // 128 bytes of 0x11 stand for a cipher block that does not decrypt to a type-2 padded block.
    std::vector<uint8_t> garbage(128, 0x11);
    // A second C_DecryptInit is needed, because the successful C_Decrypt above ended the first
    // operation. plain_length is reset to the capacity for the same reason.
    ASSERT_EQ(f_->C_DecryptInit(s, &rsa, priv), CKR_OK);
    plain_length = plain.size();
    EXPECT_EQ(f_->C_Decrypt(s, garbage.data(), garbage.size(), plain.data(), &plain_length),
              CKR_ENCRYPTED_DATA_INVALID);
    EVP_PKEY_free(key);
}

TEST_F(ModuleTest, ObjectsFollowTheLoginAndKeepTheirSecrets) {
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s, qx::testing::kUserPin), CKR_OK);
    // A 512-bit key, the smallest size the mechanism info allows.
    const auto [priv, pub] = Generate(s, 512);
    CK_ULONG bits = 0;
    CK_ATTRIBUTE modulus_bits{CKA_MODULUS_BITS, &bits, sizeof bits};
    ASSERT_EQ(f_->C_GetAttributeValue(s, pub, &modulus_bits, 1), CKR_OK);
    EXPECT_EQ(bits, 512u);

    CK_BBOOL sensitive = CK_FALSE, extractable = CK_TRUE;
    uint8_t exponent[8];
    // One template mixes readable, sensitive and length-only entries. The single call returns
    // CKR_ATTRIBUTE_SENSITIVE yet still fills in every other entry.
    CK_ATTRIBUTE t[] = {{CKA_SENSITIVE, &sensitive, 1},
                        {CKA_EXTRACTABLE, &extractable, 1},
                        {CKA_PRIVATE_EXPONENT, exponent, sizeof exponent},
                        {CKA_LABEL, nullptr, 0}};
    EXPECT_EQ(f_->C_GetAttributeValue(s, priv, t, 4), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(sensitive, CK_TRUE);
    EXPECT_EQ(extractable, CK_FALSE);
    // The private exponent is never returned, and its length is marked CK_UNAVAILABLE_INFORMATION.
    EXPECT_EQ(t[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // The CKA_LABEL entry with a null pValue receives only the label's length, 11.
    EXPECT_EQ(t[3].ulValueLen, std::string("pkcs11-test").size());
    uint8_t tiny[2];
    CK_ATTRIBUTE label{CKA_LABEL, tiny, sizeof tiny};
    // A 2-byte buffer for the 11-byte label fails with CKR_BUFFER_TOO_SMALL, and its length is
    // reported as unavailable, not as the needed size.
    EXPECT_EQ(f_->C_GetAttributeValue(s, priv, &label, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(label.ulValueLen, CK_UNAVAILABLE_INFORMATION);

    // After logout the private key is not found and its handle names nothing.
    ASSERT_EQ(f_->C_Logout(s), CKR_OK);
    CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE find{CKA_CLASS, &private_class, sizeof private_class};
    ASSERT_EQ(f_->C_FindObjectsInit(s, &find, 1), CKR_OK);
    CK_OBJECT_HANDLE found[4];
    // n starts at 9, so reading 0 afterwards shows the module wrote the count.
    CK_ULONG n = 9;
    ASSERT_EQ(f_->C_FindObjects(s, found, 4, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(f_->C_FindObjectsFinal(s), CKR_OK);
    // The same private handle is now invalid for reading attributes.
    EXPECT_EQ(f_->C_GetAttributeValue(s, priv, &label, 1), CKR_OBJECT_HANDLE_INVALID);
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    // For signing, the test expects CKR_USER_NOT_LOGGED_IN, not an invalid-handle error.
    EXPECT_EQ(f_->C_SignInit(s, &mechanism, priv), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(ModuleTest, HandlesOfAFinalizedModuleAreRefused) {
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    CK_SESSION_INFO info{};
    // A session handle opened before C_Finalize is refused with CKR_CRYPTOKI_NOT_INITIALIZED, and
    // so is a second C_Finalize.
    EXPECT_EQ(f_->C_GetSessionInfo(s, &info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    // After the module is initialized again, the old session handle is invalid: sessions do not
    // survive a C_Finalize.
    EXPECT_EQ(f_->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f_->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    CK_C_INITIALIZE_ARGS foreign_locks{};
    // Lambdas that capture nothing convert to the C function pointers the argument struct expects.
    foreign_locks.CreateMutex = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; };
    foreign_locks.DestroyMutex = [](CK_VOID_PTR) -> CK_RV { return CKR_OK; };
    foreign_locks.LockMutex = [](CK_VOID_PTR) -> CK_RV { return CKR_OK; };
    foreign_locks.UnlockMutex = [](CK_VOID_PTR) -> CK_RV { return CKR_OK; };
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    // The mutex callbacks are given but CKF_OS_LOCKING_OK is not set, and the module is expected
    // to refuse this with CKR_CANT_LOCK.
    EXPECT_EQ(f_->C_Initialize(&foreign_locks), CKR_CANT_LOCK);
    // Initialized again so TearDown's C_Finalize finds an initialized module.
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
}

TEST_F(ModuleTest, UnsupportedFunctionsSaySo) {
    // The session has no login. Object handles 1 and 2 are arbitrary, since every call is expected
    // to be refused as unsupported whatever its arguments.
    const CK_SESSION_HANDLE s = Open();
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    CK_BYTE buffer[16] = {};
    CK_ULONG length = sizeof buffer;
    CK_OBJECT_HANDLE object = 0;
    EXPECT_EQ(f_->C_InitToken(kSlot, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f_->C_EncryptInit(s, &mechanism, 1), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f_->C_Encrypt(s, buffer, 1, buffer, &length), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f_->C_VerifyInit(s, &mechanism, 1), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f_->C_Verify(s, buffer, 1, buffer, 1), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f_->C_DecryptUpdate(s, buffer, 1, buffer, &length), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f_->C_GenerateKey(s, &mechanism, nullptr, 0, &object), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f_->C_WrapKey(s, &mechanism, 1, 2, buffer, &length), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f_->C_UnwrapKey(s, &mechanism, 1, buffer, 1, nullptr, 0, &object), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f_->C_DeriveKey(s, &mechanism, 1, nullptr, 0, &object), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f_->C_CopyObject(s, 1, nullptr, 0, &object), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f_->C_SetAttributeValue(s, 1, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f_->C_GetOperationState(s, buffer, &length), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f_->C_SeedRandom(s, buffer, 1), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f_->C_WaitForSlotEvent(0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
}

// pkcs11-tool against the module, on the same token: the way users meet it.
std::string Shell(const std::string& command, int* status) {
    // Runs a shell command and returns its combined output. On success *status gets pclose's wait
    // status, where 0 means the command exited 0. If popen fails, the output is empty and *status
    // keeps the caller's value.
    std::string out;
    // 2>&1 folds stderr into the captured text, so an assertion failure can print the tool's error
    // messages.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    std::array<char, 512> chunk;
    while (size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
    *status = ::pclose(pipe);
    return out;
}

// Drives pkcs11-tool and the openssl command line against the module, in a separate process and on
// the same token directory. Key generation, signature check, decryption, certificate writing and
// the tool's own self-test are each run as one shell command line.
TEST_F(ModuleTest, Pkcs11ToolSignsDecryptsAndPassesItsSelfTest) {
#if defined(__SANITIZE_ADDRESS__)
    // A module built with AddressSanitizer cannot be loaded by pkcs11-tool, which is not.
    f_->C_CloseSession(Open());
    // GTEST_SKIP returns from the test body; TearDown then finalizes the module as usual.
    GTEST_SKIP() << "a module built with AddressSanitizer cannot be loaded by pkcs11-tool";
#endif
    // command -v exits non-zero when the program is not on PATH.
    if (std::system("command -v pkcs11-tool >/dev/null 2>&1") != 0) GTEST_SKIP() << "pkcs11-tool not installed";
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);  // the tool's process opens the token itself
    const std::string dir = token_dir().string();
    // QX_PKCS11_MODULE is pasted in as a string literal. The trailing spaces in tool and login let
    // later pieces be appended directly.
    const std::string tool = "pkcs11-tool --module " QX_PKCS11_MODULE " ";
    const std::string login = "--login --pin " + qx::testing::kUserPin + " ";
    int status = -1;
    // Generates the key pair on the token through the tool, with ID 42 and the label tool-key that
    // p11tool looks for later.
    std::string out = Shell(tool + login + "--keypairgen --key-type rsa:1024 --id 42 --label tool-key", &status);
    ASSERT_EQ(status, 0) << out;
    // The steps are chained with &&, so status is that of the first step that fails. This one
    // exports the public key as DER, converts it to PEM for openssl, and writes the data file the
    // later steps use.
    out = Shell(tool + "--read-object --type pubkey --id 42 -o " + dir + "/pub.der && openssl pkey -pubin -inform DER -in " +
                  dir + "/pub.der -out " + dir + "/pub.pem && echo data > " + dir + "/data.txt",
              &status);
    // ASSERT here because every later step needs pub.pem and data.txt.
    ASSERT_EQ(status, 0) << out;
    // The token signs with SHA256-RSA-PKCS, and openssl dgst verifies the signature against the
    // exported public key.
    out = Shell(tool + login + "--sign --mechanism SHA256-RSA-PKCS --id 42 -i " + dir + "/data.txt -o " + dir +
                  "/sig.bin && openssl dgst -sha256 -verify " + dir + "/pub.pem -signature " + dir + "/sig.bin " +
                  dir + "/data.txt",
              &status);
    EXPECT_EQ(status, 0) << out;
    // openssl pkeyutl encrypts with PKCS#1 v1.5 padding by default, which the token's RSA-PKCS
    // decryption must undo. cmp then fails the chain if the bytes differ.
    out = Shell("openssl pkeyutl -encrypt -pubin -inkey " + dir + "/pub.pem -in " + dir + "/data.txt -out " + dir +
                  "/enc.bin && " + tool + login + "--decrypt --mechanism RSA-PKCS --id 42 -i " + dir + "/enc.bin -o " +
                  dir + "/dec.txt && cmp " + dir + "/dec.txt " + dir + "/data.txt",
              &status);
    EXPECT_EQ(status, 0) << out;
    // A certificate for the key, written and listed.
    out = Shell("openssl genrsa -out " + dir + "/ca.key 2048 && openssl req -new -key " + dir +
                  "/ca.key -subj /CN=qx-test -out " + dir + "/r.csr && openssl x509 -req -in " + dir +
                  "/r.csr -signkey " + dir + "/ca.key -force_pubkey " + dir + "/pub.pem -outform DER -out " + dir +
                  "/cert.der && " + tool + login + "--write-object " + dir + "/cert.der --type cert --id 42 && " +
                  tool + "--list-objects --type cert",
              &status);
    EXPECT_EQ(status, 0) << out;
    // The listing must show the certificate's subject, CN=qx-test.
    EXPECT_NE(out.find("CN=qx-test"), std::string::npos) << out;
    out = Shell(tool + login + "--test", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("No errors"), std::string::npos) << out;
    if (std::system("command -v p11tool >/dev/null 2>&1") == 0) {
        out = Shell("p11tool --provider " QX_PKCS11_MODULE " --list-all-certs", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("tool-key"), std::string::npos) << out;
    }
    // Initializes the module again after the C_Finalize above. An ASSERT failing earlier skips
    // this, and TearDown's C_Finalize then just returns an error that is ignored.
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
}

}  // namespace
