#pragma once
// The voice-print store "profil/stimmen.bin": each known person's prints and
// each recently diarised recording's speaker vectors. There is no cache; every
// change holds one process-wide lock from load to save. Also the enrolment and
// people operations that change the prints.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/library/follow_ups.hpp"
#include "dovar/text/record_types.hpp"

namespace dovar::asr {

inline constexpr std::size_t kMaxPrintsPerPerson = 5;
inline constexpr float kPrintBlendThreshold = 0.75f;
inline constexpr std::uint32_t kPrintBlendWeightCap = 20;

struct Print {
    std::vector<float> vector;
    std::uint32_t weight = 0;
    bool operator==(const Print&) const = default;
};

struct RecordingPrints {
    std::uint64_t createdMs = 0;
    std::map<std::uint32_t, std::vector<float>> speakers;  // numeric key order
    bool operator==(const RecordingPrints&) const = default;
};

struct Store {
    std::map<std::string, std::vector<Print>> prints;        // by person id
    std::map<std::string, RecordingPrints> recordings;      // by recording id
    bool operator==(const Store&) const = default;
};

// "profil/stimmen.bin" in the data folder.
std::filesystem::path dediv_store_path();

// No file (or no regular file): the empty store. E-APP-02 (read, detail the
// error kind), E-APP-03 (unseal or parse), E-APP-04 (data key). No lock.
Result<Store> load_dediv_store();
// An empty store removes the file (failures ignored); otherwise the whole file
// is replaced. The writer's error is returned unchanged. No lock.
Status save_dediv_store(const Store& store);

// The compact JSON text of the store, and its reader (E-APP-03 on any fault).
// Non-finite floats are written as null; null reads as 0.
std::string dediv_store_json(const Store& store);
Result<Store> parse_dediv_store(std::string_view json);

// The process-wide voice-print store lock. Prefer update_dediv_store; hold it
// directly only for a change that update_dediv_store cannot express.
std::mutex& dediv_store_mutex();

// One read-change-write under the store lock. `change` returns true to save,
// false to leave the file alone; its error ends the sequence unwritten. It must
// not take other locks or call other areas.
using DedivStoreChange = std::function<Result<bool>(Store&)>;
Status update_dediv_store(const DedivStoreChange& change);

// Removes one recording's entry; true when there was one.
bool voices_map_remove_entry(std::map<std::string, RecordingPrints>& recordings, std::string_view recording_id);
// Under the lock: drops the recording's entry and saves when it had one.
Status forget_recording_voice_prints(std::string_view recording_id);
// The library's follow-ups with recording deletion also dropping the
// recording's voice prints; every other call goes to `inner` (may be null).
std::shared_ptr<LibraryFollowUps> with_voice_print_forgetting(std::shared_ptr<LibraryFollowUps> inner);
// Under the lock: deletes the store file. A missing file is no error; any
// other failure is E-APP-02.
Status remove_dediv_store_file();

// Unit length in 32-bit sums; a norm at or below float epsilon (an all-zero
// vector) returns the input unchanged.
std::vector<float> l2_normalize(std::span<const float> v);
// 0 for an empty list, different lengths or a norm product at or below epsilon.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// ---- enrolment and people -------------------------------------------------

// Samples (16 kHz) in, a voice vector out; none when the audio was too short.
using SpeakerEmbedder = std::function<Result<std::optional<std::vector<float>>>(std::span<const float>)>;

// Folds a new vector into a person's prints: blends into the best match at
// cosine 0.75 or more, else appends, evicting the lightest print at five.
void merge_dediv_print(std::vector<Print>& prints, std::span<const float> vector);

// Under the store lock: merge_dediv_print into the person's list.
Status add_dediv_print(std::string_view person_id, std::span<const float> embedding);
// Under the store lock: drops the person's prints (none: nothing changes).
Status forget_dediv_prints(std::string_view person_id);

// The sample belongs to the user: the "me" person, or one made from the
// names and marked as the user. E-DEDIV-02 when no embedding comes out.
Result<Person> enroll_dediv(std::span<const float> samples, std::string_view first_name, std::string_view last_name,
                            const SpeakerEmbedder& embed);
// The same with the installed diarisation model's extractor; its errors
// (E-MODEL-01 / E-MODEL-04 "diarization") are returned as they are.
Result<Person> enroll_dediv(std::span<const float> samples, std::string_view first_name, std::string_view last_name);

// Moves `remove_id` into `keep_id`: counts, last seen and the user flag,
// every recording's mentions, and the prints folded one by one; then the
// removed person is deleted. A failure leaves the earlier steps done.
Result<Person> merge_people(std::string_view keep_id, std::string_view remove_id);

}  // namespace dovar::asr
