// Crash consistency: a writer process is killed (SIGKILL) at many points of a long series
// of committing commands. Each time, the image must load and equal the card's state
// before or after one command of the series, and never lag behind an answer already
// given.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "card_fixture.h"
#include "image_codec.h"
#include "image_file.h"
#include "temp_dir.h"

namespace qx::token::testing {
namespace {

constexpr int kSteps = 200;
constexpr int kKills = 60;

// One committing step of the series (preceded by a SELECT or a GET CHALLENGE).
uint16_t Step(CardIo& io, int i) {
    const int group = i / 4;
    const auto value = static_cast<uint8_t>(i * 7 + 1);
    switch (i % 4) {
        case 0: {
            const auto offset = static_cast<uint16_t>((i * 53) % 400);
            if (io.Sw("00A40000020E01") != 0x9000) return 0x6F00;
            return io.Sw(Cat({Bytes{0x00, 0xD6, uint8_t(offset >> 8), uint8_t(offset), 100}, Bytes(100, value)}));
        }
        case 1:
            if (io.Sw("00A40000020E02") != 0x9000) return 0x6F00;
            return io.Sw(Cat({Bytes{0x00, 0xDC, uint8_t(group % 10 + 1), 0x04, 64}, Bytes(64, value)}));
        case 2:
            if (group % 2 == 0) return io.Sw("80E000030D 0E03 0100 000000000000000000");
            return io.Sw("80E4000002 0E03");
        default: {
            const uint16_t sw = io.ExternalAuthenticate(0x01, PinKey(group % 5 == 4 ? "1234" : "0000"));
            return (sw & 0xFFF0) == 0x63C0 ? 0x9000 : sw;
        }
    }
}

// Rights live in RAM: every writer proves the master key first (no commit).
uint16_t Preamble(CardIo& io) { return io.ExternalAuthenticate(0x00, kDefaultCardKey); }

// The image without its APDU count, which the preamble's reads move.
SecureBytes Normalised(const Eeprom& e) {
    Eeprom copy = *DecodeImage(EncodeImage(e));
    copy.apdu_count = 0;
    return EncodeImage(copy);
}

class ImageCrashTest : public ::testing::Test {
protected:
    // MF with master key and user PIN, a 512-byte file and ten 64-byte records.
    void BuildBase() {
        ASSERT_EQ(CreateImage(image_, SmallProfile()), 0x9000);
        std::unique_ptr<VirtualToken> token;
        ASSERT_EQ(VirtualToken::Open(image_, &token), 0x9000);
        CardIo io([&token](ByteView a) { return token->Transmit(a); });
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(io.ExternalAuthenticate(0x00, kZeroKey), 0x9000);
        ASSERT_EQ(io.Sw("80E000000B 3F00000000020038000000"), 0x9000);
        ASSERT_EQ(io.WriteKey(0x01, 0x00, Entry("000000", kDefaultCardKey), kZeroKey), 0x9000);
        ASSERT_EQ(io.Sw("80E0000B08 00F1007800000000"), 0x9000);
        ASSERT_EQ(io.WriteKey(0x00, 0x01, Entry("0001010000000511", PinKey("1234")), kDefaultCardKey), 0x9000);
        ASSERT_EQ(io.Sw("80E000030D 0E01 0200 000000000000000000"), 0x9000);
        ASSERT_EQ(io.Sw("80E000040F 0E02 400A 0000000000000000000000"), 0x9000);
        commit_time_ = (std::chrono::steady_clock::now() - start) / int(token->commits());
    }

    TempDir dir_;
    std::filesystem::path image_ = dir_.path() / "port-9.qxt";
    std::chrono::steady_clock::duration commit_time_{};
};

TEST_F(ImageCrashTest, KilledWriterLeavesTheStateBeforeOrAfterACommand) {
    BuildBase();
    Eeprom base;
    ASSERT_EQ(ReadImage(image_, &base), 0x9000);
    const SecureBytes base_image = EncodeImage(base);

    // The states the series passes through, computed on a card in memory.
    std::vector<SecureBytes> states{Normalised(base)};
    {
        Card replica(std::move(base));
        CardIo io([&replica](ByteView a) { return replica.Process(a); });
        ASSERT_EQ(Preamble(io), 0x9000);
        for (int i = 0; i < kSteps; ++i) {
            ASSERT_EQ(Step(io, i), 0x9000) << i;
            states.push_back(Normalised(replica.eeprom()));
        }
    }

    std::mt19937 rng(20240611);
    const auto max_delay = std::chrono::duration_cast<std::chrono::microseconds>(3 * commit_time_);
    std::uniform_int_distribution<long> delay(0, std::max<long>(max_delay.count(), 1000));
    int resume = 0;
    int advanced = 0;
    for (int kills = 0; kills < kKills; ++kills) {
        if (resume == kSteps) {  // the series is through: start it again from the base
            std::unique_ptr<ImageFile> file;
            ASSERT_EQ(ImageFile::Lock(image_, &file), 0x9000);
            ASSERT_EQ(file->Commit(*DecodeImage(base_image)), 0x9000);
            resume = 0;
        }
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            std::unique_ptr<VirtualToken> token;
            if (VirtualToken::Open(image_, &token) != 0x9000) _exit(3);
            CardIo io([&token](ByteView a) { return token->Transmit(a); });
            if (Preamble(io) != 0x9000) _exit(2);
            for (int i = resume; i < kSteps; ++i) {
                if (Step(io, i) != 0x9000) _exit(2);
                const char ack = 1;
                if (write(fds[1], &ack, 1) != 1) _exit(4);
            }
            _exit(0);
        }
        close(fds[1]);
        // The delay counts from the writer's first answered step, not from the fork, so
        // that a loaded machine (slow start-up) still gets its kills inside the series.
        int acked = 0;
        char buffer[256];
        if (read(fds[0], buffer, 1) == 1) acked = 1;
        usleep(static_cast<useconds_t>(delay(rng)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "writer failed with " << WEXITSTATUS(status);
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) acked += static_cast<int>(n);
        close(fds[0]);

        Eeprom found;
        ASSERT_EQ(ReadImage(image_, &found), 0x9000) << "after kill " << kills;
        const SecureBytes now = Normalised(found);
        // Answered commands are on disk; at most one more may be, committed just before
        // the kill.
        const int done = resume + acked;
        int match = -1;
        for (int k = done; k <= std::min(done + 1, kSteps) && match < 0; ++k)
            if (now.size() == states[k].size() && std::equal(now.data(), now.data() + now.size(), states[k].data()))
                match = k;
        ASSERT_GE(match, 0) << "kill " << kills << ": image is not the state after command " << done
                            << " or " << done + 1;
        advanced += match - resume;
        resume = match;
    }
    EXPECT_GT(advanced, kKills / 2) << "the kills came too early to exercise the series";
}

}  // namespace
}  // namespace qx::token::testing
