/*
 * Writes the recordings of a folder and its subfolders into one ZIP archive, as audio and, if
 * asked, as text. write_folder_zip works out the folders, gives each a relative directory,
 * collects the matching index entries and writes them in index order. Texts come from TextLoader,
 * whose worker thread loads them ahead while the calling thread compresses and writes. Both sides
 * share a queue under one mutex, and results are taken in the order of the collected entries.
 */
#include "dovar/processing/folder_export.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dovar/common/json_writer.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/processing/folder_changes.hpp"
#include "dovar/processing/transcript_render.hpp"
#include "dovar/processing/zip_writer.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/text/display_name.hpp"

namespace dovar::processing {
namespace {

constexpr std::uint64_t kLastMsOf9999 = 253'402'300'799'999;
constexpr std::int32_t kMaxOffsetSeconds = 26 * 3600;
// The plain size fields of a ZIP entry have 32 bits, so 2^32 bytes is the first length they cannot
// hold.
constexpr std::uint64_t kLargeEntry = std::uint64_t{1} << 32;

// An extension from stored data (possibly from another device) made safe as
// part of an entry name: never "/", "..", or anything but 1-8 letters/digits.
std::string safe_extension(std::string_view stored) { return storage::audio_file_extension("x." + std::string(stored)); }

Result<storage::BlobReader> open_recording_audio(std::string_view id) {
    auto reader = storage::open_stored_blob(storage::BlobKind::Original, id);
    // The reported error is that of the second attempt. recording_audio_extension and the archive
    // both open audio here, so they agree on which blob supplies the extension.
    if (!reader) reader = storage::open_stored_blob(storage::BlobKind::Audio, id);
    return reader;
}

// Borrowed pointers into the loaded index and the directory map; both must stay unchanged while
// the archive is written.
struct Collected {
    const IndexEntry* entry;
    const std::string* dir;
};

// The texts of the collected recordings, loaded on a thread of their own
// ahead of the writer, so that loading and compressing overlap. At most a
// few MiB of text wait at a time, and each side waits for a batch rather
// than for one text, so the two threads seldom have to wake each other.
class TextLoader {
public:
    // Both arguments are kept by reference and read by the worker, so they must outlive the
    // loader.
    TextLoader(const std::vector<Collected>& collected, const std::vector<Person>& people)
        : collected_(collected), people_(people), worker_([this] { run(); }) {}
    TextLoader(const TextLoader&) = delete;
    TextLoader& operator=(const TextLoader&) = delete;
    // Also runs when an export ends early. The flag is set under the lock so that a worker about
    // to wait cannot miss it; a load already under way is finished before the join returns.
    ~TextLoader() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }

    // The next recording's text, in the order of `collected`; called once
    // for each of them.
    Result<std::string> next() {
        std::unique_lock lock(mutex_);
        // Waiting happens only on an empty queue, and then until 16 texts, 256 KiB or the end of
        // the work. While texts are left they are handed out at once.
        if (ready_.empty()) {
            changed_.wait(lock, [&] { return ready_.size() >= kBatch || held_ >= kBatchBytes || finished_; });
        }
        // The queue is not empty here as long as there is one call for each collected entry,
        // because the worker queues one result for each, failures included.
        Result<std::string> text = std::move(ready_.front());
        ready_.pop_front();
        const std::size_t before = held_;
        held_ -= weight(text);
        // Wakes the worker only on the step that crosses the half mark: going from 2.5 to 1.9 MiB
        // notifies, the next removal does not.
        if (before > kHeldBytes / 2 && held_ <= kHeldBytes / 2) changed_.notify_all();
        return text;
    }

private:
    static constexpr std::size_t kHeldBytes = std::size_t{4} << 20;
    static constexpr std::size_t kBatchBytes = std::size_t{256} << 10;
    static constexpr std::size_t kBatch = 16;

    // The fixed 64 makes empty texts and errors count too, so a long run of them still fills the
    // queue.
    static std::size_t weight(const Result<std::string>& text) { return 64 + (text ? text->size() : 0); }

