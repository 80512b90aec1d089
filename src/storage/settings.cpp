/*
 * Keeps the process-wide settings, reads them from JSON at start-up and writes each change back to
 * the settings file. The start-up loads the file and publishes the result once; after that, every
 * save takes the save lock, normalises the new record, writes the file and only then replaces the
 * copy in memory. A damaged file is salvaged member by member and set aside. If it cannot be read
 * or set aside, a flag makes later saves fail so that the file is not overwritten.
 */
#include "dovar/storage/settings.hpp"
#include "dovar/storage/settings_start.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "dovar/common/bytes.hpp"
#include "dovar/common/locale.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/durable.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "file_io.h"

namespace dovar::storage {

namespace {

// The process-wide copy. The save lock orders whole saves (and read-change-
// saves) against each other; the reader-writer lock is held only to copy the
// record out or to put a new one in, never during file I/O.
struct SettingsCell {
    std::mutex save_lock;
    std::shared_mutex lock;
    std::optional<Settings> current;  // set once by the start-up
    // The file could not be read or kept aside at start-up: it is not replaced.
    std::atomic<bool> file_kept{false};
};

SettingsCell& cell() {
    static SettingsCell instance;
    return instance;
}

// Unicode White_Space.
bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Empty text counts as blank; invalid UTF-8 does not.
bool is_blank(std::string_view text) noexcept {
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_decode_step(text, pos);
        if (!step.valid || !is_white_space(step.scalar)) return false;
        pos += step.length;
    }
    return true;
}

bool is_language_code(std::string_view code) noexcept {
    return (code.size() == 2 || code.size() == 3) &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The installation id and the cloud base come from the current record, so no save can change them.
// Other bad values are repaired, not refused: an unknown anchor becomes "bottom-center" and a
// blank hotkey is unset. Languages keep their order without duplicates or malformed codes: "de",
// "DE", "de", "eng" becomes "de", "eng".
void normalise(Settings& next, const Settings& current) {
    next.installationId = current.installationId;
    next.cloudBase = current.cloudBase;
    if (std::find(kPillAnchorTexts.begin(), kPillAnchorTexts.end(), next.pillAnchor) == kPillAnchorTexts.end()) {
        next.pillAnchor = "bottom-center";
    }
    if (next.handsFreeHotkey && is_blank(*next.handsFreeHotkey)) next.handsFreeHotkey.reset();
    std::vector<std::string> kept;
    for (std::string& code : next.spokenLanguages) {
        if (is_language_code(code) && std::find(kept.begin(), kept.end(), code) == kept.end()) {
            kept.push_back(std::move(code));
        }
    }
    next.spokenLanguages = kept.empty() ? default_spoken_languages() : std::move(kept);
}

// Caller holds the save lock; `current` is the copy the change started from.
Result<Settings> save_locked(Settings next, const Settings& current) {
    if (cell().file_kept.load()) return std::unexpected(app_error_from_io(std::make_error_code(std::errc::io_error)));
    normalise(next, current);
    // The file comes first: if the write fails, readers go on seeing the old settings, which still
    // match the disk.
    if (auto written = write_settings_file(data_folder(), next); !written) {
        return std::unexpected(std::move(written.error()));
    }
    Settings published = next;  // copied before the lock is taken
    SettingsCell& c = cell();
    std::unique_lock lock(c.lock);
    // Before the start-up has published a record there is nothing to replace; the save then
    // reaches the file only.
    if (c.current) *c.current = std::move(published);
    return next;
}

template <class Src>
std::expected<Settings, json::ReadError> read_settings(Src& src) {
    // Missing keys keep these defaults, a new installation id among them.
    Settings out = default_settings();
    if (!json::read<Settings>(src, out) || !src.finish()) return std::unexpected(std::move(src.error()));
    return out;
}

}  // namespace

std::string_view recognition_mode_text(RecognitionMode mode) noexcept {
    return mode == RecognitionMode::Online ? "online" : "offline";
}

std::string new_installation_id() { return uuid_v4().to_string(); }

std::vector<std::string> spoken_languages_for_locale(std::string_view locale) {
    // "fr_FR" gives "fr" and "en", and "en-GB" gives just "en". An empty locale, or a code that is
    // not two bytes long such as "fil", falls back to "de" and "en".
    const std::string code = utf8_lowercase(locale.substr(0, locale.find_first_of("_-")));
    std::vector<std::string> out;
    out.push_back(code.size() == 2 ? code : "de");
    if (out.front() != "en") out.emplace_back("en");
    return out;
}

std::vector<std::string> default_spoken_languages() {
    return spoken_languages_for_locale(preferred_language().value_or(std::string()));
}

// Each call makes a new installation id, so two results are not equal.
Settings default_settings() {
    Settings s;
    s.installationId = new_installation_id();
    s.spokenLanguages = default_spoken_languages();
    return s;
}

std::expected<Settings, json::ReadError> settings_from_json(std::string_view bytes) {
    json::TextReader reader(bytes);
    return read_settings(reader);
}

std::expected<Settings, json::ReadError> settings_from_value(json::Value value) {
    json::TreeReader reader(value);
    return read_settings(reader);
}

std::expected<Preferences, json::ReadError> preferences_from_value(json::Value value) {
    json::TreeReader reader(value);
    Preferences out;
    if (!json::read<Preferences>(reader, out)) return std::unexpected(std::move(reader.error()));
    return out;
}

std::string settings_to_json(const Settings& settings) { return json::to_json<Settings>(settings); }

std::string settings_file_text(const Settings& settings) {
    return json::to_json<Settings>(settings, json::Layout::Pretty);
}

Status write_settings_file(const std::filesystem::path& folder, const Settings& settings) {
    const std::string text = settings_file_text(settings);
    return write_file_durably(folder / kSettingsFileName, folder / kSettingsTempFileName,
                              std::as_bytes(std::span(text.data(), text.size())));
}

Settings get_current_settings() {
    SettingsCell& c = cell();
    {
        std::shared_lock lock(c.lock);
        if (c.current) return *c.current;
    }
    // Nothing is published yet. These defaults are not stored, so a second early call returns a
    // different installation id.
    return default_settings();
}

// The first call wins: later ones return false and change nothing. Changes after the start-up go
// through the save functions.
bool publish_settings(Settings settings) {
    SettingsCell& c = cell();
    std::unique_lock lock(c.lock);
    if (c.current) return false;
    c.current = std::move(settings);
    return true;
}

Settings salvage_settings(std::string_view text) {
    // The members of the top-level object, split at its own commas; a member
    // that reads on its own is kept, the first of a repeated key only.
    std::vector<std::string_view> members;
    std::size_t pos = text.find('{');
    if (pos != std::string_view::npos) {
        int depth = 0;
        bool in_string = false;
        bool escaped = false;
        std::size_t start = pos + 1;
        // The scan starts on the opening brace, which brings the depth to 1. Commas inside strings
        // or nested values do not split: {"a":"x,y","b":[1,2]} gives two members, "a":"x,y" and
        // "b":[1,2].
        for (std::size_t i = pos; i < text.size(); ++i) {
            const char c = text[i];
            if (in_string) {
                // The character after a backslash is skipped, so an escaped quote does not end the
                // string.
                if (escaped) escaped = false;
                else if (c == '\\') escaped = true;
                else if (c == '"') in_string = false;
                continue;
            }
            if (c == '"') {
                in_string = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) {
                    members.push_back(text.substr(start, i - start));
                    break;
                }
            } else if (c == ',' && depth == 1) {
                members.push_back(text.substr(start, i - start));
                start = i + 1;
            }
        }
        // The text ended before its closing brace. The last piece is tried as well, and is dropped
        // below if it was cut off in the middle.
        if (depth > 0 && start < text.size()) members.push_back(text.substr(start));
    }
    std::vector<std::string> keys;
    std::string kept = "{";
    for (std::string_view member : members) {
        std::string one = "{";
        one.append(member);
        one += '}';
        // Wrapped in braces, a single member is a complete settings object, because missing keys
        // take their defaults. One bad value thus costs only its own member.
        if (!settings_from_json(one)) continue;
        const std::size_t open = member.find('"');
        const std::size_t close = open == std::string_view::npos ? open : member.find('"', open + 1);
        // A piece without a quoted key, such as the empty one from "{}", adds nothing.
        if (close == std::string_view::npos) continue;
        std::string key(member.substr(open + 1, close - open - 1));
        // Both spellings count as the same key here, so only the first of them is kept.
        if (key == "recognitionMode") key = "mode";
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(std::move(key));
        if (kept.size() > 1) kept += ',';
        kept.append(member);
    }
    kept += '}';
    auto settings = settings_from_json(kept);
    // A setting that was lost takes its default; a lost installation id is replaced by a new one.
    return settings ? std::move(*settings) : default_settings();
}

