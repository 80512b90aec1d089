/*
 * Cuts a JSON object into a flat, sorted map from path to value, and builds the object again from
 * such a map, so that a merge can decide field by field. One table per kind says which members are
 * cut into entries and which stay on this device, and both directions read it, so a changed rule
 * changes the paths and the rebuilding together. A cut member becomes "name/suffix" entries plus
 * one mark whose suffix begins with '#'; the way back gathers them by prefix. Field hashes,
 * compared with those in the shadow, tell which paths changed.
 */
#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "dovar/common/blake3.hpp"
#include "dovar/common/json_number.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/sync/fields.hpp"

#include <type_traits>

namespace dovar::sync {
namespace {

using storage::ObjectKind;

// ById cuts an array by its elements' "id", ByIndex cuts an array by position, ByKey cuts an
// object by member name.
enum class SplitMode : std::uint8_t { ById, ByIndex, ByKey };

struct SplitRule {
    std::string_view name;
    SplitMode mode;
};

// Both spans view the constant tables below, so a copy of this struct stays valid for the whole
// run.
struct KindRules {
    std::span<const SplitRule> splits;
    // Names skipped when splitting and taken from the current local value when assembling.
    std::span<const std::string_view> local;
};

constexpr SplitRule kRecordingSplits[] = {{"segments", SplitMode::ByIndex}, {"refined", SplitMode::ByIndex}};
constexpr std::string_view kRecordingLocal[] = {"hasAudio"};
// With ById, moving an element changes only the "#order" mark; its own path and value stay the
// same. With ByIndex a move changes the entry at each position it shifts.
constexpr SplitRule kFolderSplits[] = {{"folders", SplitMode::ById}, {"labels", SplitMode::ById}};
constexpr std::string_view kDocumentLocal[] = {"path", "linkedRoot", "modifiedMs"};
constexpr SplitRule kStateSplits[] = {{"excluded", SplitMode::ByKey},
                                      {"included", SplitMode::ByKey},
                                      {"duplicateDecisions", SplitMode::ByKey},
                                      {"notes", SplitMode::ByKey},
                                      {"operations", SplitMode::ById}};
constexpr std::string_view kStateLocal[] = {"linkedFolders", "export"};
constexpr SplitRule kGraphSplits[] = {{"autoMerges", SplitMode::ByKey}};
constexpr SplitRule kDossierSplits[] = {{"dossiers", SplitMode::ByKey}};

KindRules rules_for(ObjectKind kind) {
    switch (kind) {
    case ObjectKind::Recording: return {kRecordingSplits, kRecordingLocal};
    case ObjectKind::Folders: return {kFolderSplits, {}};
    case ObjectKind::Document: return {{}, kDocumentLocal};
    case ObjectKind::KnowledgeState: return {kStateSplits, kStateLocal};
    case ObjectKind::KnowledgeGraph: return {kGraphSplits, {}};
    case ObjectKind::Dossier: return {kDossierSplits, {}};
    // A kind without a case has no splits and no local names: each top-level member is one field.
    default: return {};
    }
}

// Null means the member is kept whole. The result points into the constant table, not into
// `rules`, so it may outlive that argument.
const SplitRule* find_rule(const KindRules& rules, std::string_view name) {
    for (const SplitRule& r : rules.splits) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

bool is_local(const KindRules& rules, std::string_view name) {
    return std::ranges::find(rules.local, name) != rules.local.end();
}

// At least five digits, zero-padded; larger indexes keep all their digits.
std::string index_path(std::string_view name, std::size_t index) {
    // The largest 64-bit index has 20 digits, so the conversion always fits and its error code
    // needs no check.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, index).ptr;
    const auto n = static_cast<std::size_t>(end - digits);
    std::string path;
    path.reserve(name.size() + 1 + std::max<std::size_t>(n, 5));
    path.append(name);
    path.push_back('/');
    // Index 7 under "segments" gives "segments/00007". The padding makes text order equal number
    // order up to 99999; above that "100000" sorts before "99999".
    if (n < 5) path.append(5 - n, '0');
    path.append(digits, n);
    return path;
}

std::string sub_path(std::string_view name, std::string_view rest) {
    std::string path;
    path.reserve(name.size() + 1 + rest.size());
    path.append(name);
    path.push_back('/');
    path.append(rest);
    return path;
}

void split_member(FieldMap& out, std::string_view name, SplitMode mode, const json::Value& v) {
    switch (mode) {
    case SplitMode::ByIndex: {
        std::size_t n = 0;
        if (const json::Array* a = v.as_array()) {
            for (const json::Value& e : *a) out.insert_or_assign(index_path(name, n++), e);
        }
        // Written for an empty array too: "segments": [] yields only "segments/#len" with 0, which
        // is rebuilt as an empty array. Without the mark the member would vanish.
        out.insert_or_assign(sub_path(name, "#len"), json::unsigned_number(n));
        return;
    }
    case SplitMode::ById: {
        json::Array order;
        if (const json::Array* a = v.as_array()) {
            order.reserve(a->size());
            for (const json::Value& e : *a) {
                std::string id;
                // An element with no string id goes under the empty id, as "folders/". The rebuild
                // counts an empty suffix as an element, so it comes back.
                if (const json::Value* m = e.find("id"); m != nullptr && m->is_string()) id = *m->as_string();
                out.insert_or_assign(sub_path(name, id), e);
                order.emplace_back(std::move(id));
            }
        }
        out.insert_or_assign(sub_path(name, "#order"), json::Value(std::move(order)));
        return;
    }
    case SplitMode::ByKey:
        if (const json::Object* o = v.as_object()) {
            for (const auto& [k, e] : *o) out.insert_or_assign(sub_path(name, k), e);
        }
        // The value is never read back. The entry exists so that an empty object still has a path
        // and is rebuilt as {}.
        out.insert_or_assign(sub_path(name, "#map"), json::Value(true));
        return;
    }
}

// The element count of a "#len" mark: an unsigned integer, anything else 0.
std::uint64_t mark_length(const json::Value& v) {
    // A mark can arrive in a remote payload, so its type is checked here rather than assumed.
    const json::Number* n = v.as_number();
    return n != nullptr && n->kind == json::NumberKind::Unsigned ? n->u : 0;
}

bool is_element_suffix(std::string_view suffix) { return suffix.empty() || suffix.front() != '#'; }

// Parses the digits of an index path; none for anything that is not one.
std::optional<std::uint64_t> parse_index(std::string_view suffix) {
    // Accepts just the form that index_path writes: "00007" gives 7, while "7" and "000007" give
    // none, so one index has one spelling.
    if (suffix.size() < 5) return std::nullopt;
    if (suffix.size() > 5 && suffix.front() == '0') return std::nullopt;  // only the short form pads
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), v);
    // Refuses overflow and trailing characters such as "0001x".
    if (ec != std::errc{} || p != suffix.data() + suffix.size()) return std::nullopt;
    return v;
}

// Each suffix has its "name/" prefix removed already. In all three modes a null part counts as
// removed, and the kept values are copied, so the source map stays intact.
json::Value rebuild_member(SplitMode mode, std::span<const std::pair<std::string_view, const json::Value*>> parts) {
    switch (mode) {
    case SplitMode::ByIndex: {
        // Without a length mark this stays 0 and the array comes out empty.
        std::uint64_t n = 0;
        for (const auto& [suffix, v] : parts) {
            if (suffix == "#len") n = mark_length(*v);
        }
        // The collected entries, not 0..n-1: a huge length costs nothing.
        std::vector<std::pair<std::uint64_t, const json::Value*>> items;
        for (const auto& [suffix, v] : parts) {
            if (v->is_null()) continue;
            auto index = parse_index(suffix);
            // Entries at or past the length are left over from a longer array and are dropped.
            // Gaps close up: length 4 with only 00000 and 00003 gives two elements. The "#len"
            // suffix itself is no index, so it falls out here.
            if (index && *index < n) items.emplace_back(*index, v);
        }
        // Parts arrive in text order, which differs from number order beyond five digits.
        std::ranges::sort(items, {}, &std::pair<std::uint64_t, const json::Value*>::first);
        json::Array out;
        out.reserve(items.size());
        for (const auto& item : items) out.push_back(*item.second);
        return json::Value(std::move(out));
    }
    case SplitMode::ById: {
        std::vector<std::string_view> order;
        for (const auto& [suffix, v] : parts) {
            if (suffix != "#order") continue;
            if (const json::Array* a = v->as_array()) {
                for (const json::Value& e : *a) {
                    if (const std::string* s = e.as_string()) order.push_back(*s);
                }
            }
        }
        struct Item {
            std::size_t position;
            std::string_view id;
            const json::Value* value;
        };
        std::vector<Item> items;
        for (const auto& [suffix, v] : parts) {
            if (!is_element_suffix(suffix) || v->is_null()) continue;
            const auto it = std::ranges::find(order, suffix);
            // An id the order does not list gets the position just past its end. With order [b, a]
            // and parts a, b, c the result is b, a, c; a listed id without a part adds nothing.
            items.push_back({static_cast<std::size_t>(it - order.begin()), suffix, v});
        }
        std::ranges::stable_sort(items, [](const Item& a, const Item& b) {
            if (a.position != b.position) return a.position < b.position;
            // Decides between unlisted ids, which share one position, so the same map gives the
            // same array on each device.
            return a.id < b.id;
        });
        json::Array out;
        out.reserve(items.size());
        for (const Item& item : items) out.push_back(*item.value);
        return json::Value(std::move(out));
    }
    case SplitMode::ByKey: {
        json::Object out;
        for (const auto& [suffix, v] : parts) {
            if (is_element_suffix(suffix) && !v->is_null()) out.insert_or_assign(std::string(suffix), *v);
        }
        return json::Value(std::move(out));
    }
    }
    return {};
}

}  // namespace

