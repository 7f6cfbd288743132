// Authentication, PIN counters, security states and secure messaging on an issued card.
#include "card_fixture.h"

namespace qx::token::testing {
namespace {

// Card master key set at issuance in SetUp, replacing the default; WRITE KEY and UNBLOCK are
// wrapped under it.
constexpr Key16 kIssuerKey = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                              0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};

// The PIN bytes are copied from the start and the rest of the 16 bytes stays FF. "1234" becomes 31
// 32 33 34 followed by twelve FF bytes.
Key16 RawPinKey(const std::string& pin) {  // untransformed, as UNBLOCK and CHANGE PIN store it
    Key16 key;
    key.fill(0xFF);
    std::copy(pin.begin(), pin.end(), key.begin());
    return key;
}

// Issues the card with kIssuerKey as master key. Helpers prove the user PIN key (reference 01) and
// build a VERIFY APDU whose Lc is taken from the data length.
class CardSecurityTest : public CardTest {
protected:
    void SetUp() override {
        IssuanceOptions o;
        o.card_master_key = kIssuerKey;
        IssueCard(o);
    }
    uint16_t ProveUser(const Key16& key) { return io_.ExternalAuthenticate(0x01, key); }
    uint16_t Verify(uint8_t ref, const std::string& data_hex) {
        const Bytes data = FromHex(data_hex);
        return io_.Sw(Cat({Bytes{0x00, 0x20, 0x00, ref, static_cast<uint8_t>(data.size())}, data}));
    }
    // user_ and admin_ are the PINs issuance sets; wrong_ matches neither.
    const Key16 user_ = PinKey("1234");
    const Key16 admin_ = PinKey("12345678");
    const Key16 wrong_ = PinKey("0000");
};

TEST_F(CardSecurityTest, WrongUserPinCountsDownThenBlocksEvenTheRightOne) {
    // A user PIN has five tries. Each failure reports the tries left in the low nibble of 63Cx,
    // down to 63C0.
    for (uint16_t expected : {0x63C4, 0x63C3, 0x63C2, 0x63C1, 0x63C0})
        EXPECT_EQ(ProveUser(wrong_), expected);
    // Once blocked, even the right PIN gets 6983, and further wrong tries no longer count.
    EXPECT_EQ(ProveUser(user_), 0x6983);
    EXPECT_EQ(ProveUser(wrong_), 0x6983);
    Reset();  // blocking is in EEPROM, not RAM
    EXPECT_EQ(ProveUser(user_), 0x6983);
    // The administrator PIN has a counter of its own.
    EXPECT_EQ(io_.ExternalAuthenticate(0x02, admin_), 0x9000);
    // The administrator PIN still succeeds and, after one failure, reports four tries of its own.
    EXPECT_EQ(io_.ExternalAuthenticate(0x02, wrong_), 0x63C4);
}

TEST_F(CardSecurityTest, SuccessBeforeBlockingRestoresTheTries) {
    EXPECT_EQ(ProveUser(wrong_), 0x63C4);
    EXPECT_EQ(ProveUser(wrong_), 0x63C3);
    EXPECT_EQ(ProveUser(user_), 0x9000);
    // The success reset the counter, so one failure reports 63C4 again instead of 63C2.
    EXPECT_EQ(ProveUser(wrong_), 0x63C4);
}

TEST_F(CardSecurityTest, KeysThatAreNotPinsNeverBlock) {
    // Seven rounds go past the five tries a PIN has; these key references answer 6300 each time
    // and stay usable.
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(io_.ExternalAuthenticate(0x03, wrong_), 0x6300);
        EXPECT_EQ(io_.ExternalAuthenticate(0x00, kDefaultCardKey), 0x6300);
    }
    EXPECT_EQ(io_.ExternalAuthenticate(0x03, kDefaultCardKey), 0x9000);
    // Reference 00 now holds the issuer key, since issuance replaced the default master key.
    EXPECT_EQ(io_.ExternalAuthenticate(0x00, kIssuerKey), 0x9000);
    EXPECT_EQ(io_.ExternalAuthenticate(0x00, kZeroKey), 0x6300);  // transport key retired
    // No key with reference 07 exists.
    EXPECT_EQ(io_.ExternalAuthenticate(0x07, kDefaultCardKey), 0x6A88);
}

