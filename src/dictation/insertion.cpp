/*
 * Delivers text to the focused application through the clipboard: the old content is saved, the
 * text written, the paste shortcut sent and the old content restored. Before that, the target is
 * brought to the front, then its focused element and the text are checked, so a refusal at those
 * steps leaves the clipboard untouched. The same parts serve the start of a dictation, which finds
 * out the application in front and can copy its selection. The waits between the steps matter,
 * because the other application handles keystrokes and clipboard requests in its own time.
 */
#include "dovar/dictation/insertion.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <thread>

#include "dovar/common/texts.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/platform/desktop_entry.hpp"

namespace dovar::dictation {

namespace {

using namespace std::chrono_literals;
using platform::FocusedElementState;

// Activation is asked for once and then polled. With exact sleeps of 25 ms the focus is checked at
// 0, 25, ... 275 ms, and the attempt ends at 300 ms.
constexpr auto kActivationLimit = 300ms;
constexpr auto kActivationPoll = 25ms;
constexpr auto kAfterActivation = 60ms;
constexpr auto kBeforeKeystroke = 40ms;
// The target fetches the clipboard only when it handles the keystroke. Restoring sooner could make
// it paste the old content.
constexpr auto kBeforeRestore = 250ms;
constexpr auto kSelectionCopyWait = 180ms;

constexpr std::array<std::string_view, 5> kTextRoles{"AXTextArea", "AXComboBox", "AXTextField", "AXSearchField",
                                                     "AXSecureTextField"};
constexpr std::array<std::string_view, 23> kNonTextRoles{
    "AXButton",     "AXCheckBox", "AXRadioButton", "AXPopUpButton", "AXMenu",       "AXMenuBar",
    "AXMenuItem",   "AXList",     "AXRow",         "AXColumn",      "AXCell",       "AXTable",
    "AXOutline",    "AXBrowser",  "AXImage",       "AXSlider",      "AXToolbar",    "AXTabGroup",
    "AXSplitGroup", "AXScrollArea", "AXWindow",    "AXDockItem",    "AXApplication"};

bool listed(std::string_view role, const auto& list) {
    return std::find(list.begin(), list.end(), role) != list.end();
}

// Stands in when start-up installed no synthetic input: nothing is trusted.
class NoKeystrokes final : public platform::Keystrokes {
public:
    bool trusted() override { return false; }
    Status press_command_shortcut(char, bool) override { return std::unexpected(app_error(ErrorCode::E_INSERT_02)); }
};

// The env with every gap filled by the process-wide instance.
struct Parts {
    // The holders own the process-wide instances behind the raw pointers below, so a Parts must
    // outlive every use of those pointers. A holder stays empty when the env supplied that part,
    // which the caller then keeps alive.
    std::shared_ptr<platform::FocusedApps> apps_holder;
    std::shared_ptr<platform::Clipboard> board_holder;
    std::shared_ptr<platform::Keystrokes> keys_holder;
    platform::FocusedApps* apps = nullptr;
    platform::Clipboard* board = nullptr;
    platform::Keystrokes* keys = nullptr;
    const Clock* clock = nullptr;
    std::function<void(std::chrono::milliseconds)> sleep;
};

Parts resolve(const InsertionEnv& env) {
    Parts p;
    p.apps = env.apps;
    if (p.apps == nullptr) {
        p.apps_holder = platform::focused_apps();
        p.apps = p.apps_holder.get();
    }
    p.board = env.clipboard;
    if (p.board == nullptr) {
        p.board_holder = platform::clipboard();
        p.board = p.board_holder.get();
    }
    p.keys = env.keys;
    if (p.keys == nullptr) {
        p.keys_holder = platform::keystrokes();
        if (!p.keys_holder) p.keys_holder = std::make_shared<NoKeystrokes>();
        p.keys = p.keys_holder.get();
    }
    p.clock = env.clock != nullptr ? env.clock : &system_clock();
    p.sleep = env.sleep ? env.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return p;
}

std::unexpected<AppError> no_text_field() { return std::unexpected(app_error(ErrorCode::E_INSERT_03)); }

// Brings the target to the front and waits until the window system says so.
Result<bool> reactivate(Parts& p, std::int32_t target) {
    const auto focused = p.apps->focused_app_pid();
    if (focused && *focused == target) return false;
    if (!p.apps->activate_app(target)) return no_text_field();
    const MonotonicTime start = p.clock->monotonic();
    for (;;) {
        if (p.clock->monotonic() - start >= kActivationLimit) return no_text_field();
        // An unknown focus is an empty optional, which never equals the target, so polling simply
        // goes on.
        if (p.apps->focused_app_pid() == target) {
            // Being in front does not yet mean that the application has settled its keyboard
            // focus, and the focused element is queried right after this.
            p.sleep(kAfterActivation);
            return true;
        }
        p.sleep(kActivationPoll);
    }
}

// Whether the focused element can take text; an element tree that does not
// exist at all lets the paste go ahead.
Status check_focused_element(platform::FocusedApps& apps) {
    const platform::FocusedElement element = apps.focused_element();
    switch (element.state) {
    case FocusedElementState::Unavailable:
    case FocusedElementState::Error: return {};
    case FocusedElementState::NoElement: return no_text_field();
    case FocusedElementState::Found: break;
    }
    if (!element.role) return no_text_field();
    // This test must stay ahead of the non-text list: an "AXCell" being edited, with a settable
    // selection range, passes here although its role is listed below. A role in neither list
    // passes at the end.
    if (listed(*element.role, kTextRoles) || element.selected_text_range_settable) return {};
    if (listed(*element.role, kNonTextRoles)) return no_text_field();
    return {};
}

// Line breaks and anything else a terminal could take as a command or as
// the end of a bracketed paste.
bool unsafe_for_terminal(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_decode_step(text, pos);
        const char32_t c = step.scalar;
        // Tab is the one character below 0x20 that passes. Escape (0x1B) is caught by the range,
        // and 0x85, 0x2028 and 0x2029 are line breaks outside ASCII.
        if ((c < 0x20 && c != U'\t') || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029) return true;
        // Advancing by at least one byte keeps the loop from standing still on a step of length 0.
        pos += std::max<std::size_t>(step.length, 1);
    }
    return false;
}

}  // namespace

