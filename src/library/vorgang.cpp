/*
 * Translates the enumerations of a recording to their written words, applies the rules for segment
 * edits and speaker suggestions, and turns summary values into clean text, categories and
 * percentages. The functions share no changeable state and can be called in any order. The JSON
 * functions at the end leave the parsing to the codec and decide what a failed read returns.
 */
#include "dovar/library/vorgang.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "dovar/common/utf8.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar {
namespace {

// The index is the numeric value of RecordingLanguage, so the order must follow that enumeration.
// The last entry is the fallback.
constexpr std::array<std::string_view, 10> kLanguageCodes = {"de", "en", "fr", "es", "it",
                                                             "nl", "pl", "pt", "tr", "other"};

// The first name of a value in its enumeration: the one that is written.
template <class E>
std::string_view first_word(E value) noexcept {
    for (const auto& n : json::enum_of<E>.values) {
        if (n.value == value) return n.name;
    }
    // A value missing from the table gives an empty word.
    return {};
}

// Optional sign, digits with an optional point and fraction (at least one
// digit), optional exponent.
bool is_decimal_number(std::string_view s) noexcept {
    // Accepts "1.", ".5" and "-2e3", but not ".", "1e" or "12x": the whole text must be used up.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
        if (exp == 0) return false;
    }
    return i == s.size();
}

}  // namespace

std::string_view vorgang_kind_word(VorgangKind kind) noexcept { return first_word(kind); }
std::string_view vorgang_origin_word(VorgangOrigin origin) noexcept {
    return first_word(origin);
}
std::string_view vorgang_status_word(VorgangStatus status) noexcept {
    return first_word(status);
}
std::string_view recording_category_word(RecordingCategory category) noexcept {
    return first_word(category);
}
std::string_view type_state_word(TypeState state) noexcept { return first_word(state); }
std::string_view speaker_level_word(SpeakerLevel level) noexcept {
    return first_word(level);
}

std::string_view recording_language_code(RecordingLanguage language) noexcept {
    const auto i = static_cast<std::size_t>(language);
    return i < kLanguageCodes.size() ? kLanguageCodes[i] : kLanguageCodes.back();
}

RecordingLanguage recording_language_from_word(std::string_view word) noexcept {
    // The loop leaves out the last entry, since "other" and every unknown word end up as Other
    // anyway. The comparison is case-sensitive, so "DE" is Other as well.
    for (std::size_t i = 0; i + 1 < kLanguageCodes.size(); ++i) {
        if (kLanguageCodes[i] == word) return static_cast<RecordingLanguage>(i);
    }
    return RecordingLanguage::Other;
}

// ---- Segment and speaker rules ----------------------------------------------------------

const std::string& segment_effective_text(const Segment& segment) noexcept {
    // A user's edit wins over the display text, and that over the original. An edit to an empty
    // string still counts as an edit.
    if (segment.edited) return *segment.edited;
    if (segment.display) return *segment.display;
    return segment.text;
}

void apply_segment_edit(Segment& segment, std::string new_text) {
    // Compares with what would be shown without an edit, so typing the shown text back in removes
    // the edit instead of storing an equal copy.
    const std::string& shown = segment.display ? *segment.display : segment.text;
    if (new_text == shown) {
        segment.edited.reset();
    } else {
        segment.edited = std::move(new_text);
    }
}

void reject_speaker_suggestion(std::vector<SpeakerInfo>& speakers, std::vector<Segment>& segments,
                               std::uint32_t speaker) {
    const auto it =
        std::find_if(speakers.begin(), speakers.end(), [&](const SpeakerInfo& s) { return s.index == speaker; });
    if (it == speakers.end() || !it->suggestion) return;
    // Taken out before the reset, as the name is still needed to find the segments and to record
    // the rejection.
    std::string person = std::move(*it->suggestion);
    it->suggestion.reset();
    it->probability.reset();
    it->level.reset();
    for (auto& segment : segments) {
        // Segments of this speaker that were given another person keep it.
        if (segment.speaker == speaker && segment.personId == person) segment.personId.reset();
    }
    // A person is listed once, however often the suggestion is rejected.
    if (std::find(it->rejected.begin(), it->rejected.end(), person) == it->rejected.end()) {
        it->rejected.push_back(std::move(person));
    }
}

// ---- Summary helpers --------------------------------------------------------------------

std::string clean_summary_item(std::string_view text) {
    std::string out(text);
    // Removes each marker completely, one kind after the other: "**Budget:** offen" becomes
    // "Budget: offen". Single asterisks and underscores stay.
    for (const std::string_view marker : {std::string_view("**"), std::string_view("__")}) {
        std::string next;
        next.reserve(out.size());
        std::size_t pos = 0;
        for (;;) {
            const std::size_t hit = out.find(marker, pos);
            if (hit == std::string::npos) break;
            next.append(out, pos, hit - pos);
            pos = hit + marker.size();
        }
        next.append(out, pos, std::string::npos);
        out = std::move(next);
    }
    return std::string(::dovar::text::trim_white_space(out));
}

