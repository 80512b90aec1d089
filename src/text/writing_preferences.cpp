/*
 * Applies the user's spelling preferences to a text, reading the settings once per call. Capital
 * address forms and "ss" for "ß" are for German only; guillemets apply to any language.
 */
#include "dovar/text/writing_preferences.hpp"

#include "dovar/storage/settings.hpp"
#include "dovar/text/plain_text.hpp"
#include "dovar/text/regex.hpp"
#include "dovar/text/spoken_commands.hpp"

namespace dovar::text {

namespace {

// Lower-case forms only: a word already written with a capital stays.
constinit const LazyRegex kInformalAddress(
    "\\b(du|dich|dir|dein|deine|deinem|deinen|deiner|deines|euch|euer|eure|eurem|euren|eurer|eures)\\b");
// A straight-quoted span on one line of at most 400 characters.
constinit const LazyRegex kStraightQuotes("\"([^\"\\n]{1,400})\"");

}  // namespace

std::string apply_writing_preferences(std::string_view input, RecordingLanguage language) {
    const storage::Preferences prefs = storage::get_current_settings().preferences;
    std::string text(input);
    const bool german = language == RecordingLanguage::De;
    if (german && prefs.duCapital) {
        // Without a usable pattern this step is skipped and the text passes on.
        if (const Regex* address = kInformalAddress.get()) {
            text = address->replace_all_with(text, [](const Match& m) { return capitalize_first_letter(m.text()); });
        }
    }
    if (german && prefs.swissSs) text = replace_all_str(text, "ß", "ss");
    if (prefs.guillemets) {
        text = replace_all_str(text, "„", "»");
        text = replace_all_str(text, "“", "«");
        // Runs on what the two replacements above left: "Ja" in straight quotes gives »Ja«. An
        // empty pair or a single quote does not match and stays.
        if (const Regex* quotes = kStraightQuotes.get()) text = quotes->replace_all(text, "»$1«");
    }
    return text;
}

}  // namespace dovar::text