// The result is a view into the caller's text and lives no longer than it. "a\nb\r\n" becomes
// "a\nb": inner breaks stay, and text made of breaks alone becomes empty.
std::string_view strip_trailing_line_breaks(std::string_view text) noexcept {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::optional<AppError> insertion_refusal(std::string_view text, bool terminal) {
    // Counts Unicode scalars, not bytes, so "ä" counts once. A text of exactly kMaxInsertChars
    // still passes.
    const bool too_long = utf8_count_scalars(text) > kMaxInsertChars;
    if (!too_long && !(terminal && unsafe_for_terminal(text))) return std::nullopt;
    return AppError{error_code_text(ErrorCode::E_INSERT_03),
                    tr(terminal ? "native.insert.terminal" : "native.insert.too_long")};
}

Result<InsertionReport> insert_into_focused_app(std::string_view text, std::optional<std::int32_t> target) {
    return insert_into_focused_app(text, target, InsertionEnv{});
}

Result<InsertionReport> insert_into_focused_app(std::string_view text, std::optional<std::int32_t> target,
                                                const InsertionEnv& env) {
    Parts p = resolve(env);
    if (!p.keys->trusted()) {
        // Without permission for keystrokes the text is left on the clipboard for pasting by hand,
        // and E_INSERT_01 is returned. Nothing is restored on this path, and the text keeps its
        // trailing line breaks.
        if (auto written = platform::write_clipboard_text(*p.board, text, true); !written)
            return std::unexpected(written.error());
        return std::unexpected(app_error(ErrorCode::E_INSERT_01));
    }

    bool reactivated = false;
    if (target) {
        auto brought = reactivate(p, *target);
        if (!brought) return std::unexpected(brought.error());
        reactivated = *brought;
    }

    // This check and the terminal query describe whatever has the focus now, so both must follow
    // the reactivation.
    if (auto usable = check_focused_element(*p.apps); !usable) return std::unexpected(usable.error());
    const bool terminal = platform::focused_app_is_terminal(*p.apps);

    // Stripping comes before the refusal check, so "ls\n" can go into a terminal as "ls", while
    // "ls\npwd" is still refused there.
    const std::string_view body = strip_trailing_line_breaks(text);
    if (auto refusal = insertion_refusal(body, terminal)) return std::unexpected(std::move(*refusal));

    // The count has to be taken before the paste, as it is compared with the one read afterwards.
    const std::optional<std::int64_t> before = p.apps->focused_char_count();
    const platform::SavedPasteboard saved = platform::read_pasteboard_text(*p.board);
    if (auto written = platform::write_clipboard_text(*p.board, body, true); !written)
        return std::unexpected(written.error());
    p.sleep(kBeforeKeystroke);
    // Terminals take Ctrl+Shift+V: plain Ctrl+V reaches the program in them.
    if (auto pressed = p.keys->press_command_shortcut('v', terminal); !pressed)
        return std::unexpected(pressed.error());
    p.sleep(kBeforeRestore);
    platform::restore_pasteboard(*p.board, saved);
    const std::optional<std::int64_t> after = p.apps->focused_char_count();

    // An unchanged character count after pasting a non-empty body is taken as a sign that nothing
    // arrived. When either count could not be read, the insertion counts as done, and the report's
    // second value is false to say it was not verified.
    if (before && after && *before == *after && !body.empty()) return no_text_field();
    return InsertionReport{reactivated, before.has_value() && after.has_value()};
}

// ---- At a dictation's start ----

TargetApp detect_target_app() { return detect_target_app(*platform::focused_apps()); }

TargetApp detect_target_app(platform::FocusedApps& apps) {
    TargetApp target;
    std::optional<platform::BundleInfo> info;
    std::optional<std::filesystem::path> exe;
    bool bundle_folder = false;
    if (const auto pid = apps.focused_app_pid()) {
        exe = apps.executable_path(*pid);
        if (exe) {
            if (const auto folder = platform::bundle_folder_of(*exe)) {
                // Set as soon as a folder is found, even if reading its info fails; the desktop
                // entry lookup below is then skipped.
                bundle_folder = true;
                info = platform::lookup_bundle_info(*folder);
                if (info) platform::remember_app_path(info->bundleId, *folder);
            }
        }
    }
    // Linux programs have no bundle folder: their desktop entry names them.
    if (!bundle_folder) {
        platform::WindowProgram program;
        program.application_id = apps.focused_application_id();
        if (auto window_class = apps.focused_window_class()) {
            program.class_name = std::move(window_class->class_name);
            program.instance = std::move(window_class->instance);
        }
        program.executable = exe;
        // The lookup runs only when at least one of the four clues is known.
        const bool anything = program.application_id || program.class_name || program.instance || program.executable;
        if (anything) {
            if (auto entry = platform::desktop_entry_for_window(program)) {
                platform::remember_app_path(entry->id, entry->file);
                info = platform::BundleInfo{entry->name, entry->id, entry->icon};
            }
        }
    }
    const std::optional<std::string> title = apps.focused_app_title();
    // The window system's title wins over the name from the bundle or desktop entry. The bundle id
    // comes from the entry alone, so it can be missing while the title is set.
    if (title) {
        target.app = title;
    } else if (info) {
        target.app = info->name;
    }
    if (info) target.bundle = info->bundleId;
    target.pid = apps.focused_app_pid();
    return target;
}

std::optional<std::string> capture_selection() { return capture_selection(InsertionEnv{}); }

// None comes back only when keystrokes are not permitted. A clipboard without text after the copy
// gives an empty string instead, so callers must tell the two apart.
std::optional<std::string> capture_selection(const InsertionEnv& env) {
    Parts p = resolve(env);
    if (!p.keys->trusted()) return std::nullopt;
    const platform::SavedPasteboard saved = platform::read_pasteboard_text(*p.board);
    (void)platform::write_clipboard_text(*p.board, "", true);
    // Ctrl+C interrupts the program running in a terminal.
    const bool terminal = platform::focused_app_is_terminal(*p.apps);
    (void)p.keys->press_command_shortcut('c', terminal);
    // The application answers the copy shortcut asynchronously; reading at once could miss the
    // selection.
    p.sleep(kSelectionCopyWait);
    std::string selection = p.board->snapshot(0).text.value_or(std::string());
    if (saved.text || !saved.items.empty()) platform::restore_pasteboard(*p.board, saved);
    return selection;
}

}  // namespace dovar::dictation
