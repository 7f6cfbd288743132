// qxtool's key, signature, encryption, envelope, certificate, CSP, hash and cipher
// commands on an issued virtual token, checked against OpenSSL where a standard form
// leaves the tool.
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include "tools/tool_fixture.h"

namespace qx::tools::testing {
namespace {

using nlohmann::json;

constexpr char kOpenssl[] = "/usr/bin/openssl";
// SetUp creates this container for every test, and OnContainer targets it.
constexpr char kContainer[] = "work-keys";

// Each test starts with an issued token on port 21 that holds the work-keys container.
class ToolCryptoTest : public ToolTest {
protected:
    void SetUp() override {
        // The base setup must run before Issued and the container creation, which both run the
        // tool.
        ToolTest::SetUp();
        Issued();
        // A fatal failure here stops SetUp, and gtest then skips the test body.
        ASSERT_EQ(Tool({"container", "create", kContainer}).exit_code, 0);
    }

    // A command on the test container with the user PIN from the environment.
    RunResult OnContainer(std::vector<std::string> args) const {
        // args is taken by value, so appending does not change the caller's vector. The options
        // follow any positional arguments, e.g. the hex string of csp write.
        args.insert(args.end(), {"--container", kContainer, "--pin-env"});
        return Tool(args, {{"QXTOOL_USER_PIN", "1234"}});
    }

