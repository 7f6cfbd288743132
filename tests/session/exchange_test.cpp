/*
 * Tests the key's command exchange, Send_Command, against a scripted reader. On a 61xx status it
 * fetches the waiting bytes with GET RESPONSE, joins chained answers and keeps to the caller's
 * buffer size. It also refuses malformed calls and turns reader exceptions into status codes.
 * Every test starts from a connected key.
 */
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

#include "support/reader_fixture.h"

namespace qx::testing {
namespace {

class ExchangeTest : public ScriptedReaderTest {
protected:
    void SetUp() override {
        ScriptedReaderTest::SetUp();
        // ConnectCard runs before every test, so the key holds a reader handle and card slot.
        ConnectCard(key_);
    }
    // Sends `command` with a response buffer of `capacity` bytes followed by a canary.
    uint16_t Send(const std::string& command, int16_t capacity = 256) {
        const Bytes apdu = Hex(command);
        buffer_.fill(0xCC);
        length_ = capacity;
        return (key_.*KeyAccess::Send_Command)(apdu.data(), static_cast<int16_t>(apdu.size()),
                                               buffer_.data(), &length_);
    }
    // True when every byte from index from to the end of the 600-byte buffer still holds 0xCC.
    bool CanaryIntact(size_t from) const {
        for (size_t i = from; i < buffer_.size(); ++i)
            if (buffer_[i] != 0xCC) return false;
        return true;
    }
    // Bytes 0, 1, 2 and so on up to n-1, so a wrong order or offset shows in the compared bytes.
    static Bytes Counting(size_t n) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
        return b;
    }

    CSmart_Key key_;
    std::array<uint8_t, 600> buffer_{};
    int16_t length_ = 0;
};

TEST_F(ExchangeTest, SuccessIsPassedThroughWithoutGetResponse) {
    reader_->Expect("00A4000002ADF1", Hex("6F 02 84 00"), kSwSuccess);
    EXPECT_EQ(Send("00A4000002ADF1"), kSwSuccess);
    EXPECT_EQ(length_, 4);
    // 9000 on the first answer means exactly one command reaches the reader.
    EXPECT_EQ(reader_->commands().size(), 1u);
}

TEST_F(ExchangeTest, BytesAvailableAreFetchedWithGetResponse) {
    // 6114 announces 0x14 = 20 bytes, so GET RESPONSE is sent with Le 14.
    reader_->Expect("80F2400080" + std::string(256, '0'), 0x6114);
    reader_->Expect("00C0000014", Counting(20), kSwSuccess);
    EXPECT_EQ(Send("80F2400080" + std::string(256, '0')), kSwSuccess);
    EXPECT_EQ(length_, 20);
    EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + 20), Counting(20));
    EXPECT_TRUE(CanaryIntact(20));
    EXPECT_EQ(key_.*KeyAccess::m_Status, kSwSuccess);
}

// 6100 announces 256 bytes: Le 00 is sent and whatever the card returns is delivered.
TEST_F(ExchangeTest, BytesAvailable00FetchesWithLeZero) {
    reader_->Then(0x6100);
    reader_->Expect("00C0000000", Counting(256), kSwSuccess);
    EXPECT_EQ(Send("80F80000"), kSwSuccess);
    EXPECT_EQ(length_, 256);
    EXPECT_TRUE(CanaryIntact(256));

    reader_->Then(0x6100);
    reader_->Expect("00C0000000", kSwSuccess);
    // The second round returns no data, and the delivered length is 0.
    EXPECT_EQ(Send("80F80000"), kSwSuccess);
    EXPECT_EQ(length_, 0);
}

TEST_F(ExchangeTest, WrongLengthIsReturnedUnchangedWithoutRetry) {
    reader_->Expect("00B0000000", 0x6C10);
    EXPECT_EQ(Send("00B0000000"), 0x6C10);
    // A 6C xx status is handed back to the caller as it came; the command is not repeated with the
    // new Le.
    EXPECT_EQ(reader_->commands().size(), 1u);
}

