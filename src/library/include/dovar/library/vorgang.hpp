/*
 * Holds the data model of one recording and the code that turns it into JSON and back.
 * Descriptions built by json_enum and json_record name the keys and members for the generic JSON
 * layer, while Codec specialisations and the structs in library_codec step in where a value needs
 * its own rules. Reading pulls tokens one after another from a source shared by all readers, so a
 * reader either consumes its value completely or returns false, and after false the output may be
 * half filled and has to be dropped. A summary is read leniently by templates of its own, so the
 * same rules serve text and value trees. The codecs of the parts stand before the description of
 * the whole record, which depends on them.
 */
#pragma once
// The recording record (`Vorgang`) with its parts, and their JSON form: the
// plaintext of a record file and what the front-end receives for a recording.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovar/common/json_reader.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/text/record_types.hpp"

namespace dovar {

// ---- Enumerations ---------------------------------------------------------------

enum class VorgangKind : std::uint8_t { Dictation, Recording, File };
enum class VorgangOrigin : std::uint8_t { Hotkey, App, File };
// Stored records carry the names from the json_enum tables below, not these numbers, so a new
// enumerator also needs a table entry and a word in the matching *_word function.
enum class VorgangStatus : std::uint8_t { Queued, Processing, Done, Error };
enum class RecordingCategory : std::uint8_t { Dictation, Note, Meeting };
enum class TypeState : std::uint8_t { Auto, Suggested, Manual };
enum class SpeakerLevel : std::uint8_t { Recognized, Likely };

// Each enumeration reads as its exact name or as {"name": null} (the form
// other devices may send) and is written as its first name. Categories also
// read the German words of old records.
constexpr auto json_enum(std::type_identity<VorgangKind>) {
    // The unnamed tag argument only selects the overload for the type; no enumeration value is
    // passed in. The same holds for each json_enum and json_record below.
    return json::enumeration<VorgangKind>(
        "VorgangKind",
        {{"dictation", VorgangKind::Dictation}, {"recording", VorgangKind::Recording}, {"file", VorgangKind::File}});
}
constexpr auto json_enum(std::type_identity<VorgangOrigin>) {
    return json::enumeration<VorgangOrigin>(
        "VorgangOrigin", {{"hotkey", VorgangOrigin::Hotkey}, {"app", VorgangOrigin::App}, {"file", VorgangOrigin::File}});
}
constexpr auto json_enum(std::type_identity<VorgangStatus>) {
    return json::enumeration<VorgangStatus>("VorgangStatus", {{"queued", VorgangStatus::Queued},
                                                              {"processing", VorgangStatus::Processing},
                                                              {"done", VorgangStatus::Done},
                                                              {"error", VorgangStatus::Error}});
}
constexpr auto json_enum(std::type_identity<RecordingCategory>) {
    // The order inside each pair matters because the first name of a value is the one written: a
    // record that holds "notiz" reads as Note and is saved again as "note". With the German word
    // in front, new records would get the old spelling.
    return json::enumeration<RecordingCategory>("RecordingCategory", {{"dictation", RecordingCategory::Dictation},
                                                                      {"diktat", RecordingCategory::Dictation},
                                                                      {"note", RecordingCategory::Note},
                                                                      {"notiz", RecordingCategory::Note},
                                                                      {"meeting", RecordingCategory::Meeting}});
}
constexpr auto json_enum(std::type_identity<TypeState>) {
    return json::enumeration<TypeState>(
        "TypeState", {{"auto", TypeState::Auto}, {"suggested", TypeState::Suggested}, {"manual", TypeState::Manual}});
}
constexpr auto json_enum(std::type_identity<SpeakerLevel>) {
    return json::enumeration<SpeakerLevel>("SpeakerLevel",
                                           {{"recognized", SpeakerLevel::Recognized}, {"likely", SpeakerLevel::Likely}});
}

std::string_view vorgang_kind_word(VorgangKind kind) noexcept;
std::string_view vorgang_origin_word(VorgangOrigin origin) noexcept;
std::string_view vorgang_status_word(VorgangStatus status) noexcept;
std::string_view recording_category_word(RecordingCategory category) noexcept;
std::string_view type_state_word(TypeState state) noexcept;
std::string_view speaker_level_word(SpeakerLevel level) noexcept;

// "de" … "tr", "other".
std::string_view recording_language_code(RecordingLanguage language) noexcept;
// Any text outside the nine codes is Other.
RecordingLanguage recording_language_from_word(std::string_view word) noexcept;

// ---- Parts ----------------------------------------------------------------------

struct SpeakerInfo {
    // Need not be unique within a list: reject_speaker_suggestion searches for the first entry of
    // a speaker that still has a suggestion, not just for the first entry.
    std::uint32_t index = 0;
    std::optional<std::string> suggestion;
    // May be infinite after reading a number too large for a float; the writer then leaves the key
    // out, so the value is gone after the next save.
    std::optional<float> probability;
    std::optional<SpeakerLevel> level;
    std::vector<std::string> rejected;

