/*
 * Asks the server for the vault's keys and checks the shape of the reply before handing it on.
 * fetch_sync_keys sends the query and gives the JSON to read_keys_answer, which walks from the
 * root to the vault record and the three key lists. The small helpers return null or an empty
 * optional for a value that does not fit, and one such required value rejects the whole answer.
 * The index and count passed beside a key describe the array form and must stay in step with the
 * order of its values.
 */
#include "dovar/sync/client/keys_answer.hpp"

#include <utility>

#include "dovar/sync/client/graphql.hpp"

namespace dovar::sync {

namespace {

// The answer's records as objects or as arrays of their values in order;
// unknown keys are skipped, a missing required key or a wrong type fails.
const json::Value* member(const json::Value& v, std::string_view key, std::size_t index, std::size_t count) {
    if (v.is_object()) return v.find(key);
    const json::Array* a = v.as_array();
    // An array longer than count is refused whole, while a shorter one yields null past its end:
    // index 2 of a two-value array with count 4 counts as absent, like a missing key.
    if (a == nullptr || a->size() > count) return nullptr;
    return index < a->size() ? &(*a)[index] : nullptr;
}

bool record_shape(const json::Value& v, std::size_t required, std::size_t count) {
    if (v.is_object()) return true;
    const json::Array* a = v.as_array();
    return a != nullptr && a->size() >= required && a->size() <= count;
}

std::optional<std::string> text(const json::Value* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return *v->as_string();
}

std::optional<std::uint32_t> epoch_of(const json::Value* v) {
    const json::Number* n = v != nullptr ? v->as_number() : nullptr;
    // Accepts 0 to 4294967295; 4294967296 fails here, so the cast below cannot drop bits.
    if (n == nullptr || n->kind != json::NumberKind::Unsigned || n->u > 0xFFFF'FFFFu) return std::nullopt;
    // Checks the number's own spelling, so 3.0 or 3e0 is refused even if it parsed as a whole
    // number.
    if (n->raw.find_first_of(".eE") != std::string::npos) return std::nullopt;
    return static_cast<std::uint32_t>(n->u);
}

// Absent or null: none; a string: it; anything else fails.
bool optional_text(const json::Value* v, std::optional<std::string>& out) {
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = *v->as_string();
    return true;
}

// Entries read before a failure stay in out, so the caller has to discard it on false.
// with_recovery belongs with a K that has salt and params: it widens the array form from two
// values to four.
template <class K>
bool read_wrapped(const json::Value* list, std::vector<K>& out, bool with_recovery) {
    if (list == nullptr || list->as_array() == nullptr) return false;
    for (const json::Value& e : *list->as_array()) {
        const std::size_t count = with_recovery ? 4 : 2;
        if (!record_shape(e, 2, count)) return false;
        K k;
        auto epoch = epoch_of(member(e, "epoch", 0, count));
        auto wrapped = text(member(e, "wrapped", 1, count));
        if (!epoch || !wrapped) return false;
        k.epoch = *epoch;
        k.wrapped = std::move(*wrapped);
        if constexpr (requires { k.salt; }) {
            if (!optional_text(member(e, "salt", 2, count), k.salt)) return false;
            if (!optional_text(member(e, "params", 3, count), k.params)) return false;
        }
        out.push_back(std::move(k));
    }
    return true;
}

}  // namespace

// In array form the data reads [[[id, epoch, keyId, rotate], keys, chain, recovery]]. Strings are
// copied out of data, so the answer does not depend on it afterwards.
std::optional<KeysAnswer> read_keys_answer(json::Value data) {
    const json::Value* root = member(data, "syncKeys", 0, 1);
    if (root == nullptr || !record_shape(*root, 4, 4)) return std::nullopt;
    const json::Value* vault = member(*root, "vault", 0, 4);
    if (vault == nullptr || !record_shape(*vault, 4, 4)) return std::nullopt;
    KeysAnswer out;
    auto id = text(member(*vault, "id", 0, 4));
    auto epoch = epoch_of(member(*vault, "epoch", 1, 4));
    auto key_id = text(member(*vault, "keyId", 2, 4));
    const json::Value* rotate = member(*vault, "rotateRequested", 3, 4);
    if (!id || !epoch || !key_id || rotate == nullptr || rotate->as_bool() == nullptr) return std::nullopt;
    out.vault = VaultInfo{std::move(*id), *epoch, std::move(*key_id), *rotate->as_bool()};
    if (!read_wrapped(member(*root, "keys", 1, 4), out.keys, false) ||
        !read_wrapped(member(*root, "chain", 2, 4), out.chain, false) ||
        !read_wrapped(member(*root, "recovery", 3, 4), out.recovery, true)) {
        return std::nullopt;
    }
    return out;
}

asio::awaitable<Result<KeysAnswer>> fetch_sync_keys() {
    auto request = sync_graphql(std::string(kSyncKeysQuery), json::Value(json::Object{}));
    auto data = co_await std::move(request);
    if (!data) co_return std::unexpected(std::move(data.error()));
    auto answer = read_keys_answer(std::move(*data));
    // A failed request keeps its own error; only a reply of the wrong shape becomes E_SYNC_08.
    if (!answer) co_return fail(ErrorCode::E_SYNC_08);
    co_return std::move(*answer);
}

// On equal epochs the later entry wins: 3, 5, 5 gives the third. The pointer leads into
// answer.recovery, so it lasts only as long as that vector is unchanged, and it is null when the
// list is empty.
const RecoveryWrappedKey* newest_recovery_entry(const KeysAnswer& answer) {
    const RecoveryWrappedKey* best = nullptr;
    for (const RecoveryWrappedKey& k : answer.recovery) {
        if (best == nullptr || k.epoch >= best->epoch) best = &k;
    }
    return best;
}

}  // namespace dovar::sync
