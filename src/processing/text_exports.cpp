/*
 * Puts original words back in place of anonymisation tokens in a text, and writes the outcome as
 * JSON or a text to a file. The restore copies the text from match to match, swaps the tokens it
 * knows and notes two mismatches: tokens in the text with no entry, and entries whose token did
 * not occur.
 */
#include "dovar/processing/text_exports.hpp"

#include <algorithm>
#include <unordered_map>

#include "dovar/common/json_writer.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/text/anonymize.hpp"
#include "dovar/text/regex.hpp"

namespace dovar::processing {

PlaceholderRestore restore_placeholders(const std::optional<Anonymized>& anonymized, std::string_view text) {
    // Keys and values are views into the entries, which outlive the map; of two entries with the
    // same token the later one wins.
    std::unordered_map<std::string_view, std::string_view> originals;
    if (anonymized) {
        for (const Entry& e : anonymized->entries) originals.insert_or_assign(e.token, e.original);
    }
    PlaceholderRestore out;
    std::vector<std::string_view> found;
    std::size_t copied = 0;
    if (const text::Regex* pattern = text::anonymization_token_pattern()) {
        pattern->for_each_match(text, [&](const text::Match& m) {
            out.text.append(text.substr(copied, m.start() - copied));
            copied = m.end();
            const std::string_view token = m.text();
            if (auto it = originals.find(token); it != originals.end()) {
                out.text.append(it->second);
                found.push_back(token);
            } else {
                // Drops a repeat of the last unknown token only: X X Y X is listed as X Y X.
                if (out.unknown.empty() || out.unknown.back() != token) out.unknown.emplace_back(token);
                out.text.append(token);
            }
            return true;
        });
    }
    // Copies the tail after the last match, or the whole text if there was no match or no pattern.
    out.text.append(text.substr(copied));
    if (anonymized) {
        for (const Entry& e : anonymized->entries) {
            if (std::find(found.begin(), found.end(), e.token) == found.end()) out.missing.push_back(e.token);
        }
    }
    return out;
}

void write_placeholder_restore_json(const PlaceholderRestore& restore, std::string& out) {
    json::Writer w(out);
    w.begin_object();
    w.key("text");
    w.string(restore.text);
    for (const auto& [key, list] : {std::pair{"unknown", &restore.unknown}, std::pair{"missing", &restore.missing}}) {
        w.key(key);
        w.begin_array();
        for (const std::string& token : *list) w.string(token);
        w.end_array();
    }
    w.end_object();
}

Status write_text_export(const std::filesystem::path& path, std::string_view text) {
    auto part = platform::open_export_part(path);
    // Commit is reached only once the whole text is written; a failure in any of the three steps
    // gives E_EXPORT_01.
    if (!part || !part->write_all(text.data(), text.size()) || !part->commit()) return fail(ErrorCode::E_EXPORT_01);
    return {};
}

}  // namespace dovar::processing
