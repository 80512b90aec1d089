#pragma once
// Registration of the two file hand-over extensions with the system's
// extension manager, once per installation. The extensions and the tool only
// exist in a macOS application bundle; elsewhere the extensions folder is
// missing and nothing runs.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dovar::shell {

struct AppExtension {
    std::string_view folder;     // inside the extensions folder
    std::string_view bundle_id;
};

// In the order they are registered.
inline constexpr AppExtension kAppExtensions[] = {
    {"DovarQuickAction.appex", "org.kelpwerk.dovar-dediv.quick-action"},
    {"DovarShare.appex", "org.kelpwerk.dovar-dediv.share"},
};
inline constexpr std::string_view kExtensionTool = "/usr/bin/pluginkit";
inline constexpr std::string_view kExtensionsMarker = "extensions-registered";

struct ExtensionRegistrationOptions {
    // The folder holding the extensions; default: default_extensions_folder of
    // the running executable.
    std::function<std::optional<std::filesystem::path>()> extensions_folder;
    // Runs the tool with the arguments and the program's standard streams;
    // true for exit status 0. Default: run_extension_tool of kExtensionTool.
    std::function<bool(std::span<const std::string> arguments)> run_tool;
    // Posts the notification; default: none is shown.
    std::function<void(std::string title, std::string body)> notify;
};

// The running executable's grandparent joined with "PlugIns"; none when the
// path is unknown or has no grandparent.
std::optional<std::filesystem::path> default_extensions_folder(
    const std::optional<std::filesystem::path>& executable);

// Starts the program as a child process with the arguments and waits for it:
// true when it exits with status 0; false when it fails, dies or cannot start.
bool run_extension_tool(const std::filesystem::path& program, std::span<const std::string> arguments);

// Body of the registration thread: registers and enables each extension
// present, writes the marker "extensions-registered" in the data folder when
// one succeeded, logs "intake.extensions" and notifies. Does nothing once the
// marker exists. Never reports an error.
void register_app_extensions(const ExtensionRegistrationOptions& options = {});

}  // namespace dovar::shell
