#pragma once
// Reads back what the diagnostics writer put into a data folder's log.

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "dovar/common/json_value.hpp"
#include "dovar/storage/diagnostics.hpp"

namespace dovar::test_support {

// The "event" of every record in the day files of `folder`, oldest day
// first; a missing folder, an unreadable day file or a record that does not
// parse gives nothing.
inline std::vector<json::Value> diagnostics_events(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> days;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) days.push_back(e.path());
    std::sort(days.begin(), days.end());
    std::vector<json::Value> out;
    for (const auto& day : days) {
        auto records = storage::read_day_file_records(day);
        if (!records) continue;
        for (const auto& r : *records) {
            auto v = json::parse_value(std::string_view(reinterpret_cast<const char*>(r.data()), r.size()));
            const json::Value* event = v ? v->find("event") : nullptr;
            if (event != nullptr) out.push_back(*event);
        }
    }
    return out;
}

// The string member `key` of an event; `absent` when it has none.
inline std::string event_text(const json::Value& event, std::string_view key, std::string_view absent = {}) {
    const json::Value* f = event.find(key);
    return f && f->as_string() ? *f->as_string() : std::string(absent);
}

// The action ids of the "ui" events, oldest first.
inline std::vector<std::string> ui_actions(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const json::Value& event : diagnostics_events(folder)) {
        const json::Value* action = event.find("action");
        if (event_text(event, "type") == "ui" && action && action->as_string()) out.push_back(*action->as_string());
    }
    return out;
}

}  // namespace dovar::test_support
