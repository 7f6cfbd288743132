// An issuance cut off between two commands (the process killed, the card pulled) leaves a
// card that IssueCard cannot resume. InspectIssuance must tell such a card from a blank
// and from a wholly issued one, at every point an issuance can stop.
#include <gtest/gtest.h>

#include <qxapp/provisioning.h>
#include <qxtoken/token.h>

#include <limits>
#include <string>

#include "platform/reader/virtual_reader.h"
#include "support/cut_reader.h"
#include "support/virtual_token_fixture.h"

namespace qx::testing {
namespace {

const uint8_t kAdmin[] = {'8', '8', '8', '8', '8', '8', '8', '8'};
const uint8_t kUser[] = {'1', '2', '3', '4'};

class PartialIssuanceTest : public VirtualTokenTest {
protected:
    // Issues the token on port 21 with the card pulled after `limit` APDUs; returns the
    // commands that reached it.
    std::vector<Bytes> IssueCut(size_t limit, uint16_t* status) {
        auto cut = std::make_shared<CutReader>(CreateVirtualReader(token_dir()), limit);
        BindReaderLibrary(cut);
        {
            CSmart_Key key;
            EXPECT_NE(key.Connect_Port(21), 0u);
            *status = IssueCard(key, kAdmin, kUser);
            key.DisConnect();
        }
        BindReaderLibrary(CreateVirtualReader(token_dir()));
        return cut->sent();
    }
    IssuanceState Inspect() {
        CSmart_Key key;
        EXPECT_NE(key.Connect_Port(21), 0u);
        IssuanceState state = IssuanceState::kIssued;
        EXPECT_EQ(InspectIssuance(key, &state), kSwSuccess);
        key.DisConnect();
        return state;
    }
    // The token's own view, independent of the library: has the card a master file?
    bool HasMasterFile() {
        token::TokenInfo info;
        EXPECT_EQ(token::InspectImage(ImagePath(), &info), kSwSuccess);
        return !info.files.empty();
    }
};

// Every stopping point of a small card's issuance (one container): blank before the
// master file exists, partly issued after, issued only once the last command went
// through; and a second issuance on a partly issued card is refused without changing it.
TEST_F(PartialIssuanceTest, EveryCutOfASmallIssuanceIsRecognised) {
    CreateToken(token::SmallProfile());
    uint16_t st = 0;
    const size_t total = IssueCut(std::numeric_limits<size_t>::max(), &st).size();
    ASSERT_EQ(st, kSwSuccess);
    EXPECT_EQ(Inspect(), IssuanceState::kIssued);

    for (size_t limit = 1; limit < total; ++limit) {  // APDU 1 is the connection's GET INFO
        SCOPED_TRACE("cut after " + std::to_string(limit) + " of " + std::to_string(total) + " APDUs");
        CreateToken(token::SmallProfile());
        IssueCut(limit, &st);
        ASSERT_NE(st, kSwSuccess);
        const IssuanceState expected = HasMasterFile() ? IssuanceState::kPartlyIssued : IssuanceState::kBlank;
        ASSERT_EQ(Inspect(), expected);
        if (expected == IssuanceState::kPartlyIssued && limit % 8 == 0) {
            IssueCut(std::numeric_limits<size_t>::max(), &st);
            EXPECT_TRUE(st == 0x6A89 || st == 0x6300) << StatusText(st);
            EXPECT_EQ(Inspect(), IssuanceState::kPartlyIssued);
        }
    }
}

// A full-size card (host RSA, to keep it quick): stopped right after a container's list
// record, so the card looks whole but for room left over; and stopped before the last
// record, with every directory made.
TEST_F(PartialIssuanceTest, CutsBetweenContainersOfAFullCard) {
    token::Profile profile = token::DefaultProfile();
    profile.type_letter = 'G';
    CreateToken(profile);
    uint16_t st = 0;
    const std::vector<Bytes> all = IssueCut(std::numeric_limits<size_t>::max(), &st);
    ASSERT_EQ(st, kSwSuccess);
    ASSERT_EQ(Inspect(), IssuanceState::kIssued);
    std::vector<size_t> record_writes;  // UPDATE RECORD of the container list
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].size() > 2 && all[i][0] == 0x00 && all[i][1] == 0xDC) record_writes.push_back(i);
    ASSERT_EQ(record_writes.size(), 10u);

    for (const size_t limit : {record_writes[3] + 1, record_writes[9]}) {
        SCOPED_TRACE("cut after " + std::to_string(limit) + " APDUs");
        CreateToken(profile);
        IssueCut(limit, &st);
        EXPECT_EQ(st, kRdCardReset);
        EXPECT_EQ(Inspect(), IssuanceState::kPartlyIssued);
    }
}

}  // namespace
}  // namespace qx::testing
