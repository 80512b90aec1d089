#pragma once
// The library's records as the value trees that sync payloads carry, and
// back. The stores' own record descriptors do the work, so that a record
// synced in reads exactly as the store would read it. Readers take the value
// over and return the record or the reading error; callers report a reading
// error as E-APP-03 without its text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/bytes.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/json_reader.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/llm/templates.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/sync/state.hpp"
#include "dovar/text/profile.hpp"
#include "dovar/text/prompt_pieces.hpp"
#include "dovar/text/record_types.hpp"

namespace dovar::sync {

template <class T>
using ReadResult = std::expected<T, json::ReadError>;

// ---- Shared readers ---------------------------------------------------------------

ReadResult<storage::ObjectKind> read_object_kind_value(json::Value value);
// Any value, unchanged, as a tree of its own.
json::Value read_json_value(const json::Value& value);

// ---- Recording record and its parts ---------------------------------------------

ReadResult<Vorgang> read_vorgang_value(json::Value value);

ReadResult<std::vector<Segment>> read_segment_list_value(json::Value value);
ReadResult<std::vector<Refined>> read_refined_list_value(json::Value value);
ReadResult<std::vector<SpeakerInfo>> read_speaker_info_list_value(json::Value value);
ReadResult<std::vector<Entry>> read_anon_entry_list_value(json::Value value);
// null gives none.
ReadResult<std::optional<Summary>> read_summary_value(json::Value value);
ReadResult<std::optional<Anonymized>> read_anonymized_value(json::Value value);
ReadResult<std::optional<TypeUndo>> read_type_undo_value(json::Value value);
ReadResult<Corrections> read_corrections_value(json::Value value);
ReadResult<Timings> read_timings_value(json::Value value);

ReadResult<VorgangKind> read_vorgang_kind_value(json::Value value);
ReadResult<std::optional<VorgangOrigin>> read_vorgang_origin_value(json::Value value);
ReadResult<VorgangStatus> read_vorgang_status_value(json::Value value);
ReadResult<RecordingLanguage> read_recording_language_value(json::Value value);
ReadResult<RecordingCategory> read_recording_category_value(json::Value value);
ReadResult<std::optional<TypeState>> read_type_state_value(json::Value value);
ReadResult<std::optional<SpeakerLevel>> read_speaker_level_value(json::Value value);

ReadResult<std::vector<std::string>> read_string_list_value(json::Value value);
ReadResult<std::vector<float>> read_f32_list_value(json::Value value);
ReadResult<std::vector<std::vector<float>>> read_vector_list_value(json::Value value);
// An integer from 0 to 255.
ReadResult<std::uint8_t> json_value_to_u8(json::Value value);
// null gives none; any number the nearest 32-bit float.
ReadResult<std::optional<float>> next_opt_f32_value(json::Value value);

// The summary's lenient sub-rules; they never fail.
std::vector<std::string> read_summary_item_list(const json::Value& value);
std::optional<std::string> read_summary_type(const json::Value& value);
std::optional<std::uint8_t> read_summary_confidence(const json::Value& value);

// ---- Type examples, template kind, replacements ---------------------------------

ReadResult<Examples> read_type_examples_value(json::Value value);
ReadResult<std::optional<text::RefineFormat>> read_optional_refine_format_value(json::Value value);
ReadResult<std::vector<text::Replacement>> read_replacement_list_value(json::Value value);

// ---- Writers ------------------------------------------------------------------------

// Whole records; E-APP-03 without detail when no tree can be built.
Result<json::Value> write_person_value(Person person);
Result<json::Value> write_recording_type_value(RecordingType type);
Result<json::Value> write_template_value(llm::Template tmpl);

// Each adds one member to the object under construction.
Status write_replacements_object(json::Object& object, const std::vector<text::Replacement>& replacements);
Status write_language_member(json::Object& object, RecordingLanguage language);
Status write_segments_member(json::Object& object, const std::vector<Segment>& segments);
Status write_summary_member(json::Object& object, const std::optional<Summary>& summary);
Status write_refined_member(json::Object& object, const std::vector<Refined>& refined);
Status write_anonymized_member(json::Object& object, const std::optional<Anonymized>& anonymized);
Status write_corrections_member(json::Object& object, const Corrections& corrections);
Status write_timings_member(json::Object& object, const Timings& timings);
Status write_category_member(json::Object& object, const std::optional<RecordingCategory>& category);
Status write_speakers_member(json::Object& object, const std::vector<SpeakerInfo>& speakers);
Status write_type_state_member(json::Object& object, const std::optional<TypeState>& state);
Status write_type_undo_member(json::Object& object, const std::optional<TypeUndo>& undo);
// "value": a copy of the given tree.
Status write_value_member(json::Object& object, const json::Value& value);

// Standard alphabet with padding (record values such as search codes).
std::string encode_base64_bytes(std::vector<std::uint8_t> bytes);
// A JSON string holding the same bytes.
json::Value bytes_to_json_string(ByteSpan bytes);
Conflict copy_conflict(const Conflict& conflict);

// What a payload reader expects where a value has the wrong kind.
inline constexpr std::string_view kVersionedTypeText = "struct Versioned";
inline constexpr std::string_view kSealedFieldsTypeText = "struct SealedFields";
inline constexpr std::string_view kPayloadTypeText = "struct Payload";

}  // namespace dovar::sync