    // Compares member by member, so a NaN probability makes an entry unequal even to its own copy.
    bool operator==(const SpeakerInfo&) const = default;
};

// Has no json_record: read_summary fills it and OptionalSummary writes it. The order of the
// members is also the order of kSummaryKeys and of the case numbers in read_summary_field, so a
// new member has to be added in all these places.
struct Summary {
    std::string title;
    std::string summary;
    std::vector<std::string> tasks;
    std::vector<std::string> deadlines;
    std::vector<std::string> openPoints;
    std::optional<RecordingCategory> category;
    std::vector<std::string> participants;
    std::vector<std::string> decisions;
    // Read for the language-model part, never written.
    std::optional<std::string> type;
    std::optional<std::uint8_t> confidence;

    // Covers "type" and "confidence" too. Since neither is written, a summary that holds one of
    // them is unequal to the summary read back from its own JSON.
    bool operator==(const Summary&) const = default;
};

struct Refined {
    std::string format;
    std::string text;
    std::uint64_t createdMs = 0;
    bool aiGenerated = false;
    std::string templateName;

    bool operator==(const Refined&) const = default;
};

struct Timings {
    std::uint64_t asrMs = 0;
    std::uint64_t rulesMs = 0;
    std::uint64_t polishMs = 0;
    std::uint64_t summaryMs = 0;

    bool operator==(const Timings&) const = default;
};

// What is needed to take a type's effects back. An empty labelAdded stands for no label to remove.
// folderMoved is kept apart from folderBefore because a recording may have been in no folder: true
// with an empty folderBefore means it was moved from there, while false means there is no move to
// undo.
struct TypeUndo {
    std::optional<RecordingCategory> category;
    std::optional<std::string> labelAdded;
    bool folderMoved = false;
    std::optional<std::string> folderBefore;

    bool operator==(const TypeUndo&) const = default;
};

// What the kept audio of an imported file lacks: stretches that stand in for
// damaged parts of the file as silence (seconds of the audio, in order),
// whether a dictation device recorded it in its QP mode, which may sound
// distorted, and where a file that ended before its stated length stopped
// (ms of the file; the audio up to there is kept).
struct AudioSpan {
    double startSeconds = 0;
    double seconds = 0;

    bool operator==(const AudioSpan&) const = default;
};

struct AudioNotes {
    bool qpMode = false;
    std::vector<AudioSpan> damaged;
    // In milliseconds, unlike the spans above, which count in seconds.
    std::optional<std::uint64_t> endedEarlyMs;

    bool operator==(const AudioNotes&) const = default;
};

// ---- The record -----------------------------------------------------------------

inline constexpr std::string_view kNewVorgangMode = "offline";
// Vorgang does not take over this value or the mode above by itself; both members start as empty
// strings, so code that creates a record has to assign them.
inline constexpr std::string_view kNewVorgangPromptVersion = "2026-12-03.5";

// Members in declaration order: the order of writing and of the array form.
struct Vorgang {
    // The members with defaults are valid on their own, but the description at the end of the file
    // demands some keys regardless, among them "id", "kind", "status" and "title".
    std::string id;
    VorgangKind kind = VorgangKind::Dictation;
    std::optional<VorgangOrigin> origin;
    VorgangStatus status = VorgangStatus::Queued;
    std::uint64_t createdMs = 0;
    std::uint64_t recordedMs = 0;
    double durationSeconds = 0;
    double speechSeconds = 0;
    std::string source;
    std::string mode;
    // The default applies only to a record built in memory: "language" is a required key when
    // reading, and an unknown code turns into Other, not into De.
    RecordingLanguage language = RecordingLanguage::De;
    std::optional<std::string> targetApp;
    std::optional<std::string> targetBundle;
    std::optional<std::string> folderId;
    std::vector<std::string> labels;
    std::vector<Segment> segments;
    std::string rawText;
    std::string rulesText;
    std::optional<std::string> modelText;
    std::string text;
    bool inserted = false;
    bool notInserted = false;
    std::optional<std::string> originalName;
    std::string title;
    std::optional<Summary> summary;
    std::vector<Refined> refined;
    std::optional<Anonymized> anonymized;
    Corrections corrections;
    std::uint32_t modelCorrections = 0;
    std::string promptVersion;
    std::string asrModel;
    std::optional<std::string> llmModel;
    Timings timings;
    bool hasAudio = false;
    std::optional<std::string> errorCode;
    std::optional<RecordingCategory> category;
    std::vector<SpeakerInfo> speakers;
    std::optional<std::uint32_t> speakerCount;
    // Goes together with the status Processing when a type change asks for a new summary; see
    // after_type_change.
    bool summaryStale = false;
    std::optional<std::string> typeId;
    std::optional<std::uint8_t> typeConfidence;
    // Manual without a typeId is a valid state: revert_type_assignment leaves a recording that
    // way, so code must not conclude from a state that a type is set.
    std::optional<TypeState> typeState;
    std::optional<TypeUndo> typeUndo;
    // Absent for audio that lacks nothing.
    std::optional<AudioNotes> audioNotes;