    void run() {
        for (const Collected& c : collected_) {
            {
                std::unique_lock lock(mutex_);
                // Loading pauses at 4 MiB and resumes at 2 MiB, so the worker does not stop and
                // start with each text taken. The check comes before a load, so the last text may
                // exceed the limit by its own size.
                if (held_ >= kHeldBytes) changed_.wait(lock, [&] { return stopped_ || held_ <= kHeldBytes / 2; });
                if (stopped_) return;
            }
            // Only the text is kept, as the recording view shows it; the rest
            // of the record goes at once.
            Result<std::string> text = [&]() -> Result<std::string> {
                // Loading runs without the lock, so next() can go on taking texts. An error is
                // queued like a text and reaches the writer at the place of its recording.
                auto record = load_vorgang(c.entry->id);
                if (!record) return std::unexpected(std::move(record.error()));
                return transcript_plain_text(*record, people_);
            }();
            std::lock_guard lock(mutex_);
            const std::size_t before = held_;
            // Weighed before the move below, which may leave the text empty.
            held_ += weight(text);
            ready_.push_back(std::move(text));
            // Notifies when a batch fills up, by count or by crossing 256 KiB. A last batch
            // smaller than that is released by finished_ after the loop.
            if (ready_.size() == kBatch || (before < kBatchBytes && held_ >= kBatchBytes)) changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }

    const std::vector<Collected>& collected_;
    const std::vector<Person>& people_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Result<std::string>> ready_;
    std::size_t held_ = 0;  // the weight of `ready_`
    bool stopped_ = false;
    bool finished_ = false;
    std::thread worker_;  // last, so that it starts once the rest exists
};

// The relative directory of every folder of the subtree. The walk up is
// bounded by the folder count, so a cycle in synced data ends it; a broken
// chain files the folder at the root.
std::unordered_map<std::string, std::string> relative_dirs(const std::vector<StoredFolder>& folders,
                                                           const std::unordered_set<std::string>& subtree,
                                                           std::string_view root) {
    std::unordered_map<std::string_view, const StoredFolder*> by_id;
    // The keys view the ids inside `folders`, which must not change while the map is in use. For a
    // repeated id the first folder counts.
    for (const StoredFolder& f : folders) by_id.emplace(f.id, &f);
    std::unordered_map<std::string, std::string> dirs;
    for (const std::string& id : subtree) {
        std::string dir;
        std::string_view current = id;
        bool reached = false;
        for (std::size_t steps = 0; steps <= folders.size(); ++steps) {
            if (current == root) {
                reached = true;
                break;
            }
            const auto it = by_id.find(current);
            if (it == by_id.end()) break;
            const std::string name = text::sanitize_file_name(it->second->name);
            // The path grows from the leaf upwards: for B inside A inside the root it is "B", then
            // "A/B". The name of the root is left out, so its own recordings get an empty
            // directory.
            dir = dir.empty() ? name : name + "/" + dir;
            if (!it->second->parentId) break;
            current = *it->second->parentId;
        }
        dirs.emplace(id, reached ? std::move(dir) : std::string());
    }
    return dirs;
}

}  // namespace

std::string zip_date_stamp(std::uint64_t epoch_ms, std::int32_t offset_seconds) {
    // A time beyond the year 9999 is treated as 0, which gives a date around the start of 1970
    // instead of an overlong year.
    if (epoch_ms > kLastMsOf9999) epoch_ms = 0;
    const CalendarDate d = calendar_date_of(epoch_ms, offset_seconds);
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(d.year), static_cast<unsigned>(d.month),
                  static_cast<unsigned>(d.day));
    return out;
}

std::int32_t zip_local_offset(const Clock& clock) {
    const auto offset = local_utc_offset_seconds(clock);
    // An unknown offset, or one beyond 26 hours either way, counts as UTC.
    if (!offset || *offset > kMaxOffsetSeconds || *offset < -kMaxOffsetSeconds) return 0;
    return *offset;
}

// The first use of a name stays plain, later ones get " (2)", " (3)" and so on before the
// extension. Audio and text of one recording differ in extension and are numbered separately.
std::string unique_zip_entry_name(ZipEntryNames& names, std::string_view dir, std::string_view base,
                                  std::string_view ext) {
    std::string prefix(dir);
    if (!prefix.empty()) prefix += '/';
    prefix.append(base);
    std::string candidate = prefix + "." + std::string(ext);
    if (names.used.insert(candidate).second) return candidate;
    // Many recordings of one day and title would otherwise retry every
    // number taken before.
    std::uint64_t& counter = names.next.try_emplace(candidate, 2).first->second;
    do {
        candidate = prefix + " (" + std::to_string(counter) + ")." + std::string(ext);
        // The counter is kept per plain name, so the next clash goes on from here. The set is
        // still asked each time, because a title may itself end in " (2)".
        ++counter;
    } while (!names.used.insert(candidate).second);
    return candidate;
}

Result<std::string> recording_audio_extension(std::string_view id) {
    auto reader = open_recording_audio(id);
    if (!reader) return std::unexpected(std::move(reader.error()));
    return safe_extension(reader->manifest().extension);
}

void emit_zip_progress(std::string_view folder_id, std::uint64_t done, std::uint64_t total) {
    std::string payload;
    json::Writer w(payload);
    w.begin_object();
    w.key("folderId");
    w.string(folder_id);
    w.key("done");
    w.u64(done);
    w.key("total");
    w.u64(total);
    w.end_object();
    platform::emit_to_all_webviews("zip-progress", payload);
}

