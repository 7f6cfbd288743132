// The dialog back end for services without a user: every dialog is cancelled at once.
#pragma once

#include <qxapp/pin_ui.h>

namespace qx {

class NoneUi : public PinUi {
public:
    int PromptPin(const std::string&, const std::string&, std::string&) override { return 2; }
    int PromptTwoPins(const std::string&, const std::string&, const std::string&, const std::string&,
                      std::string&, std::string&) override {
        return 0;
    }
    int ShowMessage(const std::string&, const std::string&) override { return 2; }
    void ShowWait(const std::string&) override {}
    void CloseWait() override {}
};

}  // namespace qx
