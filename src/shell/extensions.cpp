/*
 * Runs a command-line tool to register the extension bundles that lie beside the program, and
 * leaves a marker file in the data folder so that later starts skip the work.
 * register_app_extensions() picks the folder, makes two tool calls for each bundle found there,
 * and writes the marker and notifies once at least one bundle went through. The options can
 * replace the folder lookup and the tool.
 */
#include "dovar/shell/extensions.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include "dovar/common/texts.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/trash.hpp"
#include "dovar/storage/diagnostics.hpp"

extern char** environ;

namespace dovar::shell {
namespace fs = std::filesystem;

// For /A.app/Contents/MacOS/a the result is /A.app/Contents/PlugIns. A path too short for that,
// such as /a, gives nothing.
std::optional<fs::path> default_extensions_folder(const std::optional<fs::path>& executable) {
    if (!executable || !executable->has_parent_path()) return std::nullopt;
    const fs::path parent = executable->parent_path();
    if (!parent.has_relative_path() || !parent.has_parent_path()) return std::nullopt;
    return parent.parent_path() / "PlugIns";
}

bool run_extension_tool(const fs::path& program, std::span<const std::string> arguments) {
    std::vector<std::string> owned;
    owned.reserve(arguments.size() + 1);
    owned.push_back(program.string());
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers are taken once owned is complete, as growing it could move the strings.
    for (std::string& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (::posix_spawn(&pid, owned[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal can interrupt the wait while the child still runs, so it is waited for again.
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void register_app_extensions(const ExtensionRegistrationOptions& options) {
    const std::optional<fs::path> folder = options.extensions_folder
                                               ? options.extensions_folder()
                                               : default_extensions_folder(platform::running_executable_path());
    if (!folder) return;
    std::error_code ec;
    if (!fs::is_directory(*folder, ec)) return;
    const fs::path marker = data_path(kExtensionsMarker);
    if (fs::exists(fs::symlink_status(marker, ec))) return;  // done on an earlier start

    auto run = [&](std::vector<std::string> arguments) {
        if (options.run_tool) return options.run_tool(arguments);
        return run_extension_tool(kExtensionTool, arguments);
    };
    bool any = false;
    for (const AppExtension& extension : kAppExtensions) {
        const fs::path bundle = fs::absolute(*folder / extension.folder, ec);
        if (ec || !fs::is_directory(bundle, ec)) continue;
        if (!run({"-a", bundle.string()})) continue;
        // The second call follows only a successful first one, and one bundle that passes both is
        // enough for the marker.
        if (run({"-e", "use", "-i", std::string(extension.bundle_id)})) any = true;
    }
    // Nothing registered: the next start tries again.
    if (!any) return;

    {
        // A marker that cannot be written only means registering again next time.
        std::ofstream out(marker, std::ios::binary | std::ios::trunc);
        out << '1';
    }
    (void)storage::log_diagnostic_event(storage::UiEvent{"intake.extensions"});
    if (options.notify) options.notify(tr("intake.native.extensions_title"), tr("intake.native.extensions_body"));
}

}  // namespace dovar::shell
