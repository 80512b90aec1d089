#pragma once
// The text form of one sync object as it travels between devices: every
// pushed record, every block and each object of a snapshot carries it. The
// writer's output is compact and its member order fixed; the readers take
// members in any order, refuse a repeated member and skip unknown ones.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/json_reader.hpp"
#include "dovar/common/json_value.hpp"

namespace dovar::sync {

// One field of an object: its clock and its value (null: a removed field).
struct Versioned {
    std::string h;
    json::Value v;
    bool operator==(const Versioned&) const = default;
};

// Field path -> field, in byte order of the paths.
using VersionedFields = std::map<std::string, Versioned, std::less<>>;

// The fields of a locked folder's object, sealed with the folder's key.
struct SealedFields {
    std::string folder;
    std::string data;  // the sealed blob, URL-safe base64 without padding
    bool operator==(const SealedFields&) const = default;
};

struct Payload {
    std::uint32_t v = 1;
    std::string kind;
    std::string id;
    std::string hlc;
    std::string device;  // the writer's device code
    std::optional<std::string> deleted;
    VersionedFields fields;
    std::optional<SealedFields> sealed;
    bool operator==(const Payload&) const = default;
};

// The fixed ids of the objects that exist once per library.
inline constexpr std::string_view kProfileObjectId = "profile";
inline constexpr std::string_view kFoldersObjectId = "organization";
inline constexpr std::string_view kKnowledgeStateObjectId = "state";
inline constexpr std::string_view kKnowledgeGraphObjectId = "graph";
inline constexpr std::string_view kDossiersObjectId = "dossiers";

template <class T>
using PayloadRead = std::expected<T, json::ReadError>;

// Appends the compact text of the payload. Value trees always write, so
// nothing can fail here.
void write_payload_json(const Payload& payload, std::string& out);
std::string payload_json_text(const Payload& payload);

// One payload at the reader's position; the caller checks what follows.
PayloadRead<Payload> read_payload_json(json::TextReader& reader);
PayloadRead<Payload> read_payload_json(json::TreeReader& reader);
// A whole text holding one payload and nothing else but white space.
PayloadRead<Payload> read_payload_json(std::string_view text);
// A value tree, taken over.
PayloadRead<Payload> read_payload_value(json::Value value);

// An array of payloads, in order (a snapshot's object list).
PayloadRead<std::vector<Payload>> read_payload_list_json(json::TextReader& reader);
PayloadRead<std::vector<Payload>> read_payload_list_json(json::TreeReader& reader);

// null (none) or a sealed field map.
PayloadRead<std::optional<SealedFields>> read_sealed_fields_json(json::TextReader& reader);

// A payload's `fields` object; a path given twice is an error.
PayloadRead<VersionedFields> read_versioned_fields(json::TextReader& reader);
PayloadRead<VersionedFields> read_versioned_fields(json::TreeReader& reader);

// Puts the field under its path; the field it replaced, if any.
std::optional<Versioned> insert_versioned_field(VersionedFields& fields, std::string_view path, Versioned field);

}  // namespace dovar::sync