    bool operator==(const Vorgang&) const = default;
};

// ---- Rules on the parts -----------------------------------------------------------

// "edited", else "display", else "text".
const std::string& segment_effective_text(const Segment& segment) noexcept;

// The user's new text for a segment: equal to what it displays removes
// "edited", anything else becomes "edited".
void apply_segment_edit(Segment& segment, std::string new_text);

// Takes the suggestion out of the first entry for `speaker` that has one,
// remembers it as rejected and unassigns that person from the speaker's
// segments. Nothing happens without such an entry.
void reject_speaker_suggestion(std::vector<SpeakerInfo>& speakers, std::vector<Segment>& segments,
                               std::uint32_t speaker);

// ---- Tolerant summary reading ------------------------------------------------------

// "**" and "__" removed, then Unicode white space trimmed.
std::string clean_summary_item(std::string_view text);
// Lower-cased text starting with "keine", "nicht genannt", "none", "not mentioned" or "n/a".
bool is_placeholder_item(std::string_view text);
// A free category word, German or English, any case, trimmed.
std::optional<RecordingCategory> parse_category_word(std::string_view text);

// The same rules on a value tree (sync payloads, a model's reply).
std::vector<std::string> read_summary_items(const json::Value& value);
// Inside library_codec the two-argument templates of the same names hide these functions, so an
// unqualified call there does not reach the versions for value trees.
std::optional<std::string> read_summary_type(const json::Value& value);
std::optional<std::uint8_t> read_summary_confidence(const json::Value& value);
std::optional<std::uint8_t> summary_confidence_from_number(double value);
std::optional<std::uint8_t> summary_confidence_from_text(std::string_view text);

// ---- Reading and writing --------------------------------------------------------

// One whole record; only white space may follow it.
std::expected<Vorgang, json::ReadError> read_vorgang_json(std::string_view text);
// One summary object (or array) as the whole text.
std::expected<Summary, json::ReadError> read_summary_json(std::string_view text);

// Only declared here; the body stands at the end of the file, after the codecs and the record
// description it relies on.
template <class Out>
void write_vorgang_json(const Vorgang& vorgang, Out& out);

// Shortest text of a number token inside a summary list item: an integer
// token's own digits, else the shortest f64 text; none when it overflows.
std::optional<std::string> summary_number_text(const json::NumberRef& number);

}  // namespace dovar

// ---- Codecs -------------------------------------------------------------------------

namespace dovar::library_codec {

// A 64-bit float that a writer never leaves non-finite: 0 instead.
struct FiniteF64 {
    template <class Src>
    static bool read(Src& src, double& out) {
        // Reading adds no rule of its own; the replacement by 0 happens on writing alone.
        return json::Codec<double>::read(src, out);
    }
    template <class W>
    static void write(W& w, double v) {
        // JSON has no spelling for NaN or infinity. Writing 0 keeps the key present, which matters
        // for required fields such as "durationSeconds", where a missing key would make the record
        // unreadable.
        w.f64(std::isfinite(v) ? v : 0.0);
    }
};

// A number stored as a 32-bit float: one too large for it becomes an
// infinity, as narrowing does, and the writers then leave it out or zero it.
struct LooseF32 {
    template <class Src>
    static bool read(Src& src, float& out) {
        const auto k = src.peek();
        if (!k) return false;
        // Only the range is treated loosely; a string or null in place of the number still fails
        // the read.
        if (*k != json::Kind::Number) return json::fail_type(src, "f32");
        json::NumberRef n;
        if (!src.read_number(n)) return false;
        // False here means the number does not fit a float, for instance 1e40. The token is
        // already consumed at this point, so the code below may simply choose a substitute and go
        // on.
        if (n.to_f32(out)) return true;
        // The sign is taken from the kind or from the first character of the token, because either
        // may be the one that shows it; the test for an empty text protects front(). So 1e40
        // becomes plus infinity and -1e40 minus infinity.
        const bool negative = n.kind == json::NumberKind::Negative || (!n.raw.empty() && n.raw.front() == '-');
        out = negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
        return true;
    }
    template <class W>
    static void write(W& w, float v) {
        // Used for list elements, where dropping a value would shift the ones behind it: 0.5,
        // infinity, 1.5 is written as 0.5, 0, 1.5.
        w.f32(std::isfinite(v) ? v : 0.0f);
    }
};

}  // namespace dovar::library_codec

