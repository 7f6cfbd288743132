// Shared by the issuance tests: a fixture on the scripted reader that resets the
// process-wide issuance state, a scripted card that plays just enough of a blank card for
// issuance to run (challenges, free memory, a record count for the container list), a
// compact way to state expected command sequences, and an independent check of
// secure-messaging key writes.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "card/system_dir_fixture.h"
#include "crypto/openssl_reference.h"
#include "issue/card_master_key.h"
#include "session/capability_flags.h"
#include "store/container_list.h"
#include "support/reader_fixture.h"

namespace qx::testing {

inline const Bytes kCardChallenge = Hex("C1 C2 C3 C4 C5 C6 C7 C8");
inline const Bytes kDefaultKey = Hex("0e9332353a332d5b04267a4507175163");
inline const Bytes kZeroKey16(16, 0x00);

inline Bytes Cat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// PIN bytes with the lowest bit set get the highest bit set too.
inline Bytes Transformed(const std::string& pin) {
    Bytes out;
    for (char ch : pin) {
        const auto b = static_cast<uint8_t>(ch);
        out.push_back((b & 1) ? static_cast<uint8_t>(b | 0x80) : b);
    }
    return out;
}

inline Bytes PaddedFF(ByteView value, size_t size) {
    Bytes out(value.begin(), value.end());
    out.resize(size, 0xFF);
    return out;
}

// One expected command: its exact bytes, or (written "PREFIX/n") a command that starts
// with PREFIX and is n bytes long in all, for commands carrying cryptograms or wraps.
inline void ExpectCommands(const std::vector<Bytes>& actual, const std::vector<std::string>& expected) {
    const size_t n = std::min(actual.size(), expected.size());
    for (size_t i = 0; i < n; ++i) {
        const std::string& step = expected[i];
        const auto slash = step.find('/');
        const std::string got = ToHex(actual[i]);
        if (slash == std::string::npos) {
            EXPECT_EQ(got, ToHex(Hex(step))) << "command " << i;
        } else {
            const std::string prefix = ToHex(Hex(step.substr(0, slash)));
            EXPECT_EQ(got.substr(0, prefix.size()), prefix) << "command " << i;
            EXPECT_EQ(actual[i].size(), std::stoul(step.substr(slash + 1))) << "command " << i << ": " << got;
        }
    }
    EXPECT_EQ(actual.size(), expected.size());
    for (size_t i = n; i < actual.size(); ++i) ADD_FAILURE() << "unexpected command " << i << ": " << ToHex(actual[i]);
    for (size_t i = n; i < expected.size(); ++i) ADD_FAILURE() << "missing command " << i << ": " << expected[i];
}

// A WRITE KEY in secure-messaging form, checked against OpenSSL: the MAC over challenge,
// header as sent, ciphertext and 80 00 00 must verify under `key`; returns the deciphered
// block (length byte, entry, padding).
inline Bytes Unwrap(const Bytes& command, ByteView challenge, ByteView key) {
    namespace ref = reference;
    if (command.size() < 5 + 8 + 4 || (command.size() - 9) % 8 != 0) {
        ADD_FAILURE() << "not a wrapped command: " << ToHex(command);
        return {};
    }
    const Bytes header(command.begin(), command.begin() + 5);
    const Bytes cipher(command.begin() + 5, command.end() - 4);
    EXPECT_EQ(command[4], command.size() - 5) << "Lc";
    const Bytes mac = ref::Mac(key, Cat({challenge, header, cipher, Hex("80 00 00")}));
    EXPECT_EQ(Bytes(command.end() - 4, command.end()), Bytes(mac.begin(), mac.begin() + 4))
        << "MAC of " << ToHex(header);
    return ref::Cipher(ref::Algo::kTripleDes, key, {}, cipher, false);
}

// The plain block a wrap must carry for `entry`: length byte, entry, 80 00 .. (always).
inline Bytes WrapBlock(ByteView entry) {
    Bytes block = Cat({Bytes{static_cast<uint8_t>(entry.size())}, entry, Hex("80")});
    while (block.size() % 8) block.push_back(0x00);
    return block;
}

// Plays a card for issuance: every GET CHALLENGE gets kCardChallenge; GET INFO reports the
// next of the free-memory values given (the last one repeats), or a status word when the
// value is negative; CREATE FILE of the container list sets the number of records, and
// UPDATE RECORD of a record beyond it answers 6A83. Every other command gets 9000, except
// those listed in `refuse` (command prefix -> status).
class IssuanceCard {
public:
    explicit IssuanceCard(std::vector<int> free_memory) : free_(free_memory.begin(), free_memory.end()) {}
    void Refuse(const std::string& prefix_hex, uint16_t sw) { refuse_.push_back({ToHex(Hex(prefix_hex)), sw}); }

    Answer operator()(ByteView command) {
        const std::string hex = ToHex(command);
        for (const auto& [prefix, sw] : refuse_)
            if (hex.rfind(prefix, 0) == 0) return {{}, sw};
        if (hex == "0084000008") return {kCardChallenge, kSwSuccess};
        if (hex == "BFC800000F") {
            const int value = free_.front();
            if (free_.size() > 1) free_.pop_front();
            if (value < 0) return {{}, static_cast<uint16_t>(-value)};
            return {InfoRecord(static_cast<uint16_t>(value)), kSwSuccess};
        }
        if (hex.rfind("80E000040F00E2", 0) == 0) records_ = command[8];
        if (hex.rfind("00DC", 0) == 0 && command[2] > records_) return {{}, kSwRecordNotFound};
        return {{}, kSwSuccess};
    }

private:
    static Bytes InfoRecord(uint16_t free) {
        Bytes info = {0x86, 0x01, 0x00, 'I', 1, 2, 3, 4, 5, 6, 7, 8, 9};
        info.push_back(static_cast<uint8_t>(free >> 8));
        info.push_back(static_cast<uint8_t>(free));
        return info;
    }

    std::deque<int> free_;
    std::vector<std::pair<std::string, uint16_t>> refuse_;
    uint8_t records_ = 0;
};

// The scripted reader with the process-wide issuance state put back around every test,
// and a private system directory without an issuer key (the card master key stays the
// default card key).
class IssuanceTest : public ScriptedReaderTest {
protected:
    void SetUp() override {
        ScriptedReaderTest::SetUp();
        ResetGlobals();
    }
    void TearDown() override {
        ResetGlobals();
        ScriptedReaderTest::TearDown();
    }
    static void ResetGlobals() {
        qx::g_ContainerCount = 10;
        qx::g_PinPromptArmed = 1;
        qx::g_CardMasterKey = qx::layout::kDefaultCardKey;
    }
    // Connects to a card of this type ('I': on-card RSA, 'G': host RSA) and lets `card`
    // answer everything afterwards.
    void ConnectTo(char type, std::shared_ptr<IssuanceCard> card) {
        ConnectCard(key_, 0x86, 0x01, type);
        reader_->Otherwise([card](ByteView command) { return (*card)(command); });
    }
    uint16_t Status() { return key_.*KeyAccess::m_Status; }

    TempSystemDir sysconf_;
    CSmart_Key key_;
};

}  // namespace qx::testing
