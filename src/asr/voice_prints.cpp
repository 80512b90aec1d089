/*
 * Keeps voice prints and the speaker vectors of recordings as JSON in one sealed file, and offers
 * the vector arithmetic to compare them. Changes go through update_dediv_store, which holds one
 * mutex over load, change and save so that two changes cannot overwrite each other. Loading and
 * saving take no lock themselves. A store with nothing in it is represented by the absence of the
 * file. A wrapper around the library follow-ups removes a recording's vectors when it is told to
 * forget them.
 */
#include "dovar/asr/voice_prints.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "dovar/common/bytes.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/sealed.hpp"
#include "store_labels.h"

namespace dovar::asr {
namespace fs = std::filesystem;

namespace {

// A vector element that was not finite reads as 0.
using VectorCodec = json::ListOf<json::F32NullAsZero>;

// Accepts plain digits that fit 32 bits: "12" gives 12, "-1" and "1a" fail the digit check, and
// "4294967296" is out of range for from_chars. Leading zeros pass, so "01" gives 1.
bool parse_speaker_key(std::string_view key, std::uint32_t& out) {
    if (key.empty()) return false;
    for (const char c : key) {
        if (c < '0' || c > '9') return false;
    }
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), out);
    return ec == std::errc{} && end == key.data() + key.size();
}

// Speaker indexes as decimal keys, in numeric order.
struct SpeakerMapCodec {
    using Map = std::map<std::uint32_t, std::vector<float>>;

    template <class Src>
    static bool read(Src& src, Map& out) {
        out.clear();
        return json::read_object_members(src, [&](std::string_view key) {
            std::uint32_t index = 0;
            if (!parse_speaker_key(key, index)) {
                return src.fail(json::ReadErrorKind::InvalidValue, "speaker key \"" + std::string(key) + "\"");
            }
            // Duplicates are judged by number, not by text: "1" followed by "01" means speaker 1
            // twice and is rejected. Without this check the second vector would replace the first
            // unnoticed.
            auto [it, inserted] = out.try_emplace(index);
            if (!inserted) return src.fail(json::ReadErrorKind::Syntax, "duplicate speaker " + std::to_string(index));
            return VectorCodec::read(src, it->second);
        });
    }
    template <class W>
    static void write(W& w, const Map& m) {
        w.begin_object();
        for (const auto& [index, vector] : m) {
            w.key(std::to_string(index));
            VectorCodec::write(w, vector);
        }
        w.end_object();
    }
};

}  // namespace

// The quoted names here and in the next two records are the keys in the stored file. Renaming one
// changes the file format, while renaming the C++ member does not.
constexpr auto json_record(std::type_identity<Print>) {
    using namespace json;
    return record("Print", field<VectorCodec>("vector", &Print::vector), field("weight", &Print::weight));
}

constexpr auto json_record(std::type_identity<RecordingPrints>) {
    using namespace json;
    return record("RecordingPrints", field("createdMs", &RecordingPrints::createdMs),
                  field<SpeakerMapCodec>("speakers", &RecordingPrints::speakers));
}

constexpr auto json_record(std::type_identity<Store>) {
    using namespace json;
    return record("Store", field("prints", &Store::prints), field("recordings", &Store::recordings));
}

fs::path dediv_store_path() { return data_path("profil/stimmen.bin"); }

std::string dediv_store_json(const Store& store) { return json::to_json(store); }

// Every parse failure becomes E_APP_03; the reader's own detail is not passed on.
Result<Store> parse_dediv_store(std::string_view text) {
    auto store = json::from_text<Store>(text);
    if (!store) return fail(ErrorCode::E_APP_03);
    return std::move(*store);
}

Result<Store> load_dediv_store() {
    const fs::path path = dediv_store_path();
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // Before anything has been saved there is no file, and that counts as an empty store, not as
    // an error.
    if (ec || !fs::is_regular_file(status)) return Store{};
    auto plain = storage::read_sealed_file(path, storage::labels::kVoicePrints);
    // A read error is passed on unchanged, so the damage check below sees failures from reading as
    // well as from parsing.
    auto store = plain ? parse_dediv_store(as_text(*plain)) : Result<Store>(std::unexpected(std::move(plain.error())));
    // Refused and left in place: the prints exist nowhere else.
    if (!store && storage::is_damage_error(store.error())) storage::report_refused_damage(path, "voices");
    return store;
}

// Replaces the whole file with the given store. Someone who loaded it earlier must hold
// dediv_store_mutex from that load on, or changes saved in between are lost.
Status save_dediv_store(const Store& store) {
    const fs::path path = dediv_store_path();
    std::error_code ec;
    // Both parts must be empty before the file goes; prints without recordings are still written.
    if (store.prints.empty() && store.recordings.empty()) {
        fs::remove(path, ec);
        return {};
    }
    SecureString text;
    json::write_json(text, store);
    // The start-up sequence makes "profil"; a store used before it still has a home.
    fs::create_directories(path.parent_path(), ec);
    return storage::write_sealed_file(path, as_bytes(text.view()), storage::labels::kVoicePrints);
}

