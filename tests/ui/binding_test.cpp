// Which dialog back end serves when the application binds none.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/none_ui.h"
#include "platform/ui/pin_ui_binding.h"
#include "platform/ui/pinentry_ui.h"
#include "platform/ui/tty_ui.h"
#include "pty_harness.h"

namespace qx {
namespace {

using testing::TempDir;

// Sets environment variables for one test and puts them back after it.
class EnvGuard {
public:
    // The first value is saved only on the first Set of a name, so after several Sets the
    // destructor restores what was there before the test. A null value unsets the variable.
    void Set(const char* name, const char* value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            // A variable that was unset is saved as nullopt, so the destructor unsets it again
            // instead of setting it empty.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) setenv(name, value, 1); else unsetenv(name);
    }
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class BindingTest : public ::testing::Test {
protected:
    // Unbinding before and after each test keeps a back end bound by one test from serving the
    // next, and makes the default be built from this test's environment.
    void SetUp() override { BindPinUi(nullptr); }
    void TearDown() override { BindPinUi(nullptr); }
    EnvGuard env_;
    TempDir dir_;
};

// One case: the setting (null for unset), whether a pinentry program can be found, whether there
// is a terminal, and the kind expected.
struct Rule {
    const char* setting;
    bool pinentry;
    bool terminal;
    PinUiKind kind;
};

class ChoosePinUiTest : public ::testing::TestWithParam<Rule> {};

TEST_P(ChoosePinUiTest, FollowsTheRule) {
    const Rule& r = GetParam();
    EXPECT_EQ(ChoosePinUi(r.setting, r.pinentry, r.terminal), r.kind);
}

// Unset or empty prefers pinentry, then tty, else none; a known name wins whatever is available;
// an unknown name such as "ttty" gives none.
INSTANTIATE_TEST_SUITE_P(
    Rules, ChoosePinUiTest,
    ::testing::Values(Rule{nullptr, true, true, PinUiKind::kPinentry},
                      Rule{nullptr, true, false, PinUiKind::kPinentry},
                      Rule{nullptr, false, true, PinUiKind::kTty},
                      Rule{nullptr, false, false, PinUiKind::kNone},
                      Rule{"", false, true, PinUiKind::kTty},
                      Rule{"pinentry", false, false, PinUiKind::kPinentry},
                      Rule{"tty", true, false, PinUiKind::kTty},
                      Rule{"none", true, true, PinUiKind::kNone},
                      Rule{"ttty", true, true, PinUiKind::kNone}));

// PINENTRY comes first, as a path or as a name looked up in PATH; an unusable value falls back to
// the search, which prefers pinentry to pinentry-curses and pinentry-curses to pinentry-tty.
TEST_F(BindingTest, PinentryFromEnvironmentThenPath) {
    const std::string mine = dir_.WriteScript("my-pinentry", "#!/bin/sh\n");
    const std::string curses = dir_.WriteScript("pinentry-curses", "#!/bin/sh\n");
    dir_.WriteScript("pinentry-tty", "#!/bin/sh\n");
    // PATH holds only the temporary directory, so only the scripts written here can be found.
    env_.Set("PATH", dir_.path().c_str());

    env_.Set("PINENTRY", mine.c_str());
    EXPECT_EQ(FindPinentryProgram(), mine);
    env_.Set("PINENTRY", "my-pinentry");  // a name is looked up in PATH
    EXPECT_EQ(FindPinentryProgram(), mine);
    env_.Set("PINENTRY", "/nonexistent/pinentry");  // unusable: fall back to the search
    EXPECT_EQ(FindPinentryProgram(), curses);
    env_.Set("PINENTRY", nullptr);
    EXPECT_EQ(FindPinentryProgram(), curses);
    const std::string plain = dir_.WriteScript("pinentry", "#!/bin/sh\n");
    EXPECT_EQ(FindPinentryProgram(), plain);
}

// The working directory holds pinentry scripts, yet an empty PATH, ".", empty entries and a
// relative name find nothing: only absolute directories are searched.
TEST_F(BindingTest, RelativePathEntriesAreNotSearched) {
    dir_.WriteScript("pinentry", "#!/bin/sh\n");
    dir_.WriteScript("pinentry-tty", "#!/bin/sh\n");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    env_.Set("PINENTRY", nullptr);
    for (const char* path : {"", ".", ":", "/nonexistent::", "qxui"}) {
        env_.Set("PATH", path);
        EXPECT_EQ(FindPinentryProgram(), "") << "PATH=" << path;
    }
    std::filesystem::current_path(cwd);
}

// Mode 0644 removes the execute bits, so the file exists but is not accepted.
TEST_F(BindingTest, NonExecutableIsNotAPinentry) {
    dir_.WriteScript("pinentry", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((dir_.path() + "/pinentry").c_str(), 0644), 0);
    env_.Set("PATH", dir_.path().c_str());
    env_.Set("PINENTRY", nullptr);
    EXPECT_EQ(FindPinentryProgram(), "");
}

// The dynamic casts check which back end MakeDefaultPinUi built. Unset picks pinentry because
// pinentry-tty is on PATH; asking for pinentry when none can be found gives NoneUi.
TEST_F(BindingTest, DefaultFollowsTheSetting) {
    dir_.WriteScript("pinentry-tty", "#!/bin/sh\n");
    env_.Set("PATH", dir_.path().c_str());
    env_.Set("PINENTRY", nullptr);

    env_.Set("QXAPP_PIN_UI", "pinentry");
    EXPECT_NE(std::dynamic_pointer_cast<PinentryUi>(MakeDefaultPinUi()), nullptr);
    env_.Set("QXAPP_PIN_UI", "tty");
    EXPECT_NE(std::dynamic_pointer_cast<TtyUi>(MakeDefaultPinUi()), nullptr);
    env_.Set("QXAPP_PIN_UI", "none");
    EXPECT_NE(std::dynamic_pointer_cast<NoneUi>(MakeDefaultPinUi()), nullptr);
    env_.Set("QXAPP_PIN_UI", nullptr);  // a pinentry is on PATH
    EXPECT_NE(std::dynamic_pointer_cast<PinentryUi>(MakeDefaultPinUi()), nullptr);

    env_.Set("PATH", "/nonexistent");
    env_.Set("QXAPP_PIN_UI", "pinentry");  // asked for, but there is none
    EXPECT_NE(std::dynamic_pointer_cast<NoneUi>(MakeDefaultPinUi()), nullptr);
}

// A bound back end is returned as it is; after unbinding, CurrentPinUi builds a default once and
// returns that same object until the next BindPinUi(nullptr).
TEST_F(BindingTest, BoundBackEndServesUntilUnbound) {
    env_.Set("QXAPP_PIN_UI", "none");
    auto mine = std::make_shared<NoneUi>();
    BindPinUi(mine);
    EXPECT_EQ(CurrentPinUi(), mine);
    BindPinUi(nullptr);
    auto def = CurrentPinUi();
    EXPECT_NE(def, mine);
    EXPECT_NE(std::dynamic_pointer_cast<NoneUi>(def), nullptr);
    EXPECT_EQ(CurrentPinUi(), def) << "the default is made once";

    // Unbinding reads the configuration again.
    env_.Set("QXAPP_PIN_UI", "tty");
    BindPinUi(nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<TtyUi>(CurrentPinUi()), nullptr);
}

// NoneUi answers like a cancelled dialog: 2 for one PIN and for a message, 0 for two PINs, the
// values the pinentry back end returns on cancel.
TEST_F(BindingTest, NoneBackEndCancelsEverything) {
    NoneUi ui;
    std::string a = "x", b = "y";
    EXPECT_EQ(ui.PromptPin("PIN", "t", a), 2);
    EXPECT_EQ(ui.PromptTwoPins("PIN", "t", "a", "u", a, b), 0);
    EXPECT_EQ(ui.ShowMessage("c", "t"), 2);
    ui.ShowWait("w");
    ui.CloseWait();
}

// Only a whole number such as 1 or 30 is taken; unset, zero, negative, non-numeric, a trailing
// unit and 86401 all give the 120-second default.
TEST_F(BindingTest, TimeoutSetting) {
    for (auto [value, expected] : {std::pair<const char*, int>{nullptr, 120}, {"30", 30}, {"1", 1},
                                   {"0", 120}, {"-5", 120}, {"abc", 120}, {"30s", 120}, {"86401", 120}}) {
        env_.Set("QXAPP_PIN_TIMEOUT", value);
        EXPECT_EQ(PinTimeoutSeconds(), expected) << (value ? value : "(unset)");
    }
    env_.Set("QXAPP_PIN_TIMEOUT", "7");
    // One setting feeds both back ends: pinentry gets 7 s while our read waits longer, so pinentry
    // gives up first; the terminal back end waits exactly 7 s.
    auto o = PinentryUi::OptionsFromEnvironment("/usr/bin/pinentry");
    EXPECT_EQ(o.pinentry_timeout_seconds, 7);
    EXPECT_GT(o.read_timeout, std::chrono::seconds(7)) << "pinentry should time out before we kill it";
    EXPECT_EQ(TtyUi::OptionsFromEnvironment().timeout, std::chrono::seconds(7));
}

}  // namespace
}  // namespace qx
