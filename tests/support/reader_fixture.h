// A test fixture that binds a fresh scripted reader for each test and restores the
// process-wide state (reader binding, capability flags, trace) around it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include <qxapp/smart_key.h>

#include "session/key_access.h"
#include "support/scripted_reader.h"

namespace qx::testing {

using KeyAccess = qx::detail::KeyAccess;

class ScriptedReaderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Connects `key` to a scripted card on port 21 answering GET INFO with this version and
    // type letter, then forgets the connection's own calls.
    void ConnectCard(CSmart_Key& key, uint8_t v0 = 0x86, uint8_t v1 = 0x01, char type = 'I');
    // The 15-byte card information record.
    static Bytes CardInfo(uint8_t v0, uint8_t v1, char type, uint16_t free_memory = 0x7530);

    std::shared_ptr<ScriptedReader> reader_;
};

}  // namespace qx::testing
