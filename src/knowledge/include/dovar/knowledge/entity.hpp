#pragma once
// Entity ids: keyed hashes of an entity's kind and folded name, so that the
// same name meets in one node across sources. The key, the matching of names
// to the library's people, and the writing of a checked extraction into a
// source's contribution.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/knowledge/contribution.hpp"
#include "dovar/text/record_types.hpp"

namespace dovar::knowledge {

// ---- What the extraction reads and gives ------------------------------------------

struct SourceSection {
    std::optional<double> start;  // seconds
    std::string text;
    std::optional<std::string> speaker;
    std::optional<std::string> heading;

    bool operator==(const SourceSection&) const = default;
};

// A source as the extraction reads it; a section's position is its index.
struct SourceText {
    std::string id;
    std::string title;
    std::vector<SourceSection> sections;

    bool operator==(const SourceText&) const = default;
};

struct Extraction {
    struct Item {
        std::string name;
        std::vector<std::uint32_t> sections;
        bool operator==(const Item&) const = default;
    };
    // A decision or a task; decisions have no owner.
    struct Statement {
        std::string text;
        std::optional<std::string> owner;
        std::uint32_t section = 0;
        bool operator==(const Statement&) const = default;
    };
    struct Relation {
        std::string from;
        std::string to;
        std::string label;
        std::uint32_t section = 0;
        bool operator==(const Relation&) const = default;
    };

    std::vector<Item> people;
    std::vector<Item> organizations;
    std::vector<Item> topics;
    std::vector<Statement> decisions;
    std::vector<Statement> tasks;
    std::vector<Relation> relations;

    bool operator==(const Extraction&) const = default;
};

// ---- The key ------------------------------------------------------------------------

// The vault's entity key when sync has one, else the key derived from the
// data key; cached until forget_entity_id_key. A keychain failure is E-APP-04.
// The caller zeroes its copy when done.
Result<Key32> derive_entity_id_key();

// Zeroes the cached key and empties the cache; the next use derives it anew.
void forget_entity_id_key() noexcept;

// HKDF-SHA-256 of the data key with the knowledge labels: the local key.
Result<Key32> derive_local_entity_id_key(const Key32& data_key);

// ---- Ids ----------------------------------------------------------------------------

// 64 lower-case hex digits of HMAC-SHA-256 over the kind's name, 0x1F and
// the name part as given (callers fold it).
std::string compute_entity_id(const Key32& key, NodeKind kind, std::string_view name_part);

// While one lives, compute_entity_id on this thread with this very key object
// reuses one keyed HMAC instead of setting the key up for every id, and gives
// an id it made before again without a second HMAC. The ids do not change;
// the key object must not change while the scope lives.
class EntityIdScope {
public:
    explicit EntityIdScope(const Key32& key);
    ~EntityIdScope();
    EntityIdScope(const EntityIdScope&) = delete;
    EntityIdScope& operator=(const EntityIdScope&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

struct KnownPersonEntry {
    std::string personId;
    std::string nodeId;
    std::string fullName;  // folded
    std::string firstName;
    std::string lastName;

    bool operator==(const KnownPersonEntry&) const = default;
};

std::vector<KnownPersonEntry> index_known_people(const Key32& key, std::span<const Person> people);

struct PersonMatch {
    std::string id;
    std::optional<std::string> personRef;
    std::optional<std::pair<std::string, std::string>> alias;  // from, into

    bool operator==(const PersonMatch&) const = default;
};

// The full name first (first entry wins); then a first name, then a last
// name that exactly one person has, joined through an alias; else an id of
// the name's own.
PersonMatch match_person_by_name(const Key32& key, std::span<const KnownPersonEntry> people, std::string_view name);

// ---- Contributions ------------------------------------------------------------------

inline constexpr std::size_t kQuoteMaxChars = 280;

// The quotes of every section a mention cites, replacing the old ones;
// indexes beyond the sections are skipped.
void build_contribution_quotes(Contribution& contribution, std::span<const SourceSection> sections);

struct LabelItem {
    std::string id;
    NodeKind kind = NodeKind::Topic;
    std::string label;

    bool operator==(const LabelItem&) const = default;
};

// Replaces what an earlier extraction wrote with `extraction`, when the
// contribution describes `text_fingerprint`; otherwise changes nothing and
// gives nothing. The organisation and topic mentions come back for the
// label vectors.
std::vector<LabelItem> apply_extraction(Contribution& contribution, std::string_view text_fingerprint,
                                        const Extraction& extraction, const Key32& key,
                                        std::span<const KnownPersonEntry> people, std::string_view owner_label,
                                        const SourceText& source);

namespace testing {
// The cache's flag and a copy of its bytes, to see that a drop zeroes them.
std::pair<bool, Key32> entity_key_cache_state();
}  // namespace testing

}  // namespace dovar::knowledge