namespace dovar::json {

// Any string: the nine codes, else "other"; also {"code": null}, where an
// unknown code is "other" as well. null fails.
template <>
struct Codec<RecordingLanguage> {
    template <class Src>
    static bool read(Src& src, RecordingLanguage& out) {
        const auto k = src.peek();
        if (!k) return false;
        if (*k == Kind::Object) return read_object(src, out);
        if (*k != Kind::String) return fail_type(src, "string or map");
        std::string_view word;
        if (!src.read_string(word)) return false;
        // An unknown code is not kept: "xx" reads as Other and is written back as "other", so
        // saving a record loses the original code.
        out = recording_language_from_word(word);
        return true;
    }
    template <class W>
    static void write(W& w, RecordingLanguage v) {
        w.string(recording_language_code(v));
    }

private:
    // Accepts exactly one member whose value is null, as in {"de": null}. The errors come in a
    // fixed order: an empty map first, then broken JSON, then a second key, and only at the end a
    // value that is not null.
    template <class Src>
    static bool read_object(Src& src, RecordingLanguage& out) {
        if (!src.begin_object()) return false;
        std::string_view key;
        Step step = src.next_member(true, key);
        if (step == Step::Error) return false;
        if (step == Step::End) {
            return detail::fail_found(src, ReadErrorKind::InvalidValue, "an empty map", "map with a single key");
        }
        // Has to be worked out before the next call of next_member, which receives the same key
        // variable and may overwrite it.
        const RecordingLanguage language = recording_language_from_word(key);
        const auto vk = src.peek();
        if (!vk) return false;
        const bool unit = *vk == Kind::Null;
        std::string found;
        // Both branches must move past the value, or next_member would start in the middle of it.
        // For a value other than null the description is kept in "found" for the error raised
        // further down.
        if (unit ? !src.read_null() : !detail::describe_pending(src, found)) return false;
        step = src.next_member(false, key);
        if (step == Step::Error) return false;
        if (step == Step::Value) {
            return detail::fail_found(src, ReadErrorKind::InvalidValue, "a map with more than one key",
                                      "map with a single key");
        }
        // Reported only after the check for a second key, so {"de": 1, "en": null} is refused for
        // its two keys and {"de": 1} for its value.
        if (!unit) return detail::fail_found(src, ReadErrorKind::InvalidType, found, "unit variant");
        out = language;
        return true;
    }
};

}  // namespace dovar::json

namespace dovar {

// The part records read by the record layer; writers by hand where the
// stored form leaves values out.
constexpr auto json_record(std::type_identity<Corrections>) {
    using namespace json;
    using C = Corrections;
    // "learned" alone is marked as defaulted; once a "corrections" object is present, the other
    // five counters have to be in it.
    return record("Corrections", field("commands", &C::commands), field("fillers", &C::fillers),
                  field("duplicates", &C::duplicates), field("selfCorrections", &C::selfCorrections),
                  field("listItems", &C::listItems), field("learned", &C::learned, defaulted));
}

constexpr auto json_record(std::type_identity<Timings>) {
    using namespace json;
    using T = Timings;
    // The whole "timings" object may be missing from a record, but one that is present needs all
    // four times.
    return record("Timings", field("asrMs", &T::asrMs), field("rulesMs", &T::rulesMs), field("polishMs", &T::polishMs),
                  field("summaryMs", &T::summaryMs));
}

constexpr auto json_record(std::type_identity<Entry>) {
    using namespace json;
    using E = Entry;
    return record("Entry", field("token", &E::token), field("category", &E::category), field("original", &E::original),
                  field("source", &E::source));
}

constexpr auto json_record(std::type_identity<Anonymized>) {
    using namespace json;
    using A = Anonymized;
    return record("Anonymized", field("text", &A::text), field("entries", &A::entries),
                  field("excluded", &A::excluded, defaulted));
}

constexpr auto json_record(std::type_identity<Refined>) {
    using namespace json;
    using R = Refined;
    // "templateName" is the one key that may be missing; it then stays an empty string.
    return record("Refined", field("format", &R::format), field("text", &R::text), field("createdMs", &R::createdMs),
                  field("aiGenerated", &R::aiGenerated), field("templateName", &R::templateName, defaulted));
}

constexpr auto json_record(std::type_identity<TypeUndo>) {
    using namespace json;
    using T = TypeUndo;
    // Each field is defaulted, so {} is a valid undo record that says nothing was changed.
    return record("TypeUndo", field("category", &T::category, defaulted),
                  field("labelAdded", &T::labelAdded, defaulted), field("folderMoved", &T::folderMoved, defaulted),
                  field("folderBefore", &T::folderBefore, defaulted));
}

constexpr auto json_record(std::type_identity<AudioSpan>) {
    using namespace json;
    using A = AudioSpan;
    using library_codec::FiniteF64;
    return record("AudioSpan", field<FiniteF64>("startSeconds", &A::startSeconds),
                  field<FiniteF64>("seconds", &A::seconds));
}

constexpr auto json_record(std::type_identity<AudioNotes>) {
    using namespace json;
    using A = AudioNotes;
    // "endedEarlyMs" is written only when it has a value, so a missing key, not a 0, tells that
    // the file did not end early.
    return record("AudioNotes", field("qpMode", &A::qpMode, defaulted), field("damaged", &A::damaged, defaulted),
                  field("endedEarlyMs", &A::endedEarlyMs, defaulted).only_when_present());
}

constexpr auto json_record(std::type_identity<Segment>) {
    using namespace json;
    using S = Segment;
    using library_codec::LooseF32;
    // Serves reading only, since Codec<Segment> writes by hand. Each key which that writer may
    // leave out has to be defaulted here, otherwise a segment written without it could not be read
    // again. The order of the fields is also the order of the array form.
    return record("Segment", field("start", &S::start), field("end", &S::end), field("text", &S::text),
                  field<ListOf<LooseF32>>("words", &S::words, defaulted), field("speaker", &S::speaker, defaulted),
                  field<OptionalOf<LooseF32>>("speakerConfidence", &S::speakerConfidence, defaulted),
                  field("personId", &S::personId, defaulted), field("edited", &S::edited, defaulted),
                  field("display", &S::display, defaulted));
}

constexpr auto json_record(std::type_identity<SpeakerInfo>) {
    using namespace json;
    using S = SpeakerInfo;
    using library_codec::LooseF32;
    // Used for reading; the writer is in Codec<SpeakerInfo>. As with segments, the keys that the
    // writer may drop are exactly the defaulted ones, and "index" stays required.
    return record("SpeakerInfo", field("index", &S::index), field("suggestion", &S::suggestion, defaulted),
                  field<OptionalOf<LooseF32>>("probability", &S::probability, defaulted),
                  field("level", &S::level, defaulted), field("rejected", &S::rejected, defaulted));
}

}  // namespace dovar

