/*
 * Builds a private end-to-end environment for each test. The root is a mkdtemp directory whose
 * token and system subdirectories are exported through environment variables. The container count,
 * PIN prompt flag and card master key are set to fixed values, a scripted PIN dialog is bound, and
 * the virtual reader is bound to the token directory. A blank default-profile image is created on
 * port 21. TearDown unbinds the reader and dialog, restores the same globals, clears the variables
 * and deletes the whole root.
 */
#include "support/virtual_token_fixture.h"

#include <cstdlib>
#include <cstring>

#include <qxapp/provisioning.h>
#include <qxtoken/token.h>

#include "issue/card_master_key.h"
#include "platform/reader/virtual_reader.h"
#include "session/capability_flags.h"
#include "session/trace.h"
#include "store/container_list.h"

namespace qx::testing {

void VirtualTokenTest::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qxe2e-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why pattern afterwards holds the created
    // path. If this assertion fails, SetUp returns before any global is touched.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    token_dir_ = root_ / "tokens";
    sysconf_dir_ = root_ / "etc";
    std::filesystem::create_directories(token_dir_);
    std::filesystem::create_directories(sysconf_dir_);
    ::setenv("QXAPP_TOKEN_DIR", token_dir_.c_str(), 1);
    ::setenv("QXAPP_SYSCONFDIR", sysconf_dir_.c_str(), 1);

    // The same globals are restored in TearDown, so each test starts and ends with the values set
    // here.
    qx::SetHostCapabilities();
    qx::g_ContainerCount = 10;
    qx::g_PinPromptArmed = 1;
    qx::g_CardMasterKey = qx::layout::kDefaultCardKey;
    qx::trace::Configure("");
    ui_ = std::make_shared<ScriptedPinUi>();
    qx::BindPinUi(ui_);
    qx::BindReaderLibrary(qx::CreateVirtualReader(token_dir_));
    CreateToken(qx::token::DefaultProfile());
}

void VirtualTokenTest::TearDown() {
    qx::BindReaderLibrary(nullptr);
    qx::BindPinUi(nullptr);
    qx::SetHostCapabilities();
    qx::g_ContainerCount = 10;
    qx::g_PinPromptArmed = 1;
    qx::g_CardMasterKey = qx::layout::kDefaultCardKey;
    ::unsetenv("QXAPP_TOKEN_DIR");
    ::unsetenv("QXAPP_SYSCONFDIR");
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path VirtualTokenTest::ImagePath(int port) const { return qx::token::ImagePath(port, token_dir_); }

void VirtualTokenTest::CreateToken(const qx::token::Profile& profile, int port) {
    ASSERT_EQ(qx::token::CreateImage(ImagePath(port), profile, qx::token::CreateMode::kReplace), kSwSuccess);
}

void VirtualTokenTest::Connect(CSmart_Key& key) { ASSERT_NE(key.Connect_Port(21), 0u); }

void VirtualTokenTest::Issue(CSmart_Key& key, const std::string& admin_pin, const std::string& user_pin) {
    // The PINs are passed as byte views over their characters, with no terminator.
    const auto* a = reinterpret_cast<const uint8_t*>(admin_pin.data());
    const auto* u = reinterpret_cast<const uint8_t*>(user_pin.data());
    // On failure, the message shows the key's last status, read through the KeyAccess member
    // pointer.
    ASSERT_EQ(qx::IssueCard(key, {a, admin_pin.size()}, {u, user_pin.size()}), kSwSuccess)
        << StatusText(key.*detail::KeyAccess::m_Status);
}

}  // namespace qx::testing
