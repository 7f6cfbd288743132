// A connected CSmart_Key on a scripted card, for the card command tests.
#pragma once

#include <functional>
#include <string>

#include "support/reader_fixture.h"

namespace qx::testing {

class CardTest : public ScriptedReaderTest {
protected:
    void SetUp() override {
        ScriptedReaderTest::SetUp();
        ConnectCard(key_);
    }
    uint16_t& status() { return key_.*KeyAccess::m_Status; }

    CSmart_Key key_;
};

// One command and the exact APDU it must send.
struct ApduCase {
    std::string label;
    std::function<uint16_t(CSmart_Key&)> call;
    std::string apdu;
};

inline std::string CaseName(const ::testing::TestParamInfo<ApduCase>& info) { return info.param.label; }

inline Bytes Counting(size_t n, uint8_t start = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
    return b;
}

}  // namespace qx::testing
