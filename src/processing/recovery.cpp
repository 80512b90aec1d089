#include "dovar/processing/recovery.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>

#include "dovar/common/uuid.hpp"
#include "dovar/dictation/recording_meta.hpp"
#include "dovar/dictation/start.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/sealed.hpp"
#include "store_labels.h"

namespace dovar::processing {
namespace fs = std::filesystem;

Result<std::vector<float>> read_recording_chunks(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    std::vector<fs::path> chunks;
    std::uintmax_t total_bytes = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(app_error_from_io(ec));
        if (it->path().filename() == dictation::kMetaFileName) continue;
        std::error_code size_ec;
        const std::uintmax_t size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
        if (!size_ec) total_bytes += size;
        chunks.push_back(it->path());
    }
    // The zero-padded names sort in recording order; directories list in any order.
    std::sort(chunks.begin(), chunks.end());

    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(total_bytes / 2));
    for (const fs::path& chunk : chunks) {
        auto plain = storage::read_sealed_file(chunk, storage::labels::kLiveChunk);
        if (!plain) continue;
        const SecureBytes& bytes = *plain;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i]) |
                                                         static_cast<std::uint16_t>(bytes[i + 1]) << 8);
            samples.push_back(static_cast<float>(static_cast<double>(value) / 32767.0));
        }
    }
    return samples;
}

Result<std::string> recover_recording(std::string_view id, const ProcessingHooks& hooks) {
    auto folder = dictation::recording_chunk_dir(id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // The live recogniser still writes there, and that dictation's own finish
    // would later save over a recovered record.
    const std::vector<std::string> running = dictation::recordings_in_progress();
    if (std::find(running.begin(), running.end(), id) != running.end()) return fail(ErrorCode::E_DATA_01);

    auto meta = dictation::load_recording_meta(*folder);
    if (!meta) return std::unexpected(std::move(meta.error()));
    if (meta->id != id) return fail(ErrorCode::E_APP_03);

    auto samples = read_recording_chunks(*folder);
    if (!samples) return std::unexpected(std::move(samples.error()));
    (void)storage::log_diagnostic_event(storage::UiEvent{"recording.recover"});

    Vorgang vorgang = new_vorgang(VorgangKind::Recording, VorgangOrigin::App, std::string(kRecoveredSource));
    vorgang.id = meta->id;
    vorgang.createdMs = meta->startedMs;
    vorgang.recordedMs = meta->startedMs;
    // A crash between a dictation's last save and the removal of its folder
    // leaves a finished record behind: it keeps its edits, the audio becomes
    // a recording of its own.
    if (auto stored = load_vorgang(meta->id); stored && stored->status == VorgangStatus::Done) {
        vorgang.id = new_uuid_v4_text();
    }

    // The chain changes a stored record: the recovered one is stored first.
    if (auto saved = save_vorgang(vorgang); !saved) return std::unexpected(std::move(saved.error()));
    notify_vorgang_updated(vorgang.id);

    std::string saved_id = vorgang.id;
    const ProcessVorgangFn process =
        hooks.process_vorgang ? hooks.process_vorgang : ProcessVorgangFn(stand_in_process_vorgang);
    if (auto processed = process(std::move(vorgang), std::move(*samples), ProcessOptions{}); !processed) {
        return std::unexpected(std::move(processed.error()));
    }
    if (auto removed = dictation::remove_recording_dir(id); !removed) return std::unexpected(std::move(removed.error()));
    return saved_id;
}

}  // namespace dovar::processing