Settings load_settings_file(const std::filesystem::path& folder) {
    SettingsCell& c = cell();
    // Each load decides afresh whether the file may be replaced.
    c.file_kept.store(false);
    const std::filesystem::path path = folder / kSettingsFileName;
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link does not count as a missing
    // file.
    const auto status = std::filesystem::symlink_status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return default_settings();
    auto bytes = detail::read_whole_file(path);
    if (!bytes) {
        // Not damage: the file stays as it is, and nothing replaces it in this run.
        c.file_kept.store(true);
        return default_settings();
    }
    const std::string_view text = as_text(*bytes);
    auto settings = settings_from_json(text);
    if (settings) return std::move(*settings);
    Settings salvaged = salvage_settings(text);
    // If the damaged file cannot be moved away, it is kept and saving is blocked. The salvaged
    // values are still used for this run.
    if (!set_aside_damaged_file(path, "settings")) c.file_kept.store(true);
    return salvaged;
}

bool settings_file_kept() { return cell().file_kept.load(); }

Result<Settings> save_settings(Settings settings) {
    std::lock_guard save(cell().save_lock);
    return save_locked(std::move(settings), get_current_settings());
}

// The change works on a copy while the save lock is held, so no other save can slip in between
// reading and writing. It must not call a save function itself, because that lock is not
// recursive.
Result<Settings> update_settings(const std::function<void(Settings&)>& change) {
    std::lock_guard save(cell().save_lock);
    Settings current = get_current_settings();
    Settings next = current;
    change(next);
    return save_locked(std::move(next), current);
}

