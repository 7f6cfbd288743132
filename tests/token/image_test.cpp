// Token images: persistence, the lock, and refusal of damaged or inconsistent images.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "card_fixture.h"
#include "image_codec.h"
#include "image_file.h"
#include "temp_dir.h"

namespace qx::token::testing {
namespace {

class ImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(CreateImage(image_, SmallProfile()), 0x9000);
    }
    std::unique_ptr<VirtualToken> OpenToken() {
        std::unique_ptr<VirtualToken> token;
        EXPECT_EQ(VirtualToken::Open(image_, &token), 0x9000);
        return token;
    }
    static CardIo IoFor(VirtualToken& token) {
        return CardIo([&token](ByteView apdu) { return token.Transmit(apdu); });
    }
    void IssueImage() {
        auto token = OpenToken();
        ASSERT_TRUE(token);
        CardIo io = IoFor(*token);
        ASSERT_EQ(Issue(io, {}).sw, 0x9000);
    }
    // The image as the single-copy format wrote it (images made before the slots).
    void WriteSingleCopy() {
        Eeprom e;
        ASSERT_EQ(ReadImage(image_, &e), 0x9000);
        WriteFile(image_, EncodeImage(e));
    }
    uint16_t OpenStatus() {
        std::unique_ptr<VirtualToken> token;
        return VirtualToken::Open(image_, &token);
    }

    TempDir dir_;
    std::filesystem::path image_ = dir_.path() / "port-1.qxt";
};

TEST_F(ImageTest, CreateRefusesToOverwriteUnlessTold) {
    EXPECT_EQ(CreateImage(image_, DefaultProfile()), kTokenExists);
    EXPECT_EQ(CreateImage(image_, DefaultProfile(), CreateMode::kReplace), 0x9000);
    TokenInfo info;
    ASSERT_EQ(InspectImage(image_, &info), 0x9000);
    EXPECT_EQ(info.profile.pool_size, kDefaultPoolSize);
    EXPECT_NE(info.profile.serial, decltype(info.profile.serial){});  // a random serial was drawn
    EXPECT_TRUE(info.files.empty());
    EXPECT_EQ(CreateImage(dir_.path() / "deeper" / "port-2.qxt", SmallProfile()), 0x9000);
    EXPECT_EQ(EraseImage(image_), 0x9000);
    EXPECT_EQ(EraseImage(image_), kRdNoReader);
    EXPECT_EQ(OpenStatus(), kRdNoReader);
}

TEST_F(ImageTest, EveryChangeIsCommittedAndReadsAreNot) {
    auto token = OpenToken();
    ASSERT_TRUE(token);
    CardIo io = IoFor(*token);
    ASSERT_EQ(Issue(io, {}).sw, 0x9000);
    // Small card: 8 changes for the MF level, 10 for the container's files and keys, the
    // key property and the list record. The zero-key authentication changes nothing.
    const uint64_t after_issuance = token->commits();
    EXPECT_EQ(after_issuance, 20u);

    EXPECT_EQ(io.Sw("BFC800000F"), 0x9000);
    EXPECT_EQ(io.Sw("00A4000002ADF1"), 0x9000);
    EXPECT_EQ(io.Sw("00B09A0006"), 0x9000);
    EXPECT_EQ(token->commits(), after_issuance);
    // A failed PIN proof changes the retry counter: committed before the answer.
    EXPECT_EQ(io.ExternalAuthenticate(0x01, PinKey("9999")), 0x63C4);
    EXPECT_EQ(token->commits(), after_issuance + 1);
    const uint64_t apdus = token->apdu_count();
    token.reset();  // closing commits the APDU count of the reads

    TokenInfo info;
    ASSERT_EQ(InspectImage(image_, &info), 0x9000);
    EXPECT_EQ(info.apdu_count, apdus);
    EXPECT_EQ(info.free_memory, 4096u - 136 - 144 - 3048);
    ASSERT_GE(info.files.size(), 4u);
    EXPECT_EQ(info.files[0].fid, 0x3F00);
    EXPECT_NE(DescribeToken(info).find("ADF1 DF, 3000 bytes"), std::string::npos) << DescribeToken(info);

    token = OpenToken();
    CardIo again = IoFor(*token);
    EXPECT_EQ(again.ExternalAuthenticate(0x01, PinKey("9999")), 0x63C3);  // the count survived
    EXPECT_EQ(again.ExternalAuthenticate(0x01, PinKey("1234")), 0x9000);
}

TEST_F(ImageTest, AnImageIsOpenedByOneOwnerAtATime) {
    auto first = OpenToken();
    ASSERT_TRUE(first);
    EXPECT_EQ(OpenStatus(), kRdInUse);
    EXPECT_EQ(EraseImage(image_), kRdInUse);
    EXPECT_EQ(CreateImage(image_, SmallProfile(), CreateMode::kReplace), kRdInUse);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::unique_ptr<VirtualToken> token;
        _exit(VirtualToken::Open(image_, &token) == kRdInUse ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process opened it";

    first.reset();
    EXPECT_EQ(OpenStatus(), 0x9000);
}

// Format 1 has one copy: any damage is refused. (Format 2: image_format_test.cpp.)
TEST_F(ImageTest, DamagedSingleCopyImagesAreRefused) {
    IssueImage();
    WriteSingleCopy();
    const Bytes good = ReadFile(image_);
    ASSERT_GT(good.size(), 1000u);
    std::vector<size_t> positions = {0, 7, 9, 12, 15, 16, 17, 40, good.size() / 2, good.size() - 33,
                                     good.size() - 1};
    for (size_t p = 100; p < good.size(); p += 997) positions.push_back(p);
    for (size_t p : positions) {
        Bytes bad = good;
        bad[p] ^= 0x10;
        WriteFile(image_, bad);
        EXPECT_EQ(OpenStatus(), kRdImageCorrupt) << "flip at " << p;
    }
    for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{48}, good.size() - 32,
                     good.size() - 1}) {
        WriteFile(image_, ByteView(good).first(n));
        EXPECT_EQ(OpenStatus(), kRdImageCorrupt) << "truncated to " << n;
        TokenInfo info;
        EXPECT_EQ(InspectImage(image_, &info), kRdImageCorrupt);
    }
    Bytes longer = good;
    longer.push_back(0);
    WriteFile(image_, longer);
    EXPECT_EQ(OpenStatus(), kRdImageCorrupt);
    WriteFile(image_, good);
    EXPECT_EQ(OpenStatus(), 0x9000);
}

