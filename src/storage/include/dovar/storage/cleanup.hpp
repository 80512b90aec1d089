/*
 * Models the result of a cleanup run as plain values that can be compared and described to JSON.
 * The three step helpers pair outcome with reason: a done step carries none, a skipped or failed
 * one must be given one. Steps collect in a report, which write_cleanup_report turns into text.
 */
#pragma once
// The step list that the data wipe and the uninstall answer with.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dovar/common/json_record.hpp"

namespace dovar::storage {

enum class StepOutcome : std::uint8_t { done, skipped, failed };

// The parameter carries no data; its template argument makes this namespace an associated one, so
// an unqualified call finds the overload.
constexpr auto json_enum(std::type_identity<StepOutcome>) {
    return json::enumeration<StepOutcome>("StepOutcome", {{"done", StepOutcome::done},
                                                          {"skipped", StepOutcome::skipped},
                                                          {"failed", StepOutcome::failed}})
        .strings_only();
}

// The step helpers fill this aggregate by position, so reordering the fields breaks them.
struct CleanupStep {
    std::string step;                   // "keys", "data", "webview", "autostart", "permissions", "account"
    StepOutcome outcome = StepOutcome::done;
    std::optional<std::string> reason;  // "missing", "foreign", "io", "keychain", "manual", "not_signed_in"

    bool operator==(const CleanupStep&) const = default;
};

constexpr auto json_record(std::type_identity<CleanupStep>) {
    using namespace json;
    return record("CleanupStep", field("step", &CleanupStep::step), field("outcome", &CleanupStep::outcome),
                  field("reason", &CleanupStep::reason));
}

struct CleanupReport {
    std::vector<CleanupStep> steps;  // in the order they ran
    bool manualPermissions = false;  // set only by the uninstall's "permissions" step

    // Order counts: the same steps in another sequence compare unequal.
    bool operator==(const CleanupReport&) const = default;
};

constexpr auto json_record(std::type_identity<CleanupReport>) {
    using namespace json;
    return record("CleanupReport", field("steps", &CleanupReport::steps),
                  field("manualPermissions", &CleanupReport::manualPermissions));
}

inline CleanupStep step_done(std::string_view step) { return {std::string(step), StepOutcome::done, std::nullopt}; }
// Both views are copied, so the step outlives the caller's text; ("data", "missing") gives
// {"data", skipped, "missing"}.
inline CleanupStep step_skipped(std::string_view step, std::string_view reason) {
    return {std::string(step), StepOutcome::skipped, std::string(reason)};
}
inline CleanupStep step_failed(std::string_view step, std::string_view reason) {
    return {std::string(step), StepOutcome::failed, std::string(reason)};
}

// {"steps":[{"step":…,"outcome":…,"reason":…},…],"manualPermissions":…}, compact.
std::string write_cleanup_report(const CleanupReport& report);

}  // namespace dovar::storage
