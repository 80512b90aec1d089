#pragma once
// The plain settings file "settings.json" and the one process-wide copy of
// the `Settings` record.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"

namespace dovar::storage {

using TextMap = std::map<std::string, std::string, std::less<>>;  // byte order of the keys

// The recognition mode chosen in the front-end; "offline" or "online".
enum class RecognitionMode : std::uint8_t { Offline, Online };

struct Preferences {
    bool duCapital = true;
    bool formalAddress = false;
    bool din5008 = true;
    bool numbersAsWords = false;
    bool swissSs = false;
    bool guillemets = false;
    bool genderInclusive = false;
    bool britishEnglish = false;
    bool pauseMusic = false;

    bool operator==(const Preferences&) const = default;
};

struct SyncPrefs {
    bool enabled = false;
    bool recordings = true;
    bool knowledge = true;
    bool documents = true;
    bool library = true;
    bool audio = false;
    bool chats = false;
    std::vector<std::string> sharedFolders;

    bool operator==(const SyncPrefs&) const = default;
};

// Members in record order, which every writer and the array form follow.
// A value-initialised record has no installation id and no spoken languages;
// `default_settings` fills both.
struct Settings {
    std::string installationId;
    std::string hotkey = "Fn";
    std::optional<std::string> handsFreeHotkey = "Fn+Space";
    std::string commandHotkey = "Fn+Ctrl";
    RecognitionMode mode = RecognitionMode::Offline;
    std::optional<std::string> inputDevice;
    std::string pillAnchor = "bottom-center";
    TextMap activeModels;
    TextMap promptOverrides;
    bool tapHintShown = false;
    bool backgroundHintShown = false;
    bool onboardingDone = false;
    std::optional<std::string> lastLanguage;
    Preferences preferences;
    bool barAlwaysVisible = true;
    std::vector<std::string> spokenLanguages;
    bool dedivRecognition = false;
    bool editHintShown = false;
    bool learnFromEdits = true;
    std::optional<std::string> cloudBase;  // left out of the file when absent
    std::string searchRerank = "auto";
    bool detectTypes = false;
    bool brainEnabled = false;
    bool brainAutoInclude = true;
    std::vector<std::string> brainExcludedFolders;
    std::vector<std::string> brainExcludedLabels;
    bool strictOffline = false;
    SyncPrefs sync;

    bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kSettingsTempFileName = "settings.json.tmp";

// The six pill anchors; anything else is stored as "bottom-center" on save.
inline constexpr std::array<std::string_view, 6> kPillAnchorTexts = {
    "top-left", "top-center", "top-right", "bottom-left", "bottom-center", "bottom-right"};

std::string_view recognition_mode_text(RecognitionMode mode) noexcept;

// --- Defaults -------------------------------------------------------------

// A random version-4 UUID, 36 lower-case characters.
std::string new_installation_id();
// From the system's preferred locale: [code, "en"] or ["en"].
std::vector<std::string> default_spoken_languages();
// The same rule for a given locale identifier ("pt_BR", "zh-Hans", "" for none).
std::vector<std::string> spoken_languages_for_locale(std::string_view locale);
// Every default, a new installation id and the default spoken languages.
Settings default_settings();

// --- Reading --------------------------------------------------------------

// The whole file: an object (or the array form) and nothing but white space after it.
std::expected<Settings, json::ReadError> settings_from_json(std::string_view bytes);
// A parsed value (settings_save's "next"), taken over.
std::expected<Settings, json::ReadError> settings_from_value(json::Value value);
// Switches left out take their defaults.
std::expected<Preferences, json::ReadError> preferences_from_value(json::Value value);

// --- Writing --------------------------------------------------------------

// Compact, as the front-end receives it.
std::string settings_to_json(const Settings& settings);
// The pretty file text: two-space indents, no line break at the end.
std::string settings_file_text(const Settings& settings);
// One member `key` holding the record, in the object `writer` has open
// (compact or pretty writer, or a tree writer).
template <class W>
void write_sync_prefs(W& writer, std::string_view key, const SyncPrefs& prefs);

// "settings.json" in `folder`, through "settings.json.tmp", durably.
Status write_settings_file(const std::filesystem::path& folder, const Settings& settings);

// --- The process-wide copy ------------------------------------------------

// A deep copy of the published record; a fresh `default_settings` while none is.
Settings get_current_settings();

// Publishes the record once for the life of the process (start-up); false
// when a record was published already, which then stays.
bool publish_settings(Settings settings);

// Start-up reading: the record in `folder`'s "settings.json", or the defaults
// when the file is missing, unreadable or damaged.
Settings load_settings_file(const std::filesystem::path& folder);

// Normalises the record (installation id and cloud base from the current
// copy, anchor, blank hands-free shortcut, language codes), writes the file
// in the data folder (the default one until start-up sets it, never the
// shared temporary folder) and only then replaces the published copy. On failure
// the copy and the file stay as they were.
Result<Settings> save_settings(Settings settings);

// A read-change-save under the save lock, so that callers changing different
// keys at once do not undo each other's change. `change` runs under that lock:
// it must not save settings itself.
Result<Settings> update_settings(const std::function<void(Settings&)>& change);

// Whole-record replacement (settings_save): everything from `next` except
// `installationId` and `cloudBase`, which stay. Both records come back so the
// caller can act on what changed.
struct SettingsReplacement {
    Settings previous;
    Settings saved;
};
Result<SettingsReplacement> replace_settings(Settings next);

// The writing preferences replaced whole (preferences_save); the rest stays.
Result<Settings> replace_preferences(Preferences preferences);

// --- Prompt list ----------------------------------------------------------

inline constexpr std::string_view kPromptVersion = "2026-12-03.5";

// The refinement formats in list order.
inline constexpr std::array<std::string_view, 10> kRefinementFormatIds = {
    "polish", "summary", "email", "work-instruction", "letter",
    "memo", "bullets", "command", "best-practice", "entities"};

struct PromptSlot {
    std::string id;
    std::string language;
    std::string defaultText;
    std::optional<std::string> custom;
    std::string version;

