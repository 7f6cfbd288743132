// card info | card issue, and apdu: the card as a whole and raw commands.
#include <algorithm>
#include <iostream>
#include <memory>

#include <qxapp/capabilities.h>
#include <qxapp/provisioning.h>
#include <qxapp/reader.h>
#include <qxapp/reader_select.h>
#include <qxapp/smart_key.h>

#include "json.h"
#include "pin_source.h"
#include "session.h"

namespace qx::tool {
namespace {


// Prints where RSA runs, then the capability flags. An unaccepted card gets a single "none" line
// and returns before CardDoesRsa or the flags are queried.
void PrintCapabilities(bool accepted) {
    if (!accepted) {
        std::cout << "RSA      none: the library does not work with this card\n";
        return;
    }
    // CardDoesRsa picks one of two descriptions. The flags line after it is written in both cases,
    // each flag as name=value with 0 for card and 1 for host.
    if (CardDoesRsa())
        std::cout << "RSA      on the card: key generation, signing, decryption and envelopes; "
                     "hashing and imported public keys on the host\n";
    else
        std::cout << "RSA      on the host: keys are blobs in card files; envelopes not available\n";
    std::cout << "flags   ";
    for (const auto& [name, value] : CapabilityFlags()) std::cout << ' ' << name << '=' << value;
    std::cout << "  (0 card, 1 host)\n";
}

// Only a reader named "virtual" gets a command that recreates a blank token at this connection's
// port. Every other reader gets the issuer-tools sentence, since nothing in this tool can blank
// it.
std::string RecreateHint(const Connection& c) {
    if (c.reader.name == "virtual")
        return "Start again from a blank token with: qxtool token create --force --port " + std::to_string(c.port);
    return "A real card has to be erased with its issuer's tools before it can be issued again";
}

// Wording of an issuance state for the text output. The trailing "?" is reached only for a value
// outside the three enumerators.
const char* IssuanceText(IssuanceState state) {
    switch (state) {
        case IssuanceState::kBlank: return "blank (not issued)";
        case IssuanceState::kIssued: return "issued";
        case IssuanceState::kPartlyIssued: return "partly issued: an issuance stopped part way";
    }
    return "?";
}

// The capability flags as a JSON object: name -> 0 (card) or 1 (host).
std::string FlagsJson() {
    JsonObject o;
    for (const auto& [name, value] : CapabilityFlags()) o.Num(name, value);
    return o.Text();
}

// Builds the one JSON document of card info --json. The reader fields are always set, and atr only
// when the reset succeeds. A refused or short GET INFO returns an error before anything is
// printed, so no partial JSON is written. The rsa, flags and issuance fields are added only for an
// accepted card. An unaccepted card still prints its document but exits with kExitFailed.
int InfoJson(CSmart_Key& key, const Connection& c) {
    JsonObject o;
    o.Str("reader", c.reader.name).Str("where", c.reader.where).Num("port", c.port).Bool("accepted", c.accepted);
    uint8_t atr[52] = {};
    int32_t atr_length = 0;
    if (key.Reset_Card(atr, &atr_length) == kSwSuccess)
        o.Str("atr", Hex(ByteView(atr, static_cast<size_t>(std::clamp<int32_t>(atr_length, 0, 52)))));
    uint8_t info[15] = {};
    int16_t length = 0;
    const uint16_t st = key.Get_Info(info, &length);
    if (st != kSwSuccess) return Fail("GET INFO", st);
    // The fields below are read at fixed offsets, so fewer than 15 bytes is refused. The dump
    // turns a negative length into 0.
    if (length < 15) return Error("GET INFO answered a short record: " + Hex(ByteView(info, static_cast<size_t>(std::max<int16_t>(length, 0)))));
    // Byte 2 is skipped. The type is byte 3 as one character, the serial is bytes 4..12, and free
    // memory is bytes 13..14 big-endian: 01 F4 gives 500.
    o.Str("version", Hex(ByteView(info, 2)))
        .Str("type", std::string(1, static_cast<char>(info[3])))
        .Str("serial", Hex(ByteView(info + 4, 9)))
        .Num("free_memory", info[13] << 8 | info[14]);
    if (c.accepted) {
        o.Str("rsa", CardDoesRsa() ? "card" : "host").Raw("flags", FlagsJson());
        IssuanceState state;
        // When the issuance cannot be inspected the field is left out rather than treated as an
        // error.
        if (InspectIssuance(key, &state) == kSwSuccess)
            o.Str("issuance", state == IssuanceState::kBlank    ? "blank"
                              : state == IssuanceState::kIssued ? "issued"
                                                                : "partly_issued");
    }
    std::cout << o.Text() << "\n";
    return c.accepted ? kExitOk : kExitFailed;
}

// Handles card info. WithCard is asked for any card, not only an accepted one, so an unaccepted
// card can still be described. The --json path hands over to InfoJson before any text is written.
int RunInfo(const Globals& g, bool json) {
    return WithCard(g, CardNeed::kAnyCard, [json](CSmart_Key& key, const Connection& c) {
        if (json) return InfoJson(key, c);
        std::cout << "reader   " << c.reader.name << ", " << c.reader.where << "\n"
                  << "port     " << c.port << ", handle " << c.handle << "\n";
        uint8_t atr[52] = {};
        int32_t atr_length = 0;
        if (key.Reset_Card(atr, &atr_length) == kSwSuccess)
            std::cout << "ATR      " << Hex(ByteView(atr, static_cast<size_t>(atr_length))) << "\n";

        uint8_t info[15] = {};
        int16_t length = 0;
        const uint16_t st = key.Get_Info(info, &length);
        if (st != kSwSuccess) return Fail("GET INFO", st);
        // Version (2), 00, type letter, serial (9), free memory (2, big-endian).
        ByteCursor record(ByteView(info, static_cast<size_t>(std::clamp<int16_t>(length, 0, 15))));
        const auto version = record.take(2);
        const auto reserved = record.take_u8();
        const auto type = record.take_u8();
        const auto serial = record.take(9);
        const auto free_memory = record.take_u16_be();
        if (!version || !reserved || !type || !serial || !free_memory) {
            std::cout << "GET INFO " << Hex(ByteView(info, static_cast<size_t>(length))) << " (short record)\n";
            return kExitFailed;
        }
        std::cout << "version  " << Hex(version->first(1)) << ' ' << Hex(version->last(1))
                  << (c.accepted ? " (accepted)" : " (not accepted: the library takes 00 81 and 86 01)") << "\n"
                  << "type     " << static_cast<char>(*type) << "\n"
                  << "serial   " << Hex(*serial) << "\n"
                  << "free     " << *free_memory << " bytes\n";
        PrintCapabilities(c.accepted);
        // An unaccepted card fails here, after its capability line, without any issuance
        // inspection.
        if (!c.accepted) return kExitFailed;
        IssuanceState state;
        if (InspectIssuance(key, &state) == kSwSuccess) {
            std::cout << "issuance " << IssuanceText(state) << "\n";
            // Only a partly issued card gets the recreate hint, because such an issuance cannot be
            // resumed.
            if (state == IssuanceState::kPartlyIssued) std::cout << "         " << RecreateHint(c) << "\n";
        }
        return kExitOk;
    });
}

// Divides the byte length returned by the list read by 128 and drops any remainder, so 384 gives
// 3. Returns -1 when the card refuses the read.
int CountContainers(CSmart_Key& key) {
    Bytes list(1280);
    int16_t length = 0;
    if (key.Read_ContainerList(list.data(), &length, 0) != kSwSuccess) return -1;
    return length / 128;
}

// Handles card issue. Both PINs are read before the card is opened, so a PIN read failure never
// touches the card. WithCard then requires an accepted card.
int RunIssue(const Globals& g, const PinOptions& o) {
    auto pins = ReadAdminAndUserPins(o, "user PIN");
    if (!pins) return kExitFailed;
    return WithCard(g, CardNeed::kAccepted, [&](CSmart_Key& key, const Connection& c) {
        const uint16_t st = IssueCard(key, pins->first, pins->second);
        // The PINs are released straight after IssueCard, before any message or further card call.
        pins.reset();
        if (st != kSwSuccess) {
            // rc comes from Fail; the lines below only add advice to that failure.
            const int rc = Fail("issuing the card at port " + std::to_string(c.port), st);
            // The card's files tell an earlier issuance that stopped part way from a whole one.
            IssuanceState state = IssuanceState::kIssued;
            // Only the file-exists and authentication-failed statuses lead to an inspection. If
            // the inspection itself fails, known is false and the plain per-status messages are
            // used instead.
            const bool known = (st == kSwFileExists || st == kSwAuthFailed) &&
                               InspectIssuance(key, &state) == kSwSuccess;
            if (known && state == IssuanceState::kPartlyIssued)
                std::cerr << "qxtool: the card was partly issued by an issuance that stopped part way (killed, card "
                             "removed, a write refused); it cannot be resumed. "
                          << RecreateHint(c) << "\n";
            else if (st == kSwFileExists)
                std::cerr << "qxtool: the card is already issued\n";
            else if (st == kSwAuthFailed)
                std::cerr << "qxtool: the card takes neither the transport key nor the card master key: issued "
                             "already, or under another issuer key\n";
            else
                std::cerr << "qxtool: an issuance that stops keeps what it wrote. " << RecreateHint(c) << "\n";
            return rc;
        }
        std::cout << "issued the card at port " << c.port << ": " << StatusText(st) << "\n";
        // The container count is shown only when the list can be read. A failed read leaves the
        // successful exit code unchanged.
        if (const int n = CountContainers(key); n >= 0)
            std::cout << n << " key container record(s); record 1 is \"QX CSP\"\n";
        return kExitOk;
    });
}

// The apdu command's options, held in a shared_ptr so the parser fills the same object the later
// action reads.
struct ApduOptions {
    std::vector<std::string> hex;
    bool keep_going = false;
    PinOptions pins;  // a user PIN to prove before the first APDU, for commands that need its rights
};

// Handles apdu. Every argument is parsed and size-checked before any PIN is read or card opened,
// so one bad argument means nothing is sent. Returns kExitOk only when every command that was sent
// answered success.
int RunApdu(const Globals& g, const ApduOptions& o) {
    std::vector<Bytes> commands;
    for (const std::string& text : o.hex) {
        std::optional<Bytes> apdu = ParseHex(text);
        if (!apdu) return Error("not hexadecimal: " + text, kExitUsage);
        if (apdu->size() < 4 || apdu->size() > kMaxCommandApdu)
            return Error("a command APDU has 4 to 261 bytes: " + text, kExitUsage);
        commands.push_back(std::move(*apdu));
    }
    std::optional<std::vector<SecureBytes>> pin;
    // A PIN is read here only when from_dialog() is false. Otherwise pin stays empty and no VERIFY
    // is sent. A failed read exits before the card is opened.
    if (!o.pins.from_dialog() && !(pin = ReadPins(o.pins, {{"user PIN", kUserPinVar}}))) return kExitFailed;
    return WithCard(g, CardNeed::kAnyCard, [&](CSmart_Key& key, const Connection&) {
        if (pin) {
            const SecureBytes& user_pin = (*pin)[0];
            // The user PIN is verified once, before the first command. A refusal returns with no
            // command sent.
            const uint16_t st = key.Verify_MPin(user_pin.data(), static_cast<uint32_t>(user_pin.size()));
            if (st != kSwSuccess) return FailPin("verify user PIN", st, "user PIN");
        }
        int rc = kExitOk;
        for (const Bytes& command : commands) {
            std::vector<uint8_t> response;
            const uint16_t sw = TransmitApdu(key, command, response);
            std::cout << "> " << Hex(command) << "\n";
            // The response line is omitted when the card returned no data, leaving just the
            // status.
            if (!response.empty()) std::cout << "< " << Hex(response) << "  (" << response.size() << " bytes)\n";
            std::cout << "SW " << StatusText(sw) << "\n";
            // A pending reader note is taken after each command, so it appears next to the
            // exchange that raised it.
            if (const std::string note = TakeReaderNote(); !note.empty()) std::cerr << "qxtool: " << note << "\n";
            if (sw == kSwSuccess) continue;
            rc = kExitFailed;
            // Without --keep-going the first non-success status stops the loop. With it, every
            // command is sent and rc still records the failure.
            if (!o.keep_going) break;
        }
        return rc;
    });
}

}  // namespace

// Registers card info, card issue and the top-level apdu. Options live in shared_ptr objects
// captured by the callbacks. Parsing fills them, the callback stores an action in g.action, and
// that action reads the parsed values when it runs later. g is captured by reference, so it must
// outlive the parser.
void AddCardCommands(CLI::App& app, Globals& g) {
    auto* card = app.add_subcommand("card", "The card as a whole: information and issuance");
    card->require_subcommand(1);
    // add_flag keeps a reference to this bool, so it lives in a shared_ptr owned by the callback
    // rather than on this function's stack.
    auto info_json = std::make_shared<bool>(false);
    auto* info = card->add_subcommand("info", "Card information (GET INFO) and where RSA runs");
    info->add_flag("--json", *info_json, "One JSON document: reader, port, atr, version, type, serial, free_memory, rsa, flags");
    info->callback([&g, info_json] { g.action = [&g, info_json] { return RunInfo(g, *info_json); }; });

    auto issue_pins = std::make_shared<PinOptions>();
    auto* issue = card->add_subcommand("issue", "Issue a blank card: file tree, PINs, keys, key containers");
    AddPinOptions(issue, *issue_pins,
                  "administrator PIN, then user PIN; " + std::string(kAdminPinVar) + ", " + kUserPinVar);
    issue->callback([&g, issue_pins] { g.action = [&g, issue_pins] { return RunIssue(g, *issue_pins); }; });

    auto apdu_options = std::make_shared<ApduOptions>();
    auto* apdu = app.add_subcommand("apdu", "Send raw command APDUs (hex, one argument each); stops at the "
                                            "first status other than 9000");
    // required() makes at least one APDU argument mandatory.
    apdu->add_option("command", apdu_options->hex, "Command APDU in hex, e.g. BFC800000F")->required();
    apdu->add_flag("--keep-going", apdu_options->keep_going, "Send every APDU whatever the statuses");
    AddPinOptions(apdu, apdu_options->pins,
                  std::string("user PIN, proved before the first APDU; ") + kUserPinVar);
    apdu->callback([&g, apdu_options] { g.action = [&g, apdu_options] { return RunApdu(g, *apdu_options); }; });
}

}  // namespace qx::tool