namespace dovar::json {

// Segments and speaker entries leave out what is absent or empty; a float
// that is not finite is written as 0 where it is required and left out
// where it is optional.
template <>
struct Codec<Segment> {
    // Specialised ahead of the Vorgang description because C++ wants an explicit specialisation
    // declared before the first use that would instantiate the general template. Both forms,
    // object and array, follow the json_record above.
    template <class Src>
    static bool read(Src& src, Segment& out) {
        const auto k = src.peek();
        if (!k) return false;
        if (*k == Kind::Object) return detail::read_record_object(src, out);
        if (*k == Kind::Array) return detail::read_record_array(src, out);
        return fail_type(src, "struct Segment");
    }
    // Does not consult json_record, so a new member of Segment must be added here as well or it is
    // read but lost on the next save. The keys keep the order of the description.
    template <class W>
    static void write(W& w, const Segment& s) {
        w.begin_object();
        w.key("start");
        // start and end are required when read, so a value that is not finite is replaced by 0 and
        // not dropped.
        library_codec::FiniteF64::write(w, s.start);
        w.key("end");
        library_codec::FiniteF64::write(w, s.end);
        w.key("text");
        w.string(s.text);
        if (!s.words.empty()) {
            w.key("words");
            w.begin_array();
            for (const float t : s.words) library_codec::LooseF32::write(w, t);
            w.end_array();
        }
        // Tests whether a speaker is assigned, not its number, so speaker 0 is written like any
        // other.
        if (s.speaker) {
            w.key("speaker");
            w.u64(*s.speaker);
        }
        // The test for a finite value comes on top of the one for presence: a confidence read as
        // 1e40 is held as infinity, and here its key disappears. A reader then sees no confidence,
        // not a false 0.
        if (s.speakerConfidence && std::isfinite(*s.speakerConfidence)) {
            w.key("speakerConfidence");
            w.f32(*s.speakerConfidence);
        }
        if (s.personId) {
            w.key("personId");
            w.string(*s.personId);
        }
        // An edited text that is present but empty is still written, so it stays distinct from a
        // segment without an edit.
        if (s.edited) {
            w.key("edited");
            w.string(*s.edited);
        }
        if (s.display) {
            w.key("display");
            w.string(*s.display);
        }
        w.end_object();
    }
};

template <>
struct Codec<SpeakerInfo> {
    template <class Src>
    static bool read(Src& src, SpeakerInfo& out) {
        const auto k = src.peek();
        if (!k) return false;
        if (*k == Kind::Object) return detail::read_record_object(src, out);
        if (*k == Kind::Array) return detail::read_record_array(src, out);
        return fail_type(src, "struct SpeakerInfo");
    }
    // Written by hand to omit absent and empty parts, so an entry with nothing but an index
    // becomes {"index": 2}. A new member needs a line here and a defaulted field in the
    // description.
    template <class W>
    static void write(W& w, const SpeakerInfo& s) {
        w.begin_object();
        w.key("index");
        w.u64(s.index);
        if (s.suggestion) {
            w.key("suggestion");
            w.string(*s.suggestion);
        }
        if (s.probability && std::isfinite(*s.probability)) {
            w.key("probability");
            w.f32(*s.probability);
        }
        if (s.level) {
            w.key("level");
            json::Codec<SpeakerLevel>::write(w, *s.level);
        }
        if (!s.rejected.empty()) {
            w.key("rejected");
            w.begin_array();
            for (const auto& id : s.rejected) w.string(id);
            w.end_array();
        }
        w.end_object();
    }
};

}  // namespace dovar::json