TEST_F(CardSecurityTest, InternalPinNeedsTheUserPinAndCounts) {
    // The internal PIN (reference 00) can only be verified after the user PIN proof.
    EXPECT_EQ(Verify(0x00, "5A5A5A5A5A5A"), 0x6982);
    ASSERT_EQ(ProveUser(user_), 0x9000);
    EXPECT_EQ(Verify(0x00, "5A5A5A5A5A5A"), 0x9000);
    EXPECT_EQ(Verify(0x00, "5A5A5A5A5A5B"), 0x63C4);
    EXPECT_EQ(io_.Sw("0020000000"), 0x63C4);          // no data: the tries left
    // Nine bytes are too long. Eight bytes, where the two trailing FF pad a 6-byte PIN, match the
    // stored value.
    EXPECT_EQ(Verify(0x00, "5A5A5A5A5A5AFFFF00"), 0x6700);
    EXPECT_EQ(Verify(0x00, "5A5A5A5A5A5AFFFF"), 0x9000);
    // No PIN with reference 7F exists.
    EXPECT_EQ(Verify(0x7F, "31"), 0x6A88);
}

TEST_F(CardSecurityTest, ChallengeIsUsedUpByEveryAttempt) {
    Bytes ch = io_.Challenge();
    // EXTERNAL AUTHENTICATE for key 03 sends the 8-byte challenge encrypted with 3DES ECB under
    // that key's value.
    const Bytes good = Cat({FromHex("0082000308"), TripleDesEcb(kDefaultCardKey, ch)});
    EXPECT_EQ(io_.Sw(good), 0x9000);
    EXPECT_EQ(io_.Sw(good), 0x6985);                   // replay

    ch = io_.Challenge();
    // A wrong response also uses up the challenge, so the right response to the same challenge
    // then gets 6985.
    EXPECT_EQ(io_.Sw(Cat({FromHex("0082000308"), TripleDesEcb(wrong_, ch)})), 0x6300);
    EXPECT_EQ(io_.Sw(Cat({FromHex("0082000308"), TripleDesEcb(kDefaultCardKey, ch)})), 0x6985);

    // A WRITE KEY cannot be replayed either (key 03 proved: the MF key file allows it).
    ASSERT_EQ(io_.ExternalAuthenticate(0x03, kDefaultCardKey), 0x9000);
    ch = io_.Challenge();
    // Wrapped for key 00 under kIssuerKey with this challenge, so the same bytes fail once it is
    // consumed.
    const Bytes write = io_.WriteKeyApdu(ch, 0x00, 0x01, Entry("0004040000000544", kDefaultCardKey), kIssuerKey);
    EXPECT_EQ(io_.Sw(write), 0x9000);
    EXPECT_EQ(io_.Sw(write), 0x6985);

    // The card hands out a 4-byte challenge, but it does not enable the 8-byte response, and it
    // displaces the earlier state.
    EXPECT_EQ(io_.Sw("0084000004"), 0x9000);           // a 4-byte challenge cannot authenticate
    EXPECT_EQ(io_.Sw(good), 0x6985);
    // Le 5 is not an accepted challenge length.
    EXPECT_EQ(io_.Sw("0084000005"), 0x6700);
    Reset();
    // A reset leaves no challenge pending, so any response, here all zeros, gets 6985.
    EXPECT_EQ(io_.Sw("0082000308" + std::string(16, '0')), 0x6985);
}

TEST_F(CardSecurityTest, TamperedSecureMessagingIsRefusedAndChangesNothing) {
    ASSERT_EQ(io_.ExternalAuthenticate(0x00, kIssuerKey), 0x9000);
    // Entry for key 03; if any tampered APDU were taken, key 03 would stop matching
    // kDefaultCardKey.
    const Bytes entry = Entry("0003030000000533", wrong_);  // would replace key 03
    for (size_t flip : {size_t{5}, size_t{5 + 31}, size_t{5 + 35}}) {  // ciphertext, last block, MAC
        Bytes apdu = io_.WriteKeyApdu(io_.Challenge(), 0x00, 0x01, entry, kIssuerKey);
        apdu[flip] ^= 0x01;
        // Each single-bit flip is caught as bad secure messaging (6988).
        EXPECT_EQ(io_.Sw(apdu), 0x6988) << flip;
    }
    // Wrapped under the wrong key.
    EXPECT_EQ(io_.WriteKey(0x00, 0x01, entry, kDefaultCardKey), 0x6988);
    // Key 03 still opens with its old value, so none of the refused commands wrote it.
    EXPECT_EQ(io_.ExternalAuthenticate(0x03, kDefaultCardKey), 0x9000);
}

