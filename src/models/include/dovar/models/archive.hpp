#pragma once
// Selective unpacking of a model archive (bzip2-compressed tar) on libarchive.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "dovar/common/error.hpp"

namespace dovar::models {

struct UnpackRequest {
    std::filesystem::path archive;
    std::filesystem::path folder;
    std::string strip_prefix;
    std::span<const std::string> keep;
    // None: no limit.
    std::optional<std::uint64_t> entry_limit;
};

// Writes each regular-file entry named prefix + keep name as folder/<keep
// name> (streamed through a temporary file, renamed over the name), skips
// every other entry. E-APP-03 "archive_entry" for a kept entry whose header
// claims more than the limit, E-APP-02 for read and write failures. Does not
// check that every keep name arrived.
Status unpack_model_archive(const UnpackRequest& request);

// Four times the size, at least 64 MiB; none when four times does not fit.
std::optional<std::uint64_t> archive_entry_limit(std::uint64_t size_bytes) noexcept;

}  // namespace dovar::models