namespace dovar::library_codec {

// ---- Tolerant summary reading on any reader ---------------------------------------

inline bool is_integer_token(std::string_view raw) noexcept {
    // Looks only for the marks of a fraction or an exponent and takes for granted that the text is
    // a JSON number. "-12" counts as an integer; "1e3" and "4.0" do not, although their values are
    // whole.
    return !raw.empty() && raw.find_first_of(".eE") == std::string_view::npos;
}

// Flattens an object in a summary list to one line. String and number members are taken, others
// skipped, and the texts are joined in the order of their keys, so the order in the source has no
// influence: {"who": "team", "task": "call back"} gives "call back – team". When nothing usable is
// found, the item stays unset and the result is still true.
template <class Src>
bool read_summary_item_object(Src& src, std::optional<std::string>& item) {
    if (!src.begin_object()) return false;
    std::vector<std::pair<std::string, std::string>> parts;
    std::vector<std::string> keys;
    for (bool first = true;; first = false) {
        std::string_view key;
        const json::Step step = src.next_member(first, key);
        if (step == json::Step::End) break;
        if (step == json::Step::Error) return false;
        std::string k(key);
        // Compiled only for sources that can deliver the same key twice. Each key is remembered
        // before its value is looked at, so a repeat fails even when the first value was one that
        // gets skipped, as in {"a": null, "a": "x"}.
        if constexpr (Src::kKeysMayRepeat) {
            for (const auto& seen : keys) {
                if (seen == k) return src.fail(json::ReadErrorKind::Syntax, "duplicate key \"" + k + "\"");
            }
            keys.push_back(k);
        }
        const auto kind = src.peek();
        if (!kind) return false;
        if (*kind == json::Kind::String) {
            std::string text;
            if (!src.read_string(text)) return false;
            parts.emplace_back(std::move(k), std::move(text));
        } else if (*kind == json::Kind::Number) {
            json::NumberRef n;
            if (!src.read_number(n)) return false;
            // A number that has no text because it overflows is left out; its token has been read,
            // so the loop goes on with the next member.
            if (auto text = summary_number_text(n)) parts.emplace_back(std::move(k), std::move(*text));
        } else if (!src.skip()) {
            return false;
        }
    }
    if (parts.empty()) return true;
    std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The bytes are an en dash in UTF-8, with a space on either side.
        if (i > 0) joined += " \xE2\x80\x93 ";
        joined += parts[i].second;
    }
    item = std::move(joined);
    return true;
}

// Returns true whenever the source could be read, even if nothing was added; false is kept for
// read errors. A bare number, a boolean, null or a nested list is skipped as an item, while a
// number inside an object does count.
template <class Src>
bool read_summary_item(Src& src, std::vector<std::string>& out) {
    const auto kind = src.peek();
    if (!kind) return false;
    std::optional<std::string> item;
    if (*kind == json::Kind::String) {
        item.emplace();
        if (!src.read_string(*item)) return false;
    } else if (*kind == json::Kind::Object) {
        if (!read_summary_item_object(src, item)) return false;
    } else if (!src.skip()) {
        return false;
    }
    if (!item) return true;
    std::string cleaned = clean_summary_item(*item);
    // The test for placeholders needs the cleaned text: "**Keine**" is recognised only after its
    // asterisks are gone. Repeated items are not filtered.
    if (!cleaned.empty() && !is_placeholder_item(cleaned)) out.push_back(std::move(cleaned));
    return true;
}

// Accepts what a list may look like in loose input: null gives an empty list, and a single string
// or object counts as a list of one, so "tasks": "call back" becomes one task. Earlier content of
// the output is dropped first.
template <class Src>
bool read_summary_items(Src& src, std::vector<std::string>& out) {
    out.clear();
    const auto kind = src.peek();
    if (!kind) return false;
    if (*kind == json::Kind::Null) return src.read_null();
    if (*kind != json::Kind::Array) return read_summary_item(src, out);
    if (!src.begin_array()) return false;
    for (bool first = true;; first = false) {
        const json::Step step = src.next_element(first);
        if (step == json::Step::End) return true;
        if (step == json::Step::Error) return false;
        if (!read_summary_item(src, out)) return false;
    }
}

// A value that is not a string, or a word that parse_category_word does not know, leaves the
// category empty without failing the summary.
template <class Src>
bool read_summary_category(Src& src, std::optional<RecordingCategory>& out) {
    out.reset();
    const auto kind = src.peek();
    if (!kind) return false;
    if (*kind != json::Kind::String) return src.skip();
    std::string_view word;
    if (!src.read_string(word)) return false;
    out = parse_category_word(word);
    return true;
}

// Must be declared before the template below: its argument does not depend on Src, so the compiler
// looks the name up where the template is defined, not where it is instantiated.
std::optional<std::string> summary_type_from_text(std::string_view text);

