/*
 * Gives each test a newly bound scripted reader and resets the capability flags and the trace
 * configuration both before and after it, so no test inherits another's reader or settings.
 * CardInfo builds the GET INFO record, and ConnectCard uses it to bring a key to the connected
 * state on port 21 before the test's own script begins.
 */
#include "support/reader_fixture.h"

#include "session/capability_flags.h"
#include "session/trace.h"

namespace qx::testing {

void ScriptedReaderTest::SetUp() {
    reader_ = std::make_shared<ScriptedReader>();
    qx::BindReaderLibrary(reader_);
    qx::SetHostCapabilities();
    qx::trace::Configure("");
}

void ScriptedReaderTest::TearDown() {
    qx::BindReaderLibrary(nullptr);
    qx::SetHostCapabilities();
    qx::trace::Configure("");
}

Bytes ScriptedReaderTest::CardInfo(uint8_t v0, uint8_t v1, char type, uint16_t free_memory) {
    // Two version bytes, a zero, the type letter and nine filler bytes. The two free-memory bytes
    // appended after them, high byte first, bring it to 15; the default 0x7530 appends 75 30.
    Bytes info = {v0, v1, 0x00, static_cast<uint8_t>(type), 1, 2, 3, 4, 5, 6, 7, 8, 9};
    info.push_back(static_cast<uint8_t>(free_memory >> 8));
    info.push_back(static_cast<uint8_t>(free_memory));
    return info;
}

void ScriptedReaderTest::ConnectCard(CSmart_Key& key, uint8_t v0, uint8_t v1, char type) {
    reader_->AcceptPort(21);
    reader_->Expect("BFC800000F", CardInfo(v0, v1, type));
    ASSERT_NE(key.Connect_Port(21), 0u);
    ASSERT_EQ(reader_->pending(), 0u);
    // The connect must have used exactly the one scripted GET INFO. Clearing the calls afterwards
    // means later checks of calls() and commands() see only the test's own traffic.
    reader_->ClearCalls();
}

}  // namespace qx::testing
