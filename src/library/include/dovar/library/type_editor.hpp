#pragma once
// The type editor's save: what the front-end sends for a recording type, how
// every field is cleaned and limited, and the one read-change-write that
// creates or changes a type.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/library/recording_types.hpp"

namespace dovar {

inline constexpr std::size_t kTypeDescriptionMaxChars = 500;
inline constexpr std::size_t kTypeTriggerMaxChars = 40;
inline constexpr std::size_t kTypeMaxTriggers = 20;

// Every key may be missing; unknown keys are ignored.
struct TypeInput {
    std::optional<std::string> id;  // none: a new type
    std::string name;
    std::string color;
    std::string description;
    std::optional<RecordingCategory> base;
    std::vector<std::string> triggers;
    std::optional<std::string> labelId;
    std::optional<std::string> folderId;
    std::string instruction;
    std::optional<std::string> autoTemplateId;

    bool operator==(const TypeInput&) const = default;
};

constexpr auto json_record(std::type_identity<TypeInput>) {
    using namespace json;
    using I = TypeInput;
    return record("TypeInput", field("id", &I::id, optional_none), field("name", &I::name, defaulted),
                  field("color", &I::color, defaulted), field("description", &I::description, defaulted),
                  field("base", &I::base, optional_none), field("triggers", &I::triggers, defaulted),
                  field("labelId", &I::labelId, optional_none), field("folderId", &I::folderId, optional_none),
                  field("instruction", &I::instruction, defaulted),
                  field("autoTemplateId", &I::autoTemplateId, optional_none));
}

// Control characters become spaces, white space runs one space, the first
// 500 characters kept, trimmed.
std::string clean_type_description(std::string_view text);
// Each string split at ",", ";" and LF, each piece one cleaned line of at
// most 40 characters; empty pieces and repeats (lower-cased) dropped; 20 kept.
std::vector<std::string> clean_type_triggers(const std::vector<std::string>& input);

// Creates (no id) or changes the active type under the types-store lock and
// returns it as saved. E-DATA-01 for an id that names no active type (""
// included), E-APP-03 "name_empty" for an own type without a name, the
// store's errors; nothing is written on an error.
Result<RecordingType> save_recording_type(const TypeInput& input, const Clock& clock = system_clock());

}  // namespace dovar
