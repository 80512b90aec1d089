/*
 * Turns shortcut texts into modifier bits plus at most one key, and turns raw key events into
 * shortcut events. Parsing keeps left and right sides apart; normalizing then merges them, except
 * for a single right-hand modifier on its own, so that equal shortcuts share one id.
 * ShortcutMatcher tracks what is held down and sends Pressed, Released and Cancelled to its sink.
 * A press that could grow into a larger registered shortcut waits in pending_, so the owner must
 * call poll() by next_deadline(). The fakes at the end replace the listener and the key watcher
 * with scripted ones.
 */
#include "dovar/platform/shortcuts.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

namespace dovar::platform {

namespace {

// Indexed by the numeric value of Key, so the order here must follow the enum. A name out of place
// would shift both parsing and formatting.
constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V",
    "W", "X", "Y", "Z",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
    "PlayPause", "Stop", "PrevTrack", "NextTrack",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24",
    "Space", "Return", "Tab", "Escape", "Delete", "ForwardDelete", "Insert", "Pause", "Home", "End", "PageUp",
    "PageDown", "Left", "Right", "Up", "Down",
    "-", "=", "[", "]", "\\", ";", "'", ",", ".", "/", "`",
    "\xC2\xA7", "\xC2\xA5", "JisUnderscore", "Eisu", "Kana",
    "Keypad0", "Keypad1", "Keypad2", "Keypad3", "Keypad4", "Keypad5", "Keypad6", "Keypad7", "Keypad8", "Keypad9",
    "KeypadDecimal", "KeypadMultiply", "KeypadPlus", "KeypadClear", "KeypadDivide", "KeypadEnter", "KeypadMinus",
    "KeypadEquals", "KeypadComma",
    "CapsLock", "ScrollLock", "NumLock", "PrintScreen", "ContextMenu", "Dictation",
    "MouseLeft", "MouseRight", "MouseMiddle", "MouseX1", "MouseX2",
};

// Another spelling accepted on input only; formatting writes the name from kKeyNames.
struct Alias {
    std::string_view name;
    Key key;
};
// "Del" is the PC keyboard's forward-delete key.
constexpr std::array<Alias, 5> kKeyAliases = {{
    {"Backspace", Key::Delete},
    {"Del", Key::ForwardDelete},
    {"Comma", Key::Comma},
    {"Equal", Key::Equal},
    {"Minus", Key::Minus},
}};

struct ModifierName {
    std::string_view name;
    Modifiers bits;
};
// "Ctrl" sets the bits of both sides and "CtrlLeft" just one, which is how the later code tells
// "either side" from "this side".
constexpr std::array<ModifierName, 20> kModifierNames = {{
    {"Ctrl", kCtrl},           {"Control", kCtrl},       {"Opt", kOpt},           {"Option", kOpt},
    {"Alt", kOpt},             {"Shift", kShift},        {"Cmd", kCmd},           {"Command", kCmd},
    {"Super", kCmd},           {"Fn", kFn},              {"CtrlLeft", kCtrlLeft}, {"CtrlRight", kCtrlRight},
    {"OptLeft", kOptLeft},     {"OptRight", kOptRight},  {"ShiftLeft", kShiftLeft},
    {"ShiftRight", kShiftRight}, {"CmdLeft", kCmdLeft},  {"CmdRight", kCmdRight},
    {"AltLeft", kOptLeft},     {"AltRight", kOptRight},
}};

// Fn is left out because it has no sides, so the loops over this list handle it separately.
constexpr std::array<Modifiers, 4> kGroups = {kCtrl, kOpt, kShift, kCmd};  // text order

// These go through parse_shortcut, and an entry that does not parse is skipped without notice.
constexpr std::array<std::string_view, 57> kReservedTexts = {
    "Cmd+Backspace", "Cmd+Del", "Cmd+Space", "Cmd+Ctrl+F", "Cmd+C", "Cmd+V", "Cmd+X", "Cmd+Z", "Cmd+A", "Cmd+F",
    "Cmd+G", "Cmd+H", "Cmd+M", "Cmd+N", "Cmd+O", "Cmd+P", "Cmd+R", "Cmd+S", "Cmd+T", "Cmd+W", "Cmd+Q", "Cmd+B",
    "Cmd+I", "Cmd+U", "Cmd+Shift+Z", "Cmd+Shift+R", "Cmd+Shift+G", "Cmd+Shift+T", "Cmd+Shift+3", "Cmd+Shift+4",
    "Cmd+Shift+5", "Cmd+Shift+Q", "Cmd+Shift+F", "Cmd+Shift+Backspace", "Cmd+Left", "Cmd+Right", "Cmd+Up",
    "Cmd+Down", "Cmd+Shift+Left", "Cmd+Shift+Right", "Cmd+Shift+Up", "Cmd+Shift+Down", "Cmd+Tab", "Cmd+Comma",
    "Cmd+Equal", "Cmd+Minus", "Cmd+0", "Ctrl+A", "Ctrl+E", "Ctrl+K", "Ctrl+Left", "Ctrl+Right", "Ctrl+Up",
    "Ctrl+Down", "Ctrl+Space", "Fn+F11", "Fn+F12",
};

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// True for exactly one right-hand bit and nothing else, so CmdRight with ShiftRight does not
// count.
bool is_lone_right_side(Modifiers m) noexcept {
    return m == kCmdRight || m == kShiftRight || m == kCtrlRight || m == kOptRight;
}

// Every group with a bit set becomes the whole group; Fn stays.
Modifiers widen(Modifiers m) noexcept {
    // Starting from Fn alone drops the side bits, and the loop puts them back as whole groups:
    // CtrlLeft with Fn becomes Ctrl with Fn.
    Modifiers out = m & kFn;
    for (Modifiers g : kGroups) {
        if (m & g) out |= g;
    }
    return out;
}

// Expects a single side bit; other values give an empty name.
std::string_view side_name(Modifiers bit) noexcept {
    switch (bit) {
    case kCtrlLeft: return "CtrlLeft";
    case kCtrlRight: return "CtrlRight";
    case kOptLeft: return "OptLeft";
    case kOptRight: return "OptRight";
    case kShiftLeft: return "ShiftLeft";
    case kShiftRight: return "ShiftRight";
    case kCmdLeft: return "CmdLeft";
    case kCmdRight: return "CmdRight";
    default: return "";
    }
}

std::string_view group_name(Modifiers group) noexcept {
    switch (group) {
    case kCtrl: return "Ctrl";
    case kOpt: return "Opt";
    case kShift: return "Shift";
    case kCmd: return "Cmd";
    default: return "";
    }
}

}  // namespace

