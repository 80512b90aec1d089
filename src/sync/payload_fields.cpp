/*
 * Compares an object's current fields with its shadow and builds the payload fields to send
 * together with the shadow to keep. Unchanged fields hold on to their old mark, changed ones take
 * `clock`, and nullopt means there is nothing to send.
 */
#include "dovar/sync/payload_fields.hpp"

#include "dovar/sync/fields.hpp"

namespace dovar::sync {

std::optional<PayloadFields> payload_fields_for(storage::ObjectKind kind, const json::Value* local,
                                                const Shadow* shadow, std::string_view clock, bool whole) {
    static const Shadow kNone;
    const Shadow& known = shadow != nullptr ? *shadow : kNone;
    PayloadFields out;
    // A null `local` means the object is gone. The deletion is reported once: without a shadow, or
    // with one already marked deleted, nothing is sent, even when `whole` is set.
    if (local == nullptr) {
        if (shadow == nullptr || shadow->deleted) return std::nullopt;
        out.deleted = std::string(clock);
        out.shadow.deleted = out.deleted;
        return out;
    }

    // A shadow that records a deletion makes the object's return a change.
    bool changed = known.deleted.has_value();
    auto put = [&](std::string path, json::Value value) {
        std::string hash = field_hash(value);
        const auto mark = known.fields.find(path);
        FieldMark next;
        if (mark != known.fields.end() && mark->second.hash == hash) {
            next = mark->second;
        } else {
            changed = true;
            next = FieldMark{std::string(clock), std::move(hash)};
        }
        // The path is copied here and moved on the next line, so these two steps cannot be
        // swapped.
        out.fields.emplace(path, Versioned{next.hlc, std::move(value)});
        out.shadow.fields.emplace(std::move(path), std::move(next));
    };
    FieldMap current = split_object_fields(kind, *local);
    for (auto& [path, value] : current) put(path, std::move(value));
    for (const auto& [path, mark] : known.fields) {
        // A field that vanished is sent as null. Its null hash is then in the shadow, so the next
        // run finds it unchanged. The loop above moved only the values out of `current`, so its
        // keys can still be searched.
        if (!current.contains(path)) put(path, json::Value());
    }
    if (!changed && !whole) return std::nullopt;
    return out;
}

}  // namespace dovar::sync
