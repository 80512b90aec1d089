// Reads back what a run of dovar-voice logged, for run_check.sh: one line
// "diag <type>" per diagnostics record of every day file in order, then one
// line "activity <kind>" per activity entry. A "ui" record also names its
// action ("diag ui deeplink.open"). Exit 2 when a log cannot be read.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dovar/common/json_value.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/diagnostics.hpp"

int main() {
    using namespace dovar;
    namespace fs = std::filesystem;
    std::vector<fs::path> days;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_path("diagnose"), ec)) days.push_back(e.path());
    std::sort(days.begin(), days.end());
    for (const fs::path& day : days) {
        auto records = storage::read_day_file_records(day);
        if (!records) {
            std::printf("error %s\n", debug_string(records.error()).c_str());
            return 2;
        }
        for (const auto& r : *records) {
            auto v = json::parse_value(std::string_view(reinterpret_cast<const char*>(r.data()), r.size()));
            const json::Value* event = v ? v->find("event") : nullptr;
            const json::Value* type = event != nullptr ? event->find("type") : nullptr;
            const json::Value* action = event != nullptr ? event->find("action") : nullptr;
            std::printf("diag %s%s%s\n", type != nullptr && type->is_string() ? type->as_string()->c_str() : "?",
                        action != nullptr && action->is_string() ? " " : "",
                        action != nullptr && action->is_string() ? action->as_string()->c_str() : "");
        }
    }
    auto entries = storage::read_activity_log_file();
    if (!entries) {
        std::printf("error %s\n", debug_string(entries.error()).c_str());
        return 2;
    }
    for (const auto& e : *entries) {
        const std::string kind(storage::activity_kind_name(e.kind));
        std::printf("activity %s\n", kind.c_str());
    }
    return 0;
}
