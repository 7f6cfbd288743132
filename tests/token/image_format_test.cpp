// The two-slot image format: damaged and torn files, conversion of single-copy images,
// the limits of what an image can hold, the decoder's invariants, and what may stand at
// the image path.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "card_fixture.h"
#include "image_codec.h"
#include "image_file.h"
#include "sha256.h"
#include "temp_dir.h"

namespace qx::token::testing {
namespace {

// Compares the encoded bodies byte for byte. Sizes are checked first, so std::equal never reads
// past the shorter one.
bool SameState(const Eeprom& a, const Eeprom& b) {
    const SecureBytes x = EncodeBody(a), y = EncodeBody(b);
    return ByteView(x).size() == ByteView(y).size() && std::equal(x.data(), x.data() + x.size(), y.data());
}

// A card in memory, issued (small profile), and the same card one failed PIN proof later.
struct TwoStates {
    // before is the freshly issued card; after is one failed user PIN proof later, which differs
    // only by its counter.
    Eeprom before, after;
    TwoStates() {
        Card card(BlankEeprom(SmallProfile()));
        CardIo io([&card](ByteView a) { return card.Process(a); });
        EXPECT_EQ(Issue(io, {}).sw, 0x9000);
        // The encode-decode round trip gives an Eeprom independent of the card.
        before = *DecodeBody(EncodeBody(card.eeprom()));
        EXPECT_EQ(io.ExternalAuthenticate(0x01, PinKey("9999")), 0x63C4);
        after = *DecodeBody(EncodeBody(card.eeprom()));
    }
};

// Checks Sha256 against OpenSSL, both in one call and fed as a stream.
TEST(ImageSha256, AgreesWithOpenSsl) {
    // Lengths around the 64-byte block size: 55 bytes still fits the padding in one block, 56
    // needs a second, and 63 to 65 straddle the boundary.
    for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 1000, 28001}) {
        Bytes data(n);
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
        Sha256 pieces;  // fed in uneven pieces, as a stream
        // 37-byte pieces do not line up with 64-byte blocks, the last piece is shorter, and for n
        // = 0 no Update runs at all.
        for (size_t at = 0; at < n; at += 37) pieces.Update(ByteView(data).subspan(at, std::min<size_t>(37, n - at)));
        const Sha256Digest a = Sha256::Of(data), b = pieces.Final();
        uint8_t expected[32];
        unsigned int length = 0;
        ASSERT_EQ(EVP_Digest(data.data(), n, expected, &length, EVP_sha256(), nullptr), 1);
        EXPECT_TRUE(std::equal(a.begin(), a.end(), expected)) << n;
        EXPECT_EQ(a, b) << n;
    }
}