// An image whose checksum is right but whose content breaks the card's own rules is not
// trusted either (a hand-made or buggy image must not become a card).
TEST_F(ImageTest, ContentThatBreaksTheCardsRulesIsRefused) {
    Eeprom base;
    ASSERT_EQ(ReadImage(image_, &base), 0x9000);
    Card card(std::move(base));
    CardIo io([&card](ByteView apdu) { return card.Process(apdu); });
    ASSERT_EQ(Issue(io, {}).sw, 0x9000);
    ASSERT_TRUE(DecodeImage(EncodeImage(card.eeprom())).has_value());

    auto broken = [&](auto&& mutate) {
        std::optional<Eeprom> copy = DecodeImage(EncodeImage(card.eeprom()));
        mutate(*copy);
        return DecodeImage(EncodeImage(*copy)).has_value();
    };
    auto container = [](Eeprom& e) -> Node& { return *e.mf->children.back(); };
    auto file = [&](Eeprom& e, uint16_t fid) -> Node& {
        for (auto& f : container(e).children)
            if (f->fid == fid) return *f;
        throw std::runtime_error("missing");
    };
    EXPECT_FALSE(broken([](Eeprom& e) { e.profile.pool_size = 2000; }));          // MF over-full
    EXPECT_FALSE(broken([&](Eeprom& e) { container(e).size = 2000; }));           // size vs creation
    EXPECT_FALSE(broken([&](Eeprom& e) { container(e).creation[3] = 0x01; }));    // DF too small
    EXPECT_FALSE(broken([&](Eeprom& e) { file(e, 0x000C).fid = 0x001A; }));       // duplicate FID
    EXPECT_FALSE(broken([&](Eeprom& e) { file(e, 0x001A).content.push_back(0); }));
    EXPECT_FALSE(broken([&](Eeprom& e) { file(e, 0x0001).keys[0].tries_left = 9; }));
    EXPECT_FALSE(broken([&](Eeprom& e) { file(e, 0x0001).keys[0].value.resize(8); }));
    EXPECT_FALSE(broken([&](Eeprom& e) { file(e, 0x0004).rsa[1] = SecureBytes(100, 1); }));
    EXPECT_FALSE(broken([&](Eeprom& e) { file(e, 0x0005).rsa[0] = SecureBytes(4, 1); }));
    EXPECT_FALSE(broken([&](Eeprom& e) {
        // Directories nested deeper than the card allows.
        Node* at = &container(e);
        for (int depth = 2; depth <= kMaxDirectoryDepth + 1; ++depth) {
            auto df = std::make_unique<Node>();
            df->kind = FileKind::kDf;
            df->fid = static_cast<uint16_t>(0x1100 + depth);
            df->creation = {uint8_t(df->fid >> 8), uint8_t(df->fid), 0x00, 0x00};
            df->parent = at;
            at->children.push_back(std::move(df));
            at = at->children.back().get();
        }
    }));
}

// A commit that cannot be written leaves the card as the image on disk says and answers
// 6581 (memory failure) instead of a success that would not survive.
TEST_F(ImageTest, FailedCommitRollsTheCardBack) {
    {
        auto token = OpenToken();
        CardIo io = IoFor(*token);
        ASSERT_EQ(io.ExternalAuthenticate(0x00, kZeroKey), 0x9000);
        ASSERT_EQ(io.Sw("80E000000B 3F00000000020038000000"), 0x9000);
        ASSERT_EQ(io.Sw("80E000030D 0E01 0004 000000000000000000"), 0x9000);
    }
    // An image of the single-copy format: its first commit replaces the file, which the
    // blocker below stops. (Slot commits fail only with the disk itself.)
    WriteSingleCopy();
    auto token = OpenToken();
    CardIo io = IoFor(*token);
    ASSERT_EQ(io.ExternalAuthenticate(0x00, kZeroKey), 0x9000);
    ASSERT_EQ(io.Sw("00A40000020E01"), 0x9000);

    std::filesystem::path blocker = image_;
    blocker += ".tmp";
    std::filesystem::create_directory(blocker);  // the temporary file cannot be created
    EXPECT_EQ(io.Sw("00D6000004 11223344"), kSwMemoryFailure);
    EXPECT_NE(token->last_failure().find(blocker.string()), std::string::npos) << token->last_failure();
    std::filesystem::remove(blocker);
    // Back as on disk: the MF exists, the file holds zeros, and the rights are gone.
    EXPECT_EQ(io.Sw("00A40000020E01"), 0x9000);
    EXPECT_EQ(io.Exchange("00B0000004").data.size(), 4u);
    EXPECT_EQ(Hex(io.Exchange("00B0000004").data), "00000000");
    EXPECT_EQ(io.Sw("80E000030D 0E02 0004 000000000000000000"), 0x6982);
    EXPECT_EQ(io.Sw("00D6000004 11223344"), 0x9000);
    EXPECT_EQ(Hex(io.Exchange("00B0000004").data), "11223344");
}

}  // namespace
}  // namespace qx::token::testing
