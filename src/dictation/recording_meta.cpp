#include "dovar/dictation/recording_meta.hpp"

#include <algorithm>
#include <system_error>

#include "dovar/common/bytes.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/dictation/start.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/sealed.hpp"
#include "store_labels.h"

namespace dovar::dictation {

constexpr auto json_record(std::type_identity<Meta>) {
    using namespace dovar::json;
    return record("Meta", field("id", &Meta::id), field("startedMs", &Meta::startedMs), field("kind", &Meta::kind));
}

std::string recording_meta_json(const Meta& meta) {
    std::string out;
    json::Writer writer(out);
    json::Codec<Meta>::write(writer, meta);
    return out;
}

Result<Meta> read_recording_meta(std::string_view json) {
    auto meta = json::from_text<Meta>(json);
    if (!meta) return fail(ErrorCode::E_APP_03, meta.error().message);
    return std::move(*meta);
}

Status write_recording_meta(const std::filesystem::path& folder, const Meta& meta) {
    const std::string text = recording_meta_json(meta);
    return storage::write_sealed_file(folder / kMetaFileName, as_bytes(text), storage::labels::kRecordingMeta);
}

Result<Meta> load_recording_meta(const std::filesystem::path& folder) {
    auto plain = storage::read_sealed_file(folder / kMetaFileName, storage::labels::kRecordingMeta);
    if (!plain) return std::unexpected(std::move(plain.error()));
    auto meta = read_recording_meta(as_text(ByteSpan(plain->data(), plain->size())));
    if (!meta) return meta;
    // The folder is named by the recording: a meta file copied from another
    // folder would list that recording's start under this one.
    if (!same_record_id(meta->id, utf8_lossy(folder.filename().native()))) return fail(ErrorCode::E_APP_03);
    return meta;
}

namespace {

// The sizes of the folder's files other than "meta.bin", less their seal.
std::uint64_t chunk_bytes(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::uint64_t total = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == kMetaFileName) continue;
        std::error_code size_ec;
        const std::uintmax_t size = it->file_size(size_ec);
        if (size_ec || size <= kSealOverheadBytes) continue;
        total += size - kSealOverheadBytes;
    }
    return total;
}

}  // namespace

std::vector<InterruptedRecording> scan_interrupted_recordings(const std::filesystem::path& recordings_folder,
                                                              std::span<const std::string> in_progress,
                                                              const Clock& clock) {
    std::vector<InterruptedRecording> found;
    std::error_code ec;
    std::filesystem::directory_iterator it(recordings_folder, ec);
    if (ec) return found;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = utf8_lossy(it->path().filename().native());
        if (std::find(in_progress.begin(), in_progress.end(), name) != in_progress.end()) continue;
        auto meta = load_recording_meta(it->path());
        if (!meta) continue;
        const double seconds = static_cast<double>(chunk_bytes(it->path())) * 0.5 / 16000.0;
        if (meta->startedMs >= clock.now_ms()) continue;
        found.push_back({name, meta->startedMs, seconds});
    }
    return found;
}

std::vector<InterruptedRecording> sort_interrupted_recordings(std::vector<InterruptedRecording> list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const InterruptedRecording& a, const InterruptedRecording& b) { return a.startedMs > b.startedMs; });
    return list;
}

std::vector<InterruptedRecording> list_interrupted_recordings(const Clock& clock) {
    const std::vector<std::string> running = recordings_in_progress();
    return sort_interrupted_recordings(scan_interrupted_recordings(data_path(kRecordingsFolder), running, clock));
}

std::string interrupted_recordings_json(std::span<const InterruptedRecording> list) {
    std::string out;
    json::Writer writer(out);
    writer.begin_array();
    for (const auto& entry : list) {
        writer.begin_object();
        writer.key("id");
        writer.string(entry.id);
        writer.key("startedMs");
        writer.u64(entry.startedMs);
        writer.key("seconds");
        writer.f64(entry.seconds);
        writer.end_object();
    }
    writer.end_array();
    return out;
}

}  // namespace dovar::dictation