template <class Src>
bool read_summary_type(Src& src, std::optional<std::string>& out) {
    out.reset();
    const auto kind = src.peek();
    if (!kind) return false;
    if (*kind == json::Kind::String) {
        std::string_view text;
        if (!src.read_string(text)) return false;
        out = summary_type_from_text(text);
        return true;
    }
    // A numeric type is kept as its text, so 42 becomes "42"; a number that overflows leaves the
    // type empty.
    if (*kind == json::Kind::Number) {
        json::NumberRef n;
        if (!src.read_number(n)) return false;
        out = summary_number_text(n);
        return true;
    }
    return src.skip();
}

template <class Src>
bool read_summary_confidence(Src& src, std::optional<std::uint8_t>& out) {
    out.reset();
    const auto kind = src.peek();
    if (!kind) return false;
    if (*kind == json::Kind::Number) {
        json::NumberRef n;
        if (!src.read_number(n)) return false;
        double v = 0;
        // A number outside the range of a double, such as 1e999, leaves the confidence unset; the
        // token has been consumed, so reading carries on.
        if (n.to_f64(v)) out = summary_confidence_from_number(v);
        return true;
    }
    if (*kind == json::Kind::String) {
        std::string_view text;
        if (!src.read_string(text)) return false;
        out = summary_confidence_from_text(text);
        return true;
    }
    return src.skip();
}

// The position of a key is the index passed to read_summary_field and also its place in the array
// form. Moving an entry without its case would send values into the wrong member.
inline constexpr std::string_view kSummaryKeys[] = {"title",    "summary",      "tasks",     "deadlines", "openPoints",
                                                    "category", "participants", "decisions", "type",      "confidence"};
// Has to equal the length of the list above. read_summary also uses it as the index that means
// "unknown key", so it must not be a valid position.
inline constexpr std::size_t kSummaryFieldCount = 10;

// Reads the value that belongs to one position of kSummaryKeys. The index has to be below
// kSummaryFieldCount, since any number without a case of its own ends up as the confidence.
template <class Src>
bool read_summary_field(Src& src, Summary& out, std::size_t index) {
    switch (index) {
    case 0:
    case 1: {
        std::string& target = index == 0 ? out.title : out.summary;
        const auto kind = src.peek();
        if (!kind) return false;
        // Title and summary are the strict fields: a null or a number here fails the whole
        // summary, while the other fields turn unsuitable values into nothing.
        if (*kind != json::Kind::String) return json::fail_type(src, "a string");
        return src.read_string(target);
    }
    case 2: return read_summary_items(src, out.tasks);
    case 3: return read_summary_items(src, out.deadlines);
    case 4: return read_summary_items(src, out.openPoints);
    case 5: return read_summary_category(src, out.category);
    case 6: return read_summary_items(src, out.participants);
    case 7: return read_summary_items(src, out.decisions);
    case 8: return read_summary_type(src, out.type);
    default: return read_summary_confidence(src, out.confidence);
    }
}

// Fills a summary from an object or from an array of values in key order. No field is required: a
// short array such as ["Title", "Text"] leaves the rest at the defaults set by the reset in the
// first line, and so does a key that is missing from an object.
template <class Src>
bool read_summary(Src& src, Summary& out) {
    out = Summary{};
    const auto kind = src.peek();
    if (!kind) return false;
    if (*kind == json::Kind::Array) {
        if (!src.begin_array()) return false;
        std::size_t i = 0;
        for (bool first = true;; first = false) {
            const json::Step step = src.next_element(first);
            if (step == json::Step::End) return true;
            if (step == json::Step::Error) return false;
            // Checked before the element is read: positions 0 to 9 are fields, so an eleventh
            // element is refused whatever it contains.
            if (i == kSummaryFieldCount) {
                return src.fail(json::ReadErrorKind::InvalidLength, "expected fewer elements in array");
            }
            if (!read_summary_field(src, out, i++)) return false;
        }
    }
    if (*kind != json::Kind::Object) return json::fail_type(src, "struct Summary");
    if (!src.begin_object()) return false;
    bool seen[kSummaryFieldCount] = {};
    // Taken before the first key, so that check_keys at the end looks at the keys noted from here
    // on. It is unused when the source cannot repeat keys, hence the attribute.
    [[maybe_unused]] const std::size_t mark = src.key_mark();
    bool unknown = false;
    for (bool first = true;; first = false) {
        std::string_view key;
        const json::Step step = src.next_member(first, key);
        if (step == json::Step::End) break;
        if (step == json::Step::Error) return false;
        std::size_t index = kSummaryFieldCount;
        for (std::size_t i = 0; i < kSummaryFieldCount; ++i) {
            if (kSummaryKeys[i] == key) {
                index = i;
                break;
            }
        }
        if (index == kSummaryFieldCount) {
            // Unknown keys are ignored but still must not repeat. They are only noted here and
            // compared once at the end, whereas a repeated known key fails at once through "seen".
            if constexpr (Src::kKeysMayRepeat) {
                src.note_key(key);
                unknown = true;
            }
            // The value has to be skipped even though the key means nothing here, or the next call
            // of next_member would not stand at a member.
            if (!src.skip()) return false;
            continue;
        }
        if (seen[index]) {
            return src.fail(json::ReadErrorKind::Syntax, "duplicate field `" + std::string(key) + "`");
        }
        seen[index] = true;
        if (!read_summary_field(src, out, index)) return false;
    }
    if (unknown && !src.check_keys(mark)) return false;
    return true;
}

