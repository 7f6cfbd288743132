// Whole issuances, command for command as the library sends them, on each kind of card.
#include "card_fixture.h"

namespace qx::token::testing {
namespace {

struct IssuanceCase {
    const char* name;
    uint16_t pool;
    char type;
    int containers;
};

class CardIssuanceTest : public CardTest, public ::testing::WithParamInterface<IssuanceCase> {
protected:
    void SetUp() override {
        Profile p;
        p.pool_size = GetParam().pool;
        p.type_letter = GetParam().type;
        UseProfile(p);
        options_.on_card_rsa = IsOnCardRsa(GetParam().type);
    }
    static std::string Id(int n) { return "ADF" + std::string(1, "0123456789A"[n]); }
    IssuanceOptions options_;
};

TEST_P(CardIssuanceTest, IssuesTheContainersTheFreeMemoryAllows) {
    const IssuanceCase& c = GetParam();
    const IssuanceResult r = Issue(io_, options_);
    ASSERT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.containers, c.containers);
    if (c.containers == 10) {
        EXPECT_GT(r.f1, 4096);
        EXPECT_GT(r.f2, 30480);
        EXPECT_LE(r.f2, 33528);
    } else {
        EXPECT_LE(r.f1, 4096);
    }
    EXPECT_EQ(io_.FreeMemory(), r.f2 - 3048 * c.containers);
    Reset();

    ASSERT_EQ(Sw("00A400000200E2"), 0x9000);
    for (int n = 1; n <= c.containers; ++n) EXPECT_EQ(Sw("00B2" + Hex(Bytes{uint8_t(n)}) + "0480"), 0x9000);
    EXPECT_EQ(Sw("00B2" + Hex(Bytes{uint8_t(c.containers + 1)}) + "0480"), 0x6A83);

    for (int n = 1; n <= c.containers; ++n) {
        SCOPED_TRACE(Id(n));
        ASSERT_EQ(Sw("00A4000002" + Id(n)), 0x9000);
        const bool generated = options_.on_card_rsa && n > 1;
        EXPECT_EQ(Answer("00B09A0006"), generated ? "1111000000119000" : "1111000000009000");
        ASSERT_EQ(Sw("00A40000020004"), 0x9000);
        if (options_.on_card_rsa) {
            const CardResponse modulus = io_.Raw(FromHex("80D8200280"));
            EXPECT_EQ(modulus.sw, generated ? 0x9000 : 0x6A88);
            EXPECT_EQ(modulus.data.size(), generated ? 128u : 0u);
        } else {
            EXPECT_EQ(Sw("00B00000B0"), 0x9000);  // a 176-byte blob file
            EXPECT_EQ(Sw("00B00000B1"), 0x6700);
        }
    }
}

// Everything the library may create in a container later fits next to what issuance
// made: a certificate file on demand, and the key files of either size set (on-card RSA)
// or the smaller blob files (host RSA).
TEST_P(CardIssuanceTest, LaterFilesFitInAnIssuedContainer) {
    ASSERT_EQ(Issue(io_, options_).sw, 0x9000);
    Reset();
    ASSERT_EQ(Sw("00A4000002ADF1"), 0x9000);
    ASSERT_EQ(io_.ExternalAuthenticate(0x80, kDefaultCardKey), 0x9000);
    EXPECT_EQ(Sw("80E4000002 0002"), 0x9000);
    EXPECT_EQ(Sw("80E000030D 0002 0802 00000000000000000000"), 0x9000);
    EXPECT_EQ(Sw("80E4000002 0004"), 0x9000);
    EXPECT_EQ(Sw("80E4000002 0005"), 0x9000);
    if (options_.on_card_rsa) {
        EXPECT_EQ(Sw("80E000100E 0004 01 0000000000000000000000"), 0x9000);
        EXPECT_EQ(Sw("80E000110A 0005 01 00000000000000"), 0x9000);
        EXPECT_EQ(Sw("80E4000002 0004"), 0x9000);
        EXPECT_EQ(Sw("80E4000002 0005"), 0x9000);
        EXPECT_EQ(Sw("80E000100E 0004 00 0000000000000000000000"), 0x9000);
        EXPECT_EQ(Sw("80E000110A 0005 00 00000000000000"), 0x9000);
    } else {
        EXPECT_EQ(Sw("80E000030D 0004 00A0 00000000000000000000"), 0x9000);
        EXPECT_EQ(Sw("80E000030D 0005 01F0 00010000000000000000"), 0x9000);
    }
    // One certificate per container: a second certificate file does not fit.
    EXPECT_EQ(Sw("80E000030D 0003 0802 00000000000000000000"), 0x6A84);
}

INSTANTIATE_TEST_SUITE_P(Profiles, CardIssuanceTest,
                         ::testing::Values(IssuanceCase{"DefaultOnCard", kDefaultPoolSize, 'I', 10},
                                           IssuanceCase{"DefaultHost", kDefaultPoolSize, 'G', 10},
                                           IssuanceCase{"SmallOnCard", kSmallPoolSize, 'H', 1},
                                           IssuanceCase{"SmallHost", kSmallPoolSize, 'G', 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A revoked container is emptied and later rebuilt with the container's own master right
// (no user PIN, no card master key): its master key survives CLEAR DF, and the card
// generates its key pair again.
TEST_F(CardTest, RevokedContainerIsRebuiltWithItsMasterRight) {
    UseProfile(DefaultProfile());
    ASSERT_EQ(Issue(io_, {}).sw, 0x9000);
    Reset();
    ASSERT_EQ(Sw("00A4000002ADF2"), 0x9000);
    EXPECT_EQ(Sw("BFCE0000"), 0x6982);
    ASSERT_EQ(io_.ExternalAuthenticate(0x80, kDefaultCardKey), 0x9000);
    ASSERT_EQ(Sw("BFCE0000"), 0x9000);
    EXPECT_EQ(Sw("00A4000002001A"), 0x6A82);
    EXPECT_EQ(io_.WriteKey(0x01, 0x00, Entry("000000", kDefaultCardKey), kZeroKey), 0x6985);
    EXPECT_EQ(FillContainer(io_, 0xF2, true), 0x9000);
    EXPECT_EQ(Answer("00B09A0006"), "1111000000119000");
    ASSERT_EQ(Sw("00A40000020004"), 0x9000);
    EXPECT_EQ(io_.Exchange("80D8200280").data.size(), 128u);
}

// Library faults surface as card errors rather than as a silently different card.
TEST_F(CardTest, IssuanceFaultsSurfaceAsCardErrors) {
    UseProfile(DefaultProfile());
    IssuanceOptions stale;
    stale.container_count = 1;  // a small card was issued earlier in the process
    const IssuanceResult r = Issue(io_, stale);
    EXPECT_EQ(r.sw, 0x6A83);  // record 2 of a one-record list
    EXPECT_EQ(r.containers, 2);

    Reset();
    EXPECT_EQ(Issue(io_, {}).sw, 0x6A89);  // issuing an issued card: the MF exists
}

}  // namespace
}  // namespace qx::token::testing
