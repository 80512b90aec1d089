#pragma once
// Model selection by role: features ask for a role ("asr", "vad",
// "llm-fast", "llm-quality", "llm-chat", "embed", "rerank") and get one
// catalog model, and where a file is needed the installed model's file.
// The answer follows the user's choice in `activeModels`, the catalog, what
// is installed and the machine's memory and hardware class. Selection never
// fails; it answers none. Safe from any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/platform/hardware.hpp"

namespace dovar::models {

inline constexpr std::string_view kDefaultLlmFileName = "model.gguf";
inline constexpr std::string_view kDefaultVadFileName = "silero_vad.onnx";

// "llm" for every role beginning with "llm", else the role itself.
std::string_view task_of_role(std::string_view role) noexcept;

std::optional<CatalogModel> select_model_for_role(std::string_view role);
std::optional<CatalogModel> select_chat_model();
// Role "embed" or "rerank".
std::optional<CatalogModel> select_embedding_model(std::string_view role);
// Also the model advice's rule: the best fitting embedding model, else the smallest.
std::optional<CatalogModel> pick_embedding_model(std::span<const CatalogModel> candidates, double ram_gb);

struct ResolvedModelFile {
    std::string model_id;
    std::filesystem::path path;

    bool operator==(const ResolvedModelFile&) const = default;
};

// modelle/<id>/<file name, or "model.gguf">.
std::filesystem::path model_file_path(const CatalogModel& model);

// The selected model's file when that model is installed.
std::optional<ResolvedModelFile> resolve_model_file(std::string_view role);
// The role's file, else "llm-fast"'s; E-MODEL-01 "llm" when neither resolves.
Result<std::filesystem::path> resolve_llm_model_path(std::string_view role);
// "llm-fast" or, failing that, "llm-quality" resolves to an installed file.
bool llm_available();

// The recognition models: the cache key of a recogniser.
struct AsrModels {
    std::string model_id;
    std::filesystem::path model_folder;    // modelle/<model id>
    std::filesystem::path vad_model_path;  // the detector's model file

    bool operator==(const AsrModels&) const = default;
};

// E-MODEL-01 "asr" / "vad" when a role selects nothing; E-MODEL-01 with the
// display name of the recogniser (checked first) or the detector model when
// it is not installed.
Result<AsrModels> resolve_asr_models();

// ---- Machine facts --------------------------------------------------------------

// The hardware probe (`ramGb`, class) read by "llm-quality".
using HardwareSource = std::function<platform::Hardware()>;
// The machine as the selection and the model advice see it: the hardware
// probe, or the facts a test injected.
platform::Hardware machine_hardware();
// Total memory ÷ 2^30, one decimal: read once per process by the chat and
// embedding selections.
double process_ram_gb();

namespace testing {
// Replaces the hardware probe and the once-per-process RAM figure; empty
// values restore the real ones.
void set_machine(HardwareSource hardware, std::optional<double> process_ram_gb);
}  // namespace testing

}  // namespace dovar::models
