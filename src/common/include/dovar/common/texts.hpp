#pragma once
// The program's own texts: the English and German message bundles built from
// the text documents compiled in from i18n/, the interface language, and the
// lookup `tr` that every area uses for menus, notifications and errors.

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/json_value.hpp"

namespace dovar {

// One placeholder value: replaces "{name}" in the looked-up text.
struct TrArg {
    std::string_view name;
    std::string_view value;
};

// The text of `key` in the interface language, else in English, else the key
// itself; then each pair in order replaces every "{name}" of the text left by
// the pairs before it. Never fails.
std::string tr(std::string_view key, std::initializer_list<TrArg> args = {});
std::string tr(std::string_view key, std::span<const TrArg> args);

// The interface language code ("en" or "de"). Detected on the first read;
// start-up sets it once after the settings are loaded.
std::string current_ui_language();
void set_ui_language(std::string code);

// The system's first preferred language cut to its language code, if a bundle
// exists for it; "en" otherwise.
std::string detect_ui_language();

// The text of `key` in the bundle of `language`, or nothing.
std::optional<std::string> lookup_native_message(std::string_view language, std::string_view key);

// The same search within one merged bundle: the full dotted path from the
// root; for "native." keys the path below every section, sections in byte
// order; for "native.errors." keys the code in every section's "errors".
std::optional<std::string> lookup_in_bundle(const json::Value& bundle, std::string_view key);

// The string at the dotted path below `root`, or nothing. Empty names
// (".." or a dot at either end) match only empty member names.
std::optional<std::string> lookup_bundle_path(const json::Value& root, std::string_view key);

struct NativeBundle {
    std::string language;
    json::Value root;  // null when the base document does not parse
};

// The bundles, first "en", then "de"; built once on first use, then read
// without locks.
const std::vector<NativeBundle>& load_native_bundles();

// A base document merged with feature documents in the given order: every
// top-level member of a feature document that parses to an object replaces
// the bundle member of the same name. Null when the base does not parse; the
// base as it is when it parses to something other than an object.
json::Value build_bundle(std::string_view base_text, std::span<const std::string_view> feature_texts);

// The feature documents in merge order ("intake", "security", ... "sync").
std::span<const std::string_view> feature_document_names() noexcept;

// A text document compiled into the program: i18n/<language>/<name>.json.
struct TextDocument {
    std::string_view language;
    std::string_view name;
    std::string_view text;
};

// Every compiled-in document, in the order of their paths.
std::span<const TextDocument> text_documents() noexcept;

// The compiled-in Linux overlays, i18n/linux/<language>/texts.json: texts that
// name Linux things where the catalogue names the Mac's, plus a "linux" section.
std::span<const TextDocument> linux_overlay_documents() noexcept;

// `overlay` laid over `bundle` text by text: objects merge member by member,
// anything else replaces what stands at its place.
void lay_over(json::Value& bundle, const json::Value& overlay);

}  // namespace dovar
