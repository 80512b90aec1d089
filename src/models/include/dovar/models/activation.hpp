#pragma once
// Activation and removal of models, the release of loaded runtimes by task,
// and the task names written to diagnostics.

#include <functional>
#include <string_view>

#include "dovar/common/error.hpp"

namespace dovar::models {

// "asr", "vad", "llm", "lid", "embed", "rerank", "diarization" for exactly
// those texts; "other" for anything else.
std::string_view canonical_model_task(std::string_view task) noexcept;

// The releases of the runtimes above this area; start-up fills them.
struct ModelRuntimeReleases {
    std::function<void()> recognizers;         // "asr"
    std::function<void()> llm_models;          // "llm"
    std::function<void()> language_identifier; // "lid"
    std::function<void()> embedding_workers;   // "embed" and "rerank"
    std::function<void()> diarizer;            // "diarization", first
    std::function<void()> speaker_extractor;   // "diarization", second
};
void set_model_runtime_releases(ModelRuntimeReleases releases);

// Drops the loaded runtime objects of the task; nothing for "vad" or other texts.
void unload_model_runtime(std::string_view task);

// Stores the installed model for one of "asr", "vad", "llm-fast",
// "llm-quality", then unloads its task and logs "model_changed".
Status activate_model(std::string_view role, std::string_view id);
// Unloads the task, deletes the model folder (a link to one loses only the
// link) and every "activeModels" entry naming the id, then logs.
Status remove_model(std::string_view id);

}  // namespace dovar::models