// Returns the record before and after the change, both taken under one hold of the save lock, so
// no other save lies between them. The second is the normalised form and may differ from what was
// passed in.
Result<SettingsReplacement> replace_settings(Settings next) {
    std::lock_guard save(cell().save_lock);
    Settings previous = get_current_settings();
    auto saved = save_locked(std::move(next), previous);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return SettingsReplacement{std::move(previous), std::move(*saved)};
}

Result<Settings> replace_preferences(Preferences preferences) {
    return update_settings([&](Settings& s) { s.preferences = preferences; });
}

std::vector<PromptSlot> list_prompts(const Settings& settings, const BaseFormatPrompt& base_format_prompt) {
    static constexpr std::string_view kLanguages[] = {"de", "en"};
    std::vector<PromptSlot> slots;
    slots.reserve(kRefinementFormatIds.size() * std::size(kLanguages));
    for (std::string_view format : kRefinementFormatIds) {
        for (std::string_view language : kLanguages) {
            PromptSlot slot;
            slot.id = format;
            slot.language = language;
            slot.defaultText = base_format_prompt(format, language);
            // Overrides are stored under the format id, a dot and the language, so a format "x"
            // has the keys "x.de" and "x.en". The default text is filled in even where an override
            // exists.
            std::string key = slot.id + "." + slot.language;
            if (auto it = settings.promptOverrides.find(key); it != settings.promptOverrides.end()) {
                slot.custom = it->second;
            }
            slot.version = kPromptVersion;
            slots.push_back(std::move(slot));
        }
    }
    return slots;
}

std::string prompt_slots_to_json(const std::vector<PromptSlot>& slots) {
    return json::to_json<std::vector<PromptSlot>>(slots);
}

namespace testing {

void reset_settings_cell() {
    SettingsCell& c = cell();
    // Same order as in a save, the save lock before the reader-writer lock; the reverse could
    // deadlock with a running save.
    std::lock_guard save(c.save_lock);
    std::unique_lock lock(c.lock);
    c.current.reset();
    c.file_kept.store(false);
}

}  // namespace testing

}  // namespace dovar::storage
