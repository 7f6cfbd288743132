// qxdemo: one walk through the library on a new virtual token in a temporary token
// directory: create the token, issue it, list the containers, create one, prove,
// change and unblock the user PIN, and count the APDUs. Every step prints the status
// word it got; the program exits 0 only if every step answered as expected.
//
// Nothing here waits for a person: the PIN dialogs are bound to a back end that
// cancels, and every PIN comes from the code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>
#include <qxapp/pin_ui.h>
#include <qxapp/provisioning.h>
#include <qxapp/reader_select.h>
#include <qxapp/smart_key.h>
#include <qxapp/trace.h>
#include <qxtoken/token.h>

#include "common/hex.h"

namespace {

namespace fs = std::filesystem;

// The image is named after this port and the key object connects to it. The PINs are fixed
// constants, so the run needs no input.
constexpr int16_t kPort = 21;
constexpr char kAdminPin[] = "88888888";
constexpr char kUserPin[] = "1234";
constexpr char kChangedPin[] = "5678";
constexpr char kUnblockedPin[] = "2468";
constexpr char kContainer[] = "demo-container";

// The virtual reader, counting the APDUs that go through it.
class CountingReader final : public qx::ForwardingReader {
public:
    using ForwardingReader::ForwardingReader;
    uint64_t transmitted() const { return transmitted_; }