TEST_F(ExchangeTest, ChainedFetchesAreJoinedInOrder) {
    const Bytes all = Counting(30);
    reader_->Then(0x6114);
    // 6114 fetches 20 bytes, which end in 610A, so a second fetch of 10 follows. The result is 30
    // bytes in card order.
    reader_->Expect("00C0000014", Bytes(all.begin(), all.begin() + 20), 0x610A);
    reader_->Expect("00C000000A", Bytes(all.begin() + 20, all.end()), kSwSuccess);
    EXPECT_EQ(Send("80F80000"), kSwSuccess);
    EXPECT_EQ(length_, 30);
    EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + 30), all);
}

TEST_F(ExchangeTest, FailedGetResponseKeepsTheFirstAnswer) {
    // The first answer brings two bytes and 6108. When the GET RESPONSE fails with 6F00, that
    // status is returned and the two bytes stay delivered.
    reader_->Then(Hex("AA BB"), 0x6108);
    reader_->Expect("00C0000008", 0x6F00);
    EXPECT_EQ(Send("80F80000"), 0x6F00);
    EXPECT_EQ(length_, 2);
    EXPECT_EQ(buffer_[0], 0xAA);
    EXPECT_EQ(key_.*KeyAccess::m_Status, 0x6F00);
}

TEST_F(ExchangeTest, AnswersLargerThanTheBufferAreRefusedWithoutOverrun) {
    // The card's own answer does not fit: the reader refuses it.
    reader_->Then(Counting(40), kSwSuccess);
    // 40 bytes against a capacity of 16 are refused, and nothing is written into the buffer.
    EXPECT_EQ(Send("00B0000028", 16), kRdAnswerTooLarge);
    EXPECT_TRUE(CanaryIntact(0));

    // Fetched data that would not fit the caller's buffer.
    reader_->Then(0x6120);
    reader_->Expect("00C0000020", Counting(32), kSwSuccess);
    // 0x20 = 32 fetched bytes exceed the 16-byte capacity, so the answer is refused with length 0
    // and the buffer untouched.
    EXPECT_EQ(Send("80F80000", 16), kRdAnswerTooLarge);
    EXPECT_EQ(length_, 0);
    EXPECT_TRUE(CanaryIntact(0));

    // Chained fetches that together pass 256 bytes.
    reader_->Then(0x6100);
    // 256 bytes followed by 6110 would need 272, past the 256-byte limit, so the answer is
    // refused.
    reader_->Expect("00C0000000", Counting(256), 0x6110);
    EXPECT_EQ(Send("80F80000"), kRdAnswerTooLarge);
    EXPECT_TRUE(CanaryIntact(0));
}

TEST_F(ExchangeTest, BackEndClaimingTooManyBytesIsNotBelieved) {
    reader_->LieAboutLength(true);
    reader_->Then(Counting(40), kSwSuccess);
    EXPECT_EQ(Send("00B0000028", 16), kRdAnswerTooLarge);
    EXPECT_EQ(length_, 0);
    // The back end reports more bytes than it was allowed. The length is set to 0, and only the
    // first 16 bytes, the capacity, may have been touched.
    EXPECT_TRUE(CanaryIntact(16));
}

TEST_F(ExchangeTest, EndlessBytesAvailableStops) {
    // Every command, GET RESPONSE included, gets 6101 back; the exchange must give up with
    // kRdTransmission well before 40 commands.
    reader_->Otherwise([](ByteView) { return Answer{{}, 0x6101}; });
    EXPECT_EQ(Send("80F80000"), kRdTransmission);
    EXPECT_LT(reader_->commands().size(), 40u);
}