TEST_F(CardSecurityTest, WriteKeyChecksItsTargetAndFormat) {
    const Bytes key03 = Entry("0003030000000533", kDefaultCardKey);
    EXPECT_EQ(io_.Sw(Cat({FromHex("80D4000124"), Bytes(36, 0)})), 0x6982);  // never in clear
    // P1 01, P2 00 under the zero key sets a DF's master key once. The MF already has one from
    // issuance, so this gets 6985.
    EXPECT_EQ(io_.WriteKey(0x01, 0x00, Entry("000000", kDefaultCardKey), kZeroKey), 0x6985);
    // P1 02, P2 02 is not an accepted pair.
    EXPECT_EQ(io_.WriteKey(0x02, 0x02, key03, kIssuerKey), 0x6A86);
    ASSERT_EQ(io_.ExternalAuthenticate(0x00, kIssuerKey), 0x9000);
    // Malformed entries are refused with 6A80: another first byte, one trailing byte too many, and
    // a changed header field.
    EXPECT_EQ(io_.WriteKey(0x00, 0x01, Entry("5503030000000533", kDefaultCardKey), kIssuerKey), 0x6A80);
    EXPECT_EQ(io_.WriteKey(0x00, 0x01, Cat({key03, Bytes{0x00}}), kIssuerKey), 0x6A80);
    EXPECT_EQ(io_.WriteKey(0x00, 0x01, Entry("0003030000001F33", kDefaultCardKey), kIssuerKey), 0x6A80);

    // The MF key file holds 120 bytes; issuance used 88.
    EXPECT_EQ(io_.WriteKey(0x00, 0x01, Entry("0004040000000544", kDefaultCardKey), kIssuerKey), 0x9000);
    // A fifth 24-byte entry would pass the 120-byte file size, so it gets 6A84.
    EXPECT_EQ(io_.WriteKey(0x00, 0x01, Entry("0005050000000555", kDefaultCardKey), kIssuerKey), 0x6A84);
    // Replacing entry 04 with a new value of the same size needs no new space.
    EXPECT_EQ(io_.WriteKey(0x00, 0x01, Entry("0004040000000544", wrong_), kIssuerKey), 0x9000);

    // A new DF: its master key once, and no entries before it has a key file.
    ASSERT_EQ(io_.Sw("80E000020D 1234 0064 000000000039000000"), 0x9000);
    // Without a key file in the new DF, a key entry has nowhere to go.
    EXPECT_EQ(io_.WriteKey(0x00, 0x01, key03, kDefaultCardKey), 0x6A82);
    // The new DF's master key can be set once under the zero key; a second attempt gets 6985.
    EXPECT_EQ(io_.WriteKey(0x01, 0x00, Entry("000000", kDefaultCardKey), kZeroKey), 0x9000);
    EXPECT_EQ(io_.WriteKey(0x01, 0x00, Entry("000000", kDefaultCardKey), kZeroKey), 0x6985);
}

