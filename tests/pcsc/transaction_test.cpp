// Another PC/SC application hammers the card with SELECT MF and GET CHALLENGE while the
// library issues it. Either command, landing between a challenge and its EXTERNAL
// AUTHENTICATE or between the steps of the issuance, would break it: the library's
// transactions keep them out until the operation ends, and every one of them is answered.
#include <gtest/gtest.h>

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <qxapp/provisioning.h>
#include <qxapp/smart_key.h>

#include "e2e/issued_token.h"
#include "pcsc/pcsc_fixture.h"

namespace qx::testing {
namespace {

using namespace std::chrono_literals;

struct Hammer {
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> sharing_waits{0};
    std::atomic<int> resets{0};
    std::atomic<int> failed{0};
    LONG last_error = SCARD_S_SUCCESS;

    void Run() {
        SCARDCONTEXT context = 0;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
            ++failed;
            return;
        }
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        const std::string reader = PcscStack::ReaderName(0);
        if (SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                         &protocol) != SCARD_S_SUCCESS) {
            ++failed;
            SCardReleaseContext(context);
            return;
        }
        const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        const BYTE select_mf[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
        const BYTE challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
        for (int i = 0; !stop; ++i) {
            const BYTE* command = i % 2 ? challenge : select_mf;
            const DWORD length = i % 2 ? sizeof challenge : sizeof select_mf;
            BYTE answer[258];
            DWORD answer_length = sizeof answer;
            const LONG rv = SCardTransmit(card, pci, command, length, nullptr, answer, &answer_length);
            if (rv == SCARD_S_SUCCESS && answer_length >= 2) {
                ++answered;
            } else if (rv == SCARD_W_RESET_CARD) {
                // Our Connect_Port resets the card; a PC/SC application takes note,
                // reconnects and asks again.
                ++resets;
                SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD,
                               &protocol);
                --i;
            } else if (rv == SCARD_E_SHARING_VIOLATION) {
                ++sharing_waits;  // the card is in someone's transaction: ask again
                --i;
            } else {
                ++failed;
                last_error = rv;
            }
        }
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        SCardReleaseContext(context);
    }
};

class TransactionTest : public PcscTokenTest {};

TEST_F(TransactionTest, IssuanceSucceedsWhileAnotherApplicationHammersTheCard) {
    CreateToken(ProfileOfType('I', /*small=*/true));
    UsePcsc();
    if (IsSkipped() || HasFatalFailure()) return;

    Hammer hammer;
    std::thread other([&] { hammer.Run(); });
    const auto started = std::chrono::steady_clock::now();
    while (hammer.answered < 5 && hammer.failed == 0 && std::chrono::steady_clock::now() - started < 5s)
        std::this_thread::sleep_for(1ms);

    CSmart_Key key;
    const uint32_t handle = key.Connect_Port(21);
    uint16_t issued = 0;
    int proved = 0;
    const int before = hammer.answered;
    if (handle != 0) {
        issued = qx::IssueCard(key, {Text(kAdminPin), kAdminPin.size()}, {Text(kUserPin), kUserPin.size()});
        // Proving the PIN is a challenge and an EXTERNAL AUTHENTICATE, each time.
        for (int i = 0; i < 20 && issued == kSwSuccess; ++i)
            proved += key.Verify_PersonPin(Text(TransformedPin(kUserPin)), 4) == kSwSuccess;
    }
    // The other application's commands waited while we held the card; they are answered
    // once we let go.
    const int after_us = hammer.answered;
    const auto released = std::chrono::steady_clock::now();
    while (hammer.answered < after_us + 5 && hammer.failed == 0 && std::chrono::steady_clock::now() - released < 5s)
        std::this_thread::sleep_for(1ms);
    hammer.stop = true;
    other.join();
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(issued, kSwSuccess) << StatusText(issued);
    EXPECT_EQ(proved, 20);
    EXPECT_EQ(hammer.failed, 0) << "last error " << std::hex << hammer.last_error;
    EXPECT_GE(before, 5);
    EXPECT_GE(hammer.answered, after_us + 5) << "the other application was left waiting";
    key.DisConnect();
    EXPECT_EQ(StopBridge(), 0) << stack_.Logs();
    ExpectImageWhole(1, "QX CSP");
}

}  // namespace
}  // namespace qx::testing
