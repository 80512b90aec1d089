#pragma once
// Refinement templates: the record, the sealed store "profil/aufbereitungen.bin"
// with the five built-in templates merged in, its process-wide cache, the
// ordered list for menus and commands, and the date text of template
// placeholders.
//
// Locks: the cache mutex is held for one whole load (reading and parsing
// included) and one whole save (writing included). Every read-change-write
// also holds the store's writer lock from load to save (`TemplateWriteLock`,
// `update_templates`), so that concurrent changes never lose each other; the
// writer lock is taken before the cache mutex. The "template" sync change is
// journaled once the outermost writer lock is released.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/text/prompt_pieces.hpp"
#include "dovar/text/record_types.hpp"

namespace dovar::llm {

using text::RefineFormat;

// Members in stored key order.
struct Template {
    std::string id;           // UUID v7 for own templates; the format name for built-ins
    std::string name;         // own templates only; empty for built-ins
    std::string instruction;  // built-in: empty means the base prompt of its format
    bool markdown = true;
    bool sign = false;
    bool visible = true;
    std::uint32_t order = 0;
    std::optional<RefineFormat> builtin;  // none for own templates
    std::uint64_t updatedMs = 0;
    bool deleted = false;  // an own template kept as a deletion marker

    bool operator==(const Template&) const = default;
};

namespace template_codec {

// A format name, null, or the object form {"<name>": null}; an unknown name
// is an error. Written as the name or null.
struct BuiltinFormat {
    template <class Src>
    static bool read(Src& src, std::optional<RefineFormat>& out) {
        const auto k = src.peek();
        if (!k) return false;
        if (*k == json::Kind::Null) {
            out.reset();
            return src.read_null();
        }
        if (*k == json::Kind::String) {
            out.emplace();
            return json::Codec<RefineFormat>::read(src, *out);
        }
        if (*k != json::Kind::Object) return json::fail_type(src, "string or map");
        if (!src.begin_object()) return false;
        std::string_view key;
        json::Step step = src.next_member(true, key);
        if (step == json::Step::Error) return false;
        if (step == json::Step::End) return src.fail(json::ReadErrorKind::InvalidValue, "expected map with a single key");
        const auto format = text::refine_format_from_name(key);
        const std::string name(key);
        const auto vk = src.peek();
        if (!vk) return false;
        if (*vk != json::Kind::Null) return json::fail_type(src, "unit variant");
        if (!src.read_null()) return false;
        step = src.next_member(false, key);
        if (step == json::Step::Error) return false;
        if (step == json::Step::Value) return src.fail(json::ReadErrorKind::InvalidValue, "expected map with a single key");
        if (!format) return src.fail(json::ReadErrorKind::UnknownVariant, "unknown variant `" + name + "`");
        out = *format;
        return true;
    }
    template <class W>
    static void write(W& w, const std::optional<RefineFormat>& v) {
        if (v) {
            json::Codec<RefineFormat>::write(w, *v);
        } else {
            w.null();
        }
    }
};

}  // namespace template_codec

// "id" required; every other key optional with the member's initial value.
constexpr auto json_record(std::type_identity<Template>) {
    using namespace json;
    using T = Template;
    return record("Template", field("id", &T::id), field("name", &T::name, defaulted),
                  field("instruction", &T::instruction, defaulted), field("markdown", &T::markdown, defaulted),
                  field("sign", &T::sign, defaulted), field("visible", &T::visible, defaulted),
                  field("order", &T::order, defaulted),
                  field<template_codec::BuiltinFormat>("builtin", &T::builtin, defaulted),
                  field("updatedMs", &T::updatedMs, defaulted), field("deleted", &T::deleted, defaulted));
}

// ---- Built-in templates -----------------------------------------------------------

// In merge order (index 0 to 4).
inline constexpr std::array<RefineFormat, 5> kBuiltinTemplateFormats = {
    RefineFormat::Email, RefineFormat::WorkInstruction, RefineFormat::Letter, RefineFormat::Memo,
    RefineFormat::Bullets};

// False for email and letter, true for every other format.
bool builtin_markdown_default(RefineFormat format) noexcept;
// True for email and letter, false for every other format.
bool builtin_sign_default(RefineFormat format) noexcept;

// A fresh built-in: id the format's name, empty name and instruction, the
// format's defaults, visible, updatedMs 0, not deleted.
Template builtin_template(RefineFormat format, std::uint32_t order);

// Every built-in present: an existing one gets its format, deleted false and
// an empty name; a missing one is appended with the order max(index, highest
// order in the list + 1), 0 for an empty list.
std::vector<Template> merge_builtin_templates(std::vector<Template> templates);

// ---- The store -----------------------------------------------------------------------

// The data folder's "profil/aufbereitungen.bin".
std::filesystem::path templates_path();

// The cached merged list (a copy), deleted templates included: stored order,
// then the built-ins the merge added. A missing file gives the built-ins and
// is not created. E-APP-02 (read), E-APP-03 (unseal or parse, the parser's
// message as detail), E-APP-04 (data key); nothing is cached after a failure.
Result<std::vector<Template>> load_templates();

// Writes the whole list as it is ({"templates":[…]}) and makes it the cache;
// on failure the file and the cache keep their content. Takes the writer
// lock; the sync change is journaled when the outermost writer lock goes.
Status save_templates(std::span<const Template> templates);

// The store's writer lock, re-entrant on one thread. Hold it from
// load_templates to save_templates for a read-change-write. Never hold it
// while calling into another area, sending events or waiting on a model.
class TemplateWriteLock {
public:
    TemplateWriteLock();
    ~TemplateWriteLock();
    TemplateWriteLock(const TemplateWriteLock&) = delete;
    TemplateWriteLock& operator=(const TemplateWriteLock&) = delete;
};

// Gets the list as load_templates gives it and returns whether to save it.
// Its error ends the change without writing. It must not call other areas.
using TemplatesChange = std::function<Result<bool>(std::vector<Template>& templates)>;

// Load, change and save under the writer lock; the change is journaled after
// the lock is released. The load's, the change's or the save's error.
Status update_templates(const TemplatesChange& change);

// Not deleted, by order ascending; equal orders keep the stored order.
Result<std::vector<Template>> ordered_templates();

// The first of ordered_templates whose id equals `id` byte for byte;
// E-DATA-01 when there is none, or the load error.
Result<Template> find_template_by_id(std::string_view id);

// Empties the cache: the next load reads the file again (the app lock).
void clear_templates_cache();

// The plaintext of the store for this list, compact, keys in record order.
std::string templates_json(std::span<const Template> templates);
// The stored list from such a plaintext ({"templates": …}, [list], or {}),
// without the merge; E-APP-03 with the parser's message as detail.
Result<std::vector<Template>> read_templates_json(std::string_view text);

// ---- Texts ------------------------------------------------------------------------------

// The calendar date of the instant with the local UTC offset in force at the
// clock's current time (not at the instant): "05.03.2026" for German,
// "2026-03-05" for every other language.
std::string template_date_text(std::uint64_t epoch_ms, RecordingLanguage language,
                               const Clock& clock = system_clock());

// A built-in's native name "format.<format>" in the interface language, else
// the template's own name (the `templateName` of a refinement).
std::string template_display_name(const Template& t);

}  // namespace dovar::llm