bool is_placeholder_item(std::string_view text) {
    static constexpr std::array<std::string_view, 5> kPrefixes = {"keine", "nicht genannt", "none", "not mentioned",
                                                                  "n/a"};
    const std::string lower = utf8_lowercase(text);
    // Only the start has to match, in any case, so "None." and "Keine Angaben" both count as
    // placeholders.
    return std::any_of(kPrefixes.begin(), kPrefixes.end(),
                       [&](std::string_view p) { return std::string_view(lower).starts_with(p); });
}

// Takes the English and the German word in any case and with outer white space; other text gives
// no category.
std::optional<RecordingCategory> parse_category_word(std::string_view text) {
    const std::string word = utf8_lowercase(::dovar::text::trim_white_space(text));
    if (word == "dictation" || word == "diktat") return RecordingCategory::Dictation;
    if (word == "note" || word == "notiz") return RecordingCategory::Note;
    if (word == "meeting" || word == "besprechung") return RecordingCategory::Meeting;
    return std::nullopt;
}

std::optional<std::string> summary_number_text(const json::NumberRef& number) {
    // An integer is kept digit for digit, so large values do not lose precision in a double.
    if (library_codec::is_integer_token(number.raw)) return std::string(number.raw);
    // Without the raw text the integer comes from the parsed value; other numbers are formatted
    // from a double.
    if (number.raw.empty()) {
        if (number.kind == json::NumberKind::Unsigned) return std::to_string(number.u);
        if (number.kind == json::NumberKind::Negative) return std::to_string(number.i);
    }
    double v = 0;
    if (!number.to_f64(v) || !std::isfinite(v)) return std::nullopt;
    char buf[40];
    return std::string(buf, json::format_f64(buf, v));
}

std::optional<std::uint8_t> summary_confidence_from_number(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    // Values strictly between 0 and 1 are read as fractions: 0.85 gives 85. Exactly 1 stays 1
    // percent.
    if (value > 0 && value < 1) value *= 100;
    const double rounded = std::round(value);  // halves away from zero
    // The limits are applied before the cast, because converting a double outside the target range
    // is undefined. So -5 gives 0 and 250 gives 100.
    if (rounded <= 0) return std::uint8_t{0};
    if (rounded >= 100) return std::uint8_t{100};
    return static_cast<std::uint8_t>(rounded);
}

// "87,5 %" loses the percent sign and the space before it, becomes "87.5" and gives 88.
std::optional<std::uint8_t> summary_confidence_from_text(std::string_view text) {
    std::string_view t = ::dovar::text::trim_white_space(text);
    while (!t.empty() && t.back() == '%') t.remove_suffix(1);
    std::string number(::dovar::text::trim_white_space(t));
    std::replace(number.begin(), number.end(), ',', '.');
    // Needed before from_chars, which would also accept words such as "inf" and "nan".
    if (!is_decimal_number(number)) return std::nullopt;
    std::string_view digits = number;
    // from_chars does not take a leading plus sign.
    if (digits.front() == '+') digits.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for a double, such as "1e999", ends here without a value.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return summary_confidence_from_number(value);
}

namespace library_codec {
std::optional<std::string> summary_type_from_text(std::string_view text) {
    const std::string_view trimmed = ::dovar::text::trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}
}  // namespace library_codec

std::vector<std::string> read_summary_items(const json::Value& value) {
    // The reader works on a copy, so the caller's value stays unchanged.
    json::Value copy = value;
    json::TreeReader reader(copy);
    std::vector<std::string> out;
    // A failed read returns no items at all, not those collected up to the error.
    if (!library_codec::read_summary_items(reader, out)) return {};
    return out;
}

std::optional<std::string> read_summary_type(const json::Value& value) {
    json::Value copy = value;
    json::TreeReader reader(copy);
    std::optional<std::string> out;
    if (!library_codec::read_summary_type(reader, out)) return std::nullopt;
    return out;
}

std::optional<std::uint8_t> read_summary_confidence(const json::Value& value) {
    json::Value copy = value;
    json::TreeReader reader(copy);
    std::optional<std::uint8_t> out;
    // A failed read and a value without a confidence look the same to the caller.
    if (!library_codec::read_summary_confidence(reader, out)) return std::nullopt;
    return out;
}

// ---- Whole texts -----------------------------------------------------------------------

std::expected<Vorgang, json::ReadError> read_vorgang_json(std::string_view text) {
    return json::from_text<Vorgang>(text);
}

std::expected<Summary, json::ReadError> read_summary_json(std::string_view text) {
    json::TextReader reader(text);
    Summary out;
    // The reader's finish() must succeed as well; otherwise the summary already read is discarded
    // and the error returned.
    if (!library_codec::read_summary(reader, out) || !reader.finish()) return std::unexpected(reader.error());
    return out;
}

}  // namespace dovar
