/*
 * Turns payloads, their versioned fields and the shadows of field marks into JSON and back. The
 * json_record functions describe each struct once, and reading and writing both work from those
 * descriptions. The public readers hand a text or tree reader to shared templates, which return
 * either a complete value or the reader's error. A repeated path is treated in two ways: payload
 * fields refuse it, while shadow fields keep the later mark.
 */
#include "dovar/sync/payload.hpp"

#include <utility>

#include "dovar/common/json_record.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/sync/field_marks.hpp"

namespace dovar::sync {

namespace {

// `fields` of a payload: every entry goes through insert_versioned_field; in
// text a repeated path is an error.
struct VersionedFieldsCodec {
    // Declared ahead of its body because the Payload record names this codec, while the body in
    // turn reads Versioned through the record described below.
    template <class Src>
    static bool read(Src& src, VersionedFields& out);
    template <class W>
    static void write(W& w, const VersionedFields& fields);
};

// `fields` of a shadow: a repeated path keeps the later mark.
using FieldMarksCodec = json::LastWins<json::Codec<FieldMark>>;

}  // namespace

// The type_identity argument selects the overload by type without needing an object. The quoted
// names are the stored format: changing one breaks JSON already written, while the C++ member can
// be renamed freely.
constexpr auto json_record(std::type_identity<Versioned>) {
    using namespace dovar::json;
    return record("Versioned", field("h", &Versioned::h), field("v", &Versioned::v));
}

constexpr auto json_record(std::type_identity<SealedFields>) {
    using namespace dovar::json;
    return record("SealedFields", field("folder", &SealedFields::folder), field("data", &SealedFields::data));
}

// A null "deleted" or "sealed" is read as absent, and writing leaves either out while it is unset.
constexpr auto json_record(std::type_identity<Payload>) {
    using namespace dovar::json;
    return record("Payload", field("v", &Payload::v), field("kind", &Payload::kind), field("id", &Payload::id),
                  field("hlc", &Payload::hlc), field("device", &Payload::device),
                  field("deleted", &Payload::deleted, defaulted).null_as_absent().only_when_present(),
                  field<VersionedFieldsCodec>("fields", &Payload::fields, defaulted),
                  field("sealed", &Payload::sealed, defaulted).null_as_absent().only_when_present());
}

constexpr auto json_record(std::type_identity<FieldMark>) {
    using namespace dovar::json;
    return record("FieldMark", field("hlc", &FieldMark::hlc), field("hash", &FieldMark::hash));
}

// Both members may be missing, so {} reads as a shadow with no marks and no deletion.
constexpr auto json_record(std::type_identity<Shadow>) {
    using namespace dovar::json;
    return record("Shadow", field<FieldMarksCodec>("fields", &Shadow::fields, defaulted),
                  field("deleted", &Shadow::deleted, defaulted));
}

namespace {

// Clears `out` first so that entries from earlier use do not mix in. After a failure it can hold
// the entries read so far, which is why the callers below return the error and drop the map.
template <class Src>
bool VersionedFieldsCodec::read(Src& src, VersionedFields& out) {
    out.clear();
    return json::read_object_members(src, [&](std::string_view key) {
        std::string path(key);
        // insert_versioned_field would quietly replace the first value, so the repeat has to be
        // caught before it is called. In {"a":...,"a":...} the second "a" fails the read.
        if (out.contains(path)) return src.fail(json::ReadErrorKind::Syntax, "duplicate key \"" + path + "\"");
        Versioned field;
        if (!json::Codec<Versioned>::read(src, field)) return false;
        insert_versioned_field(out, path, std::move(field));
        return true;
    });
}

template <class W>
void VersionedFieldsCodec::write(W& w, const VersionedFields& fields) {
    json::MapOf<json::Codec<Versioned>>::write(w, fields);
}

// On failure the half-filled value is dropped and the error is moved out, so the reader's own
// error should not be used afterwards.
template <class T, class Src>
PayloadRead<T> read_one(Src& reader) {
    T out{};
    if (!json::Codec<T>::read(reader, out)) return std::unexpected(std::move(reader.error()));
    return out;
}

template <class Src>
PayloadRead<std::vector<Payload>> read_list(Src& reader) {
    std::vector<Payload> out;
    if (!json::ListOf<json::Codec<Payload>>::read(reader, out)) return std::unexpected(std::move(reader.error()));
    return out;
}

}  // namespace

void write_payload_json(const Payload& payload, std::string& out) { json::write_json(out, payload); }

std::string payload_json_text(const Payload& payload) {
    std::string out;
    write_payload_json(payload, out);
    return out;
}

// The reader overloads take one value from where the reader stands, so a payload can sit inside a
// larger document.
PayloadRead<Payload> read_payload_json(json::TextReader& reader) { return read_one<Payload>(reader); }
PayloadRead<Payload> read_payload_json(json::TreeReader& reader) { return read_one<Payload>(reader); }

PayloadRead<Payload> read_payload_json(std::string_view text) { return json::from_text<Payload>(text); }

PayloadRead<Payload> read_payload_value(json::Value value) { return json::from_value<Payload>(std::move(value)); }

PayloadRead<std::vector<Payload>> read_payload_list_json(json::TextReader& reader) { return read_list(reader); }
PayloadRead<std::vector<Payload>> read_payload_list_json(json::TreeReader& reader) { return read_list(reader); }

// The optional is part of the value read: success with an empty optional differs from a failed
// read.
PayloadRead<std::optional<SealedFields>> read_sealed_fields_json(json::TextReader& reader) {
    return read_one<std::optional<SealedFields>>(reader);
}

// Names the codec directly, so the repeated-path check holds here just as it does inside a
// payload.
PayloadRead<VersionedFields> read_versioned_fields(json::TextReader& reader) {
    VersionedFields out;
    if (!VersionedFieldsCodec::read(reader, out)) return std::unexpected(std::move(reader.error()));
    return out;
}

PayloadRead<VersionedFields> read_versioned_fields(json::TreeReader& reader) {
    VersionedFields out;
    if (!VersionedFieldsCodec::read(reader, out)) return std::unexpected(std::move(reader.error()));
    return out;
}

// Returns the value it replaced, or nullopt when the path was new. The lookup works on the view,
// and a string is built only for a new path.
std::optional<Versioned> insert_versioned_field(VersionedFields& fields, std::string_view path, Versioned field) {
    if (auto it = fields.find(path); it != fields.end()) return std::exchange(it->second, std::move(field));
    fields.emplace(std::string(path), std::move(field));
    return std::nullopt;
}

PayloadRead<FieldMarks> read_field_mark_map_json(json::TextReader& reader) {
    FieldMarks out;
    if (!FieldMarksCodec::read(reader, out)) return std::unexpected(std::move(reader.error()));
    return out;
}

PayloadRead<Shadow> read_shadow_json(json::TextReader& reader) { return read_one<Shadow>(reader); }

// Same contract as insert_versioned_field, for whole shadows.
std::optional<Shadow> insert_shadow_entry(ShadowMap& shadows, std::string_view key, Shadow shadow) {
    if (auto it = shadows.find(key); it != shadows.end()) return std::exchange(it->second, std::move(shadow));
    shadows.emplace(std::string(key), std::move(shadow));
    return std::nullopt;
}

}  // namespace dovar::sync