std::mutex& dediv_store_mutex() {
    static std::mutex m;
    return m;
}

// The callback returns true to save, false to leave the file untouched, or an error to abandon the
// change. It runs with the mutex held, and that mutex is not recursive, so it must not call this
// function or remove_dediv_store_file.
Status update_dediv_store(const DedivStoreChange& change) {
    std::lock_guard lock(dediv_store_mutex());
    auto store = load_dediv_store();
    if (!store) return std::unexpected(std::move(store.error()));
    auto save = change(*store);
    if (!save) return std::unexpected(std::move(save.error()));
    if (!*save) return {};
    return save_dediv_store(*store);
}

// The result says whether something was erased, which update_dediv_store uses to decide on saving.
bool voices_map_remove_entry(std::map<std::string, RecordingPrints>& recordings, std::string_view recording_id) {
    const auto it = recordings.find(std::string(recording_id));
    if (it == recordings.end()) return false;
    recordings.erase(it);
    return true;
}

// An unknown id is a success: the callback returns false and the file is not rewritten.
Status forget_recording_voice_prints(std::string_view recording_id) {
    return update_dediv_store(
        [&](Store& store) -> Result<bool> { return voices_map_remove_entry(store.recordings, recording_id); });
}

namespace {

// Forwards each follow-up to the wrapped object and adds one step of its own, in
// forget_voice_prints.
class VoicePrintFollowUps final : public LibraryFollowUps {
public:
    explicit VoicePrintFollowUps(std::shared_ptr<LibraryFollowUps> inner) : inner_(std::move(inner)) {
        // A null inner is replaced by the base implementation, so the forwarding methods need no
        // null check.
        if (!inner_) inner_ = std::make_shared<LibraryFollowUps>();
    }
    void queue_search_reindex(std::string_view id) override { inner_->queue_search_reindex(id); }
    void queue_knowledge_source(std::string_view id) override { inner_->queue_knowledge_source(id); }
    void enqueue_recording_if_brain_enabled(std::string_view id) override {
        inner_->enqueue_recording_if_brain_enabled(id);
    }
    void search_forget_recording(std::string_view id) override { inner_->search_forget_recording(id); }
    void knowledge_forget_recording(std::string_view id) override { inner_->knowledge_forget_recording(id); }
    void queue_people_reindex(std::span<const std::string> ids) override { inner_->queue_people_reindex(ids); }
    void forget_voice_prints(std::string_view id) override {
        // The deletion has happened; a store that cannot be read keeps the
        // entry until the 50-recording limit pushes it out.
        (void)forget_recording_voice_prints(id);
        inner_->forget_voice_prints(id);
    }

private:
    std::shared_ptr<LibraryFollowUps> inner_;
};

}  // namespace

std::shared_ptr<LibraryFollowUps> with_voice_print_forgetting(std::shared_ptr<LibraryFollowUps> inner) {
    return std::make_shared<VoicePrintFollowUps>(std::move(inner));
}

// Takes the same mutex as the updates. Otherwise the removal could fall between the load and the
// save of an update, and the save would bring the old contents back. A file that is already gone
// counts as success.
Status remove_dediv_store_file() {
    std::lock_guard lock(dediv_store_mutex());
    std::error_code ec;
    fs::remove(dediv_store_path(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(app_error_from_io(ec));
    return {};
}

// Scales to length 1: {3, 4} has norm 5 and becomes {0.6, 0.8}. A vector whose norm is about zero
// comes back unchanged, which avoids a division by zero.
std::vector<float> l2_normalize(std::span<const float> v) {
    float sum = 0.0f;
    for (const float x : v) sum += x * x;
    const float norm = std::sqrt(sum);
    std::vector<float> out(v.begin(), v.end());
    if (norm > std::numeric_limits<float>::epsilon()) {
        for (float& x : out) x /= norm;
    }
    return out;
}

// Empty or unequally long vectors give 0, the same value as perpendicular ones. For {1, 0} and {1,
// 1} the dot product is 1 and the norms multiply to about 1.414, giving about 0.707.
float cosine_similarity(std::span<const float> a, std::span<const float> b) {
    if (a.empty() || b.empty() || a.size() != b.size()) return 0.0f;
    float dot = 0.0f;
    float aa = 0.0f;
    float bb = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    const float norms = std::sqrt(aa) * std::sqrt(bb);
    // The negated comparison also catches NaN, which compares false with everything; norms <=
    // epsilon would let it through to the division.
    if (!(norms > std::numeric_limits<float>::epsilon())) return 0.0f;
    return dot / norms;
}

}  // namespace dovar::asr
