#pragma once
// What the recording types need of the language-model areas, reached through
// hooks that those areas fill at start-up (they link the library, not the
// reverse). Until then: no embedder, no language model, no follow-up jobs.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/library/vorgang.hpp"

namespace dovar {

// The shared embedding worker as the library uses it.
class TextEmbedder {
public:
    virtual ~TextEmbedder() = default;
    virtual std::string model_id() const = 0;
    virtual std::size_t dimension() const = 0;
    // One vector per text, in order, embedded as given (a titled document is
    // passed through format_document first); an empty list gives an empty
    // list without a request.
    virtual Result<std::vector<std::vector<float>>> embed_documents(std::span<const std::string> texts) = 0;
    // One vector, with the model's query prefix.
    virtual Result<std::vector<float>> embed_query(std::string_view text) = 0;
    // The text to embed for a document with this title: the model's document
    // prefix in front, if it has one.
    virtual std::string format_document(std::string_view title, std::string_view text) const {
        (void)title;
        return std::string(text);
    }
};

inline std::string embedder_model_id(const TextEmbedder& e) { return e.model_id(); }
inline std::size_t embedder_dimension(const TextEmbedder& e) { return e.dimension(); }

using EmbedderProvider = std::function<std::shared_ptr<TextEmbedder>()>;
// An empty function restores the default (no embedder).
void set_embedder_provider(EmbedderProvider provider);
// The shared embedder, or none when no embedding model can be used.
std::shared_ptr<TextEmbedder> get_embedder();

// An empty function restores the default (false).
void set_llm_available_hook(std::function<bool()> hook);
// A language model for "llm-fast" or "llm-quality" can be resolved.
bool llm_available();

// The detached follow-ups of a type change. Each starts its work without
// waiting for it; an empty function starts nothing.
struct TypeChangeJobs {
    // The summary generation for a recording already saved as "processing".
    std::function<void(Vorgang)> start_summary;
    // The automatic-template step for a recording id.
    std::function<void(std::string)> start_auto_template;
};

void set_type_change_jobs(TypeChangeJobs jobs);
void start_summary_job(Vorgang vorgang);
void start_auto_template_job(std::string id);

}  // namespace dovar
