#pragma once
// The fixed system prompts of the ten result formats and the two generated
// pieces added to them: the writing-preference sentences and the background
// section built from the profile. German texts for German, English for every
// other language. Holds no state.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dovar/common/json_record.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/text/profile.hpp"
#include "dovar/text/record_types.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::text {

enum class RefineFormat : std::uint8_t {
    Polish,
    Summary,
    Email,
    WorkInstruction,
    Letter,
    Memo,
    Bullets,
    Command,
    BestPractice,
    Entities,
};

inline constexpr std::size_t kRefineFormatCount = 10;

// "polish", "summary", …, "entities".
std::string_view refine_format_name(RefineFormat format) noexcept;
// Exactly the ten names.
std::optional<RefineFormat> refine_format_from_name(std::string_view name) noexcept;

constexpr auto json_enum(std::type_identity<RefineFormat>) {
    return json::enumeration<RefineFormat>("RefineFormat", {{"polish", RefineFormat::Polish},
                                                            {"summary", RefineFormat::Summary},
                                                            {"email", RefineFormat::Email},
                                                            {"work-instruction", RefineFormat::WorkInstruction},
                                                            {"letter", RefineFormat::Letter},
                                                            {"memo", RefineFormat::Memo},
                                                            {"bullets", RefineFormat::Bullets},
                                                            {"command", RefineFormat::Command},
                                                            {"best-practice", RefineFormat::BestPractice},
                                                            {"entities", RefineFormat::Entities}})
        .strings_only();
}

// The fixed prompt of a format, compiled in byte for byte. Callable with the
// typed values, or with the format's name and a language code ("de"; any other
// code gives English), which is the form `storage::list_prompts` takes: an
// unknown format name gives the empty text there.
struct BaseFormatPromptFn {
    std::string_view operator()(RefineFormat format, RecordingLanguage language) const noexcept;
    std::string operator()(std::string_view format, std::string_view language) const;
};
inline constexpr BaseFormatPromptFn base_format_prompt{};

// The sentences of the switched-on writing preferences that apply to the
// format, in table order; possibly none.
std::vector<std::string_view> writing_preference_prompt_lines(RefineFormat format, RecordingLanguage language,
                                                              const storage::Preferences& preferences);

// The background section: who dictates and the names and terms to spell
// exactly. None for the entities format and for a profile that gives no
// sentence. With a text, a learned term is listed only when it occurs in it.
std::optional<std::string> profile_prompt_lines(const Profile& profile, RefineFormat format,
                                                RecordingLanguage language,
                                                std::optional<std::string_view> text = std::nullopt);

// The text without the characters at both ends that are neither letters nor digits.
inline std::string_view trim_non_alphanumeric(std::string_view text) noexcept {
    return trim_to_letters_and_digits(text);
}

// "(?i)\b" word "\s+" word … "\b": the words of the term (split at white space,
// trimmed with trim_non_alphanumeric, empty ones dropped) escaped as literals.
// None when no word remains.
std::optional<std::string> whole_word_pattern(std::string_view term);

}  // namespace dovar::text
