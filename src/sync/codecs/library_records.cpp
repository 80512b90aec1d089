/*
 * Converts library records such as recordings, summaries, speakers, types and templates between
 * JSON and their C++ types. Each reader consumes a JSON value and fixes the target type through
 * read_as, while the member writers add one fixed key to an object the caller is building, through
 * add_member. Nothing here keeps state, so the functions can be called in any order. What needs
 * care is the choice of codec, which has to agree between the reader and the writer of a record.
 */
#include "dovar/sync/codecs/library_records.hpp"

#include <utility>

#include "dovar/common/base64.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_writer.hpp"

namespace dovar::sync {
namespace {

// A conversion that fails comes back in the ReadResult, so the wrappers below add no checks of
// their own. C is named only where the default codec of T is not the wanted one.
template <class T, class C = json::Codec<T>>
ReadResult<T> read_as(json::Value value) {
    return json::from_value<T, C>(std::move(value));
}

// The tree writer cannot fail on these records; the Result leaves room for
// records whose conversion can.
template <class T, class C = json::Codec<T>>
Status add_member(json::Object& object, std::string_view key, const T& value) {
    object.insert_or_assign(std::string(key), json::to_value<T, C>(value));
    return {};
}

}  // namespace

ReadResult<storage::ObjectKind> read_object_kind_value(json::Value value) {
    return read_as<storage::ObjectKind>(std::move(value));
}

// Returns a full copy, so changing the result leaves the source value alone.
json::Value read_json_value(const json::Value& value) { return value; }

ReadResult<Vorgang> read_vorgang_value(json::Value value) { return read_as<Vorgang>(std::move(value)); }

ReadResult<std::vector<Segment>> read_segment_list_value(json::Value value) {
    return read_as<std::vector<Segment>>(std::move(value));
}
ReadResult<std::vector<Refined>> read_refined_list_value(json::Value value) {
    return read_as<std::vector<Refined>>(std::move(value));
}
ReadResult<std::vector<SpeakerInfo>> read_speaker_info_list_value(json::Value value) {
    return read_as<std::vector<SpeakerInfo>>(std::move(value));
}
ReadResult<std::vector<Entry>> read_anon_entry_list_value(json::Value value) {
    return read_as<std::vector<Entry>>(std::move(value));
}
// OptionalSummary decodes the optional as a whole, including the case without a summary.
// write_summary_member uses the same codec, so the two must change together.
ReadResult<std::optional<Summary>> read_summary_value(json::Value value) {
    return read_as<std::optional<Summary>, library_codec::OptionalSummary>(std::move(value));
}
ReadResult<std::optional<Anonymized>> read_anonymized_value(json::Value value) {
    return read_as<std::optional<Anonymized>>(std::move(value));
}
ReadResult<std::optional<TypeUndo>> read_type_undo_value(json::Value value) {
    return read_as<std::optional<TypeUndo>>(std::move(value));
}
ReadResult<Corrections> read_corrections_value(json::Value value) {
    return read_as<Corrections>(std::move(value));
}
ReadResult<Timings> read_timings_value(json::Value value) { return read_as<Timings>(std::move(value)); }

ReadResult<VorgangKind> read_vorgang_kind_value(json::Value value) { return read_as<VorgangKind>(std::move(value)); }
ReadResult<std::optional<VorgangOrigin>> read_vorgang_origin_value(json::Value value) {
    return read_as<std::optional<VorgangOrigin>>(std::move(value));
}
ReadResult<VorgangStatus> read_vorgang_status_value(json::Value value) {
    return read_as<VorgangStatus>(std::move(value));
}
ReadResult<RecordingLanguage> read_recording_language_value(json::Value value) {
    return read_as<RecordingLanguage>(std::move(value));
}
ReadResult<RecordingCategory> read_recording_category_value(json::Value value) {
    return read_as<RecordingCategory>(std::move(value));
}
ReadResult<std::optional<TypeState>> read_type_state_value(json::Value value) {
    return read_as<std::optional<TypeState>>(std::move(value));
}
ReadResult<std::optional<SpeakerLevel>> read_speaker_level_value(json::Value value) {
    return read_as<std::optional<SpeakerLevel>>(std::move(value));
}

ReadResult<std::vector<std::string>> read_string_list_value(json::Value value) {
    return read_as<std::vector<std::string>>(std::move(value));
}
// The default codec for a list of floats would decode its elements with the default float codec;
// naming ListOf with LooseF32 replaces that for each element.
ReadResult<std::vector<float>> read_f32_list_value(json::Value value) {
    return read_as<std::vector<float>, json::ListOf<library_codec::LooseF32>>(std::move(value));
}
// The codec is given for the inner vectors, so TypeVectorCodec sees one whole vector at a time and
// not single numbers.
ReadResult<std::vector<std::vector<float>>> read_vector_list_value(json::Value value) {
    return read_as<std::vector<std::vector<float>>, json::ListOf<library_codec::TypeVectorCodec>>(std::move(value));
}
ReadResult<std::uint8_t> json_value_to_u8(json::Value value) { return read_as<std::uint8_t>(std::move(value)); }
// OptionalOf handles the empty case and LooseF32 the number, so a single value follows the same
// number rules as the lists read by read_f32_list_value.
ReadResult<std::optional<float>> next_opt_f32_value(json::Value value) {
    return read_as<std::optional<float>, json::OptionalOf<library_codec::LooseF32>>(std::move(value));
}

// These three return plain or optional values instead of a ReadResult, so a caller gets no error
// to pass on when the input does not fit.
std::vector<std::string> read_summary_item_list(const json::Value& value) { return read_summary_items(value); }
// The dovar:: qualifier is required. Without it the name would find this function first and call
// itself without end; the same goes for read_summary_confidence.
std::optional<std::string> read_summary_type(const json::Value& value) { return dovar::read_summary_type(value); }
std::optional<std::uint8_t> read_summary_confidence(const json::Value& value) {
    return dovar::read_summary_confidence(value);
}

ReadResult<Examples> read_type_examples_value(json::Value value) { return read_as<Examples>(std::move(value)); }
// BuiltinFormat stands for the whole optional, not for the format inside it, so it also decides
// which inputs give an empty result. Wrapping it in OptionalOf would change that.
ReadResult<std::optional<text::RefineFormat>> read_optional_refine_format_value(json::Value value) {
    return read_as<std::optional<text::RefineFormat>, llm::template_codec::BuiltinFormat>(std::move(value));
}
ReadResult<std::vector<text::Replacement>> read_replacement_list_value(json::Value value) {
    return read_as<std::vector<text::Replacement>>(std::move(value));
}

// These three wrap a finished conversion in a Result and produce no error of their own. They take
// their record by value, so the caller's object is untouched.
Result<json::Value> write_person_value(Person person) { return json::to_value(person); }
Result<json::Value> write_recording_type_value(RecordingType type) { return json::to_value(type); }
Result<json::Value> write_template_value(llm::Template tmpl) { return json::to_value(tmpl); }

// Sets the list under the fixed key "replacements" of an object the caller owns. As with the
// writers below, an earlier value under the same key is replaced and other members are left alone.
Status write_replacements_object(json::Object& object, const std::vector<text::Replacement>& replacements) {
    return add_member(object, "replacements", replacements);
}
Status write_language_member(json::Object& object, RecordingLanguage language) {
    return add_member(object, "language", language);
}
Status write_segments_member(json::Object& object, const std::vector<Segment>& segments) {
    return add_member(object, "segments", segments);
}
// An empty optional is still handed to the codec and its result inserted, so the key "summary"
// exists after the call in both cases.
Status write_summary_member(json::Object& object, const std::optional<Summary>& summary) {
    return add_member<std::optional<Summary>, library_codec::OptionalSummary>(object, "summary", summary);
}
Status write_refined_member(json::Object& object, const std::vector<Refined>& refined) {
    return add_member(object, "refined", refined);
}
Status write_anonymized_member(json::Object& object, const std::optional<Anonymized>& anonymized) {
    return add_member(object, "anonymized", anonymized);
}
Status write_corrections_member(json::Object& object, const Corrections& corrections) {
    return add_member(object, "corrections", corrections);
}
Status write_timings_member(json::Object& object, const Timings& timings) {
    return add_member(object, "timings", timings);
}
// Takes an optional, while read_recording_category_value yields a plain category, so the two do
// not share a type and the empty case exists only on this side.
Status write_category_member(json::Object& object, const std::optional<RecordingCategory>& category) {
    return add_member(object, "category", category);
}
Status write_speakers_member(json::Object& object, const std::vector<SpeakerInfo>& speakers) {
    return add_member(object, "speakers", speakers);
}
Status write_type_state_member(json::Object& object, const std::optional<TypeState>& state) {
    return add_member(object, "typeState", state);
}
Status write_type_undo_member(json::Object& object, const std::optional<TypeUndo>& undo) {
    return add_member(object, "typeUndo", undo);
}
// Copies the JSON as it is, with no codec in between, so nested objects and arrays keep their form
// under "value".
Status write_value_member(json::Object& object, const json::Value& value) {
    object.insert_or_assign("value", value);
    return {};
}

// Use this for bytes that need not be text: 01 02 03 becomes AQID. The vector is a by-value
// parameter, so the caller's bytes stay as they are.
std::string encode_base64_bytes(std::vector<std::uint8_t> bytes) {
    return base64_encode(Base64::Standard, bytes);
}

// Copies the bytes one to one and neither encodes nor checks them, so the caller must pass bytes
// that already are text: 41 42 becomes "AB". The length is given explicitly, so a zero byte does
// not end the string, and an empty span gives an empty one.
json::Value bytes_to_json_string(ByteSpan bytes) {
    return json::Value(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Gives the caller its own Conflict from a const reference, leaving the original in place.
Conflict copy_conflict(const Conflict& conflict) { return conflict; }

}  // namespace dovar::sync