FieldMap split_object_fields(ObjectKind kind, const json::Value& value) {
    FieldMap out;
    const json::Object* object = value.as_object();
    if (object == nullptr) {
        // A value that is no object has no members to cut; it travels whole under this one path,
        // which assemble_fields recognises.
        out.emplace("value", value);
        return out;
    }
    const KindRules rules = rules_for(kind);
    for (const auto& [name, v] : *object) {
        // Left out of the map, so a change to such a member alone changes no field.
        if (is_local(rules, name)) continue;
        if (const SplitRule* rule = find_rule(rules, name)) {
            split_member(out, name, rule->mode, v);
        } else {
            out.insert_or_assign(name, v);
        }
    }
    return out;
}

namespace {

// A map given as an rvalue gives up its plain members' values (an audio
// object's one large value among them) instead of copying them.
template <class Map>
json::Value assemble_fields(ObjectKind kind, Map& fields, const json::Value* current) {
    // True when `Map` is deduced as non-const, which happens through the rvalue overload.
    constexpr bool take = !std::is_const_v<Map>;
    if (fields.size() == 1 && fields.begin()->first == "value") {
        if constexpr (take) {
            return std::move(fields.begin()->second);
        } else {
            return fields.begin()->second;
        }
    }
    const KindRules rules = rules_for(kind);
    json::Object out;
    std::vector<std::pair<std::string_view, const json::Value*>> parts;
    for (const SplitRule& rule : rules.splits) {
        parts.clear();
        // The slash is part of the prefix, so a longer name that merely begins the same does not
        // match. Sorted order keeps the matches together, and the scan can stop at the first other
        // path.
        const std::string prefix = sub_path(rule.name, "");
        for (auto it = fields.lower_bound(prefix); it != fields.end() && it->first.starts_with(prefix); ++it) {
            parts.emplace_back(std::string_view(it->first).substr(prefix.size()), &it->second);
        }
        // No entries at all means the member is absent, unlike a lone mark, which means present
        // but empty.
        if (parts.empty()) continue;
        out.insert_or_assign(std::string(rule.name), rebuild_member(rule.mode, parts));
    }
    for (auto& [path, v] : fields) {
        // A device-local name never comes from another device, even if one sends it.
        if (path.find('/') == std::string::npos && !v.is_null() && !is_local(rules, path)) {
            if constexpr (take) {
                out.insert_or_assign(path, std::move(v));
            } else {
                out.insert_or_assign(path, v);
            }
        }
    }
    // Puts this device's own members back, such as "hasAudio", so that writing a merged object
    // does not lose them. With no current object there are none to restore.
    if (current != nullptr) {
        if (const json::Object* local = current->as_object()) {
            for (std::string_view name : rules.local) {
                if (auto it = local->find(name); it != local->end()) out.insert_or_assign(it->first, it->second);
            }
        }
    }
    return json::Value(std::move(out));
}

}  // namespace