TEST_F(CardSecurityTest, UserPinKeyIsReplacedOnlyAfterAPinProof) {
    const Bytes entry = Entry("000101", PinKey("5678"));
    // P2 F1 with kPinChangeKey replaces the user PIN key, but only after a user PIN proof.
    EXPECT_EQ(io_.WriteKey(0x01, 0xF1, entry, kPinChangeKey), 0x6982);
    // A failed try first, so the proof that follows also restores the counter.
    ASSERT_EQ(ProveUser(wrong_), 0x63C4);
    ASSERT_EQ(ProveUser(user_), 0x9000);
    // An entry with header 000202 instead of 000101 is refused here.
    EXPECT_EQ(io_.WriteKey(0x01, 0xF1, Entry("000202", PinKey("5678")), kPinChangeKey), 0x6A80);
    // Wrapped under the wrong key, it fails as secure messaging.
    EXPECT_EQ(io_.WriteKey(0x01, 0xF1, entry, kDefaultCardKey), 0x6988);
    EXPECT_EQ(io_.WriteKey(0x01, 0xF1, entry, kPinChangeKey), 0x9000);
    // The old PIN no longer matches, and the failure counts from full tries.
    EXPECT_EQ(ProveUser(user_), 0x63C4);
    EXPECT_EQ(ProveUser(PinKey("5678")), 0x9000);

    // With the administrator PIN, a blocked user PIN gets a new value and all its tries.
    Reset();
    // Five failures block the new user PIN.
    for (int i = 0; i < 5; ++i) ProveUser(wrong_);
    ASSERT_EQ(ProveUser(PinKey("5678")), 0x6983);
    // The administrator proof authorises the change even while the user PIN is blocked.
    ASSERT_EQ(io_.ExternalAuthenticate(0x02, admin_), 0x9000);
    EXPECT_EQ(io_.WriteKey(0x01, 0xF1, Entry("000101", PinKey("2468")), kPinChangeKey), 0x9000);
    // After the change, the counter is back to five tries.
    EXPECT_EQ(ProveUser(wrong_), 0x63C4);
    EXPECT_EQ(ProveUser(PinKey("2468")), 0x9000);
}

TEST_F(CardSecurityTest, UnblockSetsANewUserPinUnderTheCardMasterKey) {
    for (int i = 0; i < 5; ++i) ProveUser(wrong_);
    ASSERT_EQ(ProveUser(user_), 0x6983);
    const Bytes pin{'9', '8', '7', '6'};
    // UNBLOCK is wrapped under the card master key, so the default key fails secure messaging.
    EXPECT_EQ(io_.Unblock(pin, kDefaultCardKey), 0x6988);
    EXPECT_EQ(io_.Unblock(pin, kIssuerKey), 0x9000);
    // UNBLOCK stores the PIN untransformed, so the proof uses RawPinKey, not PinKey.
    EXPECT_EQ(ProveUser(RawPinKey("9876")), 0x9000);

    // Two blocks when L + 1 passes 8; the MAC covers the header as sent, so a MAC made
    // over another Lc (or another P2) is refused.
    const Bytes eight{'1', '2', '3', '4', '5', '6', '7', '8'};
    EXPECT_EQ(io_.Unblock(eight, kIssuerKey), 0x9000);
    EXPECT_EQ(ProveUser(RawPinKey("12345678")), 0x9000);
    Bytes ch = io_.Challenge();
    Bytes apdu = io_.UnblockApdu(ch, eight, kIssuerKey);
    const Bytes mac_header = FromHex("842400010C");
    // The 16 bytes of the two encrypted blocks after the 5-byte header.
    const Bytes body = Cat({ByteView(apdu).subspan(5, 16)});
    // Sent with Lc 14 (16 data plus 4 MAC bytes), but the MAC covers a header with Lc 0C.
    apdu = Cat({FromHex("8424000114"), body, RetailMac4(kIssuerKey, Cat({ch, mac_header, body}))});
    EXPECT_EQ(io_.Sw(apdu), 0x6988);
    // The failed attempt used up its challenge, so a fresh challenge and APDU go through.
    EXPECT_EQ(io_.Sw(io_.UnblockApdu(io_.Challenge(), pin, kIssuerKey)), 0x9000);
    ch = io_.Challenge();
    apdu = io_.UnblockApdu(ch, pin, kIssuerKey);
    // Changes P2 from 01 to C3 after wrapping, which is refused before anything else.
    apdu[3] = 0xC3;
    EXPECT_EQ(io_.Sw(apdu), 0x6A86);
}

