/*
 * Bridges the card library's records and files to OpenSSL and to the commands that use a key
 * container. WithContainer connects through WithCard and, when the user PIN comes from a file or
 * the environment, verifies it first. It then installs a PresetPinUi so the library's own prompts
 * get that same PIN, selects the named container, and runs the body; a scope guard removes the UI
 * again when it returns. The key and certificate helpers build OpenSSL objects from card data or
 * file bytes and serialise them back as DER, PEM, a fingerprint or a subject line. ReadInput and
 * WriteOutput handle whole files, with "-" meaning standard input or output.
 */
#include "container_session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <qxapp/pin_ui.h>

#include "json.h"

namespace qx::tool {
namespace {

// Adapts an OpenSSL free function to std::unique_ptr, so each handle typed below is released on
// every early return.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// BIO_get_mem_data points data into the BIO's own buffer, so the bytes are copied before the
// caller frees the BIO; a length of zero or less yields an empty result.
Bytes BioBytes(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? Bytes(data, data + length) : Bytes();
}

// The exponent buffer holds its big-endian bytes left-aligned, then zero bytes (65537 is
// 01 00 01 00 in the card's 4 bytes): the value is the bytes before the trailing zeros.
PkeyPtr ToEvp(const PUBLIC_KEY& key) {
    // Only 512- and 1024-bit records are accepted, so the modulus read below is 64 or 128 bytes.
    if ((key.bits != 1024 && key.bits != 512) || !key.modulus || !key.exponent) return nullptr;
    size_t exponent_length = 4;
    while (exponent_length > 0 && key.exponent[exponent_length - 1] == 0) --exponent_length;
    // An all-zero exponent buffer leaves no bytes and is refused rather than turned into exponent
    // 0.
    if (exponent_length == 0) return nullptr;
    // BN_bin2bn reads big-endian, so the modulus buffer is taken as most significant byte first,
    // unlike the library's RSA blocks.
    BnPtr n(BN_bin2bn(key.modulus, static_cast<int>(key.bits / 8), nullptr));
    BnPtr e(BN_bin2bn(key.exponent, static_cast<int>(exponent_length), nullptr));
    BldPtr bld(OSSL_PARAM_BLD_new());
    // Any allocation or push failure returns null; the unique_ptrs free whatever was already
    // built.
    if (!n || !e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return nullptr;
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    // Fromdata with EVP_PKEY_PUBLIC_KEY builds a public-only RSA key; the raw pkey is owned by
    // nobody until it is wrapped on return.
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    return PkeyPtr(pkey);
}

}  // namespace

// The container name is required on every command that uses this; the PIN options are labelled for
// the user PIN and its environment variable.
void AddContainerOptions(CLI::App* command, ContainerChoice& choice) {
    command->add_option("--container,-c", choice.name, "Key container name")->required();
    AddPinOptions(command, choice.pins, std::string("user PIN; ") + kUserPinVar);
}

void AddKindOption(CLI::App* command, std::string& kind, const std::string& help) {
    // Only "exchange" and "signature" pass the check; the help shows whatever `kind` holds when
    // the option is registered as its default.
    command->add_option("--key,-k", kind, help)->check(CLI::IsMember({"exchange", "signature"}))->capture_default_str();
}

int WithContainer(const Globals& g, const ContainerChoice& choice, const std::function<int(CSmart_Key& key)>& body) {
    // The length rule is enforced before any card is opened, which also keeps the size within the
    // int16_t passed to Select_KeyContainer.
    if (choice.name.size() < 3 || choice.name.size() > 124)
        return Error("a container name has 3 to 124 bytes", kExitUsage);
    std::optional<SecureBytes> pin;
    // With the dialog as the source, `pin` stays empty and the library asks for it itself;
    // otherwise ReadPins returns one value per named PIN, so index 0 is the user PIN.
    if (!choice.pins.from_dialog()) {
        auto pins = ReadPins(choice.pins, {{"user PIN", kUserPinVar}});
        if (!pins) return kExitFailed;
        pin = std::move((*pins)[0]);
    }
    // Declared outside the card lambda so the bound PIN UI lasts through the body and is unbound
    // only when WithContainer returns, on success or failure alike.
    struct Unbind {
        bool bound = false;
        ~Unbind() {
            if (bound) BindPinUi(nullptr);
        }
    } unbind;
    return WithCard(g, CardNeed::kIssued, [&](CSmart_Key& key, const Connection&) {
        if (pin) {
            // Proved here first so that a wrong PIN gets the card's own answer (tries left,
            // blocked) instead of the library dialog's cancel; the library's later prompts
            // are then answered with the same PIN.
            const uint16_t st = key.Verify_MPin(pin->data(), static_cast<uint32_t>(pin->size()));
            if (st != kSwSuccess) return FailPin("verify user PIN", st, "user PIN");
            // The PIN is moved into the preset UI; `pin` is not read again after this.
            BindPinUi(std::make_shared<PresetPinUi>(std::move(*pin)));
            unbind.bound = true;
        }
        // Receives two bytes from the selection that this code does not read.
        uint8_t selected[2] = {};
        const uint16_t st = key.Select_KeyContainer(reinterpret_cast<const uint8_t*>(choice.name.data()),
                                                    static_cast<int16_t>(choice.name.size()), selected);
        if (st != kSwSuccess) {
            const int rc = FailPin("select container " + ShownName(choice.name), st, "user PIN");
            // When the PIN was left to the dialog, a missing container gets an extra hint on top
            // of FailPin's message; the exit status is still FailPin's.
            if (st == kStContainerNotFound && choice.pins.from_dialog())
                Error("a named container needs the user PIN: from the PIN dialog, --pin-file or --pin-env");
            return rc;
        }
        return body(key);
    });
}

std::optional<Bytes> ReadInput(const std::string& path) {
    // Standard input is used as is and is never closed below.
    FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!f) {
        Error("cannot read " + path + ": " + std::strerror(errno), kExitFile);
        return std::nullopt;
    }
    Bytes data;
    uint8_t buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.insert(data.end(), buffer, buffer + n);
    const bool failed = std::ferror(f) != 0;
    if (f != stdin) std::fclose(f);
    if (failed) {
        Error("cannot read " + path, kExitFile);
        return std::nullopt;
    }
    return data;
}

bool WriteOutput(const std::string& path, ByteView data) {
    FILE* f = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
    if (!f) {
        Error("cannot write " + path + ": " + std::strerror(errno), kExitFile);
        return false;
    }
    // The flush matters for standard output, which is never closed, so a failed write surfaces
    // here rather than at exit.
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size() && std::fflush(f) == 0;
    // A failed close reports and returns at once, so a failed write that is also followed by a
    // failed close prints one message, not two.
    if (f != stdout && std::fclose(f) != 0) {
        Error("cannot write " + path, kExitFile);
        return false;
    }
    if (!ok) Error("cannot write " + path, kExitFile);
    return ok;
}

std::optional<Bytes> PublicKeyDer(const PUBLIC_KEY& key) {
    PkeyPtr pkey = ToEvp(key);
    if (!pkey) return std::nullopt;
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_PUBKEY allocates the buffer itself; it is copied and then
    // released with OPENSSL_free.
    const int length = i2d_PUBKEY(pkey.get(), &der);
    if (length <= 0) return std::nullopt;
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

std::optional<Bytes> PublicKeyPem(const PUBLIC_KEY& key) {
    PkeyPtr pkey = ToEvp(key);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!pkey || !bio || PEM_write_bio_PUBKEY(bio.get(), pkey.get()) != 1) return std::nullopt;
    return BioBytes(bio.get());
}

std::string PublicKeyFingerprint(const PUBLIC_KEY& key) {
    const std::optional<Bytes> der = PublicKeyDer(key);
    if (!der) return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-256 gives 32 bytes; any failure along the way yields "" rather than a partial value.
    if (EVP_Digest(der->data(), der->size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
    return Hex(ByteView(digest, length));
}

std::optional<Bytes> CertificateDer(ByteView input) {
    const unsigned char* p = input.data();
    // DER is tried first; d2i advances p, so input with trailing bytes after a valid DER
    // certificate also falls through to the PEM attempt.
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(input.size())));
    if (!cert || p != input.data() + input.size()) {
        BioPtr bio(BIO_new_mem_buf(input.data(), static_cast<int>(input.size())));
        cert.reset(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    }
    // Input that parses as neither DER nor PEM is reported here.
    if (!cert) {
        Error("not a certificate in PEM or DER form", kExitUsage);
        return std::nullopt;
    }
    unsigned char* der = nullptr;
    // The parsed certificate is re-encoded, so the output is the DER of what was parsed; for PEM
    // input holding several certificates, only the first is kept.
    const int length = i2d_X509(cert.get(), &der);
    if (length <= 0) return std::nullopt;
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

std::optional<Bytes> CertificatePem(ByteView der) {
    const unsigned char* p = der.data();
    // Unlike CertificateDer, this accepts DER followed by trailing bytes and ignores them.
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!cert || !bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return std::nullopt;
    return BioBytes(bio.get());
}

std::string CertificateSubject(ByteView der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!cert || !bio) return "";
    // Clearing ASN1_STRFLGS_ESC_MSB leaves bytes with the high bit set unescaped, so UTF-8 names
    // print as text instead of escape sequences.
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    const Bytes text = BioBytes(bio.get());
    return std::string(text.begin(), text.end());
}

Bytes Reversed(ByteView bytes) { return Bytes(bytes.rbegin(), bytes.rend()); }

}  // namespace qx::tool
