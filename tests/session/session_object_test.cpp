/*
 * Tests a CSmart_Key object that has not yet worked with a card, plus the text form of status
 * words. The ScriptedReaderTest fixture supplies reader_, which records every call made to it.
 * KeyAccess member pointers read and set the object's private fields directly. Together they check
 * the constructor defaults, the status handling of Get_ErrorInfo and B64_Code, deep copies under
 * copy construction and assignment, and that destruction leaves the port alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "support/reader_fixture.h"

namespace qx::testing {
namespace {

using SessionObjectTest = ScriptedReaderTest;

// Port 23 is passed explicitly, and every other field is checked against the constructor's
// defaults.
TEST_F(SessionObjectTest, FreshObjectHasDocumentedDefaults) {
    CSmart_Key key(23);
    EXPECT_EQ(key.*KeyAccess::m_Port, 23);
    EXPECT_EQ(key.*KeyAccess::m_Slot, 1);
    EXPECT_EQ(key.*KeyAccess::m_Baud, 9600);
    EXPECT_EQ(key.*KeyAccess::m_PortOption, 0);
    EXPECT_EQ(key.*KeyAccess::m_PinLen, 0);
    EXPECT_EQ(key.*KeyAccess::m_PubKeyMode, 0);
    EXPECT_EQ((key.*KeyAccess::m_PubKey).bits, 0u);
    EXPECT_EQ(key.*KeyAccess::m_hReader, 0u);
    EXPECT_EQ(key.*KeyAccess::m_Status, kSwSuccess);

    // Preloading a nonzero value makes the check fail if Get_Handle leaves its output untouched
    // instead of writing the stored zero handle.
    uint32_t handle = 0xDEAD;
    EXPECT_EQ(key.Get_Handle(&handle), kSwSuccess);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(key.B64_Code(1, 2, 3, 4, 5), kSwSuccess);
    EXPECT_TRUE(reader_->calls().empty()) << "construction must not touch the reader";
}

TEST_F(SessionObjectTest, ArrayElementsUsePort21) {
    // Array elements are built by the default constructor, so each of the four shows port 21,
    // unlike the explicit 23 above.
    auto keys = std::make_unique<CSmart_Key[]>(4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(keys[i].*KeyAccess::m_Port, 21);
}

TEST_F(SessionObjectTest, ErrorInfoAlwaysSucceedsAndResetsStatus) {
    CSmart_Key key;
    // The nonzero status is set first so that the reset to kSwSuccess is visible; the all-ones
    // first argument is still answered with success.
    key.*KeyAccess::m_Status = 0x6A82;
    EXPECT_EQ(key.Get_ErrorInfo(0xFFFFFFFF, 0), kSwSuccess);
    EXPECT_EQ(key.*KeyAccess::m_Status, kSwSuccess);
}

TEST_F(SessionObjectTest, B64CodeReturnsLastStatusUnchanged) {
    CSmart_Key key;
    // The arguments have no effect on the result: the stored status comes back as it is.
    key.*KeyAccess::m_Status = 0x6A84;
    EXPECT_EQ(key.B64_Code(0, 0, 0, 0, 0), 0x6A84);
}

// Copies must own their key buffers: writing through one must not show in the other, and
// destroying both must not release a buffer twice (AddressSanitizer would report it).
TEST_F(SessionObjectTest, AssignmentAndCopyKeepSeparateKeyBuffers) {
    // The source is held on the heap so that reset() can destroy it mid-test, while the copies
    // must still read their own bytes.
    auto source = std::make_unique<CSmart_Key>(22);
    PUBLIC_KEY& src_key = *source.*KeyAccess::m_PubKey;
    src_key.bits = 1024;
    std::memset(src_key.modulus, 0xAB, 128);
    std::memcpy(src_key.exponent, "\x01\x00\x01\x00", 4);
    *source.*KeyAccess::m_PinLen = 4;
    std::memcpy(*source.*KeyAccess::m_Pin, "\xB1\x32\xB3\x34", 4);
    *source.*KeyAccess::m_hReader = 0x51;
    *source.*KeyAccess::m_Status = 0x63C2;

    CSmart_Key assigned;
    assigned = *source;
    CSmart_Key copied(*source);
    for (CSmart_Key* k : {&assigned, &copied}) {
        const PUBLIC_KEY& pk = k->*KeyAccess::m_PubKey;
        // Different addresses show that each copy owns separate modulus and exponent arrays; the
        // equal contents checked below show the bytes were copied.
        EXPECT_NE(pk.modulus, src_key.modulus);
        EXPECT_NE(pk.exponent, src_key.exponent);
        EXPECT_EQ(pk.bits, 1024u);
        EXPECT_EQ(pk.modulus[127], 0xAB);
        EXPECT_EQ(pk.exponent[2], 0x01);
        EXPECT_EQ(k->*KeyAccess::m_Port, 22);
        EXPECT_EQ(k->*KeyAccess::m_PinLen, 4);
        EXPECT_EQ(std::memcmp(k->*KeyAccess::m_Pin, "\xB1\x32\xB3\x34", 4), 0);
        EXPECT_EQ(k->*KeyAccess::m_hReader, 0x51u);
        EXPECT_EQ(k->*KeyAccess::m_Status, 0x63C2);
    }
    // The source is changed and then destroyed after the copies are made; the assigned copy must
    // still read 0xAB.
    src_key.modulus[0] = 0x11;
    source.reset();
    EXPECT_EQ((assigned.*KeyAccess::m_PubKey).modulus[0], 0xAB);
    // Self-assignment must leave the modulus intact; it is checked again afterwards.
    CSmart_Key& self = assigned;
    assigned = self;  // self-assignment keeps the object intact
    EXPECT_EQ((assigned.*KeyAccess::m_PubKey).modulus[0], 0xAB);
}

TEST_F(SessionObjectTest, DestroyingAConnectedObjectLeavesThePortOpen) {
    {
        CSmart_Key key;
        ConnectCard(key);
    }
    // Neither "close" nor "close_card" may appear anywhere in the recorded calls, so the
    // destructor released neither the port nor the card.
    for (const auto& call : reader_->calls()) {
        EXPECT_NE(call.name, "close");
        EXPECT_NE(call.name, "close_card");
    }
}

}  // namespace
}  // namespace qx::testing

namespace qx::testing {
namespace {

// Every meaning is written whole, however long, behind its four hex digits.
TEST(StatusTextTest, CodeThenWholeMeaning) {
    // Each pair gives a status word and the exact text expected: four upper-case hex digits, a
    // space, then the meaning; 63C1 and 63C0 check the singular and plural tries-left wording.
    const std::pair<uint16_t, std::string> cases[] = {
        {0x9000, "9000 success"},
        {0x63C1, "63C1 verification failed, 1 try left"},
        {0x63C0, "63C0 verification failed, 0 tries left"},
        {kStIssuerKeyRefused, "E201 issuer.key refused (group or others may access it, or not a plain file, or too long)"},
        {0x6A82, "6A82 file not found"},
    };
    for (const auto& [sw, text] : cases) EXPECT_EQ(StatusText(sw), text);
}

}  // namespace
}  // namespace qx::testing