TEST_F(ExchangeTest, MalformedCallsAreRefusedBeforeTheReader) {
    const uint8_t apdu[5] = {0x00, 0xB0, 0x00, 0x00, 0x10};
    int16_t length = 16;
    // The test expects each of these to return kStRefused before the reader sees a command: a null
    // command, a 3-byte command shorter than the 4-byte header, a null length pointer, and a
    // negative capacity.
    EXPECT_EQ((key_.*KeyAccess::Send_Command)(nullptr, 5, buffer_.data(), &length), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::Send_Command)(apdu, 3, buffer_.data(), &length), kStRefused);
    EXPECT_EQ((key_.*KeyAccess::Send_Command)(apdu, 5, buffer_.data(), nullptr), kStRefused);
    length = -1;
    EXPECT_EQ((key_.*KeyAccess::Send_Command)(apdu, 5, buffer_.data(), &length), kStRefused);
    EXPECT_TRUE(reader_->commands().empty());
}

TEST_F(ExchangeTest, GetResponseUsesTheLowByteAsLe) {
    reader_->Expect("00C0000010", Counting(16), kSwSuccess);
    std::array<uint8_t, 256> out{};
    // The length 0x110 is cut to its low byte, so Le is 10 and 16 bytes come back.
    EXPECT_EQ(key_.Get_Response(out.data(), 0x110), kSwSuccess);
    EXPECT_EQ(out[15], 15);
}

TEST_F(ExchangeTest, EveryCallCarriesTheHandleAndSlot) {
    reader_->Then(0x6102);
    reader_->Then(Counting(2), kSwSuccess);
    Send("80F80000");
    for (const auto& call : reader_->calls()) {
        // 0x51 and slot 1 are the handle and slot ConnectCard gave the key; GET RESPONSE calls
        // must carry them too.
        EXPECT_EQ(call.handle, 0x51u);
        EXPECT_EQ(call.slot, 1);
    }
}

// A reader back end is anyone's code; an exception from it must not cross the public
// methods, which promise a status and never a throw.
TEST_F(ExchangeTest, ExceptionFromTheReaderBecomesTheTransmissionStatus) {
    reader_->Otherwise([](ByteView) -> Answer { throw std::runtime_error("reader fell over"); });
    const uint8_t fid[2] = {0x3F, 0x00};
    uint8_t challenge[8] = {};
    EXPECT_EQ(key_.Select_File(fid), kRdTransmission);
    EXPECT_EQ(key_.Get_Challenge(challenge, sizeof challenge), kRdTransmission);
    EXPECT_EQ(Send("00A40000023F00"), kRdTransmission);
    EXPECT_EQ(length_, 0);
    EXPECT_TRUE(CanaryIntact(0));
}

// A back end whose every call throws std::bad_alloc, used to check that no reader call lets an
// exception out through the key.
class ThrowingReader final : public ReaderLibrary {
public:
    uint16_t IfdOpenPort(int16_t, uint16_t, int16_t, uint32_t*) override { throw std::bad_alloc(); }
    uint16_t IfdClosePort(uint32_t) override { throw std::bad_alloc(); }
    uint16_t IfdSetTimeOut(uint32_t, uint32_t, uint32_t) override { throw std::bad_alloc(); }
    uint16_t IfdOpenCard(uint32_t, int16_t) override { throw std::bad_alloc(); }
    uint16_t IfdCloseCard(uint32_t, int16_t) override { throw std::bad_alloc(); }
    uint16_t IfdResetCard(uint32_t, uint8_t*, int16_t*, int16_t) override { throw std::bad_alloc(); }
    uint16_t IfdTransmit(uint32_t, const uint8_t*, int16_t, uint8_t*, int16_t*, int16_t) override {
        throw std::bad_alloc();
    }
};

TEST(ReaderSeam, ExceptionsFromEveryReaderCallStayInside) {
    // A plain TEST with no fixture, so it binds this back end itself and passes nullptr to
    // BindReaderLibrary at the end.
    BindReaderLibrary(std::make_shared<ThrowingReader>());
    CSmart_Key key;
    EXPECT_EQ(key.Connect_Port(21), 0u);
    EXPECT_EQ(key.Set_TimeOut(1, 1), kRdTransmission);
    // Connect_Port failed before any port was open, so DisConnect finds none.
    EXPECT_EQ(key.DisConnect(), kStNoPort);  // nothing was opened
    BindReaderLibrary(nullptr);
}

}  // namespace
}  // namespace qx::testing
