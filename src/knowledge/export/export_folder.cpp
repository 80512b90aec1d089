/*
 * Checks a folder path received for an export and returns it with links resolved, or refuses it
 * with one error code. The path may name folders that do not exist yet, but it must be absolute
 * and must not end up inside the data folder.
 */
#include "dovar/knowledge/export_folder.hpp"

#include <system_error>

#include "dovar/knowledge/linked_folders.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/export_target.hpp"

namespace dovar::knowledge {

Result<std::filesystem::path> check_export_folder(std::string_view path, ExportGrant grant) {
    const auto refused = [] { return std::unexpected(app_error(ErrorCode::E_BRAIN_04)); };
    const std::filesystem::path received{std::string(path)};
    if (grant == ExportGrant::Required && !platform::take_dialog_folder_grant(received)) return refused();
    if (path.empty() || !received.is_absolute()) return refused();
    const std::filesystem::path normal = received.lexically_normal();
    // Resolve what exists, so that a link anywhere on the way is followed.
    std::filesystem::path existing = normal;
    std::filesystem::path rest;
    std::error_code ec;
    while (!std::filesystem::exists(std::filesystem::symlink_status(existing, ec)) && existing.has_relative_path()) {
        // With only /a present, /a/b/c leaves existing at /a and rest at b/c. A dangling link
        // counts as present, and canonical then fails on it.
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        existing = existing.parent_path();
    }
    auto resolved = std::filesystem::canonical(existing, ec);
    if (ec) return refused();
    if (!rest.empty()) resolved /= rest;
    if (is_inside_data_folder(resolved)) return refused();
    return resolved;
}

}  // namespace dovar::knowledge
