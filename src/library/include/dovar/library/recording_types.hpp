#pragma once
// Recording types: the record with its learned examples, the store
// "profil/arten.bin" with the built-in types merged in, its cached list, the
// listing order and the front-end's view of a type.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/library/vorgang.hpp"

namespace dovar {

using TypeVector = std::vector<float>;

// Learned examples; every vector was made with `model`.
struct Examples {
    std::optional<std::string> model;
    std::vector<TypeVector> positive;  // oldest first
    std::vector<TypeVector> negative;

    // Both lists empty: the examples are not written.
    bool empty() const noexcept { return positive.empty() && negative.empty(); }
    bool operator==(const Examples&) const = default;
};

inline constexpr std::size_t kMaxTypeExamples = 50;

struct RecordingType {
    std::string id;
    std::string name;
    std::string color = "slate";
    std::string description;
    RecordingCategory base = RecordingCategory::Note;
    std::vector<std::string> triggers;
    std::string instruction;
    std::optional<std::string> labelId;
    std::optional<std::string> folderId;
    std::optional<std::string> autoTemplateId;
    Examples examples;
    bool builtin = false;
    std::uint64_t updatedMs = 0;
    bool deleted = false;

    bool operator==(const RecordingType&) const = default;
};

}  // namespace dovar

namespace dovar::library_codec {

// A vector element: written as 0 when it is not finite, so that the file
// always reads back.
using TypeVectorCodec = json::ListOf<LooseF32>;

}  // namespace dovar::library_codec

namespace dovar {

constexpr auto json_record(std::type_identity<Examples>) {
    using namespace json;
    using E = Examples;
    using V = ListOf<library_codec::TypeVectorCodec>;
    return record("Examples", field("model", &E::model, defaulted), field<V>("positive", &E::positive, defaulted),
                  field<V>("negative", &E::negative, defaulted));
}

constexpr auto json_record(std::type_identity<RecordingType>) {
    using namespace json;
    using T = RecordingType;
    return record("RecordingType", field("id", &T::id), field("name", &T::name, defaulted),
                  field("color", &T::color, defaulted), field("description", &T::description, defaulted),
                  field("base", &T::base, defaulted), field("triggers", &T::triggers, defaulted),
                  field("instruction", &T::instruction, defaulted), field("labelId", &T::labelId, defaulted),
                  field("folderId", &T::folderId, defaulted),
                  field("autoTemplateId", &T::autoTemplateId, defaulted),
                  field("examples", &T::examples, defaulted).only_when_not_empty(),
                  field("builtin", &T::builtin, defaulted), field("updatedMs", &T::updatedMs, defaulted),
                  field("deleted", &T::deleted, defaulted));
}

// ---- The store ---------------------------------------------------------------------

// "profil/arten.bin" in the data folder.
std::filesystem::path recording_types_path();

// The cached list (read once, with the built-in types merged in), deleted
// types included; each call returns a copy. A missing file gives the three
// built-in types and is not created. E-APP-02 (read), E-APP-03 (unseal,
// parse), E-APP-04 (data key); nothing is cached after a failure.
Result<std::vector<RecordingType>> load_recording_types();

// The plaintext of the store for this list: {"types":[…]}, compact.
std::string recording_types_json(std::span<const RecordingType> types);
// The list from such a plaintext (also the array forms), without the merge.
Result<std::vector<RecordingType>> read_recording_types_json(std::string_view text);

// Writes the whole list as it is and replaces the cached list; on failure
// the file and the cache keep their content. Journals one "type" change
// after the lock is free.
Status save_recording_types(std::span<const RecordingType> types);

// One read-change-write of the list under the types-store lock: `change`
// gets the list as load_recording_types gives it and returns true to save.
// Its error ends it without writing. It must not call other areas (no
// embedding) or take other locks.
using RecordingTypesChange = std::function<Result<bool>(std::vector<RecordingType>&)>;
Status modify_recording_types(const RecordingTypesChange& change);

// Empties the cached list and the profile vectors: the next use reads the
// sealed file again.
void clear_recording_type_caches();

// ---- Built-in types -------------------------------------------------------------

inline constexpr std::string_view kBuiltinTypeIds[] = {"dictation", "note", "meeting"};

bool is_builtin_type_id(std::string_view id) noexcept;
// The defaults of "dictation", "meeting", else those of "note" under `id`.
RecordingType builtin_recording_type(std::string_view id);
// The three built-in types present, built in and not deleted, with their
// base and no name of their own; missing ones appended in their order.
std::vector<RecordingType> ensure_builtin_types(std::vector<RecordingType> types);

// ---- Order, names, view -----------------------------------------------------------

// Built-ins first (dictation, note, meeting), then by lower-cased name; stable.
void sort_recording_types(std::vector<RecordingType>& types);
// Loaded, without deleted types, sorted: the listing and the detection order.
Result<std::vector<RecordingType>> list_active_recording_types();
// The active type with this id; none when there is none or the types cannot be read.
std::optional<RecordingType> find_recording_type(std::string_view id);

// The native "category.<id>" text for a built-in type, else its name.
std::string recording_type_display_name(const RecordingType& type);
// Its own description, else the built-in text in the language, else "".
std::string recording_type_description(const RecordingType& type, bool german);
// The interface language is German.
bool ui_language_is_german();

struct RecordingTypeView {
    RecordingType type;  // name and description as shown, no examples
    std::uint64_t learned = 0;
};

RecordingTypeView recording_type_view(const RecordingType& type);
RecordingTypeView recording_type_view(const RecordingType& type, bool german);
// The view's JSON object: the type's keys, then "learned".
void write_recording_type_json(const RecordingTypeView& view, std::string& out);
// The views of every active type, in listing order, as a JSON array.
Result<std::string> recording_types_list_json();

// "types-changed" (null) to every window; nothing without an application handle.
void emit_types_changed();

// Fills the app lock's cache-drop slot of the recording types with
// clear_recording_type_caches. Called once at start-up.
void install_recording_type_services();

}  // namespace dovar
