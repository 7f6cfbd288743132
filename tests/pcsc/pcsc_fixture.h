// Tests through the real PC/SC stack: pcscd with vpcd, and `qxtool token serve` serving
// the test's token image as the card. The same fixture runs a test body on the
// in-process virtual reader too, so one body checks both paths to the card.
//
// Where pcscd cannot run here (not installed, no permission for /run/pcscd, a system
// pcscd already running) the PC/SC tests are skipped with the reason.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <qxtoken/token.h>

#include "platform/reader/pcsc_reader.h"
#include "platform/reader/virtual_reader.h"
#include "support/pcsc_stack.h"
#include "support/virtual_token_fixture.h"

namespace qx::testing {

enum class ReaderPath { kInProcess, kPcsc };

inline std::string PathName(const ::testing::TestParamInfo<ReaderPath>& info) {
    return info.param == ReaderPath::kPcsc ? "Pcsc" : "InProcess";
}

class PcscTokenTest : public VirtualTokenTest {
protected:
    void TearDown() override {
        if (bridge_started_) {
            // The bridge commits and lets go of the image on SIGTERM: exit status 0.
            EXPECT_EQ(stack_.StopBridge(SIGTERM), 0) << stack_.Logs();
        }
        stack_.Stop();
        VirtualTokenTest::TearDown();
    }

    // Starts pcscd and the bridge on the image of port 21 and binds the PC/SC back end.
    // Skips the test when pcscd cannot run here.
    void UsePcsc() {
        if (const std::string why = stack_.StartPcscd(); !why.empty()) {
            GTEST_SKIP() << "PC/SC stack not available: " << why;
        }
        StartBridge();
        BindReaderLibrary(CreatePcscReader());
    }
    void StartBridge() {
        const std::string why = stack_.StartBridge(token_dir());
        ASSERT_TRUE(why.empty()) << why;
        bridge_started_ = true;
    }
    int StopBridge(int signal = SIGTERM) {
        bridge_started_ = false;
        return stack_.StopBridge(signal);
    }

    // The image reads as a whole card, and a new in-process session finds `container`
    // as the active container of record `record`.
    void ExpectImageWhole(int record, const std::string& container) {
        token::TokenInfo info;
        ASSERT_EQ(token::InspectImage(ImagePath(), &info), kSwSuccess);
        BindReaderLibrary(CreateVirtualReader(token_dir()));
        CSmart_Key key;
        ASSERT_NE(key.Connect_Port(21), 0u);
        uint8_t r[128] = {};
        int16_t length = 0;
        ASSERT_EQ(key.Read_ContainerList(r, &length, static_cast<int16_t>(record)), kSwSuccess);
        ASSERT_GE(length, 4 + static_cast<int16_t>(container.size()));
        EXPECT_EQ(r[2], 0x01) << "record " << record << " is active";
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 4), r[3]), container);
        key.DisConnect();
    }

    bool HasBridge() const { return bridge_started_; }

    PcscStack stack_{QX_QXTOOL_PATH};

private:
    bool bridge_started_ = false;
};

}  // namespace qx::testing
