// sign: signs a file with the signature key of a key container and prints the signature
// in hexadecimal, most significant byte first (PKCS #1 v1.5 with SHA-1, as OpenSSL's
// `pkeyutl -verify -pkeyopt digest:sha1` checks it). A container without a signature
// key gets a new 1024-bit one first.
//
//   sign CONTAINER FILE [PORT]
//
// The user PIN comes from the library's PIN dialog (QXAPP_PIN_UI), or from the
// environment variable SIGN_EXAMPLE_PIN: this program then installs a dialog back end of
// its own that answers the PIN prompt, which is how an application with its own user
// interface plugs in.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <qxapp/pin_ui.h>
#include <qxapp/smart_key.h>

namespace {

class FixedPinUi : public qx::PinUi {
public:
    explicit FixedPinUi(const std::string& pin) : pin_(pin) {}
    int PromptPin(const std::string&, const std::string&, std::string& pin) override {
        pin = pin_;
        return 1;
    }
    int PromptTwoPins(const std::string&, const std::string&, const std::string&, const std::string&,
                      std::string&, std::string&) override {
        return 0;
    }
    int ShowMessage(const std::string&, const std::string&) override { return 2; }  // cancel a retry
    void ShowWait(const std::string&) override {}
    void CloseWait() override {}

private:
    std::string pin_;
};

int Failed(const char* step, uint16_t sw, CSmart_Key& key) {
    std::fprintf(stderr, "sign: %s: %s\n", step, qx::StatusText(sw).c_str());
    key.DisConnect();
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sign CONTAINER FILE [PORT]\n");
        return 2;
    }
    const std::string container = argv[1];
    std::ifstream file(argv[2], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "sign: cannot read %s\n", argv[2]);
        return 2;
    }
    const std::vector<uint8_t> message((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const int16_t port = static_cast<int16_t>(argc > 3 ? std::atoi(argv[3]) : 21);

    if (const char* pin = std::getenv("SIGN_EXAMPLE_PIN"))
        qx::BindPinUi(std::shared_ptr<qx::PinUi>(new FixedPinUi(pin)));

    CSmart_Key key(port);
    if (key.Connect_Port(port) == 0) {
        std::fprintf(stderr, "sign: no card of this family\n");
        key.DisConnect();
        return 1;
    }

    // Selecting a named container proves the user PIN (the dialog asks once per object).
    uint8_t directory[2] = {0};
    uint16_t sw = key.Select_KeyContainer(reinterpret_cast<const uint8_t*>(container.data()),
                                          static_cast<int16_t>(container.size()), directory);
    if (sw != qx::kSwSuccess) return Failed("select container", sw, key);

    int16_t exchange_state = 0, sign_state = 0;
    sw = key.KeyIsValid(&exchange_state, &sign_state);
    if (sw != qx::kSwSuccess) return Failed("key states", sw, key);
    if (sign_state == 0) {
        uint8_t modulus[129] = {0}, exponent[5] = {0};
        PUBLIC_KEY generated = {0, modulus, exponent};
        sw = key.GenerateRSAKey_LoadPub(&generated, 2);  // key type 2: 1024-bit signature key
        if (sw != qx::kSwSuccess) return Failed("generate a signature key", sw, key);
        std::fprintf(stderr, "sign: generated a %u-bit signature key\n", static_cast<unsigned>(generated.bits));
    }

    uint8_t digest[20] = {0};
    uint32_t digest_length = sizeof digest;
    sw = key.SHA1_Compress(message.empty() ? digest : &message[0], static_cast<uint32_t>(message.size()), digest,
                           &digest_length);
    if (sw != qx::kSwSuccess) return Failed("SHA-1", sw, key);

    // 20 bytes are signed as a SHA-1 digest (DigestInfo, PKCS #1 v1.5 type 1).
    uint8_t signature[128] = {0};
    uint32_t signature_length = sizeof signature;
    sw = key.DigitalSign_Signkey(digest, digest_length, signature, &signature_length);
    if (sw != qx::kSwSuccess) return Failed("sign", sw, key);
    key.DisConnect();

    // RSA blocks travel least significant byte first; print the usual big-endian form.
    for (uint32_t i = signature_length; i > 0; --i) std::printf("%02x", signature[i - 1]);
    std::printf("\n");
    return 0;
}