// "summary": null or the summary.
struct OptionalSummary {
    template <class Src>
    static bool read(Src& src, std::optional<Summary>& out) {
        const auto kind = src.peek();
        if (!kind) return false;
        if (*kind == json::Kind::Null) {
            out.reset();
            return src.read_null();
        }
        // Creates a fresh summary before reading, so after a failure the optional holds a partly
        // filled one and the caller has to go by the return value.
        out.emplace();
        return read_summary(src, *out);
    }
    template <class W>
    static void write(W& w, const std::optional<Summary>& v) {
        if (!v) return w.null();
        // Writes a list even when it is empty, as [], unlike the words of a segment or the
        // rejected entries of a speaker, which are left out.
        auto list = [&](std::string_view key, const std::vector<std::string>& items) {
            w.key(key);
            w.begin_array();
            for (const auto& item : items) w.string(item);
            w.end_array();
        };
        w.begin_object();
        w.key("title");
        w.string(v->title);
        w.key("summary");
        w.string(v->summary);
        list("tasks", v->tasks);
        list("deadlines", v->deadlines);
        list("openPoints", v->openPoints);
        // Left out when unset. The fixed name is written here, not the word that was read, so a
        // category given as "Notiz" comes out as "note".
        if (v->category) {
            w.key("category");
            json::Codec<RecordingCategory>::write(w, *v->category);
        }
        list("participants", v->participants);
        list("decisions", v->decisions);
        w.end_object();
    }
};

}  // namespace dovar::library_codec

namespace dovar {

constexpr auto json_record(std::type_identity<Vorgang>) {
    using namespace json;
    using V = Vorgang;
    using library_codec::FiniteF64;
    // Fields without "defaulted" must be present in every record. A new field belongs at the end
    // and should be defaulted: records saved without it then stay readable, and the positions of
    // the array form do not shift. The order has to match the members of Vorgang.
    return record(
        "Vorgang", field("id", &V::id), field("kind", &V::kind), field("origin", &V::origin, defaulted),
        field("status", &V::status), field("createdMs", &V::createdMs), field("recordedMs", &V::recordedMs),
        field<FiniteF64>("durationSeconds", &V::durationSeconds), field<FiniteF64>("speechSeconds", &V::speechSeconds),
        field("source", &V::source), field("mode", &V::mode), field("language", &V::language),
        field("targetApp", &V::targetApp, defaulted), field("targetBundle", &V::targetBundle, defaulted),
        field("folderId", &V::folderId, defaulted), field("labels", &V::labels, defaulted),
        field("segments", &V::segments, defaulted), field("rawText", &V::rawText), field("rulesText", &V::rulesText),
        field("modelText", &V::modelText, defaulted), field("text", &V::text),
        field("inserted", &V::inserted, defaulted), field("notInserted", &V::notInserted, defaulted),
        field("originalName", &V::originalName, defaulted), field("title", &V::title),
        field<library_codec::OptionalSummary>("summary", &V::summary, defaulted),
        field("refined", &V::refined, defaulted), field("anonymized", &V::anonymized, defaulted),
        field("corrections", &V::corrections, defaulted), field("modelCorrections", &V::modelCorrections, defaulted),
        field("promptVersion", &V::promptVersion), field("asrModel", &V::asrModel, defaulted),
        field("llmModel", &V::llmModel, defaulted), field("timings", &V::timings, defaulted),
        field("hasAudio", &V::hasAudio, defaulted), field("errorCode", &V::errorCode, defaulted),
        field("category", &V::category, defaulted), field("speakers", &V::speakers, defaulted),
        field("speakerCount", &V::speakerCount, defaulted), field("summaryStale", &V::summaryStale, defaulted),
        field("typeId", &V::typeId, defaulted), field("typeConfidence", &V::typeConfidence, defaulted),
        field("typeState", &V::typeState, defaulted), field("typeUndo", &V::typeUndo, defaulted).only_when_present(),
        field("audioNotes", &V::audioNotes, defaulted).only_when_present());
}

template <class Out>
void write_vorgang_json(const Vorgang& vorgang, Out& out) {
    // The generic writer follows the description above and reaches the hand-written codecs through
    // it, so "summary" passes through OptionalSummary and each segment through Codec<Segment>.
    json::write_json(out, vorgang);
}

}  // namespace dovar