    // Returns a path beside the token directory. The file is written only when content is
    // non-empty, so File(name) alone just names an output path without creating or truncating it.
    std::string File(const std::string& name, const std::string& content = "") const {
        const auto path = token_dir().parent_path() / name;
        if (!content.empty()) std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        // Reads the whole file in binary. A missing file gives an empty string.
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // OpenSSL runs with an empty environment map.
    RunResult Openssl(const std::vector<std::string>& args) const { return RunProgram(kOpenssl, args, {}); }
};

// The whole point of the standard form: OpenSSL verifies what the token signed, and the
// tool rejects a signature over other data.
TEST_F(ToolCryptoTest, OpensslVerifiesATokenSignature) {
    // key generate writes the public key as PEM. A later --pem export must match it byte for byte.
    RunResult r = OnContainer({"key", "generate", "--key", "signature", "--out", File("generated.pem")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "generated a 1024-bit signature key")) << r.out;
    r = OnContainer({"key", "export", "--key", "signature", "--pem", "--out", File("signature.pem")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Read(File("signature.pem")), Read(File("generated.pem")));

    const std::string message = File("message.txt", "pay 100 to the bearer\n");
    r = OnContainer({"sign", "--in", message, "--out", File("message.sig")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // 1024 bits / 8 = 128 bytes of signature.
    EXPECT_EQ(Read(File("message.sig")).size(), 128u);

    // OpenSSL's dgst -verify checks a PKCS #1 v1.5 RSA signature by default. A pass means the
    // token produced a standard SHA-1 RSA signature of the file.
    r = Openssl({"dgst", "-sha1", "-verify", File("signature.pem"), "-signature", File("message.sig"), message});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Verified OK")) << r.out;

    r = OnContainer({"verify", "--in", message, "--signature", File("message.sig")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The same signature over different text gives status 1.
    r = OnContainer({"verify", "--in", File("other.txt", "pay 900 to the bearer\n"), "--signature", File("message.sig")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Contains(r.err, "signature does not match")) << r.err;

    // An MD5 signature with the exchange key, made by OpenSSL's rules as well. (A card
    // that does RSA itself keeps one key pair per container: regenerating the exchange key
    // replaces the pair both slots use.)
    ASSERT_EQ(OnContainer({"key", "generate", "--key", "exchange", "--bits", "512", "--yes"}).exit_code, 0);
    ASSERT_EQ(OnContainer({"key", "export", "--key", "exchange", "--out", File("exchange.pem")}).exit_code, 0);
    ASSERT_EQ(OnContainer({"sign", "--key", "exchange", "--hash", "md5", "--in", message, "--out", File("md5.sig")}).exit_code, 0);
    // 512 bits / 8 = 64 bytes.
    EXPECT_EQ(Read(File("md5.sig")).size(), 64u);
    r = Openssl({"dgst", "-md5", "-verify", File("exchange.pem"), "-signature", File("md5.sig"), message});
    EXPECT_TRUE(Contains(r.out, "Verified OK")) << r.out << r.err;

    // Keys are listed with exchange first. sha256 is 64 hex digits, i.e. 32 bytes.
    const json keys = json::parse(OnContainer({"key", "list", "--json"}).out);
    EXPECT_EQ(keys["container"], kContainer);
    EXPECT_EQ(keys["keys"][0]["key"], "exchange");
    EXPECT_EQ(keys["keys"][0]["bits"], 512);
    EXPECT_EQ(keys["keys"][0]["sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(keys["keys"][1]["key"], "signature");
}

TEST_F(ToolCryptoTest, KeyErrors) {
    // The first container gets no key pair at issuance; the others get one from the card.
    const std::map<std::string, std::string> pin = {{"QXTOOL_USER_PIN", "1234"}};
    // QX CSP has no key pair, so signing fails with status 1 and a hint.
    RunResult r = Tool({"sign", "--container", "QX CSP", "--pin-env", "--in", File("m", "x")}, pin);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Contains(r.err, "has no signature key (qxtool key generate)")) << r.err;
    r = Tool({"key", "export", "--key", "exchange", "--container", "QX CSP", "--pin-env"}, pin);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Contains(r.err, "has no exchange key")) << r.err;
    const json keys = json::parse(Tool({"key", "list", "--json", "--container", "QX CSP", "--pin-env"}, pin).out);
    // A slot with no key reports 0 bits and a null fingerprint.
    EXPECT_EQ(keys["keys"][0]["bits"], 0);
    EXPECT_TRUE(keys["keys"][0]["sha256"].is_null());
    // An unreadable input file is a file error, status 6.
    r = OnContainer({"sign", "--in", "/nonexistent/file"});
    EXPECT_EQ(r.exit_code, 6);
    EXPECT_TRUE(Contains(r.err, "cannot read /nonexistent/file")) << r.err;
    // An unknown container gives status 1, with a message naming the select step.
    r = Tool({"key", "list", "--container", "no-such-container", "--pin-env"}, {{"QXTOOL_USER_PIN", "1234"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Contains(r.err, "select container no-such-container")) << r.err;
}

TEST_F(ToolCryptoTest, EncryptionAndEnvelopesRoundTrip) {
    ASSERT_EQ(OnContainer({"key", "generate", "--key", "exchange"}).exit_code, 0);
    std::string data;
    // 300 bytes cycling through 'a' to 'z'.
    for (int i = 0; i < 300; ++i) data += static_cast<char>('a' + i % 26);
    const std::string plain = File("plain.txt", data);

    RunResult r = OnContainer({"encrypt", "--in", plain, "--out", File("cipher.bin")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // 300 bytes of input produce 3 × 128 = 384 bytes, i.e. three 1024-bit RSA blocks.
    EXPECT_EQ(Read(File("cipher.bin")).size(), 3u * 128);
    r = OnContainer({"decrypt", "--in", File("cipher.bin"), "--out", File("decrypted.txt")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Read(File("decrypted.txt")), data);

    r = OnContainer({"envelope", "seal", "--in", plain, "--out", File("sealed.env")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The expected sealed size is 128 + 304 = 432 bytes for the 300-byte input.
    EXPECT_EQ(Read(File("sealed.env")).size(), 128u + 304);
    r = OnContainer({"envelope", "open", "--in", File("sealed.env")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // With no --out, envelope open writes the plaintext to standard output.
    EXPECT_EQ(r.out, data);

    // A 15-byte file that is not an envelope gives status 1.
    r = OnContainer({"envelope", "open", "--in", File("short.env", "not an envelope")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Contains(r.err, "not an envelope")) << r.err;
}

TEST_F(ToolCryptoTest, CertificatesInAndOutAsPemAndDer) {
    ASSERT_EQ(OnContainer({"key", "generate", "--key", "signature"}).exit_code, 0);
    const std::string key = File("ca.key"), pem = File("cert.pem"), der = File("cert.der");
    // The self-signed certificate has its own key, not the token's, and importing it still
    // succeeds.
    RunResult r = Openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", key, "-out", pem, "-subj",
                           "/CN=qxtool test/O=Example", "-days", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A DER copy is kept so the DER export can be compared byte for byte.
    ASSERT_EQ(Openssl({"x509", "-in", pem, "-outform", "DER", "-out", der}).exit_code, 0);

    r = OnContainer({"cert", "import", "--key", "signature", "--in", pem});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "CN = qxtool test")) << r.out;
    r = OnContainer({"cert", "export", "--key", "signature", "--der", "--out", File("back.der")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Read(File("back.der")), Read(der));
    // With no --out or --der, export writes PEM to standard output, identical to OpenSSL's file.
    r = OnContainer({"cert", "export", "--key", "signature"});
    EXPECT_EQ(r.out, Read(pem));

    // DER in, for the exchange key.
    ASSERT_EQ(OnContainer({"cert", "import", "--key", "exchange", "--in", der}).exit_code, 0);
    // certificates[1] carries the subject of the DER-imported exchange certificate.
    json list = json::parse(OnContainer({"cert", "list", "--json"}).out);
    EXPECT_EQ(list["certificates"][0]["stored"], true);
    EXPECT_EQ(list["certificates"][1]["subject"], "CN = qxtool test, O = Example");

    r = OnContainer({"cert", "delete", "--key", "signature", "--yes"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = OnContainer({"cert", "export", "--key", "signature"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Contains(r.err, "holds no signature certificate")) << r.err;

    // A PEM header around an undecodable body is a usage error, status 2.
    r = OnContainer({"cert", "import", "--in", File("junk.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(Contains(r.err, "not a certificate in PEM or DER form")) << r.err;
}

TEST_F(ToolCryptoTest, CspInformation) {
    // 24 hex digits make 12 bytes, which is accepted. 13 bytes is rejected with status 2.
    RunResult r = OnContainer({"csp", "write", "0102030405060708090A0B0C"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = OnContainer({"csp", "read", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["csp_info"], "0102030405060708090A0B0C");
    r = OnContainer({"csp", "write", "0102030405060708090A0B0C0D"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(Contains(r.err, "1 to 12 bytes")) << r.err;
}

// Published vectors: SHA-1 and MD5 of "abc", the DES example of FIPS 81 style texts, and
// AES-128 of FIPS 197 appendix C for the virtual card's cipher.
TEST_F(ToolCryptoTest, HashAndCiphersMatchPublishedVectors) {
    // The digest is printed in uppercase hex, then two spaces and the input name. "-" reads the
    // third Tool argument as standard input.
    RunResult r = Tool({"hash", File("abc", "abc")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "A9993E364706816ABA3E25717850C26C9CD0D89D  ")) << r.out;
    r = Tool({"hash", "--alg", "md5", "-"}, {}, "abc");
    EXPECT_TRUE(Contains(r.out, "900150983CD24FB0D6963F7D28E17F72  -")) << r.out;

    // Without --out, the ciphertext is printed as uppercase hex plus a newline.
    r = Tool({"cipher", "--alg", "des", "--key", "133457799BBCDFF1", "--in", File("p", std::string("\x01\x23\x45\x67\x89\xAB\xCD\xEF", 8))});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "85E813540F0AB405\n");

    const std::string aes_plain = File("aes", std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16));
    r = Tool({"cipher", "--alg", "card", "--key", "000102030405060708090A0B0C0D0E0F", "--in", aes_plain});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "69C4E0D86A7B0430D8CDB78070B4C55A\n");

    // Round trips: triple DES and RC2 in CBC.
    const std::string data = File("data", "sixteen bytes!!!twenty-four bytes");
    for (const std::string alg : {"3des", "rc2"}) {
        // A 16-byte key for 3des and a 5-byte key for rc2.
        const std::string k = alg == "3des" ? "0123456789ABCDEFFEDCBA9876543210" : "0011223344";
        std::string padded = Read(data);
        // The 33 input bytes (16 + 17) are zero-padded to 40, i.e. five 8-byte blocks. The tool
        // rejects partial blocks, as the last check shows.
        padded.resize(40, '\0');
        // This writes the padded file. File("padded") below only names it.
        File("padded", padded);
        r = Tool({"cipher", "--alg", alg, "--mode", "cbc", "--iv", "0001020304050607", "--key", k, "--in",
                  File("padded"), "--out", File("enc")});
        ASSERT_EQ(r.exit_code, 0) << alg << ": " << r.err;
        EXPECT_NE(Read(File("enc")), padded);
        r = Tool({"cipher", "--alg", alg, "-d", "--mode", "cbc", "--iv", "0001020304050607", "--key", k, "--in",
                  File("enc"), "--out", File("dec")});
        ASSERT_EQ(r.exit_code, 0) << alg << ": " << r.err;
        // Decrypting with the same key and IV must return the padded bytes exactly.
        EXPECT_EQ(Read(File("dec")), padded) << alg;
    }

    // 5 bytes is not a whole 8-byte block, so the command fails with status 2.
    r = Tool({"cipher", "--alg", "des", "--key", "133457799BBCDFF1", "--in", File("odd", "12345")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(Contains(r.err, "whole blocks of 8 bytes")) << r.err;
}

}  // namespace
}  // namespace qx::tools::testing
