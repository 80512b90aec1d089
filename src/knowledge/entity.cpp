/*
 * Turns names and statements found in a source into stable graph node ids and records them as
 * mentions, aliases, relations and quotes of a contribution. An id is a keyed HMAC over the node
 * kind and, for most kinds of name, its folded form, so the same name yields the same id under one
 * key. The key comes from derive_entity_id_key, which caches it for the process until
 * forget_entity_id_key wipes it. Callers index the known people first and pass that index, with
 * the same key, to apply_extraction; an EntityIdScope around a batch spares repeated HMAC work.
 */
#include "dovar/knowledge/entity.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include "dovar/common/hex.hpp"
#include <array>
#include <unordered_map>
#include "dovar/llm/prompt.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/mac.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/text/folding.hpp"
#include "dovar/text/person_names.hpp"

namespace dovar::knowledge {
namespace {

// Only the local key uses these: ids made with it are re-keyed when a vault
// appears, so no other device depends on them.
constexpr std::string_view kEntitySalt = "dovar-knowledge";
constexpr std::string_view kEntityInfo = "dovar-knowledge-entity-id-v1";
// Both strings enter the derivation, so editing either one changes the ids made with the local
// key. The lengths pinned here catch an edit that adds or drops a byte, not one that swaps
// characters.
static_assert(kEntitySalt.size() == 15 && kEntityInfo.size() == 28);

// The key has a meaning only while valid is true; both are read and written under the mutex.
struct EntityKeyCache {
    std::mutex mutex;
    bool valid = false;
    Key32 key;
};

EntityKeyCache& entity_key_cache() {
    static EntityKeyCache c;
    return c;
}

std::string fold(std::string_view s) { return text::fold_german_for_matching(s); }

// Ids already made in a scope, by their HMAC input: a batch names the same
// people and tags again and again.
using IdMemo = std::unordered_map<std::string, std::string>;

// The scope that is open on this thread, if any.
struct ActiveEntityKey {
    // All three are borrowed: the key from whoever opened the scope, mac and memo from its State.
    // A null key means that no scope is active.
    const Key32* key = nullptr;
    storage::HmacSha256* mac = nullptr;
    IdMemo* memo = nullptr;
};
thread_local ActiveEntityKey t_active_entity_key;

}  // namespace

struct EntityIdScope::State {
    explicit State(const Key32& k) : mac(k.bytes()) {}
    storage::HmacSha256 mac;
    IdMemo memo;
    ActiveEntityKey previous;
};

// Makes this scope the active one for the calling thread and remembers the one before it. The key
// is kept by address, so it has to outlive the scope. If the HMAC could not be set up, the former
// scope stays active and ids for this key are computed one at a time.
EntityIdScope::EntityIdScope(const Key32& key) : state_(std::make_unique<State>(key)) {
    state_->previous = t_active_entity_key;
    if (state_->mac.ok()) t_active_entity_key = {&key, &state_->mac, &state_->memo};
}

// Scopes have to close on the thread that opened them and in reverse order, since this puts back
// whatever was active when the scope began.
EntityIdScope::~EntityIdScope() { t_active_entity_key = state_->previous; }

// The result depends on the data key and the two constants alone, so the same data key gives the
// same local ids after a restart.
Result<Key32> derive_local_entity_id_key(const Key32& data_key) {
    Key32 out;
    if (!storage::hkdf_sha256(storage::HkdfMode::ExtractAndExpand, data_key.bytes(), as_bytes(kEntitySalt),
                              as_bytes(kEntityInfo), out.bytes())) {
        return fail(ErrorCode::E_APP_01);
    }
    return out;
}

Result<Key32> derive_entity_id_key() {
    auto& c = entity_key_cache();
    // Held across loading and derivation, so of several threads that arrive together one does the
    // work and the others find its result.
    std::lock_guard lock(c.mutex);
    if (c.valid) return c.key;
    if (auto vault = storage::load_entity_key()) {
        c.key = *vault;
        // The cache has its own copy by now, so the loaded one is wiped at once. The data key and
        // the local key below are treated likewise.
        zeroize_key32(*vault);
    } else {
        auto data_key = storage::keychain_secret_32(storage::KeychainItem::DataKey);
        if (!data_key) return std::unexpected(std::move(data_key.error()));
        auto local = derive_local_entity_id_key(*data_key);
        zeroize_key32(*data_key);
        if (!local) return std::unexpected(std::move(local.error()));
        c.key = *local;
        zeroize_key32(*local);
    }
    // Set last: after an early error return the cache stays invalid, and the next call tries
    // again.
    c.valid = true;
    return c.key;
}

void forget_entity_id_key() noexcept {
    auto& c = entity_key_cache();
    std::lock_guard lock(c.mutex);
    zeroize_key32(c.key);
    c.valid = false;
}

std::string compute_entity_id(const Key32& key, NodeKind kind, std::string_view name_part) {
    const std::string_view kind_name = node_kind_name(kind);
    std::string input;
    input.reserve(kind_name.size() + 1 + name_part.size());
    input.append(kind_name);
    // The separator keeps kind and name apart, so that no shift of letters between the two can
    // give the same HMAC input.
    input.push_back('\x1f');
    input.append(name_part);
    std::array<std::uint8_t, 32> tag{};
    // HMAC over a 32-byte key does not fail short of a broken OpenSSL.
    const ActiveEntityKey& active = t_active_entity_key;
    // Compared by address, not by content: an equal key stored elsewhere misses the memo and takes
    // the slower path below, which gives the same id.
    if (active.key == &key) {
        if (const auto it = active.memo->find(input); it != active.memo->end()) return it->second;
        if (active.mac->tag(as_bytes(input), tag)) {
            std::string id = hex_encode(ByteSpan(tag.data(), tag.size()));
            active.memo->emplace(std::move(input), id);
            return id;
        }
    }
    (void)storage::hmac_sha256(key.bytes(), as_bytes(input), tag);
    return hex_encode(ByteSpan(tag.data(), tag.size()));
}

std::vector<KnownPersonEntry> index_known_people(const Key32& key, std::span<const Person> people) {
    std::vector<KnownPersonEntry> out;
    out.reserve(people.size());
    for (const Person& p : people) {
        // The id rests on the person's record id rather than the name, so renaming someone leaves
        // their node in place.
        out.push_back(KnownPersonEntry{p.id, compute_entity_id(key, NodeKind::Person, "@" + p.id),
                                       fold(text::format_person_name(p)), fold(p.firstName), fold(p.lastName)});
    }
    return out;
}

// Tries the full name, then a first name, then a last name. A full match returns the known
// person's node and reference. A partial match keeps the id made from the name and adds an alias
// from it to the known node. Without a match, the id made from the name stands alone.
PersonMatch match_person_by_name(const Key32& key, std::span<const KnownPersonEntry> people, std::string_view name) {
    const std::string k = fold(name);
    if (!k.empty()) {
        for (const auto& e : people) {
            if (e.fullName == k) return PersonMatch{e.nodeId, e.personId, std::nullopt};
        }
    }
    const auto single = [&](auto member) -> const KnownPersonEntry* {
        const KnownPersonEntry* found = nullptr;
        for (const auto& e : people) {
            const std::string& v = e.*member;
            if (v.empty() || v != k) continue;
            // A second hit makes the name ambiguous, which counts as no match: with Anna Berg and
            // Anna Roth known, "Anna" gets no alias through the first name.
            if (found != nullptr) return nullptr;
            found = &e;
        }
        return found;
    };
    std::string id = compute_entity_id(key, NodeKind::Person, k);
    const KnownPersonEntry* partial = k.empty() ? nullptr : single(&KnownPersonEntry::firstName);
    if (partial == nullptr && !k.empty()) partial = single(&KnownPersonEntry::lastName);
    if (partial != nullptr) return PersonMatch{id, std::nullopt, std::pair{id, partial->nodeId}};
    return PersonMatch{std::move(id), std::nullopt, std::nullopt};
}

void build_contribution_quotes(Contribution& contribution, std::span<const SourceSection> sections) {
    std::vector<std::uint32_t> cited;
    for (const Mention& m : contribution.mentions) cited.insert(cited.end(), m.sections.begin(), m.sections.end());
    // Sorting lets the loop below stop at the first index past the end, because the later ones are
    // larger still.
    std::sort(cited.begin(), cited.end());
    cited.erase(std::unique(cited.begin(), cited.end()), cited.end());
    QuoteMap quotes;
    for (const std::uint32_t i : cited) {
        if (i >= sections.size()) break;
        const SourceSection& s = sections[i];
        quotes.emplace(i, QuoteRef{s.start, s.heading, llm::truncate_text_at_word(s.text, kQuoteMaxChars).first});
    }
    contribution.quotes = std::move(quotes);
}

std::vector<LabelItem> apply_extraction(Contribution& c, std::string_view text_fingerprint,
                                        const Extraction& extraction, const Key32& key,
                                        std::span<const KnownPersonEntry> people, std::string_view owner_label,
                                        const SourceText& source) {
    if (c.fingerprint != text_fingerprint) return {};

    // Entries added below carry structural = false, so applying an extraction again replaces the
    // earlier results instead of piling up on them.
    std::erase_if(c.mentions, [](const Mention& m) { return !m.structural; });
    std::erase_if(c.aliases, [](const Alias& a) { return !a.structural; });
    c.relations.clear();

    std::unordered_map<std::string, std::string> names;  // folded label → id
    for (const Mention& m : c.mentions) names.insert_or_assign(fold(m.label), m.id);

    for (const auto& person : extraction.people) {
        const std::string k = fold(person.name);
        if (const auto it = names.find(k); it != names.end()) {
            const auto same = std::find_if(c.mentions.begin(), c.mentions.end(), [&](const Mention& m) {
                return m.id == it->second && m.kind == NodeKind::Person;
            });
            if (same != c.mentions.end()) {
                // The person is already mentioned, so only the sections are merged: {1, 3} and {3,
                // 5} become {1, 3, 5}.
                auto& s = same->sections;
                s.insert(s.end(), person.sections.begin(), person.sections.end());
                std::sort(s.begin(), s.end());
                s.erase(std::unique(s.begin(), s.end()), s.end());
                continue;
            }
        }
        PersonMatch m = match_person_by_name(key, people, person.name);
        if (m.alias) c.aliases.push_back(Alias{m.alias->first, m.alias->second, false});
        names.insert_or_assign(k, m.id);
        c.mentions.push_back(Mention{m.id, NodeKind::Person, person.name, person.sections, false, m.personRef, false});
    }

    const auto add_items = [&](const std::vector<Extraction::Item>& items, NodeKind kind) {
        for (const auto& item : items) {
            const std::string k = fold(item.name);
            std::string id = compute_entity_id(key, kind, k);
            // Does not replace an entry, so a name used for both a person and a topic leads to the
            // person when owners and relations are looked up.
            names.try_emplace(k, id);
            c.mentions.push_back(Mention{std::move(id), kind, item.name, item.sections, false, std::nullopt, false});
        }
    };
    add_items(extraction.organizations, NodeKind::Organization);
    add_items(extraction.topics, NodeKind::Topic);

    const auto add_statements = [&](const std::vector<Extraction::Statement>& statements, NodeKind kind) {
        for (const auto& st : statements) {
            // The source id is part of the input, so the same sentence in two sources gives two
            // nodes, unlike a topic, which is shared between sources.
            std::string id = compute_entity_id(key, kind, c.sourceId + "\x1f" + fold(st.text));
            if (st.owner) {
                if (const auto it = names.find(fold(*st.owner)); it != names.end()) {
                    c.relations.push_back(RelationRef{id, it->second, std::string(owner_label), st.section});
                }
            }
            c.mentions.push_back(Mention{std::move(id), kind, st.text, {st.section}, false, std::nullopt, false});
        }
    };
    add_statements(extraction.decisions, NodeKind::Decision);
    add_statements(extraction.tasks, NodeKind::Task);

    for (const auto& r : extraction.relations) {
        const auto from = names.find(fold(r.from));
        const auto to = names.find(fold(r.to));
        // A relation needs both ends among the names gathered above; one with an unknown end is
        // dropped.
        if (from == names.end() || to == names.end()) continue;
        c.relations.push_back(RelationRef{from->second, to->second, r.label, r.section});
    }

    c.extractionFingerprint = c.fingerprint;
    // Has to follow the last added mention, because it replaces the whole quote map with one built
    // from the sections that the mentions cite.
    build_contribution_quotes(c, source.sections);

    std::vector<LabelItem> labels;
    for (const Mention& m : c.mentions) {
        if (m.kind == NodeKind::Organization || m.kind == NodeKind::Topic) labels.push_back({m.id, m.kind, m.label});
    }
    return labels;
}

namespace testing {
std::pair<bool, Key32> entity_key_cache_state() {
    auto& c = entity_key_cache();
    std::lock_guard lock(c.mutex);
    return {c.valid, c.key};
}
}  // namespace testing

}  // namespace dovar::knowledge
