// Objects: attributes, search, certificates written and removed, key pair generation.
//
// Each active container with a key pair shows a private key, a public key and, when one is
// stored, a certificate, all three with the container's CKA_ID and its name as CKA_LABEL.
#include "objects.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <qxapp/status.h>

namespace qx::p11 {
namespace {

// The only public exponent key generation accepts; the template's value is compared with it after
// its leading zero bytes are stripped, so 00 01 00 01 matches as well.
constexpr uint8_t kExponent65537[] = {0x01, 0x00, 0x01};

// A CK_BBOOL attribute value is a single byte.
Bytes Bool(bool v) { return Bytes{static_cast<uint8_t>(v ? CK_TRUE : CK_FALSE)}; }
// CK_ULONG attributes are returned in native byte order and at the native width, so
// C_FindObjectsInit templates must supply the same bytes to match.
Bytes Ulong(CK_ULONG v) {
    Bytes out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}
// The label's bytes with no terminating NUL.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Returns null when the DER does not parse or when bytes follow the certificate, so a value with
// trailing data counts as invalid.
X509Ptr ParseCertificate(const Bytes& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != der.data() + der.size()) cert.reset();
    return cert;
}

// Runs the usual two-pass i2d pattern: a first call with a null pointer yields the length, and a
// second call writes into a buffer of that size. Returns empty when the length is zero or
// negative.
template <typename Encode>
Bytes Der(Encode encode) {
    const int n = encode(nullptr);
    if (n <= 0) return {};
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    encode(&p);
    return out;
}

// Modulus of a certificate's RSA public key, big-endian; empty if it has none.
Bytes CertificateModulus(X509* cert) {
    // X509_get0_pubkey gives no ownership, but EVP_PKEY_get_bn_param allocates n, which is freed
    // below. A key that is not RSA fails the call and yields an empty modulus.
    EVP_PKEY* key = X509_get0_pubkey(cert);
    BIGNUM* n = nullptr;
    if (!key || !EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n)) return {};
    // BN_num_bytes is the minimal length, so the result has no leading zero byte.
    Bytes out(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    BN_free(n);
    return out;
}

// Attributes that only certificates have. Subject, issuer and serial are re-parsed from the stored
// DER on each request; if that DER does not parse, only these three report
// CKR_ATTRIBUTE_TYPE_INVALID.
CK_RV CertificateAttribute(const Container& c, CK_ATTRIBUTE_TYPE type, Bytes* value) {
    switch (type) {
    case CKA_CERTIFICATE_TYPE: *value = Ulong(CKC_X_509); return CKR_OK;
    case CKA_VALUE: *value = c.certificate; return CKR_OK;
    case CKA_TRUSTED: *value = Bool(false); return CKR_OK;
    case CKA_CERTIFICATE_CATEGORY: *value = Ulong(0); return CKR_OK;
    case CKA_SUBJECT:
    case CKA_ISSUER:
    case CKA_SERIAL_NUMBER: {
        X509Ptr cert = ParseCertificate(c.certificate);
        if (!cert) return CKR_ATTRIBUTE_TYPE_INVALID;
        if (type == CKA_SUBJECT)
            *value = Der([&](unsigned char** p) { return i2d_X509_NAME(X509_get_subject_name(cert.get()), p); });
        else if (type == CKA_ISSUER)
            *value = Der([&](unsigned char** p) { return i2d_X509_NAME(X509_get_issuer_name(cert.get()), p); });
        else
            *value = Der([&](unsigned char** p) { return i2d_ASN1_INTEGER(X509_get_serialNumber(cert.get()), p); });
        return CKR_OK;
    }
    default: return CKR_ATTRIBUTE_TYPE_INVALID;
    }
}

// Login state belongs to the slot, not the session, so a user login on any session of the slot
// makes private keys visible to all of its sessions. Public keys and certificates are always
// visible.
bool Visible(const Session& session, ObjectKind kind) {
    return kind != ObjectKind::kPrivateKey || session.slot->login == CKU_USER;
}

// The template's value of an attribute, if present.
const CK_ATTRIBUTE* Find(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
    // The first matching entry wins; later duplicates of the same type are ignored.
    for (CK_ULONG i = 0; i < count; ++i)
        if (tmpl[i].type == type) return &tmpl[i];
    return nullptr;
}

// Absent, or a null pointer with a nonzero length, gives nullopt. A null pointer with length 0
// gives an empty value.
std::optional<Bytes> Value(const CK_ATTRIBUTE* a) {
    if (!a) return std::nullopt;
    if (!a->pValue && a->ulValueLen) return std::nullopt;
    const auto* p = static_cast<const uint8_t*>(a->pValue);
    return Bytes(p, p + a->ulValueLen);
}

std::optional<CK_ULONG> UlongValue(const CK_ATTRIBUTE* a) {
    // The length must be exactly sizeof(CK_ULONG). Anything else is treated as absent, so a
    // CKA_CLASS of the wrong size makes C_CreateObject answer CKR_TEMPLATE_INCOMPLETE.
    if (!a || !a->pValue || a->ulValueLen != sizeof(CK_ULONG)) return std::nullopt;
    CK_ULONG v;
    std::memcpy(&v, a->pValue, sizeof v);
    return v;
}

std::optional<bool> BoolValue(const CK_ATTRIBUTE* a) {
    if (!a || !a->pValue || a->ulValueLen != sizeof(CK_BBOOL)) return std::nullopt;
    // Any nonzero byte counts as true.
    return *static_cast<const CK_BBOOL*>(a->pValue) != CK_FALSE;
}

// Session objects are not kept: every object lives on the token.
bool WantsSessionObject(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    // Only an explicit, well-formed CKA_TOKEN of false asks for a session object. An absent or
    // malformed value means a token object.
    const auto token = BoolValue(Find(tmpl, count, CKA_TOKEN));
    return token && !*token;
}

// The read-only check comes first, so a read-only session is refused without touching the card.
// Then the session must still match the slot's card, and then the port is opened if needed.
CK_RV BeginWrite(Session& session) {
    if (!(session.flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    if (CK_RV rv = CheckSession(session); rv != CKR_OK) return rv;
    return Connect(*session.slot);
}

}  // namespace

// Answers in layers: attributes common to all three kinds first, then certificate attributes, then
// those shared by both keys, then public-only, then private-only. A type no layer knows gives
// CKR_ATTRIBUTE_TYPE_INVALID.
CK_RV AttributeValue(const Container& c, ObjectKind kind, CK_ATTRIBUTE_TYPE type, Bytes* value) {
    switch (type) {
    case CKA_CLASS:
        *value = Ulong(kind == ObjectKind::kPrivateKey  ? CKO_PRIVATE_KEY
                       : kind == ObjectKind::kPublicKey ? CKO_PUBLIC_KEY
                                                        : CKO_CERTIFICATE);
        return CKR_OK;
    case CKA_TOKEN: *value = Bool(true); return CKR_OK;
    case CKA_PRIVATE: *value = Bool(kind == ObjectKind::kPrivateKey); return CKR_OK;
    case CKA_MODIFIABLE: *value = Bool(false); return CKR_OK;
    case CKA_LABEL: *value = Text(c.name); return CKR_OK;
    case CKA_ID: *value = c.id; return CKR_OK;
    default: break;
    }
    if (kind == ObjectKind::kCertificate) {
        // A certificate handle on a container whose certificate was removed names no object.
        if (c.certificate.empty()) return CKR_OBJECT_HANDLE_INVALID;
        return CertificateAttribute(c, type, value);
    }
    // Kind 0 is the exchange key. A signature key (kind 1) reports false for CKA_ENCRYPT and
    // CKA_DECRYPT.
    const bool exchange = c.kind == 0;
    switch (type) {
    case CKA_KEY_TYPE: *value = Ulong(CKK_RSA); return CKR_OK;
    case CKA_MODULUS: *value = c.modulus; return CKR_OK;
    case CKA_PUBLIC_EXPONENT: *value = c.exponent; return CKR_OK;
    case CKA_MODULUS_BITS: *value = Ulong(c.bits); return CKR_OK;
    case CKA_DERIVE:
    case CKA_LOCAL: *value = Bool(false); return CKR_OK;
    case CKA_START_DATE:
    // An empty value with length 0 is how PKCS#11 reports an unset date.
    case CKA_END_DATE: value->clear(); return CKR_OK;
    default: break;
    }
    if (kind == ObjectKind::kPublicKey) {
        switch (type) {
        case CKA_VERIFY: *value = Bool(true); return CKR_OK;
        case CKA_ENCRYPT: *value = Bool(exchange); return CKR_OK;
        case CKA_WRAP:
        case CKA_VERIFY_RECOVER:
        case CKA_TRUSTED: *value = Bool(false); return CKR_OK;
        default: return CKR_ATTRIBUTE_TYPE_INVALID;
        }
    }
    switch (type) {
    case CKA_SENSITIVE: *value = Bool(true); return CKR_OK;
    case CKA_EXTRACTABLE: *value = Bool(false); return CKR_OK;
    // The library can hand a private key out when it generates one; so never "always".
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE: *value = Bool(false); return CKR_OK;
    case CKA_SIGN: *value = Bool(true); return CKR_OK;
    case CKA_DECRYPT: *value = Bool(exchange); return CKR_OK;
    case CKA_UNWRAP:
    case CKA_SIGN_RECOVER:
    case CKA_ALWAYS_AUTHENTICATE:
    case CKA_WRAP_WITH_TRUSTED: *value = Bool(false); return CKR_OK;
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    // Private key components are never read out; their type is known but refused.
    case CKA_COEFFICIENT: return CKR_ATTRIBUTE_SENSITIVE;
    default: return CKR_ATTRIBUTE_TYPE_INVALID;
    }
}

// A handle from another slot is invalid even if well formed. After the epoch check and connection,
// the cached containers are reloaded if needed. A private key seen without a user login reports
// the same error as a missing object. The returned pointer points into slot.containers.
CK_RV ResolveObject(Session& session, CK_OBJECT_HANDLE handle, const Container** container, ObjectKind* kind) {
    CK_SLOT_ID slot_id = 0;
    int number = 0;
    if (!SplitHandle(handle, &slot_id, &number, kind) || slot_id != session.slot->id) return CKR_OBJECT_HANDLE_INVALID;
    if (CK_RV rv = CheckSession(session); rv != CKR_OK) return rv;
    if (CK_RV rv = Connect(*session.slot); rv != CKR_OK) return rv;
    if (CK_RV rv = LoadObjects(*session.slot); rv != CKR_OK) return rv;
    const Container* c = FindContainer(*session.slot, number);
    if (!c || !Visible(session, *kind) || (*kind == ObjectKind::kCertificate && c->certificate.empty()))
        return CKR_OBJECT_HANDLE_INVALID;
    *container = c;
    return CKR_OK;
}

}  // namespace qx::p11

using namespace qx::p11;

namespace {

// The container a certificate belongs to: the one with its CKA_ID, else the one whose
// key is the certificate's.
const Container* CertificateTarget(const Slot& slot, const std::optional<Bytes>& id, X509* cert) {
    // With a CKA_ID, only an exact ID match counts. There is no fallback to the modulus, so an
    // unknown ID gives null and C_CreateObject answers CKR_TEMPLATE_INCONSISTENT.
    if (id) {
        for (const auto& c : slot.containers)
            if (c.id == *id) return &c;
        return nullptr;
    }
    // An empty modulus (certificate key not RSA) matches no container. Otherwise the first
    // container with an equal modulus wins.
    const Bytes modulus = CertificateModulus(cert);
    for (const auto& c : slot.containers)
        if (!modulus.empty() && c.modulus == modulus) return &c;
    return nullptr;
}

}  // namespace

extern "C" {

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    return Guarded([&] {
        return WithSession(handle, [&](Session& session) -> CK_RV {
            // A null template with count 0 is accepted: the object is still resolved, and CKR_OK
            // means it exists and is visible.
            if (!tmpl && count) return CKR_ARGUMENTS_BAD;
            const Container* c = nullptr;
            ObjectKind kind{};
            if (CK_RV rv = ResolveObject(session, object, &c, &kind); rv != CKR_OK) return rv;
            // Every attribute is answered; the result is the last problem met, with the
            // sensitive and unknown ones ranking above a short buffer as the standard asks.
            CK_RV result = CKR_OK;
            for (CK_ULONG i = 0; i < count; ++i) {
                Bytes value;
                // For example, the types {CKA_PRIVATE_EXPONENT, CKA_VERIFY} on a private key end
                // with CKR_ATTRIBUTE_TYPE_INVALID, the last problem met, even though the first one
                // was sensitive.
                const CK_RV rv = AttributeValue(*c, kind, tmpl[i].type, &value);
                if (rv != CKR_OK) {
                    tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
                    if (rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID) result = rv;
                    else return rv;
                    continue;
                }
                // A null pValue is a length query and never counts as a problem.
                if (!tmpl[i].pValue) {
                    tmpl[i].ulValueLen = value.size();
                } else if (tmpl[i].ulValueLen < value.size()) {
                    tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
                    // A short buffer sets the result only while it is still CKR_OK, and a later
                    // sensitive or unknown attribute overwrites it. So both orders of {short
                    // buffer, sensitive} give CKR_ATTRIBUTE_SENSITIVE.
                    if (result == CKR_OK) result = CKR_BUFFER_TOO_SMALL;
                } else {
                    // Zero-length values such as the dates write nothing, only the length 0.
                    if (!value.empty()) std::memcpy(tmpl[i].pValue, value.data(), value.size());
                    tmpl[i].ulValueLen = value.size();
                }
            }
            return result;
        });
    });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    return Guarded([&] {
        return WithSession(handle, [&](Session& session) -> CK_RV {
            if (!tmpl && count) return CKR_ARGUMENTS_BAD;
            if (session.op != Operation::kNone) return CKR_OPERATION_ACTIVE;
            if (CK_RV rv = CheckSession(session); rv != CKR_OK) return rv;
            if (CK_RV rv = Connect(*session.slot); rv != CKR_OK) return rv;
            if (CK_RV rv = LoadObjects(*session.slot); rv != CKR_OK) return rv;
            // The matches are computed once, here, in container order, with private key, public
            // key and certificate for each container. C_FindObjects only drains this list, so card
            // changes after this call are not seen.
            std::vector<CK_OBJECT_HANDLE> found;
            for (const auto& c : session.slot->containers) {
                for (const ObjectKind kind : {ObjectKind::kPrivateKey, ObjectKind::kPublicKey, ObjectKind::kCertificate}) {
                    if (!Visible(session, kind) || (kind == ObjectKind::kCertificate && c.certificate.empty())) continue;
                    bool match = true;
                    for (CK_ULONG i = 0; i < count && match; ++i) {
                        Bytes value;
                        // An entry with a null pointer and a nonzero length, or a type unknown for
                        // this object kind, rules the object out. An empty template matches every
                        // visible object.
                        const auto wanted = Value(&tmpl[i]);
                        // Matching is a byte-for-byte comparison with what C_GetAttributeValue
                        // would return.
                        match = wanted && AttributeValue(c, kind, tmpl[i].type, &value) == CKR_OK && value == *wanted;
                    }
                    if (match) found.push_back(MakeHandle(session.slot->id, c.number, kind));
                }
            }
            session.found = std::move(found);
            session.found_next = 0;
            // The search becomes the active operation only after it has fully succeeded.
            session.op = Operation::kFind;
            return CKR_OK;
        });
    });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
    return Guarded([&] {
        return WithSession(handle, [&](Session& session) -> CK_RV {
            // max 0 with a null out is allowed and returns a count of 0.
            if (!count || (!out && max)) return CKR_ARGUMENTS_BAD;
            if (session.op != Operation::kFind) return CKR_OPERATION_NOT_INITIALIZED;
            CK_ULONG n = 0;
            while (n < max && session.found_next < session.found.size()) out[n++] = session.found[session.found_next++];
            *count = n;
            return CKR_OK;
        });
    });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE handle) {
    return Guarded([&] {
        return WithSession(handle, [&](Session& session) -> CK_RV {
            if (session.op != Operation::kFind) return CKR_OPERATION_NOT_INITIALIZED;
            session.EndOperation();
            return CKR_OK;
        });
    });
}

CK_RV C_CreateObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
    return Guarded([&] {
        return WithSession(handle, [&](Session& session) -> CK_RV {
            if ((!tmpl && count) || !out) return CKR_ARGUMENTS_BAD;
            const auto object_class = UlongValue(Find(tmpl, count, CKA_CLASS));
            // An absent or malformed class counts as missing.
            if (!object_class) return CKR_TEMPLATE_INCOMPLETE;
            // Only certificates can be written: keys are made on the card.
            if (*object_class != CKO_CERTIFICATE) return CKR_ATTRIBUTE_VALUE_INVALID;
            const auto type = UlongValue(Find(tmpl, count, CKA_CERTIFICATE_TYPE));
            // CKA_CERTIFICATE_TYPE may be omitted; if it is given, it must be X.509.
            if (type && *type != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
            if (WantsSessionObject(tmpl, count)) return CKR_TEMPLATE_INCONSISTENT;
            const auto der = Value(Find(tmpl, count, CKA_VALUE));
            if (!der || der->empty()) return CKR_TEMPLATE_INCOMPLETE;
            // Values over 2048 bytes are refused before anything is parsed or sent to the card.
            if (der->size() > 2048) return CKR_DEVICE_MEMORY;
            X509Ptr cert = ParseCertificate(*der);
            if (!cert) return CKR_ATTRIBUTE_VALUE_INVALID;
            // Every template check above runs before this call, so a bad template fails without
            // card access.
            if (CK_RV rv = BeginWrite(session); rv != CKR_OK) return rv;
            Slot& slot = *session.slot;
            if (CK_RV rv = LoadObjects(slot); rv != CKR_OK) return rv;
            // The certificate goes to the container chosen by CKA_ID, or else by the key modulus;
            // see CertificateTarget.
            const Container* target = CertificateTarget(slot, Value(Find(tmpl, count, CKA_ID)), cert.get());
            if (!target) return CKR_TEMPLATE_INCONSISTENT;
            // Copied so that nothing below reads through target after the card calls.
            const int number = target->number;
            const int16_t kind = target->kind;
            // The container's directory is selected first. The write then goes to the exchange or
            // the signature certificate file, according to the container's key kind.
            uint16_t sw = SelectContainer(slot, number);
            if (sw == qx::kSwSuccess) {
                const auto length = static_cast<uint32_t>(der->size());
                sw = kind == 0 ? slot.key.Update_CerFileEx(der->data(), length)
                               : slot.key.Update_CerFileSi(der->data(), length);
            }
            // Cleared whatever the outcome, so the next lookup rereads the card.
            slot.objects_loaded = false;
            // MapStatus can also disconnect the slot and close its sessions when the card has
            // gone.
            if (sw != qx::kSwSuccess) return MapStatus(slot, sw);
            *out = MakeHandle(slot.id, number, ObjectKind::kCertificate);
            return CKR_OK;
        });
    });
}

// A certificate's removal clears its property digits (the bytes stay in the file, as the
// card family does it). Either key of a pair removes the container: pair and certificate.
CK_RV C_DestroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object) {
    return Guarded([&] {
        return WithSession(handle, [&](Session& session) -> CK_RV {
            const Container* c = nullptr;
            ObjectKind kind{};
            if (CK_RV rv = ResolveObject(session, object, &c, &kind); rv != CKR_OK) return rv;
            if (CK_RV rv = BeginWrite(session); rv != CKR_OK) return rv;
            Slot& slot = *session.slot;
            uint16_t sw;
            // A certificate is removed only from its own container, in the file that matches the
            // key kind. Either key handle revokes the container by name.
            if (kind == ObjectKind::kCertificate) {
                // Copied before the card calls, so that no later step reads through c.
                const int16_t key_kind = c->kind;
                sw = SelectContainer(slot, c->number);
                if (sw == qx::kSwSuccess) sw = key_kind == 0 ? slot.key.Del_CerFileEx() : slot.key.Del_CerFileSi();
            } else {
                const std::string name = c->name;
                // The name goes to the card as raw bytes with an int16 length and no terminating
                // NUL.
                sw = slot.key.Revoke_KeyContainer(reinterpret_cast<const uint8_t*>(name.data()),
                                                  static_cast<int16_t>(name.size()));
            }
            // Reset on every outcome, so handles are checked against a fresh reading of the card.
            slot.objects_loaded = false;
            // The status of the last card call made, in either branch, decides the result.
            return MapStatus(slot, sw);
        });
    });
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR pub_tmpl,
                        CK_ULONG pub_count, CK_ATTRIBUTE_PTR priv_tmpl, CK_ULONG priv_count,
                        CK_OBJECT_HANDLE_PTR pub_out, CK_OBJECT_HANDLE_PTR priv_out) {
    return Guarded([&] {
        return WithSession(handle, [&](Session& session) -> CK_RV {
            if (!mechanism || !pub_out || !priv_out || (!pub_tmpl && pub_count) || (!priv_tmpl && priv_count))
                return CKR_ARGUMENTS_BAD;
            if (mechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
            // A request for a session object in either template refuses the whole pair.
            if (WantsSessionObject(pub_tmpl, pub_count) || WantsSessionObject(priv_tmpl, priv_count))
                return CKR_TEMPLATE_INCONSISTENT;
            const auto bits = UlongValue(Find(pub_tmpl, pub_count, CKA_MODULUS_BITS));
            if (!bits) return CKR_TEMPLATE_INCOMPLETE;
            // Only these two sizes are accepted; the card call below takes 0 for 1024 bits and 1
            // for 512.
            if (*bits != 1024 && *bits != 512) return CKR_KEY_SIZE_RANGE;
            if (const auto e = Value(Find(pub_tmpl, pub_count, CKA_PUBLIC_EXPONENT))) {
                Bytes trimmed = *e;
                // Strips leading zero bytes. An empty or all-zero exponent trims to nothing and is
                // refused.
                trimmed.erase(trimmed.begin(), std::find_if(trimmed.begin(), trimmed.end(), [](uint8_t b) { return b; }));
                if (trimmed != Bytes(std::begin(kExponent65537), std::end(kExponent65537)))
                    return CKR_ATTRIBUTE_VALUE_INVALID;
            }
            // The private template's CKA_ID and CKA_LABEL take precedence over the public
            // template's.
            auto id = Value(Find(priv_tmpl, priv_count, CKA_ID));
            if (!id) id = Value(Find(pub_tmpl, pub_count, CKA_ID));
            auto label = Value(Find(priv_tmpl, priv_count, CKA_LABEL));
            if (!label) label = Value(Find(pub_tmpl, pub_count, CKA_LABEL));
            // The ID is stored behind a length byte in the 12-byte record written below, so 1 to
            // 11 bytes fit.
            if (id && (id->empty() || id->size() > 11)) return CKR_ATTRIBUTE_VALUE_INVALID;
            if (label && (label->size() < 2 || label->size() > 124)) return CKR_ATTRIBUTE_VALUE_INVALID;

            // All template checks run before card access. Because the write check comes before the
            // login check, a read-only session gets CKR_SESSION_READ_ONLY even when nobody is
            // logged in.
            if (CK_RV rv = BeginWrite(session); rv != CKR_OK) return rv;
            Slot& slot = *session.slot;
            if (slot.login != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
            if (CK_RV rv = LoadObjects(slot); rv != CKR_OK) return rv;
            // A duplicate ID is refused before any container is created, so CKA_ID stays unique
            // per slot.
            if (id)
                for (const auto& c : slot.containers)
                    if (c.id == *id) return CKR_ATTRIBUTE_VALUE_INVALID;
            std::string name;
            if (label) {
                name.assign(label->begin(), label->end());
            } else {
                // Without a label, the name is "key-" plus eight hex digits from a card challenge;
                // for example, bytes 1f a0 03 7c give "key-1fa0037c".
                uint8_t random[4] = {};
                if (slot.key.Get_Challenge(random, sizeof random) != qx::kSwSuccess)
                    return MapStatus(slot, slot.key.B64_Code(0, 0, 0, 0, 0));
                static constexpr char kDigits[] = "0123456789abcdef";
                name = "key-";
                // The high nibble comes first, then the low one.
                for (uint8_t b : random) name += {kDigits[b >> 4], kDigits[b & 15]};
            }
            const auto* name_bytes = reinterpret_cast<const uint8_t*>(name.data());
            const auto name_length = static_cast<int16_t>(name.size());
            uint16_t sw = slot.key.Create_KeyContainer(name_bytes, name_length);
            // Cleared immediately, since the container may now exist on the card whatever happens
            // next.
            slot.objects_loaded = false;
            // A name already in use, from a label or a colliding random name, is reported as an
            // invalid value.
            if (sw == qx::kStContainerExists) return CKR_ATTRIBUTE_VALUE_INVALID;
            if (sw != qx::kSwSuccess) return MapStatus(slot, sw);
            uint8_t modulus[129] = {}, exponent[5] = {};
            PUBLIC_KEY pub{0, modulus, exponent};
            sw = slot.key.GenerateRSAKey_LoadPub(&pub, *bits == 1024 ? 0 : 1);
            if (sw == qx::kSwSuccess && id) {
                // The record is the ID's length byte, then the ID, then zeros; for example, ID
                // "ab" gives 02 61 62 followed by nine zero bytes.
                uint8_t csp[12] = {};
                csp[0] = static_cast<uint8_t>(id->size());
                std::copy(id->begin(), id->end(), csp + 1);
                sw = slot.key.Update_CSPinfoFile(csp, sizeof csp);
            }
            // A failure either in generating the key or in writing the ID revokes the new
            // container. The revoke's own status is ignored, and the original failure is the one
            // reported.
            if (sw != qx::kSwSuccess) {
                // No half-made container stays behind.
                slot.key.Revoke_KeyContainer(name_bytes, name_length);
                return MapStatus(slot, sw);
            }
            // The handles are found by rereading the card and matching the container by name.
            if (CK_RV rv = LoadObjects(slot); rv != CKR_OK) return rv;
            for (const auto& c : slot.containers)
                if (c.name == name) {
                    *pub_out = MakeHandle(slot.id, c.number, ObjectKind::kPublicKey);
                    *priv_out = MakeHandle(slot.id, c.number, ObjectKind::kPrivateKey);
                    return CKR_OK;
                }
            // The container was created but is not found after the reload.
            return CKR_DEVICE_ERROR;
        });
    });
}

}  // extern "C"