// Slot 0 holds `before` with number 5, slot 1 `after` with number 6; each case damages
// the file and says which state opens, if any.
TEST(ImageFormat, DamagedFilesAreRefusedOrRecoveredAsDocumented) {
    const TwoStates states;
    const SecureBytes body_before = EncodeBody(states.before), body_after = EncodeBody(states.after);
    constexpr uint32_t kSlot = 16384;
    enum Outcome { kBefore, kAfter, kRefused };
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        Outcome outcome;
    };
    // Slots start at kSlotsOffset and are kSlot bytes apart, so slot 1 starts at kSlotsOffset +
    // 16384.
    const auto slot_at = [](int i) { return size_t{kSlotsOffset} + i * size_t{kSlot}; };
    const auto put = [&](Bytes& f, int i, const SecureBytes& slot) {
        std::copy(slot.data(), slot.data() + slot.size(), f.begin() + static_cast<long>(slot_at(i)));
    };
    // Kept so the digest case can find the last byte of slot 1's encoding.
    const SecureBytes slot_after = EncodeSlot(6, body_after);
    const std::vector<Case> cases = {
        {"intact", [](Bytes&) {}, kAfter},
        {"newer slot torn after its number", [&](Bytes& f) { f[slot_at(1) + 2000] ^= 0xFF; }, kBefore},
        {"newer slot torn in its digest", [&](Bytes& f) { f[slot_at(1) + slot_after.size() - 1] ^= 1; }, kBefore},
        {"newer slot never written",
         [&](Bytes& f) { std::fill(f.begin() + long(slot_at(1)), f.begin() + long(slot_at(2)), 0); }, kBefore},
        {"older slot damaged", [&](Bytes& f) { f[slot_at(0) + 100] ^= 0x01; }, kAfter},
        {"both slots damaged",
         [&](Bytes& f) {
             f[slot_at(0) + 100] ^= 0x01;
             f[slot_at(1) + 100] ^= 0x01;
         },
         kRefused},
        {"numbers out of order: the higher wins", [&](Bytes& f) { put(f, 0, EncodeSlot(7, body_before)); }, kBefore},
        {"two slots with one number", [&](Bytes& f) { put(f, 0, EncodeSlot(6, body_before)); }, kRefused},
        {"slot longer than the slot size says",
         [&](Bytes& f) {
             SecureBytes s = EncodeSlot(6, body_after);
             // 0x7F in the length field makes slot 1 invalid, so the older slot opens.
             s.data()[8] = 0x7F;  // length field
             put(f, 1, s);
         },
         kBefore},
        {"sound checksum over content the card never writes",
         [&](Bytes& f) {
             Eeprom bad = *DecodeBody(body_after);
             // FID FFFF in both the node and its creation bytes, encoded with a correct slot
             // checksum.
             bad.mf->children.back()->fid = 0xFFFF;
             bad.mf->children.back()->creation[0] = 0xFF;
             bad.mf->children.back()->creation[1] = 0xFF;
             put(f, 1, EncodeSlot(6, EncodeBody(bad)));
         },
         kRefused},
        {"header: magic", [](Bytes& f) { f[0] ^= 0x20; }, kRefused},
        {"header: format 3", [](Bytes& f) { f[9] = 3; }, kRefused},
        {"header: slot size", [](Bytes& f) { f[13] ^= 0x10; }, kRefused},
        {"header: digest", [](Bytes& f) { f[40] ^= 0x01; }, kRefused},
        {"header: padding", [](Bytes& f) { f[kSlotsOffset - 1] = 1; }, kRefused},
        {"file shorter than its slots", [](Bytes& f) { f.pop_back(); }, kRefused},
        {"file longer than its slots", [](Bytes& f) { f.push_back(0); }, kRefused},
        {"header only", [](Bytes& f) { f.resize(kSlotsOffset); }, kRefused},
    };

    TempDir dir;
    const auto image = dir.path() / "port-1.qxt";
    for (const Case& c : cases) {
        // Each case starts from a fresh file: header, zeros up to the end of slot 1, then both
        // slots.
        SecureBytes header = EncodeSlottedHeader(kSlot);
        Bytes file(header.data(), header.data() + header.size());
        file.resize(slot_at(2), 0x00);
        put(file, 0, EncodeSlot(5, body_before));
        put(file, 1, slot_after);
        c.damage(file);
        WriteFile(image, file);

        Eeprom found;
        const uint16_t st = ReadImage(image, &found);
        std::unique_ptr<VirtualToken> token;
        // Opening a token must give the same status as ReadImage in every case.
        EXPECT_EQ(VirtualToken::Open(image, &token), st) << c.what;
        if (c.outcome == kRefused) {
            // Any refusal must be reported as kRdImageCorrupt.
            EXPECT_EQ(st, kRdImageCorrupt) << c.what;
            continue;
        }
        ASSERT_EQ(st, 0x9000) << c.what;
        EXPECT_TRUE(SameState(found, c.outcome == kBefore ? states.before : states.after)) << c.what;
    }
}

// Each test starts with a fresh small-profile image in a temporary directory.
class ImageFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CreateImage(image_, SmallProfile()), 0x9000); }
    // On failure, the EXPECT records it and the returned pointer is null.
    std::unique_ptr<VirtualToken> Open() {
        std::unique_ptr<VirtualToken> token;
        EXPECT_EQ(VirtualToken::Open(image_, &token), 0x9000);
        return token;
    }
    // Optionally reports facts about the file read, such as its format.
    Eeprom OnDisk(ImageFacts* facts = nullptr) {
        Eeprom e;
        EXPECT_EQ(ReadImage(image_, &e, facts), 0x9000);
        return e;
    }
    TempDir dir_;
    std::filesystem::path image_ = dir_.path() / "port-1.qxt";
};