json::Value assemble_object_from_fields(ObjectKind kind, const FieldMap& fields, const json::Value* current) {
    return assemble_fields(kind, fields, current);
}

json::Value assemble_object_from_fields(ObjectKind kind, FieldMap&& fields, const json::Value* current) {
    // A named rvalue reference is an lvalue, so this deduces a non-const map and the plain values
    // are moved out. The caller must not read them afterwards.
    return assemble_fields(kind, fields, current);
}

namespace {

// Writes into the hasher through a small buffer, so that a large value is
// never held as text.
class HashSink {
public:
    explicit HashSink(Blake3Hasher& hasher) : hasher_(hasher) {}
    void push_back(char c) {
        if (used_ == sizeof buf_) flush();
        buf_[used_++] = c;
    }
    void append(const char* p, std::size_t n) {
        // used_ never exceeds the buffer size, so the subtraction cannot wrap. With 8000 bytes
        // held, 300 more do not fit in the remaining 192: the buffer is flushed and they start a
        // new one.
        if (n > sizeof buf_ - used_) {
            flush();
            // The flush above has to come first, or these bytes would reach the hasher ahead of
            // earlier ones.
            if (n >= sizeof buf_) return hasher_.update(std::string_view(p, n));
        }
        std::memcpy(buf_ + used_, p, n);
        used_ += n;
    }
    // No destructor does this; bytes still buffered when the hash is finalized would be missing
    // from it.
    void flush() {
        hasher_.update(std::string_view(buf_, used_));
        used_ = 0;
    }

private:
    Blake3Hasher& hasher_;
    char buf_[8192];
    std::size_t used_ = 0;
};

}  // namespace

