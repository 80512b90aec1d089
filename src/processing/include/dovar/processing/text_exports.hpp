#pragma once
// A recording's text outside the library: anonymisation placeholders put
// back, and the text saved as it stands.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/text/record_types.hpp"

namespace dovar::processing {

// Keys in this order: text, unknown, missing.
struct PlaceholderRestore {
    std::string text;
    std::vector<std::string> unknown;  // adjacent repeats kept once
    std::vector<std::string> missing;  // entry tokens the text does not hold

    bool operator==(const PlaceholderRestore&) const = default;
};

// Replaces every placeholder the anonymisation knows by its original; a later
// entry of the same token wins. Nothing without an anonymisation is known.
PlaceholderRestore restore_placeholders(const std::optional<Anonymized>& anonymized, std::string_view text);

void write_placeholder_restore_json(const PlaceholderRestore& restore, std::string& out);

// The text's bytes as they are, through "<path>.part"; every failure is
// E-EXPORT-01 without detail, the file at the path then as it was.
Status write_text_export(const std::filesystem::path& path, std::string_view text);

}  // namespace dovar::processing
