#pragma once
// The recording store: one sealed record file "vorgaenge/<id>.bin" per
// recording, the assignment log of folders and labels not yet in those
// files, loading with the three repairs, and the one pipeline that
// saves and deletes recordings and keeps the index, the statistics, search,
// knowledge and the sync journal in step.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/platform/app_handle.hpp"

namespace dovar {

// ---- Paths and loading --------------------------------------------------------------

// "vorgaenge" in the data folder.
std::filesystem::path recording_folder();

// The record file of an id in one of the four UUID text forms, joined as
// given; E-DATA-01 for anything else.
Result<std::filesystem::path> vorgang_path(std::string_view id);

// The record with its repairs applied to the copy, and the folder and labels
// a many-record command gave it that its file does not hold yet; the file
// is not touched. E-DATA-01 (bad id, no regular file), E-APP-02 (read), E-APP-03 (unseal,
// parse, or a record whose own id is not `id` as a UUID), E-APP-04 (data
// key; also when the assignment log cannot be read). Takes no store lock.
Result<Vorgang> load_vorgang(std::string_view id);

// The repairs of a load, in their order: title, category (not while
// processing), segment display texts.
void repair_loaded_vorgang(Vorgang& vorgang);

// The title cleaned when it carries markup or ends in punctuation.
std::string repair_title(std::string_view title);
// The category of a record that has none.
RecordingCategory infer_recording_category(const Vorgang& vorgang);
// Distinct speaker numbers among the segments.
std::size_t count_distinct_speakers(std::span<const Segment> segments);
// Missing "display" texts from "text" by filler and repetition removal and tidying.
void fill_segment_display_texts(std::vector<Segment>& segments, RecordingLanguage language);

// ---- New records --------------------------------------------------------------------

// Status "queued", both times now, "offline", "de", the current prompt version.
Vorgang new_vorgang(VorgangKind kind, std::optional<VorgangOrigin> origin, std::string source,
                    const Clock& clock = system_clock());
// An imported file: kind and origin "file".
Vorgang new_file_vorgang(std::string source, const Clock& clock = system_clock());

// ---- Events ---------------------------------------------------------------------------

struct EmitPayload {
    std::string event;
    std::string payload;  // JSON text
};

// The name and the text as a JSON string.
EmitPayload make_emit_payload(std::string_view event, std::string_view text);

// "vorgang-updated" with the id to every web view of the application.
void emit_vorgang_updated(platform::AppHandle& app, std::string_view id);
// The same through the installed application handle; nothing before there is one.
void notify_vorgang_updated(std::string_view id);
// "vorgang-progress" {id, phase, fraction}; nothing before there is a handle.
void emit_vorgang_progress(std::string_view id, std::string_view phase, double fraction);

// ---- Saving and deleting ------------------------------------------------------------

// Record file, index row, statistics row; then, outside the store lock,
// search re-index, the knowledge queue (status "done") and the sync journal.
// A damaged index is rebuilt from the record files. Emits no event.
Status save_vorgang(const Vorgang& vorgang);

// A read-change-write of one record under the store lock. `change` must be
// short and must not call other areas or take other locks; its error ends
// the update without writing. The saved record is returned.
using VorgangChange = std::function<Status(Vorgang&)>;
Result<Vorgang> update_vorgang(std::string_view id, const VorgangChange& change);

// A save or a deletion that goes ahead only while the stored record is the
// one the caller read: `unchanged` sees it as it stands under the store lock
// (null when there is none). False when it changed since: nothing written.
// `unchanged` must be short and take no other lock.
using VorgangCheck = std::function<bool(const Vorgang* stored)>;
Result<bool> save_vorgang_if(const Vorgang& vorgang, const VorgangCheck& unchanged);
Result<bool> delete_recording_data_if(std::string_view id, const VorgangCheck& unchanged);

// The same change for several records, written in chunks: each chunk's
// records are replaced together with one flush (a stop leaves each of them
// old or new, and the next start lists them as they are), then the index is
// written once and the store lock let go before the next chunk. An id given
// twice counts once. The first error (a record that does not load, the
// change's own, a failed write) ends the batch: the records changed before
// it stay saved and listed.
Status update_vorgaenge(std::span<const std::string> ids, const VorgangChange& change);

// A new folder and new labels for several recordings, from what their index
// rows show: `change` gets the folder and the labels, may change them and
// may refuse (its error ends the command; the recordings before it keep
// what they got). An id given twice counts once; one without a row is
// loaded (its error ends the command). What changed goes durably into the
// assignment log "vorgaenge/zuordnungen.bin" and then into the index, each
// written once under the store lock; every load sees it from then on. Then,
// outside the lock, the follow-ups of a save for each changed recording,
// and the record files are brought up to date in the background.
using AssignmentChange = std::function<Status(std::optional<std::string>& folderId, std::vector<std::string>& labels)>;
Status assign_vorgaenge(std::span<const std::string> ids, const AssignmentChange& change);

// The load error of a record that is not there (deleted, or never saved).
bool vorgang_gone(const AppError& error);
// A background write that found its record gone and was dropped, as a failed
// diagnostics step of the recording.
void log_dropped_vorgang_write(std::string_view id, std::string_view step);

// Removes the record file, the audio and original blobs and the index row;
// then voice prints, search and knowledge entries and journals the deletion.
// The statistics row stays. Emits no event.
Status delete_recording_data(std::string_view id);
// The same for many recordings, in chunks with one index write each; an id
// given twice counts once. The first error (an id that is none, a failed
// index write) ends it; `deleted`, when given, grows by the number removed.
Status delete_recordings_data(std::span<const std::string> ids, std::size_t* deleted = nullptr);

// Status "error" with the code, written into the stored record as far as
// possible (a record deleted meanwhile is not written again), then
// "vorgang-progress" (phase "error", fraction 1) and "vorgang-updated",
// whatever the save did.
void fail_vorgang(Vorgang& vorgang, std::string_view error_code);

// ---- Audio -----------------------------------------------------------------------------

// The most samples whose WAV RIFF size (36 + 2 × samples) fits 32 bits.
inline constexpr std::uint64_t kMaxWavSamples = 2'147'483'629;
inline constexpr std::size_t kWavHeaderSize = 44;

bool wav_sample_count_fits(std::uint64_t samples) noexcept;
// The 44-byte header of 16 kHz mono 16-bit PCM.
std::array<std::uint8_t, kWavHeaderSize> wav_header(std::uint32_t samples) noexcept;
// Clamped to [-1, 1], times 32,767, truncated; NaN is 0.
std::int16_t wav_sample_from_float(float sample) noexcept;

// The 16 kHz mono samples as the recording's chunked WAV audio blob; a legacy
// single-file blob goes once the new one is in place. E-AUDIO-01 beyond
// kMaxWavSamples.
Status store_recording_audio(std::string_view id, std::span<const float> samples);

// ---- Start-up ---------------------------------------------------------------------------

struct IndexRepair {
    std::size_t added = 0;        // record files the index did not list
    std::size_t dropped = 0;      // rows without a record file, and repeated rows
    std::size_t temporaries = 0;  // leftover temporary files of records and of the index
    std::size_t refreshed = 0;    // rows made again for a batch that was stopped
    std::size_t assigned = 0;     // record files brought up to their assignment log entries
};

// The start-up pass that brings the index in line with the record files
// after the program was stopped in the middle of a save, a batch or a
// deletion: the rows of the records a stopped batch was replacing are made
// again from their files (with their follow-ups), leftover "<id>.tmp" and
// "index.tmp" go and so do spares of records that are gone, a record file
// without a row gets its row (and its statistics row and follow-ups), a row
// whose file is gone and a repeated row go; the rows of records with entries
// in the assignment log show them, and the record files are brought up to
// them (a damaged log is kept aside, the rows follow the files). A record that does not load, or
// holds another id than its file name, is left out. Nothing changes when the
// folder cannot be listed or the index cannot be read. Under the store lock.
IndexRepair repair_recording_index();

// Fills the hooks that lower areas offer the library: the original file name
// of the blob migration (from the record), the statistics map's drop in the
// wipe's list and the uninstall preview's recording count (the index rows).
// Called once at start-up.
void install_library_services();

}  // namespace dovar
