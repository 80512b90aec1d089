#pragma once
// Model installation: the install task (guarded download with resume,
// SHA-256, unpacking, extra files, the "installed.json" marker), the
// process-wide download registry, the cancel set and the tray text, and the
// import of model files already on disk.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/downloads.hpp"

namespace dovar::models {

// Runs one install task somewhere else; start-up hands it to the blocking
// pool. Without one, each task gets a detached thread of its own.
using InstallRunner = std::function<void(std::function<void()> task)>;
void set_install_runner(InstallRunner runner);

// Receives the tray's download text ("↓ 42 %", or none) whenever it changes.
using TrayTextSink = std::function<void(const std::optional<std::string>& text)>;
void set_tray_download_sink(TrayTextSink sink);
// The text last handed to the sink.
std::optional<std::string> tray_download_text();

// Does nothing when the model is installed or a task writes its folder;
// otherwise registers the download and hands the task to the runner. The
// check and the registry entry are one step, so two calls never start two
// transfers into one ".part" file.
void start_model_install(std::string_view id);
// The install task itself; its outcome goes out only as "model-installed".
void install_model(std::string_view id);

// Asks the running (or next) transfer of the id to stop.
void cancel_model_download(std::string_view id);
bool is_download_running(std::string_view id);
// The registry, ascending by id.
std::vector<ModelProgress> list_downloads();
// Registry update, "model-progress", tray update.
void report_model_progress(const ModelProgress& progress);
// "model-progress" only.
void emit_model_progress(const ModelProgress& progress);
// The registry's two views for the models overview.
void install_model_download_views();

// Starts the installs of the recommended models that are missing, in order,
// and returns their ids.
std::vector<std::string> install_recommended_models();

// A file of an import folder that was not taken, and why: "unknown" (neither
// its name nor its size is a catalog model's), "size" (named like the file
// of `model` but of another size), "digest" (the size of `model`, another
// SHA-256), "installed" (`model` is installed already) or "busy" (a task
// writes `model` right now).
struct ImportSkip {
    std::string file;  // the entry's name in the folder
    std::string reason;
    std::string model;  // the catalog id the reason is about; empty for "unknown"
    std::uint64_t size = 0;
    std::uint64_t expected = 0;  // the size `model`'s file has ("size" only)
};

struct ImportReport {
    std::vector<std::string> imported;
    std::vector<ImportSkip> skipped;  // in folder order
};

// Installs every file of the folder (not recursive) whose size and SHA-256
// match a catalog model that is not installed, and says of every other file
// why it was left.
Result<ImportReport> import_models_from_folder(const std::filesystem::path& folder);
// {"imported": [ids], "skipped": [{"file", "reason", "model" (or null), "size", "expected"}]}
std::string import_report_json(const ImportReport& report);

// Every download URL of the catalog (files, archives, extra files), for the
// network guard's allow-list.
std::vector<std::string> catalog_download_urls();

// The tray text of a registry: "↓ N %" with N capped at 99, none without a total.
std::optional<std::string> download_tray_text(const std::vector<ModelProgress>& downloads);

}  // namespace dovar::models