// 80 5E 01 ref  L1 old L2 new
TEST_F(CardSecurityTest, ChangePinTakesOldAndNewLengthPrefixed) {
    // CHANGE PIN for the internal PIN needs the user PIN proof first.
    EXPECT_EQ(io_.Sw("805E01000E 06 5A5A5A5A5A5A 06 313233343536"), 0x6982);
    ASSERT_EQ(ProveUser(user_), 0x9000);
    // A wrong old PIN counts down the same counter as VERIFY.
    EXPECT_EQ(io_.Sw("805E01000E 06 5A5A5A5A5A5B 06 313233343536"), 0x63C4);
    EXPECT_EQ(io_.Sw("805E01000E 06 5A5A5A5A5A5A 06 313233343536"), 0x9000);
    EXPECT_EQ(Verify(0x00, "5A5A5A5A5A5A"), 0x63C4);
    EXPECT_EQ(Verify(0x00, "313233343536"), 0x9000);
    // Each of these is refused for data whose length prefixes do not describe it exactly.
    EXPECT_EQ(io_.Sw("805E010003 02 3132"), 0x6A80);                     // no new PIN
    EXPECT_EQ(io_.Sw("805E01000F 06 313233343536 09 31323334353637"), 0x6A80);  // lengths disagree
    EXPECT_EQ(io_.Sw("805E01000E 06 313233343536 05 3132333435 00"), 0x6A80);  // trailing byte
    // P1 02 is refused as a wrong parameter.
    EXPECT_EQ(io_.Sw("805E02000E 06 313233343536 06 313233343536"), 0x6B00);
}

TEST_F(CardSecurityTest, DfLevelStatesEndWhenAnotherDfIsSelected) {
    ASSERT_EQ(Sw("00A4000002ADF1"), 0x9000);
    // Key 83 is the DF-level key that lets the UPDATE BINARY below (P1 9A, short identifier 1A)
    // write.
    ASSERT_EQ(io_.ExternalAuthenticate(0x83, kDefaultCardKey), 0x9000);
    EXPECT_EQ(Sw("00D69A0006 111100000011"), 0x9000);
    EXPECT_EQ(Sw("00A4000002ADF1"), 0x9000);  // the same DF again: the state stays
    EXPECT_EQ(Sw("00D69A0006 111100000011"), 0x9000);
    ASSERT_EQ(Sw("00A400000200E2"), 0x9000);  // the MF's file: the MF is current now
    ASSERT_EQ(Sw("00A4000002ADF1"), 0x9000);
    // Selecting an MF file made the MF current, so the DF-level right was dropped.
    EXPECT_EQ(Sw("00D69A0006 111100000000"), 0x6982);

    // MF-level states survive: the user PIN, and key 03 for the MF's own files.
    ASSERT_EQ(Sw("00A40000023F00"), 0x9000);
    ASSERT_EQ(ProveUser(user_), 0x9000);
    ASSERT_EQ(io_.ExternalAuthenticate(0x03, kDefaultCardKey), 0x9000);
    ASSERT_EQ(Sw("00A4000002ADF1"), 0x9000);
    // The user PIN proof, made at MF level, still satisfies VERIFY inside ADF1.
    EXPECT_EQ(Verify(0x00, "5A5A5A5A5A5A"), 0x9000);
    EXPECT_EQ(Sw("00D69A0006 111100000000"), 0x6982);  // the MF's key 03 is not the DF's
    ASSERT_EQ(Sw("00A400000200E2"), 0x9000);
    // The MF's key 03 right still allows this record update to MF file E2.
    EXPECT_EQ(Sw("00DC010480" + std::string(256, 'F')), 0x9000);

    Reset();
    ASSERT_EQ(Sw("00A400000200E2"), 0x9000);
    // Rights live in RAM, so after a reset the same update is refused.
    EXPECT_EQ(Sw("00DC010480" + std::string(256, 'F')), 0x6982);
}

TEST_F(CardSecurityTest, CardMasterRightCoversEveryContainerUntilReset) {
    // Proving key 00 with the issuer key gives the card master right.
    ASSERT_EQ(io_.ExternalAuthenticate(0x00, kIssuerKey), 0x9000);
    ASSERT_EQ(Sw("00A4000002ADF1"), 0x9000);
    EXPECT_EQ(Sw("00D69A0006 111100000000"), 0x9000);
    // Creating file 0E01 in ADF1 needs no DF-level proof under that right.
    EXPECT_EQ(Sw("80E000030D 0E01 000A 000000000000330000"), 0x9000);
    Reset();
    ASSERT_EQ(Sw("00A4000002ADF1"), 0x9000);
    // After a reset the right is gone, so deleting the file is refused.
    EXPECT_EQ(Sw("80E4000002 0E01"), 0x6982);
}

}  // namespace
}  // namespace qx::token::testing
