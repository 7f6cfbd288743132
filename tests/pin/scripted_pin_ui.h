// A dialog back end driven by a script, for tests of everything that shows a dialog. It
// records every call with its texts and answers from a queue; with the queue empty,
// every dialog is cancelled.
#pragma once

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include <qxapp/pin_ui.h>

namespace qx::testing {

class ScriptedPinUi final : public PinUi {
public:
    struct Call {
        std::string kind;  // "pin", "two_pins", "message", "wait", "close_wait"
        std::string title;
        std::string text;
        std::string admin_label;
        std::string user_label;
    };
    struct Response {
        int result = 1;
        std::string pin;     // the PIN, or the administrator PIN of a two-PIN dialog
        std::string second;  // the user PIN of a two-PIN dialog
        bool throws = false;
    };

    ScriptedPinUi& Then(Response r) {
        script_.push_back(std::move(r));
        return *this;
    }
    ScriptedPinUi& ThenPin(std::string pin) { return Then({1, std::move(pin), {}, false}); }
    ScriptedPinUi& ThenPins(std::string admin, std::string user) {
        return Then({1, std::move(admin), std::move(user), false});
    }
    ScriptedPinUi& ThenResult(int result) { return Then({result, {}, {}, false}); }
    ScriptedPinUi& ThenThrow() { return Then({0, {}, {}, true}); }

    int PromptPin(const std::string& title, const std::string& text, std::string& pin) override {
        calls.push_back({"pin", title, text, {}, {}});
        Response r = Next(2);
        if (r.result == 1 || !r.pin.empty()) pin = r.pin;
        return r.result;
    }
    int PromptTwoPins(const std::string& title, const std::string& text, const std::string& admin_label,
                      const std::string& user_label, std::string& admin_pin, std::string& user_pin) override {
        calls.push_back({"two_pins", title, text, admin_label, user_label});
        Response r = Next(0);
        if (r.result == 1 || !r.pin.empty()) admin_pin = r.pin;
        if (r.result == 1 || !r.second.empty()) user_pin = r.second;
        return r.result;
    }
    int ShowMessage(const std::string& caption, const std::string& text) override {
        calls.push_back({"message", caption, text, {}, {}});
        return Next(2).result;
    }
    void ShowWait(const std::string& text) override { calls.push_back({"wait", {}, text, {}, {}}); }
    void CloseWait() override { calls.push_back({"close_wait", {}, {}, {}, {}}); }

    size_t pending() const { return script_.size(); }

    std::vector<Call> calls;

private:
    Response Next(int cancel_result) {
        if (script_.empty()) return {cancel_result, {}, {}, false};
        Response r = std::move(script_.front());
        script_.pop_front();
        if (r.throws) throw std::runtime_error("scripted dialog failure");
        return r;
    }

    std::deque<Response> script_;
};

}  // namespace qx::testing
