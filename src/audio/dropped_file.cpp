#include "dovar/audio/dropped_file.hpp"

#include <sys/stat.h>

#include <utility>

#include "dovar/audio/decode.hpp"
#include "dovar/audio/intake.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/storage/diagnostics.hpp"

namespace dovar {

std::optional<std::uint64_t> file_modified_ms(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000U +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000U;
}

namespace {

std::optional<AudioNotes> audio_notes_of(const DecodeReportScope& report) {
    if (!report.qp_mode() && report.damaged().empty() && !report.ended_early_ms()) return std::nullopt;
    AudioNotes notes;
    notes.qpMode = report.qp_mode();
    notes.endedEarlyMs = report.ended_early_ms();
    for (const DecodedSpan& span : report.damaged()) notes.damaged.push_back({span.start_seconds, span.seconds});
    return notes;
}

}  // namespace

Result<std::string> process_dropped_file(std::string_view path, std::optional<SecureString> password,
                                         const ProcessingHooks& hooks, const DroppedFileSteps& steps) {
    const Clock& clock = steps.clock != nullptr ? *steps.clock : system_clock();
    const std::string file = std::string(path);
    const std::string file_name = intake_display_name(path);

    const ResolveAsrModelsFn& resolve = hooks.resolve_asr_models;
    if (auto models = resolve ? resolve() : stand_in_resolve_asr_models(); !models) {
        return std::unexpected(std::move(models.error()));
    }

    Vorgang vorgang = new_file_vorgang(file_name, clock);
    vorgang.originalName = file_name;
    // Without a usable file time the recording counts from the moment it was made.
    vorgang.recordedMs = file_modified_ms(file).value_or(vorgang.createdMs);
    if (auto saved = save_vorgang(vorgang); !saved) return std::unexpected(std::move(saved.error()));
    notify_vorgang_updated(vorgang.id);
    if (steps.after_first_save) steps.after_first_save(vorgang);

    storage::DiagStepTimer step = storage::start_diag_step(vorgang.id, "file", "decode", clock);
    DecodeReportScope report;
    Result<std::vector<float>> samples = steps.decode ? steps.decode(file, password ? &*password : nullptr)
                                                      : decode_audio_file(file, password ? &*password : nullptr);
    // The password has done its work.
    password.reset();
    if (samples) step.add_metric("audio_s", static_cast<double>(samples->size()) / 16000.0);
    storage::finish_diag_step_for_result(std::move(step), samples);
    if (!samples) {
        fail_vorgang(vorgang, samples.error().code);
        return std::unexpected(std::move(samples.error()));
    }

    // The recording says what its audio lacks, before anything else is done with it;
    // one deleted meanwhile is found gone below.
    std::optional<AudioNotes> notes = audio_notes_of(report);
    if (notes) {
        (void)update_vorgang(vorgang.id, [&](Vorgang& stored) -> Status {
            stored.audioNotes = notes;
            return {};
        });
    }
    vorgang.audioNotes = std::move(notes);

    normalize_file_loudness(*samples);
    // Without its original the recording is still worth processing.
    const Status kept =
        steps.store_original ? steps.store_original(vorgang.id, file) : store_original_file(vorgang.id, file);
    if (!kept) {
        vorgang.originalName.reset();
        // One deleted meanwhile is found gone below.
        (void)update_vorgang(vorgang.id, [](Vorgang& stored) -> Status {
            stored.originalName.reset();
            return {};
        });
    }

    // Deleted while the file was read or its original copied: what was copied
    // goes (the deletion may have run before it was there), nothing more is stored.
    if (auto current = load_vorgang(vorgang.id); !current && vorgang_gone(current.error())) {
        log_dropped_vorgang_write(vorgang.id, "decode");
        (void)delete_recording_data(vorgang.id);
        return std::unexpected(std::move(current.error()));
    }

    std::string id = vorgang.id;
    const ProcessVorgangFn& process = hooks.process_vorgang;
    Status processed = process ? process(std::move(vorgang), std::move(*samples), ProcessOptions{})
                               : stand_in_process_vorgang(std::move(vorgang), std::move(*samples), ProcessOptions{});
    if (!processed) return std::unexpected(std::move(processed.error()));
    return id;
}

}  // namespace dovar
