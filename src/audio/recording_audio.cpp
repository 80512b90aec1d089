// Reading a recording's audio back and reprocessing it.

#include "dovar/audio/recording_audio.hpp"

#include <utility>

#include "dovar/library/index.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/storage/wav_reader.hpp"

namespace dovar {

Result<SecureBytes> read_recording_audio(std::string_view id) {
    auto blob = storage::open_stored_blob(storage::BlobKind::Audio, id);
    if (!blob) return std::unexpected(std::move(blob.error()));
    // The range is read into a zeroing buffer that becomes the result; the
    // reader wipes its cached chunk when it goes.
    return storage::blob_read_range(*blob, 0, blob->manifest().length);
}

Result<std::vector<float>> decode_stored_wav(SecureBytes bytes) {
    auto reader = storage::wav_reader_open(std::move(bytes));
    if (!reader) return fail(ErrorCode::E_AUDIO_01);
    std::vector<float> samples;
    const auto& format = reader->format();
    if (format.sample_format == storage::WavSampleFormat::Integer &&
        (format.bits_per_sample == 8 || format.bits_per_sample == 16)) {
        samples.reserve(reader->data_size() / (format.bits_per_sample / 8));
    }
    while (const auto s = storage::wav_next_sample_i16(*reader)) samples.push_back(static_cast<float>(*s) / 32767.0F);
    return samples;
}

Status reprocess_recording_audio(std::string_view id, const ProcessVorgangFn& process) {
    auto vorgang = load_vorgang(id);
    if (!vorgang) return std::unexpected(std::move(vorgang.error()));
    auto bytes = read_recording_audio(id);
    auto samples = bytes ? decode_stored_wav(std::move(*bytes)) : Result<std::vector<float>>(std::unexpected(bytes.error()));
    if (!samples || samples->empty()) {
        // Otherwise the recording would stay "queued" or "processing" for ever.
        fail_vorgang(*vorgang, error_code_text(ErrorCode::E_DATA_01));
        return fail(ErrorCode::E_DATA_01);
    }
    // Reading a long recording takes a while: the chain starts from the record
    // as it is now, and not at all when it was deleted meanwhile.
    auto current = load_vorgang(id);
    if (!current) return std::unexpected(std::move(current.error()));
    current->errorCode.reset();
    current->summary.reset();
    current->summaryStale = false;
    return process(std::move(*current), std::move(*samples), ProcessOptions{});
}

bool resumes_as_summary_refresh(const Vorgang& vorgang) {
    return vorgang.status == VorgangStatus::Processing && vorgang.summaryStale;
}

void resume_queued_recordings(std::span<const std::string> ids, const ProcessVorgangFn& process) {
    for (const std::string& id : ids) {
        // A summary refresh cut short by a quit runs again as one; the
        // transcript it started from stays.
        if (auto vorgang = load_vorgang(id); vorgang && resumes_as_summary_refresh(*vorgang)) {
            start_summary_job(std::move(*vorgang));
            continue;
        }
        (void)reprocess_recording_audio(id, process);
    }
}

std::vector<std::string> unfinished_recording_ids() {
    std::vector<std::string> ids;
    auto rows = load_index();
    if (!rows) return ids;
    for (auto& row : *rows) {
        if (row.status == VorgangStatus::Queued || row.status == VorgangStatus::Processing) {
            ids.push_back(std::move(row.id));
        }
    }
    return ids;
}

}  // namespace dovar
