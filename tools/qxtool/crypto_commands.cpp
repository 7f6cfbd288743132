// sign | verify | encrypt | decrypt | envelope seal|open | hash | cipher: the library's
// cryptography on files.
//
// Signatures leave qxtool in the standard form: PKCS #1 v1.5 over a SHA-1 (or MD5)
// DigestInfo, most significant byte first, so `openssl dgst -sha1 -verify key.pem
// -signature sig file` accepts them. RSA encryption and envelopes keep the library's own
// block format (blocks least significant byte first); they are meant for qxtool decrypt
// and envelope open, or an application of this library.
#include <iostream>
#include <memory>

#include <qxapp/smart_key.h>

#include "container_session.h"
#include "json.h"

namespace qx::tool {
namespace {

// Size of the envelope's leading key block: RunSeal writes it there, and RunOpen requires it
// before the enciphered data.
constexpr size_t kKeyBlock = 128;

// The modulus length in bytes of a slot's key, from KeyIsValid (0 when there is none).
size_t KeyBytes(CSmart_Key& key, int kind, uint16_t* status) {
    // KeyIsValid reports both slots at once; state 1 means a 1024-bit key (128 bytes), 2 a 512-bit
    // key (64 bytes), and anything else no usable key.
    int16_t exchange = 0, sign = 0;
    *status = key.KeyIsValid(&exchange, &sign);
    const int16_t state = kind == 1 ? sign : exchange;
    return state == 1 ? 128 : state == 2 ? 64 : 0;
}

// Reverses each block of k bytes: the library's operand order to big-endian and back.
Bytes ReverseBlocks(ByteView data, size_t k) {
    Bytes out;
    // The last block may be short; for example, 300 bytes with k = 128 are reversed as blocks of
    // 128, 128 and 44.
    for (size_t at = 0; at < data.size(); at += k) {
        const Bytes block = Reversed(data.subspan(at, std::min(k, data.size() - at)));
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

// The data to sign or verify: a digest of the input, or the input itself (--hash none).
std::optional<Bytes> Digest(CSmart_Key& key, const std::string& hash, const Bytes& input) {
    // With "none", the input is signed or checked as given, with no hashing.
    if (hash == "none") return input;
    // Twenty bytes hold a SHA-1 digest and also an MD5 one; the length is shrunk afterwards to
    // what the library reports, for example 16 for MD5.
    Bytes digest(20);
    uint32_t length = static_cast<uint32_t>(digest.size());
    // For empty input, a valid non-null pointer is passed together with length 0, since data() of
    // an empty vector may be null.
    const uint8_t* data = input.empty() ? digest.data() : input.data();
    const uint16_t st = hash == "md5" ? key.MD5_Compress(data, static_cast<uint32_t>(input.size()), digest.data(), &length)
                                      : key.SHA1_Compress(data, static_cast<uint32_t>(input.size()), digest.data(), &length);
    if (st != kSwSuccess) {
        Fail("hashing the input", st);
        return std::nullopt;
    }
    digest.resize(length);
    return digest;
}

// With no --out, the result goes to stdout as one hex line; otherwise raw bytes go to the file,
// and a write failure exits with kExitFile.
int Emit(const std::string& out, const Bytes& data) {
    if (out.empty()) {
        std::cout << Hex(data) << "\n";
        return kExitOk;
    }
    return WriteOutput(out, data) ? kExitOk : kExitFile;
}

// Shared by sign and verify: `out` is used only by sign, and `signature` only by verify.
struct SignOptions {
    ContainerChoice container;
    std::string kind = "signature";
    std::string hash = "sha1";
    std::string in = "-";
    std::string out;
    std::string signature;
};

int RunSign(const Globals& g, const SignOptions& o) {
    // The input is read before connecting, so an unreadable file fails without touching the card.
    const std::optional<Bytes> input = ReadInput(o.in);
    if (!input) return kExitFile;
    const int kind = KindNumber(o.kind);
    return WithContainer(g, o.container, [&](CSmart_Key& key) {
        uint16_t st = 0;
        const size_t k = KeyBytes(key, kind, &st);
        if (st != kSwSuccess) return Fail("reading the key states", st);
        if (k == 0) return Error("container " + ShownName(o.container.name) + " has no " + o.kind + " key (qxtool key generate)");
        const std::optional<Bytes> data = Digest(key, o.hash, *input);
        if (!data) return kExitFailed;
        if (data->empty()) return Error("nothing to sign", kExitUsage);
        // Room for ceil(n / (k - 1)) blocks of k bytes; for a 20-byte SHA-1 digest and k = 128,
        // (20 + 126) / 127 = 1 block, so 128 bytes.
        Bytes signature(((data->size() + k - 2) / (k - 1)) * k);
        auto length = static_cast<uint32_t>(signature.size());
        st = kind == 1 ? key.DigitalSign_Signkey(data->data(), static_cast<uint32_t>(data->size()), signature.data(), &length)
                       : key.DigitalSign_Exchangekey(data->data(), static_cast<uint32_t>(data->size()), signature.data(), &length);
        if (st != kSwSuccess) return FailPin("signing", st, "user PIN");
        signature.resize(length);
        // The library returns blocks least significant byte first; reversing each block gives the
        // big-endian form that OpenSSL verifies.
        return Emit(o.out, ReverseBlocks(signature, k));
    });
}

int RunVerify(const Globals& g, const SignOptions& o) {
    const std::optional<Bytes> input = ReadInput(o.in);
    if (!input) return kExitFile;
    const std::optional<Bytes> signature = ReadInput(o.signature);
    if (!signature) return kExitFile;
    const int kind = KindNumber(o.kind);
    return WithContainer(g, o.container, [&](CSmart_Key& key) {
        uint16_t st = 0;
        const size_t k = KeyBytes(key, kind, &st);
        if (st != kSwSuccess) return Fail("reading the key states", st);
        if (k == 0) return Error("container " + ShownName(o.container.name) + " has no " + o.kind + " key");
        // A signature must be a non-empty whole number of key-sized blocks; it is checked after
        // connecting, because k comes from the card.
        if (signature->empty() || signature->size() % k != 0)
            return Error("a signature with this key is a multiple of " + std::to_string(k) + " bytes (got " +
                         std::to_string(signature->size()) + ")");
        const std::optional<Bytes> data = Digest(key, o.hash, *input);
        if (!data) return kExitFailed;
        // Turns the big-endian signature blocks back into the library's byte order before
        // verifying.
        const Bytes operand = ReverseBlocks(*signature, k);
        st = kind == 1 ? key.VerifySign_Signkey(operand.data(), static_cast<uint32_t>(operand.size()), data->data(),
                                                static_cast<uint32_t>(data->size()))
                       : key.VerifySign_Exchangekey(operand.data(), static_cast<uint32_t>(operand.size()), data->data(),
                                                    static_cast<uint32_t>(data->size()));
        if (st == kSwSuccess) {
            std::cout << "signature good\n";
            return kExitOk;
        }
        // kStRefused is read as a mismatch (the default exit status of Error); any other status is
        // reported as a failure.
        if (st == kStRefused) return Error("signature does not match");
        return Fail("verifying", st);
    });
}

struct DataOptions {
    ContainerChoice container;
    std::string in = "-";
    std::string out = "-";
};

int RunEncrypt(const Globals& g, const DataOptions& o, bool decrypt) {
    const std::optional<Bytes> input = ReadInput(o.in);
    if (!input) return kExitFile;
    // Empty input is refused for both directions before any card work.
    if (input->empty()) return Error("the input is empty", kExitUsage);
    return WithContainer(g, o.container, [&](CSmart_Key& key) {
        uint16_t st = 0;
        const size_t k = KeyBytes(key, 0, &st);
        if (st != kSwSuccess) return Fail("reading the key states", st);
        if (k == 0) return Error("container " + ShownName(o.container.name) + " has no exchange key (qxtool key generate --key exchange)");
        // Encryption gets floor(n / (k - 1)) + 1 blocks; for 200 bytes and k = 128, that is 2
        // blocks, so 256 bytes. Decryption never needs more than its input.
        Bytes out(decrypt ? input->size() : (input->size() / (k - 1) + 1) * k);
        auto length = static_cast<uint32_t>(out.size());
        if (decrypt) {
            // Unlike verify, the ciphertext size can only be checked once k is known from the
            // card.
            if (input->size() % k != 0)
                return Error("RSA ciphertext with this key is a multiple of " + std::to_string(k) + " bytes");
            st = key.RSA_Decrypt(input->data(), static_cast<uint32_t>(input->size()), out.data(), &length);
        } else {
            st = key.RSA_Encrypt(input->data(), static_cast<uint32_t>(input->size()), out.data(), &length);
        }
        if (st != kSwSuccess) {
            const int rc = FailPin(decrypt ? "decrypting" : "encrypting", st, "user PIN");
            // On a refused encryption the hint names the limit for the last block; with k = 128,
            // that block may carry at most 117 of its 127 bytes.
            if (st == kStRefused && !decrypt)
                Error("the last block of " + std::to_string(k - 1) + " bytes may hold at most " +
                      std::to_string(k - 11) + ": add or remove a few bytes");
            return rc;
        }
        out.resize(length);
        return WriteOutput(o.out, out) ? kExitOk : kExitFile;
    });
}

// An envelope file: the 128-byte key block, then the enciphered data.
int RunSeal(const Globals& g, const DataOptions& o) {
    const std::optional<Bytes> input = ReadInput(o.in);
    if (!input) return kExitFile;
    if (input->empty()) return Error("the input is empty", kExitUsage);
    return WithContainer(g, o.container, [&](CSmart_Key& key) {
        // The key block takes bytes 0 to 127 and the enciphered data follows it, with 8 bytes of
        // room beyond the input; `length` covers only the enciphered part.
        Bytes out(kKeyBlock + input->size() + 8);
        auto length = static_cast<uint32_t>(input->size() + 8);
        const uint16_t st = key.Generate_Envelope(input->data(), static_cast<uint32_t>(input->size()),
                                                  out.data() + kKeyBlock, &length, out.data());
        // A success that produced no data is treated like a refusal: the card or key cannot make
        // envelopes.
        if (st != kSwSuccess || length == 0) {
            if (st == kSwSuccess || st == kStRefused)
                return Error("no envelope: the container needs an exchange key on a card that does RSA itself");
            return FailPin("sealing", st, "user PIN");
        }
        out.resize(kKeyBlock + length);
        return WriteOutput(o.out, out) ? kExitOk : kExitFile;
    });
}

int RunOpen(const Globals& g, const DataOptions& o) {
    const std::optional<Bytes> input = ReadInput(o.in);
    if (!input) return kExitFile;
    // The input must exceed the key block and leave a whole number of 8-byte blocks; 128 + 24
    // bytes pass, 128 alone or 128 + 5 do not.
    if (input->size() <= kKeyBlock || (input->size() - kKeyBlock) % 8 != 0)
        return Error("not an envelope: 128 key block bytes then a multiple of 8 bytes");
    return WithContainer(g, o.container, [&](CSmart_Key& key) {
        const auto enciphered = static_cast<uint32_t>(input->size() - kKeyBlock);
        Bytes out(enciphered);
        uint32_t length = enciphered;
        // The key block is taken from the start of the file and the enciphered bytes from right
        // after it.
        const uint16_t st = key.Open_Envelope(input->data(), input->data() + kKeyBlock, enciphered, out.data(), &length);
        if (st != kSwSuccess) return FailPin("opening the envelope", st, "user PIN");
        out.resize(length);
        return WriteOutput(o.out, out) ? kExitOk : kExitFile;
    });
}

struct HashOptions {
    std::string alg = "sha1";
    std::vector<std::string> files{"-"};
};

// Hashing runs on the host unless a connected card hashes itself; no card is needed.
int RunHash(const HashOptions& o) {
    CSmart_Key key;
    int rc = kExitOk;
    for (const std::string& file : o.files) {
        const std::optional<Bytes> input = ReadInput(file);
        // An unreadable file marks the exit status and the remaining files are still hashed; a
        // hashing failure stops the whole command with kExitFailed.
        if (!input) {
            rc = kExitFile;
            continue;
        }
        const std::optional<Bytes> digest = Digest(key, o.alg, *input);
        if (!digest) return kExitFailed;
        // Each line is the hex digest, two spaces, then the name as given, "-" for standard input.
        std::cout << Hex(*digest) << "  " << file << "\n";
    }
    return rc;
}

struct CipherOptions {
    std::string alg;
    bool decrypt = false;
    std::string mode = "ecb";
    std::string key_hex;
    std::string key_file;
    std::string iv_hex;
    std::string in = "-";
    std::string out;
};

// The key comes from --key or from --key-file, which exclude each other; trailing CR and LF are
// removed from the file's text before parsing.
std::optional<Bytes> CipherKey(const CipherOptions& o) {
    std::string text = o.key_hex;
    if (!o.key_file.empty()) {
        const std::optional<Bytes> content = ReadInput(o.key_file);
        if (!content) return std::nullopt;
        text.assign(content->begin(), content->end());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    }
    std::optional<Bytes> key = ParseHex(text);
    // Also catches neither option given: the text is then empty, and so is the key.
    if (!key || key->empty()) {
        Error("the key is given in hexadecimal with --key or --key-file", kExitUsage);
        return std::nullopt;
    }
    return key;
}

int RunCipher(const Globals& g, const CipherOptions& o) {
    const std::optional<Bytes> key_bytes = CipherKey(o);
    // CipherKey has already printed its message.
    if (!key_bytes) return kExitUsage;
    std::optional<Bytes> input = ReadInput(o.in);
    if (!input) return kExitFile;
    // The card cipher works in 16-byte blocks and the host ciphers in 8-byte ones; there is no
    // padding, so partial blocks are refused.
    const size_t block = o.alg == "card" ? 16 : 8;
    if (input->size() % block != 0)
        return Error(o.alg + " takes whole blocks of " + std::to_string(block) + " bytes (got " +
                         std::to_string(input->size()) + "); pad the input first",
                     kExitUsage);
    if (o.alg == "card") {
        if (key_bytes->size() != 16) return Error("the card cipher takes a 16-byte key", kExitUsage);
        // At most 240 bytes, that is 15 card blocks, go in one command.
        if (input->size() > 240) return Error("the card cipher takes at most 240 bytes a command", kExitUsage);
        // Only a card is needed here: no container is selected and no PIN is asked.
        return WithCard(g, CardNeed::kAccepted, [&](CSmart_Key& key, const Connection&) {
            Bytes out(input->size() + 16);
            auto length = static_cast<uint32_t>(out.size());
            const uint16_t st = key.SSF33_EnDe(o.decrypt ? 1 : 0, key_bytes->data(), 16, input->data(),
                                               static_cast<uint32_t>(input->size()), out.data(), &length);
            if (st != kSwSuccess) return Fail("card cipher", st);
            out.resize(length);
            return Emit(o.out, out);
        });
    }
    // --mode and --iv apply only to the host ciphers; the card path has already returned.
    const bool cbc = o.mode == "cbc";
    if (cbc) {
        std::optional<Bytes> iv = ParseHex(o.iv_hex);
        if (!iv || iv->size() != 8) return Error("CBC needs --iv with 8 bytes in hexadecimal", kExitUsage);
        // The 8 IV bytes are put in front of the data, so the buffer handed to the library starts
        // with the IV.
        input->insert(input->begin(), iv->begin(), iv->end());
    }
    // Key lengths are checked only for des and 3des; rc2 keys of any non-empty length go through.
    if ((o.alg == "des" && key_bytes->size() != 8) || (o.alg == "3des" && key_bytes->size() != 16 && key_bytes->size() != 24))
        return Error(o.alg == "des" ? "DES takes an 8-byte key" : "triple DES takes a 16- or 24-byte key", kExitUsage);
    CSmart_Key key;
    Bytes out(input->size() + 16);
    auto length = static_cast<uint32_t>(out.size());
    // Direction 1 means decrypt and mode 1 means CBC, as the library takes them.
    const int16_t direction = o.decrypt ? 1 : 0, mode = cbc ? 1 : 0;
    // rc2 has its own call; des and 3des both use EnDe_Software with the key's length.
    const uint16_t st =
        o.alg == "rc2"
            ? key.RC2_EnDe(direction, key_bytes->data(), static_cast<int32_t>(key_bytes->size()), input->data(),
                           static_cast<uint32_t>(input->size()), out.data(), &length, mode)
            : key.EnDe_Software(direction, key_bytes->data(), static_cast<int32_t>(key_bytes->size()), input->data(),
                                static_cast<uint32_t>(input->size()), out.data(), &length, mode);
    if (st != kSwSuccess) return Fail(o.alg, st);
    out.resize(length);
    return Emit(o.out, out);
}

void AddDataCommand(CLI::App* parent, Globals& g, const char* name, const char* help,
                    int (*run)(const Globals&, const DataOptions&)) {
    // The options live in a shared_ptr because the parser writes into them and the stored action
    // reads them after this function has returned.
    auto o = std::make_shared<DataOptions>();
    auto* command = parent->add_subcommand(name, help);
    AddContainerOptions(command, o->container);
    command->add_option("--in,-i", o->in, "Input file (- for standard input)")->capture_default_str();
    command->add_option("--out,-o", o->out, "Output file (- for standard output)")->capture_default_str();
    // Parsing only stores the action; g is captured by reference, so it must outlive the parse and
    // the run.
    command->callback([&g, o, run] { g.action = [&g, o, run] { return run(g, *o); }; });
}

}  // namespace

// Each command's callback only sets g.action, so the one command chosen runs after the whole
// command line has been parsed.
void AddCryptoCommands(CLI::App& app, Globals& g) {
    auto sign_options = std::make_shared<SignOptions>();
    auto* sign = app.add_subcommand("sign", "Sign a file: PKCS #1 v1.5 over its SHA-1 digest, big-endian, as "
                                            "OpenSSL verifies it");
    AddContainerOptions(sign, sign_options->container);
    AddKindOption(sign, sign_options->kind, "Key: signature or exchange");
    sign->add_option("--hash", sign_options->hash, "sha1, md5, or none (the input is signed as it is)")
        ->check(CLI::IsMember({"sha1", "md5", "none"}))
        ->capture_default_str();
    sign->add_option("--in,-i", sign_options->in, "File to sign (- for standard input)")->capture_default_str();
    sign->add_option("--out,-o", sign_options->out, "Signature file (binary); without it, hex on standard output");
    sign->callback([&g, sign_options] { g.action = [&g, sign_options] { return RunSign(g, *sign_options); }; });

    auto verify_options = std::make_shared<SignOptions>();
    auto* verify = app.add_subcommand("verify", "Check a signature made by sign (or OpenSSL) with the container's key");
    AddContainerOptions(verify, verify_options->container);
    AddKindOption(verify, verify_options->kind, "Key: signature or exchange");
    verify->add_option("--hash", verify_options->hash, "sha1, md5 or none")
        ->check(CLI::IsMember({"sha1", "md5", "none"}))
        ->capture_default_str();
    verify->add_option("--in,-i", verify_options->in, "The signed file")->capture_default_str();
    verify->add_option("--signature,-s", verify_options->signature, "Signature file (binary, big-endian)")->required();
    verify->callback([&g, verify_options] { g.action = [&g, verify_options] { return RunVerify(g, *verify_options); }; });

    // Captureless lambdas convert to the function pointer AddDataCommand takes, so both directions
    // share RunEncrypt.
    AddDataCommand(&app, g, "encrypt", "RSA-encrypt a file with the container's exchange public key",
                   [](const Globals& gl, const DataOptions& o) { return RunEncrypt(gl, o, false); });
    AddDataCommand(&app, g, "decrypt", "Decrypt what encrypt made, with the exchange private key",
                   [](const Globals& gl, const DataOptions& o) { return RunEncrypt(gl, o, true); });

    auto* envelope = app.add_subcommand("envelope", "Digital envelopes for the container's exchange key (cards that do RSA)");
    // Exactly one of seal or open must follow "envelope".
    envelope->require_subcommand(1);
    AddDataCommand(envelope, g, "seal", "Seal a file: output is the 128-byte key block, then the enciphered data", RunSeal);
    AddDataCommand(envelope, g, "open", "Open an envelope made by seal (the user PIN is needed)", RunOpen);

    auto hash_options = std::make_shared<HashOptions>();
    auto* hash = app.add_subcommand("hash", "SHA-1 or MD5 digest of files, in hex (no card needed)");
    hash->add_option("--alg,-a", hash_options->alg, "sha1 or md5")->check(CLI::IsMember({"sha1", "md5"}))->capture_default_str();
    hash->add_option("files", hash_options->files, "Files (- for standard input)");
    // The hash action does not touch g, since it needs no card connection.
    hash->callback([&g, hash_options] { g.action = [hash_options] { return RunHash(*hash_options); }; });

    auto cipher_options = std::make_shared<CipherOptions>();
    auto* cipher = app.add_subcommand("cipher", "DES, triple DES, RC2 (host) or the card's own cipher; no padding");
    cipher->add_option("--alg,-a", cipher_options->alg, "des, 3des, rc2 or card")
        ->check(CLI::IsMember({"des", "3des", "rc2", "card"}))
        ->required();
    cipher->add_flag("--decrypt,-d", cipher_options->decrypt, "Decrypt instead of encrypt");
    cipher->add_option("--mode", cipher_options->mode, "ecb or cbc (des, 3des, rc2)")
        ->check(CLI::IsMember({"ecb", "cbc"}))
        ->capture_default_str();
    auto* key_hex = cipher->add_option("--key", cipher_options->key_hex, "Key in hexadecimal");
    auto* key_file = cipher->add_option("--key-file", cipher_options->key_file, "File holding the key in hexadecimal");
    // Giving both --key and --key-file is a parse error.
    key_hex->excludes(key_file);
    cipher->add_option("--iv", cipher_options->iv_hex, "CBC initial vector, 8 bytes in hexadecimal");
    cipher->add_option("--in,-i", cipher_options->in, "Input file (- for standard input)")->capture_default_str();
    cipher->add_option("--out,-o", cipher_options->out, "Output file; without it, hex on standard output");
    cipher->callback([&g, cipher_options] { g.action = [&g, cipher_options] { return RunCipher(g, *cipher_options); }; });
}

}  // namespace qx::tool