std::string field_hash(const json::Value& value) {
    Blake3Hasher hasher;
    HashSink sink(hasher);
    json::Writer<HashSink> w(sink);
    w.value(value);
    sink.flush();
    std::string hex = hasher.finalize_hex();
    // Keeps 24 hex digits, 96 bits. Shadow marks store this text, so another length or another
    // JSON form would make the stored marks differ and unchanged fields look changed.
    hex.resize(24);
    return hex;
}

// Resumable scan: `at` is the caller's cursor and must stay valid in an unchanged map between
// calls. Paths that have a mark but are gone from the map are not reported.
std::optional<std::string> next_changed_field(FieldMap::const_iterator& at, FieldMap::const_iterator end,
                                              const Shadow& shadow) {
    for (; at != end; ++at) {
        const auto mark = shadow.fields.find(at->first);
        // A path without a mark counts as changed before its value is hashed.
        if (mark == shadow.fields.end() || mark->second.hash != field_hash(at->second)) {
            std::string path = at->first;
            // Steps past the reported path, or the next call would return it again.
            ++at;
            return path;
        }
    }
    return std::nullopt;
}

// Gives "kind:id". The shadow store is keyed by this text on disk, so a changed form would no
// longer find the stored shadows.
std::string object_key(ObjectKind kind, std::string_view id) {
    std::string key(storage::object_kind_name(kind));
    key.push_back(':');
    key.append(id);
    return key;
}

}  // namespace dovar::sync
