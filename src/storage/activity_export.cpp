/*
 * Filters the cached activity log and hands the matches out as JSON or as a semicolon-separated
 * CSV file. Both forms start from the same collection step, which copies the matches and reverses
 * the log's order. The CSV text is built in memory first, then written and closed, and only a
 * successful close leads to the export being recorded in the log. An export therefore does not
 * contain its own entry.
 */
#include "dovar/storage/activity_export.hpp"

#include <algorithm>
#include <string_view>

#include "dovar/common/texts.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/platform/export_target.hpp"

namespace dovar::storage {
namespace {

// The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kCrLf = "\r\n";

// Quoted; a leading - = + or @ gets an apostrophe so that spreadsheet
// programs do not take the field for a formula.
void put_field(std::string& out, std::string_view text) {
    out.push_back('"');
    if (!text.empty() && (text[0] == '-' || text[0] == '=' || text[0] == '+' || text[0] == '@')) out.push_back('\'');
    for (const char c : text) {
        // A quote inside the field is doubled, so a"b is written as "a""b". Semicolons and line
        // breaks need no escape, because every field is quoted.
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

std::string time_field(std::uint64_t occurred_ms, std::optional<std::int32_t> offset) {
    // RFC 3339 years have four digits, so a time beyond that range is written as the epoch
    // instead.
    const std::uint64_t ms = occurred_ms >= kYear10000Ms ? 0 : occurred_ms;
    return format_rfc3339(ms, offset).value_or(std::string{});
}

}  // namespace

// Criteria left unset let an entry pass, and those that are set must all hold. Both time bounds
// are inclusive: with fromMs 1000 and toMs 2000, an entry at 2000 matches and one at 2001 does
// not.
bool activity_filter_matches(const Filter& filter, const ActivityEntry& entry) noexcept {
    if (!filter.kinds.empty()) {
        // Kinds are compared by name, so a filter holding only unknown names matches nothing,
        // unlike an empty one.
        const std::string_view name = activity_kind_name(entry.kind);
        if (std::find(filter.kinds.begin(), filter.kinds.end(), name) == filter.kinds.end()) return false;
    }
    if (filter.success && entry.success != *filter.success) return false;
    if (filter.fromMs && entry.occurredMs < *filter.fromMs) return false;
    if (filter.toMs && entry.occurredMs > *filter.toMs) return false;
    return true;
}

std::vector<ActivityEntry> collect_activity_entries(const Filter& filter) {
    std::vector<ActivityEntry> out;
    const auto status = view_activity_log_cached([&](const ActivityLogEntries& entries) {
        for (const ActivityEntry& e : entries) {
            if (activity_filter_matches(filter, e)) out.push_back(e);
        }
    });
    // A log that cannot be viewed gives the same empty list as a filter without matches.
    if (!status) return {};
    std::reverse(out.begin(), out.end());
    return out;
}

std::string activity_list_json(const Filter& filter) {
    return write_activity_log_json(collect_activity_entries(filter));
}

std::string build_activity_csv(std::span<const ActivityEntry> entries, std::optional<std::int32_t> offset_seconds) {
    const std::string ok = tr("activity_log.csv.ok");
    const std::string failed = tr("activity_log.csv.failed");
    const std::string yes = tr("activity_log.csv.yes");
    const std::string no = tr("activity_log.csv.no");
    std::string kind_labels[kActivityKindCount];
    // Labels are looked up once per kind rather than once per row, and are indexed by the kind's
    // numeric value.
    for (std::size_t i = 0; i < kActivityKindCount; ++i) {
        kind_labels[i] =
            tr(std::string("activity_log.kinds.").append(activity_kind_name(static_cast<ActivityKind>(i))));
    }

    std::string out;
    out.reserve(128 + entries.size() * 96);
    out.append(kBom);
    // These names complete the translation keys, and their order must match the order of the
    // fields in the row loop.
    constexpr std::string_view kColumns[] = {"time", "event", "result", "detail", "sent"};
    for (std::size_t i = 0; i < std::size(kColumns); ++i) {
        if (i != 0) out.push_back(';');
        put_field(out, tr(std::string("activity_log.csv.").append(kColumns[i])));
    }
    out.append(kCrLf);
    for (const ActivityEntry& e : entries) {
        put_field(out, time_field(e.occurredMs, offset_seconds));
        out.push_back(';');
        const auto k = static_cast<std::size_t>(e.kind);
        // A kind value outside the table gets an empty field instead of an index past the end of
        // the labels.
        put_field(out, k < kActivityKindCount ? std::string_view(kind_labels[k]) : std::string_view{});
        out.push_back(';');
        put_field(out, e.success ? ok : failed);
        out.push_back(';');
        put_field(out, e.detail.value_or(std::string{}));
        out.push_back(';');
        put_field(out, e.sent ? yes : no);
        out.append(kCrLf);
    }
    return out;
}

// Returns the number of entries written, without the heading row; no matches still produce a file
// with that row.
Result<std::uint64_t> export_activity_csv(const std::filesystem::path& path, const Filter& filter) {
    const std::vector<ActivityEntry> entries = collect_activity_entries(filter);
    // One offset for every row: the one in force now, not at each entry's date.
    const std::string content = build_activity_csv(entries, local_utc_offset_seconds(activity_log_clock()));

    auto file = platform::open_export_target(path);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto written = file->write_all(content.data(), content.size()); !written) {
        return std::unexpected(std::move(written.error()));
    }
    if (auto closed = file->close(); !closed) return std::unexpected(std::move(closed.error()));

    record_activity(ActivityKind::export_created, true, "activity_csv");
    return static_cast<std::uint64_t>(entries.size());
}

}  // namespace dovar::storage
