#pragma once
// The one read and write routine of every knowledge store file: a sealed file
// holding one compact JSON record.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/storage/damaged.hpp"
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
Result<Root> read_store_record(const std::filesystem::path& path, std::string_view label) {
    if (!is_regular_store_file(path)) return Root{};
    auto plain = storage::read_sealed_file(path, label);
    if (!plain) return std::unexpected(std::move(plain.error()));
    return parse_store_record<Root, C>(*plain);
}

// The same for a store whose content exists nowhere else: a damaged file is
// refused and stays in place, and the user is told once.
template <class Root, class C = json::Codec<Root>>
Result<Root> read_store_file(const std::filesystem::path& path, std::string_view label) {
    auto read = read_store_record<Root, C>(path, label);
    if (!read && storage::is_damage_error(read.error())) storage::report_refused_damage(path, "knowledge");
    return read;
}

// Creates the file's folder, serialises the record compactly into a wiping
// buffer and replaces the file through the sealed writer.
Status make_store_folder(const std::filesystem::path& path);

// The record as the file's plaintext, compact, in a wiping buffer.
template <class Root, class C = json::Codec<Root>>
Result<SecureBytes> store_record_text(const Root& root) {
    SecureBytes text;
    text.reserve(128);
    try {
        json::Writer<SecureBytes> w(text);
        C::write(w, root);
    } catch (...) {
        return fail(ErrorCode::E_APP_03);
    }
    return text;
}

template <class Root, class C = json::Codec<Root>>
Status write_store_file(const std::filesystem::path& path, std::string_view label, const Root& root) {
    if (auto made = make_store_folder(path); !made) return made;
    auto text = store_record_text<Root, C>(root);
    if (!text) return std::unexpected(std::move(text.error()));
    return storage::write_sealed_file(path, *text, label);
}

// What tells one version of a file on disk from another: a rename over it or
// any write changes the inode or the change time.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileStamp& o) const noexcept {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

// None for a missing file or one that is not a regular file.
inline std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace dovar::knowledge::detail
