#pragma once
// The one read and write routine of every knowledge store file: a sealed file
// holding one compact JSON record.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/storage/sealed.hpp"

namespace dovar::knowledge::detail {

// A store file: its name in "wissen" and its sealing label.
struct StoreFile {
    std::string_view name;
    std::string_view label;
};

// Missing, or not a regular file (links followed): none. Never throws.
bool is_regular_store_file(const std::filesystem::path& path) noexcept;

// The record parsed from the sealed plaintext; "E-APP-03" for anything that
// does not parse, the parser's text dropped.
template <class Root, class C = json::Codec<Root>>
Result<Root> parse_store_record(const SecureBytes& plain) {
    auto parsed = json::from_text<Root, C>(
        std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    if (!parsed) return fail(ErrorCode::E_APP_03);
    return std::move(*parsed);
}

// Reads a store file at `path`: the empty root record for a missing file or
// one that is not a regular file; the sealed reader's error, or "E-APP-03".
// The plaintext buffer wipes its whole capacity when it goes.
template <class Root, class C = json::Codec<Root>>
Result<Root> read_store_file(const std::filesystem::path& path, std::string_view label) {
    if (!is_regular_store_file(path)) return Root{};
    auto plain = storage::read_sealed_file(path, label);
    if (!plain) return std::unexpected(std::move(plain.error()));
    return parse_store_record<Root, C>(*plain);
}

// Creates the file's folder, serialises the record compactly into a wiping
// buffer and replaces the file through the sealed writer.
Status make_store_folder(const std::filesystem::path& path);

template <class Root, class C = json::Codec<Root>>
Status write_store_file(const std::filesystem::path& path, std::string_view label, const Root& root) {
    if (auto made = make_store_folder(path); !made) return made;
    SecureBytes text;
    text.reserve(128);
    try {
        json::Writer<SecureBytes> w(text);
        C::write(w, root);
    } catch (...) {
        return fail(ErrorCode::E_APP_03);
    }
    return storage::write_sealed_file(path, text, label);
}

}  // namespace dovar::knowledge::detail