    // Counts every call before forwarding it, whether or not the transmission succeeds, so the
    // count can be set against the card's own.
    uint16_t IfdTransmit(uint32_t handle, const uint8_t* command, int16_t command_length, uint8_t* response,
                         int16_t* response_length, int16_t slot) override {
        ++transmitted_;
        return ForwardingReader::IfdTransmit(handle, command, command_length, response, response_length, slot);
    }

private:
    uint64_t transmitted_ = 0;
};

// A private directory for the token (and an empty system directory, so that an issuer
// key or QXAPP.INI on this machine does not change the run); removed unless kept.
class TempDirectory {
public:
    TempDirectory() {
        std::string pattern = (fs::temp_directory_path() / "qxdemo-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place. On failure path_ stays empty, which main checks
        // and the destructor skips.
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDirectory() {
        std::error_code ignored;
        // Removal errors are ignored, so the destructor never throws.
        if (!path_.empty() && !keep_) fs::remove_all(path_, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const fs::path& path() const { return path_; }
    void keep() { keep_ = true; }

private:
    fs::path path_;
    bool keep_ = false;
};

// Views the characters without the terminating NUL.
qx::ByteView Text(const char* text) { return {reinterpret_cast<const uint8_t*>(text), std::strlen(text)}; }
// Casts to int16_t for the key API; the strings passed here are short constants.
int16_t Length(const char* text) { return static_cast<int16_t>(std::strlen(text)); }

// Prints one step and its outcome; false when the status is not the expected one.
class Steps {
public:
    void Begin(const std::string& what) { std::cout << "\n[" << ++number_ << "] " << what << "\n"; }
    void Note(const std::string& text) { std::cout << "    " << text << "\n"; }
    // The status is printed whatever it is, and a match with an expected non-success status is
    // marked as such.
    bool Expect(uint16_t sw, uint16_t expected = qx::kSwSuccess) {
        std::cout << "    -> " << qx::StatusText(sw);
        if (sw != expected) std::cout << "   UNEXPECTED, wanted " << qx::StatusText(expected);
        else if (expected != qx::kSwSuccess) std::cout << "   (as expected)";
        std::cout << "\n";
        return sw == expected;
    }

private:
    int number_ = 0;
};

std::string Hex(qx::ByteView bytes) { return qx::ToHex(bytes); }

// Lists the records of the container list; false if it cannot be read or does not
// hold `expected` records.
bool ListContainers(Steps& steps, CSmart_Key& key, size_t expected) {
    // Room for ten records of 128 bytes each, the count the demo expects.
    uint8_t list[1280];
    int16_t length = 0;
    if (!steps.Expect(key.Read_ContainerList(list, &length, 0))) return false;
    // A negative length counts as no records, and the division drops a partial trailing record.
    const size_t records = static_cast<size_t>(length < 0 ? 0 : length) / 128;
    for (size_t i = 0; i < records; ++i) {
        // Identifier (2), state (1), name length (1), name.
        const uint8_t* r = list + 128 * i;
        // A name length above 124 would run past the 128-byte record (4 header bytes + 124), so
        // such a record is printed without a name.
        const size_t name_length = r[3] <= 124 ? r[3] : 0;
        const char* state = r[2] == 0x01 ? "active" : r[2] == 0x00 ? "free" : "?";
        if (name_length == 0)
            std::printf("    record %2zu  %02X%02X  %s\n", i + 1, r[0], r[1], state);
        else
            std::printf("    record %2zu  %02X%02X  %-6s  %.*s\n", i + 1, r[0], r[1], state,
                        static_cast<int>(name_length), reinterpret_cast<const char*>(r + 4));
    }
    std::fflush(stdout);
    // The record count must match exactly: too many fails just as too few does.
    if (records == expected) return true;
    std::cout << "    UNEXPECTED: " << records << " records, wanted " << expected << "\n";
    return false;
}

bool VerifyWith(Steps& steps, CSmart_Key& key, const char* pin, uint16_t expected) {
    // The PIN is passed without its NUL. The expected status decides success, so a failed
    // verification can be the passing outcome.
    return steps.Expect(key.Verify_MPin(reinterpret_cast<const uint8_t*>(pin), static_cast<uint32_t>(std::strlen(pin))),
                        expected);
}

bool Run(const fs::path& root) {
    Steps steps;
    const fs::path token_dir = root / "tokens";
    const fs::path image = qx::token::ImagePath(kPort, token_dir);
    // The counting reader is bound as the library's reader, so every APDU the key object sends
    // passes through transmitted().
    auto reader = std::make_shared<CountingReader>(qx::CreateVirtualReader(token_dir));
    qx::BindReaderLibrary(reader);
    // Every dialog cancelled: a demo must never sit waiting for input.
    qx::BindPinUi(qx::CreateNoneUi());

    steps.Begin("create a blank virtual token at port " + std::to_string(kPort));
    steps.Note(image.string());
    // Each step returns false at the first unexpected status, and the run ends there.
    if (!steps.Expect(qx::token::CreateImage(image, qx::token::DefaultProfile()))) return false;

    steps.Begin("connect to port " + std::to_string(kPort) + " (open, reset, GET INFO)");
    CSmart_Key key(kPort);
    const uint32_t handle = key.Connect_Port(kPort);
    if (handle == 0) {
        std::cout << "    -> the card was not accepted\n";
        return false;
    }
    uint8_t info[15] = {};
    int16_t info_length = 0;
    // GET INFO must answer exactly 15 bytes. The note reads the version from bytes 0-1, the type
    // letter from byte 3, a 9-byte serial from bytes 4-12 and free memory from bytes 13-14.
    if (!steps.Expect(key.Get_Info(info, &info_length)) || info_length != 15) return false;
    // Free memory is big-endian: bytes 01 2C give 300.
    steps.Note("handle " + std::to_string(handle) + ", version " + Hex({info, 1}) + " " + Hex({info + 1, 1}) + ", type " +
               std::string(1, static_cast<char>(info[3])) + ", serial " + Hex({info + 4, 9}) + ", " +
               std::to_string(info[13] << 8 | info[14]) + " bytes free");

    steps.Begin(std::string("issue the card: administrator PIN ") + kAdminPin + ", user PIN " + kUserPin);
    if (!steps.Expect(qx::IssueCard(key, Text(kAdminPin), Text(kUserPin)))) return false;

    steps.Begin("list the key containers");
    // Both listings, before and after the container is created, expect ten records, so creation
    // does not change the record count.
    if (!ListContainers(steps, key, 10)) return false;

    steps.Begin(std::string("create the container \"") + kContainer + "\"");
    if (!steps.Expect(key.Create_KeyContainer(reinterpret_cast<const uint8_t*>(kContainer), Length(kContainer))))
        return false;
    steps.Begin("list the key containers again");
    if (!ListContainers(steps, key, 10)) return false;

    steps.Begin("verify the user PIN (VerifyPin: the PIN cached at issuance, no dialog)");
    // The user PIN is proved here because selecting the named container next needs it.
    if (!steps.Expect(key.VerifyPin())) return false;

    steps.Begin(std::string("select \"") + kContainer + "\" (a named container needs the user PIN)");
    uint8_t id[2] = {};
    if (!steps.Expect(key.Select_KeyContainer(reinterpret_cast<const uint8_t*>(kContainer), Length(kContainer), id)))
        return false;
    steps.Note("selected directory " + Hex({id, 2}));

    steps.Begin(std::string("change the user PIN ") + kUserPin + " -> " + kChangedPin + " (ChangePin)");
    // Text is called twice per PIN only to get data and size; both views point at the same
    // constant.
    if (!steps.Expect(key.ChangePin(Text(kUserPin).data(), static_cast<uint32_t>(Text(kUserPin).size()),
                                    Text(kChangedPin).data(), static_cast<uint32_t>(Text(kChangedPin).size())))) return false;

    steps.Begin(std::string("verify the old user PIN ") + kUserPin + ": the card counts a failure");
    // The old PIN must now fail with kSwVerifyFailed combined with 4 in its low bits; success here
    // would end the run.
    if (!VerifyWith(steps, key, kUserPin, qx::kSwVerifyFailed | 4)) return false;

    steps.Begin(std::string("unblock with the administrator PIN, new user PIN ") + kUnblockedPin + " (UnBlockPin)");
    // L1, administrator PIN, L2, new user PIN.
    std::string input;
    // Each PIN is preceded by its length as one byte: 8, the eight administrator digits, 4, the
    // four new digits, 14 bytes in all.
    input += static_cast<char>(std::strlen(kAdminPin));
    input += kAdminPin;
    input += static_cast<char>(std::strlen(kUnblockedPin));
    input += kUnblockedPin;
    if (!steps.Expect(key.UnBlockPin(reinterpret_cast<const uint8_t*>(input.data()), static_cast<uint32_t>(input.size()))))
        return false;

    steps.Begin(std::string("verify the new user PIN ") + kUnblockedPin);
    if (!VerifyWith(steps, key, kUnblockedPin, qx::kSwSuccess)) return false;

    steps.Begin("disconnect");
    // The image is read only after disconnecting, once the session has ended.
    if (!steps.Expect(key.DisConnect())) return false;
    steps.Begin("read the card's APDU count from the token image (InspectImage)");
    qx::token::TokenInfo token;
    if (!steps.Expect(qx::token::InspectImage(image, &token))) return false;
    // Both counts are printed but not compared, so a difference between them does not fail the
    // run.
    steps.Note("APDUs sent through the reader: " + std::to_string(reader->transmitted()));
    steps.Note("APDUs the card processed:      " + std::to_string(token.apdu_count));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"qxdemo: the QXapp library on a new virtual token, step by step", "qxdemo"};
    bool keep = false;
    std::string trace;
    app.add_flag("--keep", keep, "Keep the temporary token directory (to look at it with qxtool)");
    // --trace takes an optional value; given bare, it leaves trace empty, which sends the trace to
    // stderr.
    app.add_option("--trace", trace, "Trace every APDU to stderr, or to a file with --trace=FILE")->expected(0, 1);
    CLI11_PARSE(app, argc, argv);
    if (app.count("--trace") > 0) qx::trace::Configure(trace.empty() ? "stderr" : trace);

    TempDirectory root;
    // Without a temporary directory there is nowhere private for the token, so the demo stops with
    // exit 1.
    if (root.path().empty()) {
        std::cerr << "qxdemo: cannot create a temporary directory\n";
        return 1;
    }
    // The empty configuration directory is set up before Run, so the library sees it from its
    // first call.
    fs::create_directories(root.path() / "etc");
    ::setenv("QXAPP_SYSCONFDIR", (root.path() / "etc").c_str(), 1);

    std::cout << "QXapp demo on a new virtual token (temporary directory " << root.path().string() << ")\n";
    bool ok = false;
    try {
        ok = Run(root.path());
    } catch (const std::exception& e) {
        std::cerr << "qxdemo: unexpected failure: " << e.what() << "\n";
    }
    // The bindings are released before root's destructor removes the directory that holds the
    // reader's images.
    qx::BindReaderLibrary(nullptr);
    qx::BindPinUi(nullptr);

    if (keep) {
        // Keeping only stops the destructor from removing the directory; the printed command
        // points at the tokens subdirectory.
        root.keep();
        std::cout << "\ntoken kept: qxtool --token-dir " << (root.path() / "tokens").string() << " token info\n";
    }
    std::cout << (ok ? "\ndemo finished: every step answered as expected\n" : "\ndemo FAILED\n");
    return ok ? 0 : 1;
}