// A writer cut off at any byte of its slot leaves the state before the command; only the
// whole slot makes the state after it.
TEST_F(ImageFileTest, ATornSlotOpensAtTheStateBefore) {
    {
        auto token = Open();
        CardIo io([&](ByteView a) { return token->Transmit(a); });
        ASSERT_EQ(Issue(io, {}).sw, 0x9000);
    }
    const Bytes before_file = ReadFile(image_);
    const Eeprom before = OnDisk();
    {
        auto token = Open();
        CardIo io([&](ByteView a) { return token->Transmit(a); });
        // A failed PIN proof changes the counter and so commits once.
        ASSERT_EQ(io.ExternalAuthenticate(0x01, PinKey("9999")), 0x63C4);
    }
    const Bytes after_file = ReadFile(image_);
    const Eeprom after = OnDisk();
    // Slot images have a fixed size, so a commit changes bytes without changing the length.
    ASSERT_EQ(before_file.size(), after_file.size());
    ASSERT_FALSE(SameState(before, after));
    // The bytes the commit wrote.
    size_t first = 0, last = after_file.size();
    while (first < last && before_file[first] == after_file[first]) ++first;
    while (last > first && before_file[last - 1] == after_file[last - 1]) --last;
    // The commit must leave the header alone; only slot bytes differ.
    ASSERT_GE(first, size_t{kSlotsOffset});
    // About 97 cut points spread over the changed range, and the step is at least 1 when the range
    // is shorter than 97.
    for (size_t cut = first; cut < last; cut += std::max<size_t>(1, (last - first) / 97)) {
        Bytes torn = before_file;
        // Only the bytes from first up to cut come from the new file, as if the write had stopped
        // at cut.
        std::copy(after_file.begin() + long(first), after_file.begin() + long(cut), torn.begin() + long(first));
        WriteFile(image_, torn);
        EXPECT_TRUE(SameState(OnDisk(), before)) << "cut at " << cut;
    }
    // With every changed byte in place, the after state opens.
    WriteFile(image_, after_file);
    EXPECT_TRUE(SameState(OnDisk(), after));
}

