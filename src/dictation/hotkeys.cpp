#include "dovar/dictation/hotkeys.hpp"

#include <pthread.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "dovar/common/json_writer.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/storage/diagnostics.hpp"

namespace dovar::dictation {

using platform::Key;
using platform::Shortcut;

std::atomic<bool> capture_cancel_requested{false};

namespace {

std::mutex last_error_mutex;
std::optional<std::string> last_error;

void set_last_hotkey_error(std::optional<std::string> code) {
    std::lock_guard lock(last_error_mutex);
    last_error = std::move(code);
}

void log_permission(bool granted) {
    (void)storage::log_diagnostic_event(storage::PermissionEvent{"hotkeys", granted});
}

ShortcutSlot register_text(platform::ShortcutListener& listener, std::string_view text) {
    const auto id = listener.register_shortcut(text);
    return id ? ShortcutSlot{true, *id} : ShortcutSlot{};
}

constexpr HotkeySlot kSlots[] = {HotkeySlot::Talk, HotkeySlot::HandsFree, HotkeySlot::Command};

}  // namespace

std::string_view hotkey_slot_text(HotkeySlot slot) noexcept {
    switch (slot) {
    case HotkeySlot::Talk: return "talk";
    case HotkeySlot::HandsFree: return "hands-free";
    case HotkeySlot::Command: return "command";
    }
    return "talk";
}

std::optional<HotkeySlot> hotkey_slot_from_text(std::string_view text) noexcept {
    for (HotkeySlot slot : kSlots) {
        if (hotkey_slot_text(slot) == text) return slot;
    }
    return std::nullopt;
}

std::optional<std::string> hotkey_setting(const storage::Settings& settings, HotkeySlot slot) {
    switch (slot) {
    case HotkeySlot::Talk: return settings.hotkey;
    case HotkeySlot::HandsFree: return settings.handsFreeHotkey;
    case HotkeySlot::Command: return settings.commandHotkey;
    }
    return std::nullopt;
}

void HotkeyRegistrations::release() {
    listener.reset();
    talk = handsFree = command = cancel = ShortcutSlot{};
}

ListenerMaker x11_listener_maker(platform::ShortcutEventSink sink) {
    return [sink = std::move(sink)]() { return platform::open_x11_shortcut_listener(sink); };
}

void register_hotkeys(HotkeyRegistrations& regs, const ListenerMaker& make_listener) {
    register_hotkeys(regs, make_listener, storage::get_current_settings());
}

RegisteredSlots register_shortcut_slots(platform::ShortcutListener* listener, const storage::Settings& settings) {
    RegisteredSlots slots;
    if (listener == nullptr) {
        set_last_hotkey_error(std::string(error_code_text(ErrorCode::E_HOTKEY_01)));
        log_permission(false);
        return slots;
    }
    slots.talk = register_text(*listener, settings.hotkey);
    if (settings.handsFreeHotkey) slots.handsFree = register_text(*listener, *settings.handsFreeHotkey);
    slots.command = register_text(*listener, settings.commandHotkey);
    if (slots.talk.registered) {
        set_last_hotkey_error(std::nullopt);
    } else {
        set_last_hotkey_error(std::string(error_code_text(ErrorCode::E_HOTKEY_01)));
    }
    log_permission(slots.talk.registered);
    return slots;
}

void register_hotkeys(HotkeyRegistrations& regs, const ListenerMaker& make_listener,
                      const storage::Settings& settings) {
    regs.release();
    auto listener = make_listener ? make_listener() : Result<std::unique_ptr<platform::ShortcutListener>>(nullptr);
    std::unique_ptr<platform::ShortcutListener> made = listener ? std::move(*listener) : nullptr;
    const RegisteredSlots slots = register_shortcut_slots(made.get(), settings);
    regs.talk = slots.talk;
    regs.handsFree = slots.handsFree;
    regs.command = slots.command;
    regs.listener = std::move(made);
}

std::optional<std::string> last_hotkey_error() {
    std::lock_guard lock(last_error_mutex);
    return last_error;
}

bool register_escape_key(HotkeyRegistrations& regs) {
    if (!regs.listener) return false;
    if (!regs.cancel.registered) regs.cancel = register_text(*regs.listener, kCancelShortcutText);
    return regs.cancel.registered;
}

void release_escape_key(HotkeyRegistrations& regs) {
    if (regs.cancel.registered && regs.listener) regs.listener->unregister_shortcut(regs.cancel.id);
    regs.cancel = ShortcutSlot{};
}

// ---- Capture ---------------------------------------------------------------------------

std::string_view capture_rejection_text(CaptureRejection rejection) noexcept {
    switch (rejection) {
    case CaptureRejection::Failed: return "failed";
    case CaptureRejection::Cancelled: return "cancelled";
    case CaptureRejection::BothSides: return "both_sides";
    case CaptureRejection::NotAllowed: return "not_allowed";
    case CaptureRejection::InUse: return "in_use";
    case CaptureRejection::TooMany: return "too_many";
    }
    return "failed";
}

std::string hotkey_captured_json(const HotkeyCaptured& event) {
    std::string out;
    json::Writer<std::string> w(out);
    w.begin_object();
    w.key("action");
    w.string(hotkey_slot_text(event.slot));
    w.key("hotkey");
    event.hotkey ? w.string(*event.hotkey) : w.null();
    w.key("rejected");
    event.rejected ? w.string(capture_rejection_text(*event.rejected)) : w.null();
    w.key("usedBy");
    event.used_by ? w.string(hotkey_slot_text(*event.used_by)) : w.null();
    w.key("overlap");
    w.boolean(event.overlap);
    w.end_object();
    return out;
}

std::expected<Shortcut, CaptureRejection> record_shortcut(platform::KeyWatcher& watcher, const Clock& clock,
                                                         const std::atomic<bool>& cancel) {
    const MonotonicTime deadline = clock.monotonic() + kCaptureTimeout;
    std::optional<Shortcut> candidate;
    int candidate_size = 0;
    while (true) {
        if (clock.monotonic() >= deadline || cancel.load()) {
            watcher.stop();
            return std::unexpected(CaptureRejection::Cancelled);
        }
        const auto event = watcher.wait(kCapturePoll);
        if (!event) continue;
        if (event->pressed) {
            if (event->modifiers == 0 && event->key == Key::Escape) {
                watcher.stop();
                return std::unexpected(CaptureRejection::Cancelled);
            }
            const Shortcut held{event->modifiers, event->key};
            const int size = platform::shortcut_part_count(held);
            if (!candidate || size >= candidate_size) {
                candidate = held;
                candidate_size = size;
            }
            continue;
        }
        if (!candidate) continue;
        watcher.stop();
        if (platform::holds_both_sides(candidate->modifiers)) return std::unexpected(CaptureRejection::BothSides);
        return platform::normalize_modifiers(*candidate);
    }
}

std::optional<CaptureVerdict> validate_captured_shortcut(HotkeySlot slot, const Shortcut& candidate,
                                                         const storage::Settings& settings) {
    const Shortcut c = platform::normalize_modifiers(candidate);
    if (c.modifiers == 0) {
        const bool function_key = c.key && *c.key >= Key::F13 && *c.key <= Key::F20;
        const bool caps_lock = c.key == Key::CapsLock && slot != HotkeySlot::Command;
        if (!function_key && !caps_lock) return CaptureVerdict{CaptureRejection::NotAllowed, std::nullopt};
    }
    if (platform::is_reserved_shortcut(c)) return CaptureVerdict{CaptureRejection::NotAllowed, std::nullopt};
    for (HotkeySlot other : kSlots) {
        if (other == slot) continue;
        const auto text = hotkey_setting(settings, other);
        if (!text) continue;
        const auto parsed = platform::parse_shortcut(*text);
        if (parsed && platform::normalize_modifiers(*parsed) == c) return CaptureVerdict{CaptureRejection::InUse, other};
    }
    if (platform::shortcut_part_count(c) > 3) return CaptureVerdict{CaptureRejection::TooMany, std::nullopt};
    return std::nullopt;
}

namespace {

bool talk_contains_hands_free(const storage::Settings& settings) {
    if (!settings.handsFreeHotkey) return false;
    const auto talk = platform::parse_shortcut(settings.hotkey);
    const auto hands_free = platform::parse_shortcut(*settings.handsFreeHotkey);
    return talk && hands_free && platform::shortcuts_overlap(*talk, *hands_free);
}

void store_in_slot(storage::Settings& settings, HotkeySlot slot, const std::string& text) {
    switch (slot) {
    case HotkeySlot::Talk: settings.hotkey = text; break;
    case HotkeySlot::HandsFree: settings.handsFreeHotkey = text; break;
    case HotkeySlot::Command: settings.commandHotkey = text; break;
    }
}

HotkeyCaptured run_capture(HotkeySlot slot, const CaptureContext& context) {
    const Clock& clock = context.clock != nullptr ? *context.clock : system_clock();
    const std::atomic<bool>& cancel = context.cancel != nullptr ? *context.cancel : capture_cancel_requested;
    HotkeyCaptured out;
    out.slot = slot;
    auto watcher = context.make_watcher ? context.make_watcher() : platform::open_x11_key_watcher();
    if (!watcher || *watcher == nullptr) {
        out.rejected = CaptureRejection::Failed;
        return out;
    }
    auto recorded = record_shortcut(**watcher, clock, cancel);
    watcher->reset();
    if (!recorded) {
        out.rejected = recorded.error();
        return out;
    }
    if (const auto verdict = validate_captured_shortcut(slot, *recorded, storage::get_current_settings())) {
        out.rejected = verdict->rejected;
        out.used_by = verdict->used_by;
        return out;
    }
    const std::string text = platform::format_shortcut(*recorded);
    const auto saved = storage::update_settings([&](storage::Settings& s) { store_in_slot(s, slot, text); });
    if (!saved) {
        out.rejected = CaptureRejection::Failed;
        return out;
    }
    out.hotkey = text;
    out.overlap = talk_contains_hands_free(storage::get_current_settings());
    return out;
}

}  // namespace

HotkeyCaptured capture_hotkey(HotkeySlot slot, const CaptureContext& context) {
    const HotkeyCaptured out = run_capture(slot, context);
    (void)storage::log_diagnostic_event(
        storage::UiEvent{out.hotkey ? "settings.hotkey_saved" : "settings.hotkey_rejected"});
    const std::string payload = hotkey_captured_json(out);
    if (context.emit) {
        context.emit("hotkey-captured", payload);
    } else {
        platform::emit_to_all_webviews("hotkey-captured", payload);
    }
    if (context.on_finished) context.on_finished();
    return out;
}

Status start_hotkey_capture(HotkeySlot slot, CaptureContext context) {
    capture_cancel_requested.store(false);
    try {
        std::thread([slot, context = std::move(context)] {
            (void)pthread_setname_np(pthread_self(), std::string(kCaptureThreadName.substr(0, 15)).c_str());
            (void)capture_hotkey(slot, context);
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(app_error_from_io(e.code()));
    }
    return {};
}

void request_hotkey_capture_cancel() noexcept { capture_cancel_requested.store(true); }

}  // namespace dovar::dictation
