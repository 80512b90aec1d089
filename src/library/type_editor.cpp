/*
 * Cleans the input for a recording type and saves it as a new type or over an existing one.
 * Descriptions and triggers go through their own cleaning functions first. The save builds the
 * whole result in a separate object and touches the list only at the end, so a rejected input
 * leaves the entries as they were.
 */
#include "dovar/library/type_editor.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "dovar/common/utf8.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/text/display_name.hpp"
#include "dovar/text/unicode.hpp"
#include "dovar/text/user_text.hpp"

namespace dovar {
namespace {

constexpr std::array<std::string_view, 8> kTypeColors = {"red",    "teal",  "blue",  "pink",
                                                         "violet", "slate", "amber", "green"};

// The pointer goes into the vector and dies when the vector grows; the save appends only when it
// holds no such pointer.
RecordingType* find_active(std::vector<RecordingType>& types, std::string_view id) {
    for (RecordingType& t : types) {
        if (!t.deleted && t.id == id) return &t;
    }
    return nullptr;
}

// An empty string means no reference, so empty ids are not stored.
std::optional<std::string> reference(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// The built-in text a built-in type shows in the interface language.
std::string builtin_description(std::string_view id, bool german) {
    RecordingType probe = builtin_recording_type(id);
    // Without its own description the probe can only yield the built-in text.
    probe.description.clear();
    return recording_type_description(probe, german);
}

std::uint64_t now_ms(const Clock& clock) { return clock.now_ms(); }

}  // namespace

// Each run of white space and control characters becomes one space, so "a\n\n b\tc" gives "a b c".
std::string clean_type_description(std::string_view text) {
    std::string collapsed;
    collapsed.reserve(text.size());
    bool in_space = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_decode_step(text, pos);
        // Advancing by at least one byte guarantees that the loop ends.
        pos += std::max<std::size_t>(step.length, 1);
        const char32_t c = is_control_char(step.scalar) ? U' ' : step.scalar;
        if (text::is_white_space(c)) {
            if (!in_space) collapsed.push_back(' ');
            in_space = true;
            continue;
        }
        in_space = false;
        utf8_append(collapsed, c);
    }
    // Trimming comes after the cut, because the cut itself can leave a space at the end.
    return std::string(text::trim_white_space(text::take_chars(collapsed, kTypeDescriptionMaxChars)));
}

// One entry may hold several triggers: "Plan,plan;Termin" gives "Plan" and "Termin". Duplicates
// are found in lower case after cleaning, and the first spelling is kept.
std::vector<std::string> clean_type_triggers(const std::vector<std::string>& input) {
    std::vector<std::string> out;
    std::vector<std::string> lowered;
    for (const std::string& given : input) {
        std::size_t start = 0;
        // After a trailing separator start equals the size, which is still valid for substr and
        // gives an empty piece that is dropped. Reaching the trigger limit ends the splitting.
        while (start <= given.size() && out.size() < kTypeMaxTriggers) {
            const std::size_t end = given.find_first_of(",;\n", start);
            const std::string_view piece =
                std::string_view(given).substr(start, end == std::string::npos ? std::string::npos : end - start);
            std::string cleaned = text::sanitize_single_line_text(piece, kTypeTriggerMaxChars);
            std::string lower = utf8_lowercase(cleaned);
            if (!cleaned.empty() && std::ranges::find(lowered, lower) == lowered.end()) {
                out.push_back(std::move(cleaned));
                lowered.push_back(std::move(lower));
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return out;
}

Result<RecordingType> save_recording_type(const TypeInput& input, const Clock& clock) {
    RecordingType saved;
    const Status done = modify_recording_types([&](std::vector<RecordingType>& types) -> Result<bool> {
        RecordingType edited;
        RecordingType* existing = nullptr;
        if (!input.id) {
            // A new type takes its defaults from the built-in note, so an unknown colour or a
            // missing base falls back to those.
            edited = builtin_recording_type("note");
            edited.builtin = false;
            edited.id = new_uuid_v4_text();
        } else {
            existing = find_active(types, *input.id);
            if (existing == nullptr) return fail(ErrorCode::E_DATA_01);
            edited = *existing;
        }
        // The name and base of a built-in type are fixed; whatever the input says about them is
        // ignored.
        if (!edited.builtin) {
            auto name = text::clean_display_name(input.name);
            if (!name) return std::unexpected(std::move(name.error()));
            edited.name = std::move(*name);
            if (input.base) edited.base = *input.base;
        }
        if (std::ranges::find(kTypeColors, input.color) != kTypeColors.end()) edited.color = input.color;
        std::string description = clean_type_description(input.description);
        // A description equal to the built-in text is stored as empty, so it keeps following the
        // interface language instead of freezing in the present one.
        if (edited.builtin && description == builtin_description(edited.id, ui_language_is_german())) {
            description.clear();
        }
        edited.description = std::move(description);
        edited.triggers = clean_type_triggers(input.triggers);
        edited.instruction = text::sanitize_multiline_text(input.instruction);
        edited.labelId = reference(input.labelId);
        edited.folderId = reference(input.folderId);
        edited.autoTemplateId = reference(input.autoTemplateId);
        // The new time also makes the type's cached profile vector outdated, so detection embeds
        // the changed text.
        edited.updatedMs = now_ms(clock);
        // Copied before the move below empties the edited object.
        saved = edited;
        if (existing != nullptr) *existing = std::move(edited);
        else types.push_back(std::move(edited));
        return true;
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return saved;
}

}  // namespace dovar
