/*
 * Holds the process-wide callbacks through which the library reaches the embedder, the language
 * model and the follow-up jobs. Setters replace a callback under one mutex, and the calling
 * functions run a copy of it. An unset callback is no error: it gives null, false or no job.
 */
#include "dovar/library/type_hooks.hpp"

#include <mutex>
#include <utility>

namespace dovar {
namespace {

struct Hooks {
    std::mutex mutex;
    EmbedderProvider embedder;
    std::function<bool()> llm;
    TypeChangeJobs jobs;
};

Hooks& hooks() {
    static Hooks h;
    return h;
}

// The copy is run after the lock is released, so a callback may call a setter without deadlock. A
// callback replaced meanwhile can therefore still run once more.
template <class F>
F copy_of(F Hooks::*member) {
    Hooks& h = hooks();
    std::lock_guard lock(h.mutex);
    return h.*member;
}

}  // namespace

void set_embedder_provider(EmbedderProvider provider) {
    Hooks& h = hooks();
    std::lock_guard lock(h.mutex);
    h.embedder = std::move(provider);
}

std::shared_ptr<TextEmbedder> get_embedder() {
    const auto provider = copy_of(&Hooks::embedder);
    return provider ? provider() : nullptr;
}

void set_llm_available_hook(std::function<bool()> hook) {
    Hooks& h = hooks();
    std::lock_guard lock(h.mutex);
    h.llm = std::move(hook);
}

bool llm_available() {
    const auto hook = copy_of(&Hooks::llm);
    return hook ? hook() : false;
}

void set_type_change_jobs(TypeChangeJobs jobs) {
    Hooks& h = hooks();
    std::lock_guard lock(h.mutex);
    h.jobs = std::move(jobs);
}

void start_summary_job(Vorgang vorgang) {
    const auto jobs = copy_of(&Hooks::jobs);
    if (jobs.start_summary) jobs.start_summary(std::move(vorgang));
}

void start_auto_template_job(std::string id) {
    const auto jobs = copy_of(&Hooks::jobs);
    if (jobs.start_auto_template) jobs.start_auto_template(std::move(id));
}

}  // namespace dovar
