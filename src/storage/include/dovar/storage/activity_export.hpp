#pragma once
// The read side of the activity log: the filter of the activity view, the
// list it shows and the CSV export.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json.hpp"
#include "dovar/storage/activity.hpp"

namespace dovar::storage {

// The selection of the activity view; a missing field does not restrict.
struct Filter {
    std::vector<std::string> kinds;  // kind names; empty: every kind; unknown names match nothing
    std::optional<std::uint64_t> fromMs;
    std::optional<std::uint64_t> toMs;
    std::optional<bool> success;

    bool operator==(const Filter&) const = default;
};

// The command argument "filter": an object (other keys ignored) or an array
// of up to four values in this order. Repeated keys, negative or fractional
// bounds, "kinds" that is not an array of texts, a fifth element or any other
// JSON type fail. A null "kinds" means every kind, like a missing one.
constexpr auto json_record(std::type_identity<Filter>) {
    using namespace json;
    return record("Filter", field("kinds", &Filter::kinds, defaulted).null_as_absent(),
                  field("fromMs", &Filter::fromMs, defaulted), field("toMs", &Filter::toMs, defaulted),
                  field("success", &Filter::success, defaulted));
}

bool activity_filter_matches(const Filter& filter, const ActivityEntry& entry) noexcept;

// Copies of the matching entries, newest first (the reverse of the recording
// order). Never fails: a log that cannot be read now is empty.
std::vector<ActivityEntry> collect_activity_entries(const Filter& filter);

// The answer of `activity_list`: the JSON array of the matching entries, newest first.
std::string activity_list_json(const Filter& filter);

// The CSV text: byte-order mark, header, one row per entry in the given order,
// CR LF after every line. Times are shown at `offset_seconds` east of UTC
// (UTC when none); labels in the interface language.
std::string build_activity_csv(std::span<const ActivityEntry> entries, std::optional<std::int32_t> offset_seconds);

// The blocking work of `activity_export_csv`: writes the matching entries,
// newest first, to a target that a save dialog granted, records the export
// and answers the number of rows. The caller logs "activity.export" before.
// E-APP-02 "permission denied" for a target the dialog did not grant, and the
// I/O error when it cannot be written; nothing is recorded then.
Result<std::uint64_t> export_activity_csv(const std::filesystem::path& path, const Filter& filter);

}  // namespace dovar::storage