    bool operator==(const PromptSlot&) const = default;
};

// The built-in prompt of a format id in a language ("de", or English for any other).
using BaseFormatPrompt = std::function<std::string(std::string_view format, std::string_view language)>;

// Twenty rows: each format in order, each in de then en, with the user's
// override where one exists under "<format>.<language>".
std::vector<PromptSlot> list_prompts(const Settings& settings, const BaseFormatPrompt& base_format_prompt);
// The rows as a compact JSON array.
std::string prompt_slots_to_json(const std::vector<PromptSlot>& slots);

// --- JSON shapes ----------------------------------------------------------
// Every key is optional on reading: a missing one keeps what the record
// held before, so readers start from the defaults.

constexpr auto json_enum(std::type_identity<RecognitionMode>) {
    return json::enumeration<RecognitionMode>("RecognitionMode", {{"offline", RecognitionMode::Offline},
                                                                  {"online", RecognitionMode::Online}})
        .strings_only();
}

constexpr auto json_record(std::type_identity<Preferences>) {
    using namespace json;
    using P = Preferences;
    return record("Preferences", field("duCapital", &P::duCapital, defaulted),
                  field("formalAddress", &P::formalAddress, defaulted), field("din5008", &P::din5008, defaulted),
                  field("numbersAsWords", &P::numbersAsWords, defaulted), field("swissSs", &P::swissSs, defaulted),
                  field("guillemets", &P::guillemets, defaulted),
                  field("genderInclusive", &P::genderInclusive, defaulted),
                  field("britishEnglish", &P::britishEnglish, defaulted),
                  field("pauseMusic", &P::pauseMusic, defaulted));
}

constexpr auto json_record(std::type_identity<SyncPrefs>) {
    using namespace json;
    using P = SyncPrefs;
    return record("SyncPrefs", field("enabled", &P::enabled, defaulted),
                  field("recordings", &P::recordings, defaulted), field("knowledge", &P::knowledge, defaulted),
                  field("documents", &P::documents, defaulted), field("library", &P::library, defaulted),
                  field("audio", &P::audio, defaulted), field("chats", &P::chats, defaulted),
                  field("sharedFolders", &P::sharedFolders, defaulted));
}

constexpr auto json_record(std::type_identity<Settings>) {
    using namespace json;
    using S = Settings;
    return record("Settings", field("installationId", &S::installationId, defaulted),
                  field("hotkey", &S::hotkey, defaulted), field("handsFreeHotkey", &S::handsFreeHotkey, defaulted),
                  field("commandHotkey", &S::commandHotkey, defaulted),
                  field("mode", &S::mode, defaulted).alias("recognitionMode"),
                  field("inputDevice", &S::inputDevice, defaulted), field("pillAnchor", &S::pillAnchor, defaulted),
                  field("activeModels", &S::activeModels, defaulted),
                  field("promptOverrides", &S::promptOverrides, defaulted),
                  field("tapHintShown", &S::tapHintShown, defaulted),
                  field("backgroundHintShown", &S::backgroundHintShown, defaulted),
                  field("onboardingDone", &S::onboardingDone, defaulted),
                  field("lastLanguage", &S::lastLanguage, defaulted), field("preferences", &S::preferences, defaulted),
                  field("barAlwaysVisible", &S::barAlwaysVisible, defaulted),
                  field("spokenLanguages", &S::spokenLanguages, defaulted),
                  field("dedivRecognition", &S::dedivRecognition, defaulted),
                  field("editHintShown", &S::editHintShown, defaulted),
                  field("learnFromEdits", &S::learnFromEdits, defaulted),
                  field("cloudBase", &S::cloudBase, defaulted).only_when_present(),
                  field("searchRerank", &S::searchRerank, defaulted), field("detectTypes", &S::detectTypes, defaulted),
                  field("brainEnabled", &S::brainEnabled, defaulted),
                  field("brainAutoInclude", &S::brainAutoInclude, defaulted),
                  field("brainExcludedFolders", &S::brainExcludedFolders, defaulted),
                  field("brainExcludedLabels", &S::brainExcludedLabels, defaulted),
                  field("strictOffline", &S::strictOffline, defaulted), field("sync", &S::sync, defaulted));
}

constexpr auto json_record(std::type_identity<PromptSlot>) {
    using namespace json;
    return record("PromptSlot", field("id", &PromptSlot::id), field("language", &PromptSlot::language),
                  field("defaultText", &PromptSlot::defaultText), field("custom", &PromptSlot::custom, optional_none),
                  field("version", &PromptSlot::version));
}

template <class W>
void write_sync_prefs(W& writer, std::string_view key, const SyncPrefs& prefs) {
    writer.key(key);
    json::Codec<SyncPrefs>::write(writer, prefs);
}

}  // namespace dovar::storage
