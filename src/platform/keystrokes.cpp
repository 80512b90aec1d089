#include "dovar/platform/keystrokes.hpp"

namespace dovar::platform {

namespace {

std::mutex g_keys_mutex;
std::shared_ptr<Keystrokes> g_keys;

}  // namespace

std::shared_ptr<Keystrokes> keystrokes() {
    std::lock_guard lock(g_keys_mutex);
    return g_keys;
}

void install_keystrokes(std::shared_ptr<Keystrokes> keys) {
    std::lock_guard lock(g_keys_mutex);
    g_keys = std::move(keys);
}

bool accessibility_trusted() {
    const auto keys = keystrokes();
    return keys && keys->trusted();
}

// ---- Fake ----

bool FakeKeystrokes::trusted() {
    std::lock_guard lock(mutex_);
    return trusted_;
}

Status FakeKeystrokes::press_command_shortcut(char character, bool shift) {
    const Press press{character, shift};
    std::function<void(const Press&)> hook;
    {
        std::lock_guard lock(mutex_);
        presses_.push_back(press);
        if (fail_ || !trusted_) return std::unexpected(app_error(ErrorCode::E_INSERT_02));
        hook = hook_;
    }
    if (hook) hook(press);
    return {};
}

void FakeKeystrokes::set_trusted(bool trusted) {
    std::lock_guard lock(mutex_);
    trusted_ = trusted;
}

void FakeKeystrokes::fail_presses(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
}

void FakeKeystrokes::on_press(std::function<void(const Press&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

std::vector<FakeKeystrokes::Press> FakeKeystrokes::presses() const {
    std::lock_guard lock(mutex_);
    return presses_;
}

}  // namespace dovar::platform
