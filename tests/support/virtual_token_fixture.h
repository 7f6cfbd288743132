// End-to-end tests against the virtual token: each test gets a private token directory
// with a blank image on port 21, the virtual reader bound to it, a scripted PIN dialog
// and a private system directory; the process-wide state is reset around every test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <qxapp/smart_key.h>
#include <qxtoken/profile.h>

#include "pin/scripted_pin_ui.h"
#include "session/key_access.h"
#include "support/scripted_reader.h"

namespace qx::testing {

class VirtualTokenTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Replaces the image on `port` with a blank card of this profile.
    void CreateToken(const qx::token::Profile& profile, int port = 21);
    // Connects `key` to port 21 (asserts that the card is accepted).
    void Connect(CSmart_Key& key);
    // Issues the blank card with these PINs through the library (asserts success).
    void Issue(CSmart_Key& key, const std::string& admin_pin = "88888888", const std::string& user_pin = "1234");
    std::filesystem::path ImagePath(int port = 21) const;
    const std::filesystem::path& token_dir() const { return token_dir_; }
    const std::filesystem::path& sysconf_dir() const { return sysconf_dir_; }

    std::shared_ptr<ScriptedPinUi> ui_;

private:
    std::filesystem::path root_, token_dir_, sysconf_dir_;
};

}  // namespace qx::testing