// Images written before the slots open as they are; the first commit converts them
// atomically, and from then on commits write slots in place.
TEST_F(ImageFileTest, SingleCopyImagesAreConvertedOnTheirFirstCommit) {
    {
        auto token = Open();
        CardIo io([&](ByteView a) { return token->Transmit(a); });
        ASSERT_EQ(Issue(io, {}).sw, 0x9000);
    }
    const Eeprom issued = OnDisk();
    // EncodeImage writes the single-copy encoding, which reports as format 1.
    WriteFile(image_, EncodeImage(issued));
    TokenInfo info;
    ASSERT_EQ(InspectImage(image_, &info), 0x9000);
    EXPECT_EQ(info.format, 1);
    EXPECT_NE(DescribeToken(info).find("image format 1"), std::string::npos);

    struct stat converted {};
    {
        auto token = Open();
        CardIo io([&](ByteView a) { return token->Transmit(a); });
        EXPECT_EQ(io.Sw("00A4000002ADF1"), 0x9000);
        ImageFacts facts;
        // A SELECT changes nothing to commit, so the file must stay format 1.
        EXPECT_TRUE(SameState(OnDisk(&facts), issued)) << "a read wrote the image";
        EXPECT_EQ(facts.format, 1);
        // The first committing command converts the file to format 2.
        EXPECT_EQ(io.ExternalAuthenticate(0x01, PinKey("9999")), 0x63C4);
        OnDisk(&facts);
        EXPECT_EQ(facts.format, 2);
        ASSERT_EQ(::stat(image_.c_str(), &converted), 0);
        EXPECT_EQ(io.ExternalAuthenticate(0x01, PinKey("9999")), 0x63C3);
        struct stat later {};
        ASSERT_EQ(::stat(image_.c_str(), &later), 0);
        // Same inode and size: the commit after conversion wrote the slot in place instead of
        // replacing the file.
        EXPECT_EQ(later.st_ino, converted.st_ino) << "a slot commit replaced the file";
        EXPECT_EQ(later.st_size, converted.st_size);
        // The converted file has mode 0600.
        EXPECT_EQ(converted.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(std::filesystem::exists(image_.string() + ".tmp"));
    ASSERT_EQ(InspectImage(image_, &info), 0x9000);
    EXPECT_EQ(info.format, 2);
    EXPECT_NE(DescribeToken(info).find("image format 2"), std::string::npos);
    auto token = Open();
    CardIo io([&](ByteView a) { return token->Transmit(a); });
    // Two failures before and one now: the third failure leaves two tries.
    EXPECT_EQ(io.ExternalAuthenticate(0x01, PinKey("9999")), 0x63C2);  // the counter survived
}

// The safety net under the card's own limits: a state whose image would not decode back
// to it is refused and the image keeps the state before.
TEST_F(ImageFileTest, ACommitRefusesAStateItsImageCannotHold) {
    // The lock is held while a card in memory builds the state that is committed through it.
    std::unique_ptr<ImageFile> file;
    ASSERT_EQ(ImageFile::Lock(image_, &file), 0x9000);
    const Bytes before = ReadFile(image_);
    Card card(OnDisk());
    CardIo io([&card](ByteView a) { return card.Process(a); });
    // The zero key is the transport master key of a blank image.
    ASSERT_EQ(io.ExternalAuthenticate(0x00, kZeroKey), 0x9000);
    ASSERT_EQ(io.Sw("80E000000B 3F00000000020038000000"), 0x9000);
    ASSERT_EQ(io.Sw("80E000030D 0E01 0004 000000000000000000"), 0x9000);
    ASSERT_EQ(file->Commit(card.eeprom()), 0x9000);
    const Bytes good = ReadFile(image_);
    ASSERT_NE(good, before);

    Eeprom too_long = *DecodeBody(EncodeBody(card.eeprom()));
    // The creation data is counted in one byte, so 256 bytes cannot be encoded and the commit must
    // fail.
    too_long.mf->children.back()->creation.resize(256, 0x00);  // counted in one byte
    EXPECT_EQ(file->Commit(too_long), kTokenIoError);
    EXPECT_NE(file->failure(), "");
    // The failed commit left the file exactly as the last good one.
    EXPECT_EQ(ReadFile(image_), good);
}

// What the card refuses because its image could not hold it, and what it still takes:
// the image reopens with exactly that.
TEST_F(ImageFileTest, TheCardRefusesWhatItsImageCannotHold) {
    // The default profile replaces the small one, giving room for the large key file.
    ASSERT_EQ(CreateImage(image_, DefaultProfile(), CreateMode::kReplace), 0x9000);
    // MF with its master key and a key file large enough for 256 entries of 24 bytes; 254
    // entries are loaded on a card in memory (quicker than 254 commits).
    Card card(OnDisk());
    {
        CardIo io([&card](ByteView a) { return card.Process(a); });
        ASSERT_EQ(io.ExternalAuthenticate(0x00, kZeroKey), 0x9000);
        ASSERT_EQ(io.Sw("80E000000B 3F00000000020038000000"), 0x9000);
        ASSERT_EQ(io.WriteKey(0x01, 0x00, Entry("000000", kDefaultCardKey), kZeroKey), 0x9000);
        ASSERT_EQ(io.Sw("80E0000B08 00F1 1900 00000000"), 0x9000);
        // Entries 00 to FD, loaded on the card in memory, then committed at once below.
        for (int ref = 0; ref < 254; ++ref)
            ASSERT_EQ(io.WriteKey(0x00, 0x01, Entry("00" + Hex(Bytes{uint8_t(ref)}) + "000000000033", kDefaultCardKey),
                                  kDefaultCardKey),
                      0x9000);
    }
    {
        std::unique_ptr<ImageFile> file;
        ASSERT_EQ(ImageFile::Lock(image_, &file), 0x9000);
        ASSERT_EQ(file->Commit(card.eeprom()), 0x9000);
    }
    const auto creation = [](size_t n) {
        Bytes data = FromHex("0E01 0004 000000000000000000");
        data.resize(n, 0x00);
        // Casting 256 to uint8_t gives Lc 00.
        return Cat({Bytes{0x80, 0xE0, 0x00, 0x03, static_cast<uint8_t>(n)}, data});  // Lc 00: 256
    };
    const auto key_entry = [](CardIo& io, uint8_t ref) {
        return io.WriteKey(0x00, 0x01, Entry("00" + Hex(Bytes{ref}) + "000000000033", kDefaultCardKey), kDefaultCardKey);
    };
    // In order: each case starts from the image the one before left.
    struct Case {
        const char* what;
        std::function<uint16_t(CardIo&)> command;
        uint16_t sw;
        size_t files;    // in the MF
        size_t entries;  // in its key file
    };
    const Case cases[] = {
        {"creation data of 256 bytes", [&](CardIo& io) { return io.Sw(creation(256)); }, 0x6700, 1, 254},
        {"creation data of 255 bytes", [&](CardIo& io) { return io.Sw(creation(255)); }, 0x9000, 2, 254},
        {"255th key entry", [&](CardIo& io) { return key_entry(io, 0xFE); }, 0x9000, 2, 255},
        {"256th key entry", [&](CardIo& io) { return key_entry(io, 0xFF); }, 0x6A84, 2, 255},
        {"an entry replaced when 255 are loaded", [&](CardIo& io) { return key_entry(io, 0x00); }, 0x9000, 2, 255},
    };
    // Each case opens the token, commits through it, closes it, and then rereads the image from
    // disk.
    for (const Case& c : cases) {
        {
            auto token = Open();
            ASSERT_TRUE(token);
            CardIo io([&](ByteView a) { return token->Transmit(a); });
            ASSERT_EQ(io.ExternalAuthenticate(0x00, kDefaultCardKey), 0x9000);
            EXPECT_EQ(c.command(io), c.sw) << c.what;
        }
        Eeprom reopened;
        ASSERT_EQ(ReadImage(image_, &reopened), 0x9000) << c.what;
        EXPECT_EQ(reopened.mf->children.size(), c.files) << c.what;
        // The front child is the key file created first; its entry count shows whether the command
        // took.
        EXPECT_EQ(reopened.mf->children.front()->keys.size(), c.entries) << c.what;
    }
}

// Every state the card passes through while it is issued (and used) is one its image
// holds exactly.
TEST(ImageFormat, EveryStateTheCardReachesDecodesToItself) {
    // Runs once with on-card RSA and once without, with the profile's type letter set to match.
    for (bool on_card_rsa : {true, false}) {
        Profile profile = SmallProfile();
        profile.type_letter = on_card_rsa ? 'I' : 'G';
        Card card(BlankEeprom(profile));
        int checked = 0;
        // After every APDU, the card's state is encoded, decoded and compared, so any state that
        // fails the round trip is caught at the command that made it.
        CardIo io([&](ByteView a) {
            CardResponse r = card.Process(a);
            const SecureBytes body = EncodeBody(card.eeprom());
            const std::optional<Eeprom> back = DecodeBody(body);
            // The message shows at most the first five bytes of the APDU, its header.
            EXPECT_TRUE(back.has_value()) << "after " << Hex(a.first(std::min<size_t>(a.size(), 5)));
            if (back) {
                EXPECT_TRUE(SameState(*back, card.eeprom()));
            }
            ++checked;
            return r;
        });
        IssuanceOptions options;
        options.on_card_rsa = on_card_rsa;
        ASSERT_EQ(Issue(io, options).sw, 0x9000);
        EXPECT_EQ(io.ExternalAuthenticate(0x01, PinKey("9999")), 0x63C4);
        EXPECT_EQ(io.Sw("00A4000002ADF1"), 0x9000);
        EXPECT_EQ(io.ExternalAuthenticate(0x80, kDefaultCardKey), 0x9000);
        EXPECT_EQ(io.Sw("BFCE0000"), 0x9000);  // the container cleared
        // More than 20 APDUs must have gone through the check.
        EXPECT_GT(checked, 20);
    }
}

// Invariants the card keeps, which a decoded image must keep too.
TEST(ImageFormat, TheDecoderRefusesWhatTheCardNeverWrites) {
    const TwoStates states;
    // Mutates a copy of the issued state and reports whether DecodeBody refuses its encoding.
    const auto refused = [&](const std::function<void(Eeprom&)>& mutate) {
        Eeprom e = *DecodeBody(EncodeBody(states.before));
        mutate(e);
        return !DecodeBody(EncodeBody(e)).has_value();
    };
    // Keeps creation bytes 0 and 1 equal to the FID, so only the FID rule under test can cause a
    // refusal.
    const auto set_fid = [](Node& n, uint16_t fid) {
        n.fid = fid;
        n.creation[0] = static_cast<uint8_t>(fid >> 8);
        n.creation[1] = static_cast<uint8_t>(fid);
    };
    // The unmodified state must decode.
    EXPECT_FALSE(refused([](Eeprom&) {}));
    // The MF with another FID, a child using the MF's FID, FID FFFF, and a grandchild using the
    // MF's FID are each refused.
    EXPECT_TRUE(refused([&](Eeprom& e) { set_fid(*e.mf, 0x3F01); }));
    EXPECT_TRUE(refused([&](Eeprom& e) { set_fid(*e.mf->children.back(), 0x3F00); }));
    EXPECT_TRUE(refused([&](Eeprom& e) { set_fid(*e.mf->children.back(), 0xFFFF); }));
    EXPECT_TRUE(refused([&](Eeprom& e) { set_fid(*e.mf->children.back()->children.front(), 0x3F00); }));
    // Files whose costs sum to exactly 2^32: a 32-bit sum would wrap to 0 and "fit".
    EXPECT_TRUE(refused([](Eeprom& e) {
        e.mf->children.clear();
        const auto add = [&](uint16_t fid, uint16_t size) {
            auto f = std::make_unique<Node>();
            f->kind = FileKind::kKeyFile;
            f->fid = fid;
            f->size = size;
            f->creation = {uint8_t(fid >> 8), uint8_t(fid), uint8_t(size >> 8), uint8_t(size), 0, 0};
            f->parent = e.mf.get();
            e.mf->children.push_back(std::move(f));
        };
        // FIDs start at 3 and skip kMfFid, leaving 0001 and 0002 for the last two files.
        uint16_t fid = 3;
        for (int i = 0; i < 65520; ++i, ++fid) {
            if (fid == kMfFid) ++fid;
            // Each costs its size plus 16. 65520 × 65551 is 4294901520, and two files of 32888 add
            // 65776, giving exactly 4294967296.
            add(fid, 65535);  // costs 65 551
        }
        add(0x0001, 32872);  // 32 888
        add(0x0002, 32872);
    }));
}

// Only a regular file is an image; nothing else is followed, waited on or replaced.
TEST_F(ImageFileTest, PathsThatAreNotRegularFilesAreRefusedAtOnce) {
    const auto target = dir_.path() / "real.qxt";
    // The real image moves aside, so each case can check it is never touched through the path.
    std::filesystem::rename(image_, target);
    const Bytes target_bytes = ReadFile(target);
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(image_.c_str(), 0600), 0); }},
        {"directory", [&] { std::filesystem::create_directory(image_); }},
        {"symbolic link to an image", [&] { std::filesystem::create_symlink(target, image_); }},
        {"dangling symbolic link", [&] { std::filesystem::create_symlink(dir_.path() / "none", image_); }},
    };
    for (const Case& c : cases) {
        // Clears whatever the previous case left at the image path.
        std::filesystem::remove_all(image_);
        c.make();
        // In a child with an alarm: a FIFO that blocked the open would hang the test.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // If the open blocks, the alarm kills the child, and the wait below sees it exit by
            // signal, not with 0.
            alarm(10);
            std::unique_ptr<VirtualToken> token;
            TokenInfo info;
            const bool ok = VirtualToken::Open(image_, &token) == kRdImageCorrupt &&
                            InspectImage(image_, &info) == kRdImageCorrupt;
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
        // Even through a symbolic link, the real image's bytes stay unchanged.
        EXPECT_EQ(ReadFile(target), target_bytes) << c.what;
    }
}

// Only the lock holder writes `<image>.tmp`: one found by the next holder is stale.
TEST_F(ImageFileTest, AStaleTemporaryFileIsRemovedOnOpen) {
    const std::filesystem::path temporary = image_.string() + ".tmp";
    // The stale temporary file is written before any token is opened.
    WriteFile(temporary, Bytes(100, 0xAB));
    auto token = Open();
    // Opening the token removed the stale temporary file.
    EXPECT_FALSE(std::filesystem::exists(temporary));
}

}  // namespace
}  // namespace qx::token::testing