// Returns the number of recordings written. A subtree without recordings still produces an
// archive, with no entries and the count 0.
Result<std::uint64_t> write_folder_zip(std::string_view id, const std::filesystem::path& path, bool with_text,
                                       const ZipProgress& progress, const Clock& clock) {
    auto folders = load_folders();
    if (!folders) return std::unexpected(std::move(folders.error()));
    std::unordered_set<std::string> subtree = folder_subtree_ids(*folders, id);
    if (!subtree.empty()) {
        const std::unordered_set<std::string> locked = locked_folder_ids_for(*folders);
        // A locked folder leaves the set before the directories are built, so its recordings find
        // no directory below and stay out of the archive.
        std::erase_if(subtree, [&](const std::string& f) { return locked.contains(f); });
    }
    // The complete folder list goes in, not just the subtree, so that parent names can be looked
    // up even for folders removed above.
    const auto dirs = relative_dirs(*folders, subtree, id);

    auto index = load_index();
    if (!index) return std::unexpected(std::move(index.error()));
    std::vector<Collected> collected;
    for (const IndexEntry& e : *index) {
        if (!e.folderId) continue;
        if (const auto it = dirs.find(*e.folderId); it != dirs.end()) collected.push_back({&e, &it->second});
    }
    const std::uint64_t total = collected.size();

    const std::filesystem::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return fail(ErrorCode::E_EXPORT_01);
    auto part = platform::open_export_part(path);
    if (!part) return std::unexpected(std::move(part.error()));
    auto zip = ZipWriter::open(*part, clock.now_ms());
    if (!zip) return std::unexpected(std::move(zip.error()));

    std::vector<Person> people;
    if (with_text && !collected.empty()) {
        auto loaded = load_people();
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        people = std::move(*loaded);
    }
    // Declared after the index, the collected entries and the people, so it is destroyed first and
    // its thread has ended before the data it reads goes away.
    std::optional<TextLoader> texts;
    if (with_text && !collected.empty()) texts.emplace(collected, people);

    const std::int32_t offset = zip_local_offset(clock);
    ZipEntryNames used;
    std::uint64_t done = 0;
    // Every early return drops the part with its handle.
    for (const Collected& c : collected) {
        // Checked once per recording, so a long audio file is finished first. The flag is not
        // reset here: a request left from before would end the run at its first recording.
        if (folder_export_cancel_requested()) return fail(ErrorCode::E_EXPORT_01, "cancelled");
        const IndexEntry& e = *c.entry;
        const std::string base = text::sanitize_file_name(zip_date_stamp(e.recordedMs, offset) + " " + e.title);
        // Each file carries the time of its recording, as a file manager shows it.
        zip->set_modified_ms(e.recordedMs);
        if (e.hasAudio) {
            auto reader = open_recording_audio(e.id);
            if (!reader) return std::unexpected(std::move(reader.error()));
            const storage::Manifest& manifest = reader->manifest();
            const std::string entry = unique_zip_entry_name(used, *c.dir, base, safe_extension(manifest.extension));
            // Audio goes in uncompressed. Its length is known from the manifest, so an entry of 4
            // GiB or more is marked before its first byte is written.
            if (auto s = zip->begin_entry(entry, ZipMethod::Stored, manifest.length >= kLargeEntry); !s) {
                return fail(ErrorCode::E_EXPORT_01);
            }
            for (std::uint32_t i = 0; i < manifest.chunks; ++i) {
                auto chunk = storage::blob_load_chunk(*reader, i);
                if (!chunk) return std::unexpected(std::move(chunk.error()));
                if (auto s = zip->write(chunk->data(), chunk->size()); !s) return std::unexpected(std::move(s.error()));
            }
            // `manifest` refers into the reader and must not be used after this move.
            storage::drop_opened_blob(std::move(*reader));
            if (auto s = zip->end_entry(); !s) return std::unexpected(std::move(s.error()));
        }
        if (with_text) {
            // Needed once per recording, with or without audio; a skipped call would give the
            // following recordings the wrong texts.
            auto text = texts->next();
            if (!text) return std::unexpected(std::move(text.error()));
            const std::string entry = unique_zip_entry_name(used, *c.dir, base, "txt");
            if (auto s = zip->begin_entry(entry, ZipMethod::Deflate); !s) return fail(ErrorCode::E_EXPORT_01);
            if (auto s = zip->write(*text); !s) return std::unexpected(std::move(s.error()));
            if (auto s = zip->end_entry(); !s) return std::unexpected(std::move(s.error()));
        }
        ++done;
        if (progress) progress(id, done, total);
    }
    // The archive has to be finished before the part is committed, and an error in either step is
    // returned instead of the count.
    if (auto s = zip->finish(); !s) return std::unexpected(std::move(s.error()));
    if (auto s = part->commit(); !s) return std::unexpected(std::move(s.error()));
    return done;
}

}  // namespace dovar::processing
