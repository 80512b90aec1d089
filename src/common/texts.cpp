/*
 * Resolves dotted keys to user interface texts. On first use the documents of each language are
 * merged into one tree: core, then features, then Linux overlays; the trees stay unchanged for the
 * rest of the process. tr() looks in the current language, then in English, then falls back to the
 * key itself, and fills the placeholders last. The current language is detected on first need
 * unless it was set before, and a shared mutex guards it.
 */
#include "dovar/common/texts.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "dovar/common/locale.hpp"

namespace dovar {

namespace {

// Merge order of the feature documents; a later one wins a shared top-level name.
constexpr std::array<std::string_view, 17> kFeatureDocuments = {
    "intake", "security", "shell", "transcript", "speakers", "models2", "category", "folders", "account",
    "activitylog", "search", "types", "templates", "knowledge", "brain", "ask", "sync",
};

// Bundle list order: English first, it is the fallback of every lookup.
constexpr std::array<std::string_view, 2> kBundleLanguages = {"en", "de"};

// The closing dot belongs to the prefix, so a key such as "natively.x" does not match.
constexpr std::string_view kNativePrefix = "native.";
constexpr std::string_view kNativeErrorsPrefix = "native.errors.";

// An absent document reads as empty text, which does not parse either.
std::string_view document_text(std::string_view language, std::string_view name) {
    for (const TextDocument& document : text_documents()) {
        if (document.language == language && document.name == name) return document.text;
    }
    return {};
}

// The name is taken whole, dots included; only string_at() splits a key.
const json::Value* member(const json::Value& value, std::string_view name) {
    const json::Object* object = value.as_object();
    if (object == nullptr) return nullptr;
    const auto found = object->find(name);
    return found == object->end() ? nullptr : &found->second;
}

// Walks one object level per dot: "a.b.c" visits a, b and c. A missing member, a non-object on the
// way or a non-string at the end gives null. The pointer refers into root.
const std::string* string_at(const json::Value& root, std::string_view key) {
    const json::Value* current = &root;
    while (true) {
        const auto dot = key.find('.');
        // Without a further dot the length is npos, which takes the whole rest as the last name.
        current = member(*current, key.substr(0, dot));
        if (current == nullptr) return nullptr;
        if (dot == std::string_view::npos) break;
        key.remove_prefix(dot + 1);
    }
    return current->as_string();
}

// code stays empty until the language is detected or set; mutex guards every access to it.
struct UiLanguage {
    std::shared_mutex mutex;
    std::optional<std::string> code;
};

UiLanguage& ui_language() {
    static UiLanguage state;
    return state;
}

// Every "{name}" of `text` becomes `value`; the inserted value is not searched again.
void fill_placeholder(std::string& text, std::string_view name, std::string_view value) {
    std::string pattern;
    pattern.reserve(name.size() + 2);
    pattern.append(1, '{').append(name).append(1, '}');

    std::size_t found = text.find(pattern);
    if (found == std::string::npos) return;
    std::string result;
    result.reserve(text.size() + value.size());
    std::size_t from = 0;
    while (found != std::string::npos) {
        // Copies the text between two matches and then the value; the search goes on behind the
        // placeholder in the old text, so a value containing its own "{name}" cannot loop.
        result.append(text, from, found - from).append(value);
        from = found + pattern.size();
        found = text.find(pattern, from);
    }
    result.append(text, from, std::string::npos);
    text = std::move(result);
}

}  // namespace

std::span<const std::string_view> feature_document_names() noexcept { return kFeatureDocuments; }

// Features replace whole top-level members, without merging inside them: {"a":{"x":1}} followed by
// {"a":{"y":2}} leaves only y in a. A feature that does not parse or is no object is skipped. An
// unparsable base gives a default Value, and a base that is no object is returned as it is.
json::Value build_bundle(std::string_view base_text, std::span<const std::string_view> feature_texts) {
    auto base = json::parse_value(base_text);
    if (!base) return json::Value();
    json::Value bundle = std::move(*base);
    json::Object* sections = bundle.as_object();
    if (sections == nullptr) return bundle;
    for (const std::string_view text : feature_texts) {
        auto feature = json::parse_value(text);
        if (!feature) continue;
        json::Object* members = feature->as_object();
        if (members == nullptr) continue;
        for (auto& [name, value] : *members) sections->insert_or_assign(name, std::move(value));
    }
    return bundle;
}

// Unlike build_bundle(), this merges in depth: {"a":{"x":1,"y":2}} under {"a":{"y":3}} becomes
// {"a":{"x":1,"y":3}}. Where either side is no object, the overlay's value replaces the one below.
void lay_over(json::Value& bundle, const json::Value& overlay) {
    json::Object* below = bundle.as_object();
    const json::Object* above = overlay.as_object();
    if (below == nullptr || above == nullptr) {
        bundle = overlay;
        return;
    }
    for (const auto& [name, value] : *above) {
        const auto found = below->find(name);
        if (found != below->end() && found->second.is_object() && value.is_object()) {
            lay_over(found->second, value);
        } else {
            below->insert_or_assign(name, value);
        }
    }
}

const std::vector<NativeBundle>& load_native_bundles() {
    // Initialisation of a local static runs once even with concurrent first callers, and the const
    // list can then be read without a lock.
    static const std::vector<NativeBundle> bundles = [] {
        std::vector<NativeBundle> list;
        for (const std::string_view language : kBundleLanguages) {
            std::array<std::string_view, kFeatureDocuments.size()> features;
            for (std::size_t i = 0; i < features.size(); ++i) {
                features[i] = document_text(language, kFeatureDocuments[i]);
            }
            json::Value bundle = build_bundle(document_text(language, "core"), features);
            // The program runs on Linux: its texts name Linux things.
            for (const TextDocument& overlay : linux_overlay_documents()) {
                if (overlay.language != language || !bundle.is_object()) continue;
                // The object check matters: lay_over() would let an overlay of another type
                // replace the entire bundle.
                if (auto parsed = json::parse_value(overlay.text); parsed && parsed->is_object()) lay_over(bundle, *parsed);
            }
            list.push_back({std::string(language), std::move(bundle)});
        }
        return list;
    }();
    return bundles;
}

// Follows the exact path only; the search through the sections belongs to lookup_in_bundle().
std::optional<std::string> lookup_bundle_path(const json::Value& root, std::string_view key) {
    if (const std::string* text = string_at(root, key)) return *text;
    return std::nullopt;
}

// Tries the exact path, then the key inside each section, then the sections' "errors" objects.
// "native.errors.io.full" passes all three steps, and the last one looks for a member named
// "io.full". The first hit wins, so an exact path hides a section's text.
std::optional<std::string> lookup_in_bundle(const json::Value& bundle, std::string_view key) {
    if (const std::string* text = string_at(bundle, key)) return *text;
    const json::Object* sections = bundle.as_object();
    if (sections == nullptr) return std::nullopt;

    // Core texts of a feature live in its section: native.lock.* stands at security.native.lock.*.
    if (key.starts_with(kNativePrefix)) {
        for (const auto& [name, section] : *sections) {
            if (const std::string* text = string_at(section, key)) return *text;
        }
    }
    // Error texts of a feature live in its "errors" object; the code is one
    // member name, dots and all.
    if (key.starts_with(kNativeErrorsPrefix)) {
        const std::string_view code = key.substr(kNativeErrorsPrefix.size());
        for (const auto& [name, section] : *sections) {
            const json::Value* errors = member(section, "errors");
            if (errors == nullptr) continue;
            const json::Value* text = member(*errors, code);
            // An entry that is no string does not end the search; the next section is tried.
            if (text != nullptr && text->is_string()) return *text->as_string();
        }
    }
    return std::nullopt;
}

std::optional<std::string> lookup_native_message(std::string_view language, std::string_view key) {
    for (const NativeBundle& bundle : load_native_bundles()) {
        // The matching language decides alone, even when it lacks the key; the step to English is
        // made in tr().
        if (bundle.language == language) return lookup_in_bundle(bundle.root, key);
    }
    return std::nullopt;
}

std::string detect_ui_language() {
    std::string code = preferred_language().value_or("en");
    // "de_DE" becomes "de". Without a separator the position is npos and the minimum keeps the
    // full length.
    code.resize(std::min(code.size(), code.find_first_of("_-")));
    for (char& c : code) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Only a language that has a bundle is returned, so "fr" ends as "en".
    for (const NativeBundle& bundle : load_native_bundles()) {
        if (bundle.language == code) return code;
    }
    return "en";
}

std::string current_ui_language() {
    UiLanguage& state = ui_language();
    {
        std::shared_lock lock(state.mutex);
        if (state.code) return *state.code;
    }
    // Detect outside the lock; a concurrent first reader may win, both agree.
    std::string detected = detect_ui_language();
    std::unique_lock lock(state.mutex);
    // set_ui_language() may have run between the two locks; its choice must not be overwritten by
    // the detected one.
    if (!state.code) state.code = std::move(detected);
    return *state.code;
}

// The code is not checked against the bundles; with an unknown one tr() finds its texts in
// English.
void set_ui_language(std::string code) {
    UiLanguage& state = ui_language();
    std::unique_lock lock(state.mutex);
    state.code = std::move(code);
}

std::string tr(std::string_view key, std::span<const TrArg> args) {
    const std::string language = current_ui_language();
    std::optional<std::string> found = lookup_native_message(language, key);
    if (!found && language != "en") found = lookup_native_message("en", key);
    std::string text = found ? std::move(*found) : std::string(key);
    // Arguments are applied one after another to the growing text, so a "{b}" inside an inserted
    // value is filled too if b comes later in the list.
    for (const TrArg& arg : args) fill_placeholder(text, arg.name, arg.value);
    return text;
}

std::string tr(std::string_view key, std::initializer_list<TrArg> args) {
    return tr(key, std::span<const TrArg>(args.begin(), args.size()));
}

}  // namespace dovar
