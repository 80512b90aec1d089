/*
 * Compares two contributions field by field and parses one from JSON, turning a parse failure into
 * a message with its line and column.
 */
#include "dovar/knowledge/contribution.hpp"

#include <algorithm>

namespace dovar::knowledge {

// A difference in a field not named here still counts as the same content.
bool same_content(const Contribution& a, const Contribution& b) {
    // Cheap fields first: most refreshes differ, if at all, in the fingerprint.
    return a.fingerprint == b.fingerprint && a.sourceId == b.sourceId && a.kind == b.kind && a.title == b.title &&
           a.recordedMs == b.recordedMs && a.folderId == b.folderId && a.labels == b.labels &&
           a.extractionFingerprint == b.extractionFingerprint && a.mentions == b.mentions &&
           a.relations == b.relations && a.aliases == b.aliases && a.links == b.links && a.quotes == b.quotes &&
           a.similar == b.similar;
}

std::string read_error_with_position(const json::ReadError& error, std::string_view text) {
    std::size_t line = 1;
    std::size_t column = 1;
    const std::size_t end = std::min(error.offset, text.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return error.message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Contribution, std::string> contribution_from_text(std::string_view text) {
    auto read = json::from_text<Contribution>(text);
    if (!read) return std::unexpected(read_error_with_position(read.error(), text));
    return std::move(*read);
}

}  // namespace dovar::knowledge