std::string_view key_name(Key key) noexcept {
    const auto i = static_cast<std::size_t>(key);
    // A value outside the table gives an empty name instead of reading past the end.
    return i < kKeyNames.size() ? kKeyNames[i] : std::string_view{};
}

// Case matters here; parse_shortcut adds its own pass that ignores case.
std::optional<Key> key_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
        if (kKeyNames[i] == name) return static_cast<Key>(i);
    }
    for (const auto& alias : kKeyAliases) {
        if (alias.name == name) return alias.key;
    }
    return std::nullopt;
}

// Parts may come in any order and case, with spaces around them: "a + ctrl" equals "Ctrl+A".
// Modifiers alone are accepted, while an empty text, an unknown name or a second key gives
// nothing.
std::optional<Shortcut> parse_shortcut(std::string_view text) {
    Shortcut out;
    bool any = false;
    std::size_t start = 0;
    // Uses <= so that a trailing plus still yields one more, empty part. With < the text "Ctrl+"
    // would pass as "Ctrl".
    while (start <= text.size()) {
        const std::size_t plus = text.find('+', start);
        const std::size_t end = plus == std::string_view::npos ? text.size() : plus;
        const std::string_view part = trim(text.substr(start, end - start));
        if (part.empty()) return std::nullopt;
        bool matched = false;
        for (const auto& m : kModifierNames) {
            if (iequals(m.name, part)) {
                out.modifiers |= m.bits;
                matched = true;
                break;
            }
        }
        if (!matched) {
            std::optional<Key> key = key_from_name(part);
            if (!key) {
                for (std::size_t i = 0; i < kKeyNames.size() && !key; ++i) {
                    if (iequals(kKeyNames[i], part)) key = static_cast<Key>(i);
                }
                for (const auto& alias : kKeyAliases) {
                    if (!key && iequals(alias.name, part)) key = alias.key;
                }
            }
            // "A+B" fails here at B. A repeated modifier is harmless, since its bits are merely
            // set again.
            if (!key || out.key) return std::nullopt;
            out.key = key;
        }
        any = true;
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (!any) return std::nullopt;
    return out;
}

// Writes groups in kGroups order, then Fn, then the key, so "Cmd+Shift+A" comes back as
// "Shift+Cmd+A". An empty shortcut gives "(none)", which parse_shortcut does not accept.
std::string format_shortcut(const Shortcut& shortcut) {
    std::string out;
    auto append = [&](std::string_view name) {
        if (!out.empty()) out += '+';
        out += name;
    };
    for (Modifiers g : kGroups) {
        const Modifiers held = shortcut.modifiers & g;
        if (held == g) {
            append(group_name(g));
        } else if (held != 0) {
            // Not the whole group and not zero, so exactly one side is held.
            append(side_name(held));
        }
    }
    if (shortcut.modifiers & kFn) append("Fn");
    if (shortcut.key) append(key_name(*shortcut.key));
    if (out.empty()) out = "(none)";
    return out;
}

// "CmdRight" alone stays as it is, while "CmdRight+A" becomes "Cmd+A" and "CmdLeft" becomes "Cmd".
// Normalizing twice changes nothing more.
Shortcut normalize_modifiers(Shortcut shortcut) noexcept {
    if (!shortcut.key && is_lone_right_side(shortcut.modifiers)) return shortcut;
    shortcut.modifiers = widen(shortcut.modifiers);
    return shortcut;
}

// Asks whether b is contained in a, so the order of arguments matters: Ctrl+Shift+A contains
// Ctrl+Shift, but not the other way round.
bool shortcuts_overlap(const Shortcut& a, const Shortcut& b) noexcept {
    const Modifiers a_mods = normalize_modifiers(a).modifiers;
    // A lone right-hand b needs only its own bit in a, so Cmd+A contains CmdRight, because Cmd
    // covers both sides.
    if (!b.key && is_lone_right_side(b.modifiers)) return (a_mods & b.modifiers) != 0;
    const Modifiers b_mods = widen(b.modifiers);
    if ((b_mods & a_mods) != b_mods) return false;
    // Without a key, b is covered by its modifiers alone; otherwise both must have the same key.
    return !b.key || (a.key && *a.key == *b.key);
}

// Both sides of a group count as one part, so "Ctrl+A" is 2.
int shortcut_part_count(const Shortcut& shortcut) noexcept {
    int n = 0;
    for (Modifiers g : kGroups) {
        if (shortcut.modifiers & g) ++n;
    }
    if (shortcut.modifiers & kFn) ++n;
    if (shortcut.key) ++n;
    return n;
}

// Also true for a parsed "Ctrl", which sets both bits, and not only when two physical keys are
// down.
bool holds_both_sides(Modifiers modifiers) noexcept {
    return std::ranges::any_of(kGroups, [&](Modifiers g) { return (modifiers & g) == g; });
}

std::uint32_t shortcut_id(const Shortcut& shortcut) noexcept {
    const Shortcut n = normalize_modifiers(shortcut);
    // Adding 1 keeps the key with value 0 apart from "no key". The top bit makes the id non-zero,
    // and the modifiers must fit in the low 16 bits to stay clear of the key.
    const std::uint32_t key = n.key ? static_cast<std::uint32_t>(*n.key) + 1 : 0;
    return 0x80000000u | (key << 16) | n.modifiers;
}

std::span<const std::string_view> reserved_shortcut_texts() noexcept { return kReservedTexts; }

// Built on first use. Entries are normalized because is_reserved_shortcut looks for an equal,
// normalized value.
const std::vector<Shortcut>& reserved_shortcuts() {
    static const std::vector<Shortcut> list = [] {
        std::vector<Shortcut> out;
        for (std::string_view text : kReservedTexts) {
            const auto parsed = parse_shortcut(text);
            if (!parsed) continue;
            const Shortcut n = normalize_modifiers(*parsed);
            out.push_back(n);
            if ((n.modifiers & kCmd) == kCmd) {
                // Each Cmd entry also reserves its Ctrl twin, so Cmd+C brings Ctrl+C. Duplicates
                // can arise, such as Ctrl+A, and do no harm in a search.
                out.push_back(Shortcut{static_cast<Modifiers>((n.modifiers & ~kCmd) | kCtrl), n.key});
            }
        }
        return out;
    }();
    return list;
}

bool is_reserved_shortcut(const Shortcut& shortcut) {
    // Normalizing makes "CtrlRight+C" count as Ctrl+C. A shortcut with a further modifier is a
    // different value and is not reserved by it.
    const Shortcut n = normalize_modifiers(shortcut);
    return std::ranges::find(reserved_shortcuts(), n) != reserved_shortcuts().end();
}

ShortcutEventSink channel_sink(Sender<ShortcutEvent> sender) {
    // The result of send is ignored, so a failed send loses the event without telling the matcher.
    return [sender = std::move(sender)](const ShortcutEvent& event) { (void)sender.send(event); };
}

// ---- ShortcutMatcher -------------------------------------------------------------------

ShortcutMatcher::ShortcutMatcher(ShortcutEventSink sink, const std::atomic<bool>* recording_active,
                                 std::chrono::milliseconds chord_window)
    : sink_(std::move(sink)), recording_active_(recording_active), chord_window_(chord_window) {}

// Shortcuts that normalize alike share one counted entry: adding "CmdLeft+A" and "Cmd+A" gives the
// same id twice, and two removes are needed to drop it.
std::uint32_t ShortcutMatcher::add(const Shortcut& shortcut) {
    const Shortcut n = normalize_modifiers(shortcut);
    const std::uint32_t id = shortcut_id(n);
    for (auto& r : registrations_) {
        if (r.id == id) {
            ++r.count;
            return id;
        }
    }
    registrations_.push_back(Registration{n, id, 1});
    return id;
}

bool ShortcutMatcher::remove(std::uint32_t id) {
    const auto it = std::ranges::find(registrations_, id, &Registration::id);
    if (it == registrations_.end()) return false;
    if (--it->count == 0) {
        registrations_.erase(it);
        // Otherwise poll() could report a press for a shortcut that is no longer registered.
        // Dropping the held entries sends no event.
        if (pending_ && pending_->id == id) pending_.reset();
        std::erase_if(reported_, [&](const Held& h) { return h.id == id; });
    }
    return true;
}

bool ShortcutMatcher::is_recording() const noexcept {
    // A null pointer counts as not recording. Relaxed order is enough because only the flag itself
    // is read.
    return recording_active_ != nullptr && recording_active_->load(std::memory_order_relaxed);
}

void ShortcutMatcher::modifier_down(Modifiers bit, MonotonicTime at) {
    if (held_modifiers_ & bit) return;  // repeat
    // Must be set before went_down, which matches against the held modifiers.
    held_modifiers_ |= bit;
    went_down(at);
}

void ShortcutMatcher::modifier_up(Modifiers bit, MonotonicTime at) {
    // A release whose press was never seen, such as a key already down at the start, is ignored.
    if (!(held_modifiers_ & bit)) return;
    held_modifiers_ &= static_cast<Modifiers>(~bit);
    went_up(bit, std::nullopt, at);
}

void ShortcutMatcher::key_down(Key key, MonotonicTime at) {
    if (std::ranges::find(held_keys_, key) != held_keys_.end()) return;  // repeat
    held_keys_.push_back(key);
    // A registered plain Escape is reported at once, whatever else is held and even while another
    // shortcut is active. It skips went_down, which would refuse it in that case.
    if (key == Key::Escape) {
        const Shortcut escape{0, Key::Escape};
        const std::uint32_t id = shortcut_id(escape);
        if (std::ranges::find(registrations_, id, &Registration::id) != registrations_.end()) {
            reported_.push_back(Held{id, 0, Key::Escape, at});
            sink_(ShortcutEvent{id, ShortcutState::Pressed, at});
            return;
        }
    }
    // A keyboard key typed with a modifier-only shortcut means an ordinary combination, unless
    // Ctrl is held. This runs before went_down, which starts nothing while a shortcut is reported:
    // with Opt reported, A first cancels Opt, and then Opt+A can match.
    if (key < Key::MouseLeft && (held_modifiers_ & kCtrl) == 0) cancel_modifier_only(at);
    went_down(at);
}

void ShortcutMatcher::cancel_modifier_only(MonotonicTime at) {
    for (auto it = reported_.begin(); it != reported_.end();) {
        // A shortcut pressed while recording is not from_idle, so typing does not cancel it.
        if (!it->key && it->from_idle) {
            // The id is copied because erase destroys the entry.
            const std::uint32_t id = it->id;
            it = reported_.erase(it);
            sink_(ShortcutEvent{id, ShortcutState::Cancelled, at});
        } else {
            ++it;
        }
    }
}

void ShortcutMatcher::key_up(Key key, MonotonicTime at) {
    const auto it = std::ranges::find(held_keys_, key);
    if (it == held_keys_.end()) return;
    held_keys_.erase(it);
    went_up(0, key, at);
}

// The held state must fit exactly, and two held keys match nothing. If several registrations fit,
// the one added first wins.
const ShortcutMatcher::Registration* ShortcutMatcher::match_held() const {
    if (held_keys_.size() > 1) return nullptr;
    const std::optional<Key> key = held_keys_.empty() ? std::nullopt : std::optional<Key>(held_keys_.front());
    for (const auto& r : registrations_) {
        const Shortcut& s = r.shortcut;
        if (s.key != key) continue;
        // An empty shortcut asks for nothing, so it is never allowed to match.
        if (s.modifiers == 0 && !s.key) continue;
        if ((s.modifiers & kFn) != (held_modifiers_ & kFn)) continue;
        bool ok = true;
        for (Modifiers g : kGroups) {
            const Modifiers want = s.modifiers & g;
            const Modifiers have = held_modifiers_ & g;
            if (want == g) {
                // A whole group is satisfied by either side or both.
                ok = have != 0;
            } else if (want != 0) {
                // Only a lone right-hand modifier gets here after normalizing, and it must be that
                // side without the left.
                ok = have == want;
            } else {
                // A group not asked for must be up, so Ctrl+Shift+A does not trigger Ctrl+A.
                ok = have == 0;
            }
            if (!ok) break;
        }
        if (ok) return &r;
    }
    return nullptr;
}

// True if another registration could still be reached by holding this one and pressing more.
bool ShortcutMatcher::contained_in_other(const Registration& r) const {
    return std::ranges::any_of(registrations_, [&](const Registration& other) {
        return other.id != r.id && shortcuts_overlap(other.shortcut, r.shortcut);
    });
}

void ShortcutMatcher::went_down(MonotonicTime at) {
    // A further key turns a held-back press into the larger combination.
    pending_.reset();
    // While one shortcut is reported, further presses start no other.
    if (!reported_.empty()) return;
    const Registration* r = match_held();
    if (r == nullptr) return;
    const bool idle = !is_recording();
    // Stores only the modifiers that are really down and belong to the shortcut, so went_up can
    // tell which releases end it.
    Held held{r->id, static_cast<Modifiers>(held_modifiers_ & widen(r->shortcut.modifiers)), r->shortcut.key, at, idle};
    // With Ctrl+Opt and Ctrl+Opt+Space registered, Ctrl+Opt is held back until it is released,
    // another key goes down or the chord window ends. While recording, a press is reported without
    // this delay.
    if (idle && contained_in_other(*r)) {
        pending_ = held;
        return;
    }
    reported_.push_back(held);
    sink_(ShortcutEvent{r->id, ShortcutState::Pressed, at});
}

void ShortcutMatcher::went_up(Modifiers bit, std::optional<Key> key, MonotonicTime at) {
    // A modifier release passes a non-zero bit and no key; a key release passes 0 and the key.
    auto part_of = [&](const Held& h) { return bit != 0 ? (h.modifiers & bit) != 0 : (key && h.key == key); };
    // A tap shorter than the chord window was not reported yet, so both events go out now, with
    // the press keeping its original time.
    if (pending_ && part_of(*pending_)) {
        const Held held = *pending_;
        pending_.reset();
        sink_(ShortcutEvent{held.id, ShortcutState::Pressed, held.pressed_at});
        sink_(ShortcutEvent{held.id, ShortcutState::Released, at});
    }
    // The first part to be released ends the shortcut: for Ctrl+A, letting go of either Ctrl or A
    // is enough.
    for (auto it = reported_.begin(); it != reported_.end();) {
        if (part_of(*it)) {
            const std::uint32_t id = it->id;
            it = reported_.erase(it);
            sink_(ShortcutEvent{id, ShortcutState::Released, at});
        } else {
            ++it;
        }
    }
}

void ShortcutMatcher::poll(MonotonicTime now) {
    // The deadline itself counts as due, in line with next_deadline(). With a press at 1000 ms and
    // a window of 60 ms, a poll at 1059 does nothing and one at 1060 reports it, stamped 1000.
    if (!pending_ || now - pending_->pressed_at < chord_window_) return;
    const Held held = *pending_;
    pending_.reset();
    // Moved to reported_ so that the later release sends Released.
    reported_.push_back(held);
    sink_(ShortcutEvent{held.id, ShortcutState::Pressed, held.pressed_at});
}

// Nothing means no press is waiting, so no timed wake-up is needed.
std::optional<MonotonicTime> ShortcutMatcher::next_deadline() const {
    if (!pending_) return std::nullopt;
    return pending_->pressed_at + chord_window_;
}

// ---- Fakes ---------------------------------------------------------------------------

bool FakeShortcutListener::Shared::emit(std::uint32_t id, ShortcutState state, MonotonicTime at) const {
    if (!sink) return false;
    sink(ShortcutEvent{id, state, at});
    return true;
}

FakeShortcutListener::FakeShortcutListener(std::shared_ptr<Shared> shared, ShortcutEventSink sink)
    : shared_(std::move(shared)) {
    // A new listener takes over the shared sink, so emit() then reaches the latest one.
    shared_->sink = std::move(sink);
    ++shared_->listeners_alive;
    ++shared_->listeners_made;
}

FakeShortcutListener::~FakeShortcutListener() {
    --shared_->listeners_alive;
    // Its registrations end with the listener, while registered and listeners_made stay as a
    // record for tests.
    shared_->live_ids.clear();
}

Result<std::uint32_t> FakeShortcutListener::register_shortcut(std::string_view text) {
    // Recorded before the checks, so refused and unreadable texts are listed too.
    shared_->registered.emplace_back(text);
    if (std::ranges::find(shared_->refuse, text) != shared_->refuse.end()) return fail(ErrorCode::E_HOTKEY_01);
    const auto parsed = parse_shortcut(text);
    if (!parsed) return fail(ErrorCode::E_HOTKEY_01);
    const std::uint32_t id = shortcut_id(*parsed);
    shared_->live_ids.push_back(id);
    return id;
}

void FakeShortcutListener::unregister_shortcut(std::uint32_t id) {
    const auto it = std::ranges::find(shared_->live_ids, id);
    // Removes one entry, so an id registered twice stays live until its second unregister.
    if (it != shared_->live_ids.end()) shared_->live_ids.erase(it);
}

ShortcutListenerFactory FakeShortcutListener::factory(std::shared_ptr<Shared> shared,
                                                      std::shared_ptr<std::atomic<bool>> fail_flag) {
    return [shared = std::move(shared), fail_flag = std::move(fail_flag)](
               ShortcutEventSink sink) -> Result<std::unique_ptr<ShortcutListener>> {
        // Read on each call, so a test can switch failure on and off later. A null flag never
        // fails.
        if (fail_flag && fail_flag->load()) return fail(ErrorCode::E_HOTKEY_01);
        return std::make_unique<FakeShortcutListener>(shared, std::move(sink));
    };
}

// Does not sleep. When no event is left or the script is stopped, it moves the fake clock by the
// whole timeout, so deadlines pass at once.
std::optional<RawKeyEvent> FakeKeyWatcher::wait(std::chrono::milliseconds timeout) {
    ++script_->waits;
    if (!script_->stopped && script_->next < script_->events.size()) return script_->events[script_->next++];
    if (script_->clock != nullptr) script_->clock->advance(timeout);
    return std::nullopt;
}

// The position lives in the shared script, so a second watcher goes on where the first stopped.
KeyWatcherFactory FakeKeyWatcher::factory(std::shared_ptr<Script> script) {
    return [script = std::move(script)]() -> Result<std::unique_ptr<KeyWatcher>> {
        return std::make_unique<FakeKeyWatcher>(script);
    };
}

}  // namespace dovar::platform
