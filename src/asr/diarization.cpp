/*
 * Turns raw audio and a transcript into segments labelled by speaker. diarize_recording drives the
 * work: run_engine gets turns from a cached engine and renumbers them, map_turns_onto_segments
 * labels words by time overlap and cuts segments where the speaker changes, and speaker_centroids
 * condenses the longer turns into one vector per speaker. With recognition switched on, those
 * vectors are stored and matched against known people before the speaker list is rebuilt. The
 * speaker numbers given out in run_engine tie the stages together. The cached engine is shared by
 * the whole process and used under its mutex.
 */
#include "dovar/asr/diarization.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "dovar/asr/matching.hpp"
#include "dovar/asr/recognizer_cache.hpp"
#include "dovar/asr/speaker_embedding.hpp"
#include "dovar/asr/voice_prints.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::asr {

namespace fs = std::filesystem;

namespace {

// Turns shorter than this give no centroid, so a speaker with short turns alone is listed without
// a suggestion.
constexpr double kMinCentroidTurnSeconds = 1.5;
constexpr std::size_t kMaxCentroidTurns = 20;
// A run of words below this length is treated as a flicker between speakers and folded into its
// neighbour.
constexpr double kShortRunSeconds = 1.0;

// The mutex guards the other three fields. folder names the models that diarizer was built from,
// so the two must change together.
struct DiarizerCache {
    std::mutex mutex;
    fs::path folder;
    std::unique_ptr<Diarizer> diarizer;
    std::size_t builds = 0;
};

DiarizerCache& diarizer_cache() {
    static DiarizerCache cache;
    return cache;
}

// ---- Stage 1 -----------------------------------------------------------------

Result<std::vector<SpeakerTurn>> run_engine(const fs::path& folder, std::span<const float> samples,
                                            std::optional<std::uint32_t> known_count) {
    // Both paths are resolved before the cache is touched, so a missing model file is reported
    // even when a built engine is waiting.
    auto segmentation = model_file_path(folder, kSegmentationModelFile);
    if (!segmentation) return std::unexpected(std::move(segmentation.error()));
    auto embedding = model_file_path(folder, kEmbeddingModelFile);
    if (!embedding) return std::unexpected(std::move(embedding.error()));

    DiarizationConfig config;
    config.segmentation_model = std::move(*segmentation);
    config.embedding_model = std::move(*embedding);
    config.num_threads = speaker_thread_count();
    config.num_clusters = cluster_count(known_count);

    std::vector<EngineTurn> raw;
    {
        DiarizerCache& cache = diarizer_cache();
        // Held until process returns: set_config and process must run as a pair on the shared
        // engine. Recordings are therefore diarised one after another, and release_diarizer waits
        // for a running one.
        std::lock_guard lock(cache.mutex);
        // Rebuilds when the cache is empty or the model folder has changed; a different speaker
        // count needs no rebuild.
        if (cache.diarizer == nullptr || key_path(cache.folder) != key_path(folder)) {
            const auto factory = speaker_engine_factory();
            std::unique_ptr<Diarizer> built = factory ? factory->create_diarizer(config) : nullptr;
            if (built == nullptr) return fail(ErrorCode::E_MODEL_04, kDiarizationTask);
            // Assigned after the build is known to have worked, so a failed build leaves the
            // earlier engine and its folder in place.
            cache.diarizer = std::move(built);
            cache.folder = folder;
            ++cache.builds;
        }
        // Every call: a cached engine must see this call's speaker count.
        cache.diarizer->set_config(config);
        if (cache.diarizer->sample_rate() != kSampleRate) return fail(ErrorCode::E_SPEAKER_01);
        auto result = cache.diarizer->process(samples);
        if (!result) return fail(ErrorCode::E_SPEAKER_01);
        raw = std::move(*result);
    }

    // Numbering below follows first appearance in time, which needs the turns in start order.
    // Turns with equal starts keep the engine's order.
    std::stable_sort(raw.begin(), raw.end(), [](const EngineTurn& a, const EngineTurn& b) { return a.start < b.start; });
    std::vector<SpeakerTurn> turns;
    std::map<std::int32_t, std::uint32_t> renumbered;
    for (const EngineTurn& t : raw) {
        // Written as a negation so that a NaN time is dropped too, along with empty and reversed
        // turns.
        if (t.speaker < 0 || !(t.end > t.start)) continue;
        // The map size is read before the insertion, so new labels get 0, 1, 2 and so on: engine
        // speakers 3, 0, 3 become 0, 1, 0. For a known label the offered number is ignored.
        // Dropped turns use up no number.
        const auto [it, added] = renumbered.try_emplace(t.speaker, static_cast<std::uint32_t>(renumbered.size()));
        // A confidence of 0 means the engine gave none and counts as full confidence; larger
        // values are capped at 1.
        turns.push_back({static_cast<double>(t.start), static_cast<double>(t.end), it->second,
                         t.confidence > 0 ? std::min(t.confidence, 1.0F) : 1.0F});
    }
    return turns;
}

// ---- Stage 2 -----------------------------------------------------------------

double overlap(double a_start, double a_end, double b_start, double b_end) {
    // Intervals that are apart give a negative difference, which becomes 0: 1–3 and 2–5 share 1
    // second, 1–2 and 4–5 share none.
    return std::max(0.0, std::min(a_end, b_end) - std::max(a_start, b_start));
}

// The turn nearest to [start, end]; with one turn that one; ties: the earlier.
const SpeakerTurn& nearest_turn(std::span<const SpeakerTurn> turns, double start, double end) {
    // Needs at least one turn; map_turns_onto_segments returns early when there are none.
    if (turns.size() == 1) return turns.front();
    const SpeakerTurn* best = &turns.front();
    double best_distance = std::numeric_limits<double>::infinity();
    for (const SpeakerTurn& t : turns) {
        // The gap between the two intervals, 0 when they touch or overlap. For a word at 4–5,
        // turns at 0–3 and 7–9 are 1 and 2 seconds away, so the first is chosen.
        const double distance = t.end < start ? start - t.end : std::max(0.0, t.start - end);
        if (distance < best_distance) {
            best_distance = distance;
            best = &t;
        }
    }
    return *best;
}

struct Word {
    double start = 0;
    double end = 0;
    std::uint32_t speaker = 0;
    float confidence = 1;
};

// A stretch of neighbouring words with one speaker, as a half-open index range. Runs stay in order
// and without gaps: one run's end is the next one's first, which map_segment relies on when it
// cuts the text.
struct Run {
    std::size_t first = 0;
    std::size_t end = 0;  // exclusive
    double duration = 0;
    std::uint32_t speaker = 0;
    float confidence = 1;
};

// Picks the turn that shares the most time with the word. A word in a pause, or one of zero
// length, overlaps nothing and takes the nearest turn, so each word ends up with a speaker.
void assign_word(Word& word, std::span<const SpeakerTurn> turns) {
    const SpeakerTurn* best = nullptr;
    double best_overlap = 0;
    for (const SpeakerTurn& t : turns) {
        const double o = overlap(word.start, word.end, t.start, t.end);
        // Equal overlap: the later turn wins.
        if (o > 0 && o >= best_overlap) {
            best_overlap = o;
            best = &t;
        }
    }
    if (best == nullptr) best = &nearest_turn(turns, word.start, word.end);
    word.speaker = best->speaker;
    word.confidence = best->confidence;
}

std::vector<Run> word_runs(std::span<const Word> words) {
    std::vector<Run> runs;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const Word& w = words[i];
        const double d = w.end - w.start;
        if (runs.empty() || runs.back().speaker != w.speaker) {
            runs.push_back({i, i + 1, d, w.speaker, w.confidence});
            continue;
        }
        Run& run = runs.back();
        // Mean confidence weighted by duration: 0.4 s at 1.0 joined by 0.6 s at 0.5 gives (0.4 +
        // 0.3) / 1.0 = 0.7. The lower bound avoids dividing by zero when the words have no length.
        // This must come before the duration is increased below.
        run.confidence = static_cast<float>((static_cast<double>(run.confidence) * run.duration +
                                             d * static_cast<double>(w.confidence)) /
                                            std::max(run.duration + d, 0.001));
        run.duration += d;
        run.end = i + 1;
    }
    return runs;
}

// Closes up neighbours that have come to share a speaker after a run between them was absorbed. k
// stays put after an erase, so the grown run is compared with its next neighbour as well.
void join_same_speaker(std::vector<Run>& runs) {
    for (std::size_t k = 1; k < runs.size();) {
        if (runs[k].speaker == runs[k - 1].speaker) {
            runs[k - 1].end = runs[k].end;
            runs[k - 1].duration += runs[k].duration;
            runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(k));
        } else {
            ++k;
        }
    }
}

// Removes short runs one at a time, starting over after each because a merge can lift a neighbour
// over the limit. With speaker 0 for 3.0 s, speaker 1 for 0.4 s and speaker 0 for 2.0 s, the
// middle run goes into the first (3.4 s), and the join then leaves one run of 5.4 s. Each pass
// removes at least one run, so the loop ends; a last remaining run is kept however short.
void absorb_short_runs(std::vector<Run>& runs) {
    while (runs.size() >= 2) {
        const auto short_run = std::ranges::find_if(runs, [](const Run& r) { return r.duration < kShortRunSeconds; });
        if (short_run == runs.end()) return;
        // Copied because the erase invalidates the iterator and shifts the runs behind it.
        const Run taken = *short_run;
        const auto index = static_cast<std::size_t>(short_run - runs.begin());
        runs.erase(short_run);
        // Into the run before it; the first run goes into the new first one.
        Run& into = runs[index == 0 ? 0 : index - 1];
        into.first = std::min(into.first, taken.first);
        into.end = std::max(into.end, taken.end);
        into.duration += taken.duration;
        join_same_speaker(runs);
    }
}

// Gives the segment to the speaker with the largest summed overlap, not to the longest single
// turn: two turns of 1 s each beat one of 1.5 s by another speaker. Without any overlap the
// nearest turn decides.
void assign_whole(Segment& segment, std::span<const SpeakerTurn> turns) {
    std::map<std::uint32_t, std::pair<double, double>> totals;  // overlap, overlap x confidence
    for (const SpeakerTurn& t : turns) {
        const double o = overlap(segment.start, segment.end, t.start, t.end);
        if (o > 0) {
            auto& [sum, weighted] = totals[t.speaker];
            sum += o;
            weighted += o * static_cast<double>(t.confidence);
        }
    }
    if (totals.empty()) {
        const SpeakerTurn& t = nearest_turn(turns, segment.start, segment.end);
        segment.speaker = t.speaker;
        segment.speakerConfidence = t.confidence;
        return;
    }
    auto best = totals.begin();
    for (auto it = totals.begin(); it != totals.end(); ++it) {
        // Ascending speakers; an equal total goes to the higher number.
        if (it->second.first >= best->second.first) best = it;
    }
    segment.speaker = best->first;
    // The sum cannot be 0 here, since only positive overlaps were entered. The result is the
    // speaker's mean confidence weighted by overlap.
    segment.speakerConfidence = static_cast<float>(best->second.second / best->second.first);
}

// Gives each word a time span and a speaker, smooths the resulting runs, then appends either the
// whole segment or one piece per run to out.
void map_segment(const Segment& segment, std::span<const SpeakerTurn> turns, std::vector<Segment>& out) {
    const std::vector<std::string_view> texts = text::split_words(segment.text);
    // Stored word times are used when there is exactly one per word of the text. Otherwise they
    // cannot be paired with the words, and the times are estimated.
    const bool times_given = !texts.empty() && segment.words.size() == texts.size();
    std::vector<Word> words(texts.size());
    if (times_given) {
        for (std::size_t i = 0; i < texts.size(); ++i) words[i].start = segment.words[i];
    } else if (!texts.empty()) {
        // Spread by characters: word i starts after the characters (plus one
        // each) of the words before it.
        std::vector<double> weight(texts.size());
        // Example: "ab" and "cdef" in a segment from 0 to 8 s weigh 3 and 5, so the words start at
        // 0 and 3 s.
        double total = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            weight[i] = static_cast<double>(text::count_chars(texts[i]) + 1);
            total += weight[i];
        }
        total = std::max(total, 1.0);
        double before = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            words[i].start = segment.start + (segment.end - segment.start) * before / total;
            before += weight[i];
        }
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        // A word lasts until the next one starts, so a pause counts towards the word before it.
        // This reads the next word's start, which is why the starts were filled in by a separate
        // loop.
        words[i].end = i + 1 < words.size() ? words[i + 1].start : segment.end;
        assign_word(words[i], turns);
    }

    std::vector<Run> runs = word_runs(words);
    absorb_short_runs(runs);

    // An edited segment stays whole whatever its runs say, because the pieces built below carry no
    // edited text. The copy keeps the remaining fields, and its speaker is worked out afresh from
    // the turns.
    if (runs.size() < 2 || segment.edited.has_value() || words.empty()) {
        Segment whole = segment;
        assign_whole(whole, turns);
        out.push_back(std::move(whole));
        return;
    }
    for (std::size_t j = 0; j < runs.size(); ++j) {
        const Run& run = runs[j];
        Segment piece;
        std::string text;
        for (std::size_t i = run.first; i < run.end; ++i) {
            if (!text.empty()) text += ' ';
            text += texts[i];
        }
        piece.text = std::move(text);
        if (times_given) {
            piece.words.assign(segment.words.begin() + static_cast<std::ptrdiff_t>(run.first),
                               segment.words.begin() + static_cast<std::ptrdiff_t>(run.end));
        }
        piece.speaker = run.speaker;
        piece.speakerConfidence = run.confidence;
        piece.personId = segment.personId;
        // The outer edges come from the segment and the inner ones from the first word of the next
        // run, so the pieces cover the original span without gaps or overlaps.
        piece.start = j == 0 ? segment.start : words[run.first].start;
        piece.end = j + 1 < runs.size() ? words[runs[j + 1].first].start : segment.end;
        out.push_back(std::move(piece));
    }
}

// ---- Stage 4 -----------------------------------------------------------------

using Centroids = std::map<std::uint32_t, std::vector<float>>;

Result<Centroids> speaker_centroids(const fs::path& folder, std::span<const SpeakerTurn> turns,
                                    std::span<const float> samples) {
    std::map<std::uint32_t, std::vector<const SpeakerTurn*>> by_speaker;
    for (const SpeakerTurn& t : turns) {
        if (t.end - t.start >= kMinCentroidTurnSeconds) by_speaker[t.speaker].push_back(&t);
    }
    Centroids out;
    for (auto& [speaker, list] : by_speaker) {
        // Longest first, so that the cut to kMaxCentroidTurns keeps the turns with the most speech
        // and bounds the embedding work per speaker.
        std::ranges::stable_sort(list, [](const SpeakerTurn* a, const SpeakerTurn* b) {
            return (a->end - a->start) > (b->end - b->start);
        });
        if (list.size() > kMaxCentroidTurns) list.resize(kMaxCentroidTurns);
        std::vector<std::pair<std::vector<float>, double>> kept;
        for (const SpeakerTurn* t : list) {
            // Converts seconds to a sample position within the audio: 1.5 s becomes 24000,
            // negative or NaN times become 0, and times past the end become the end. Together with
            // the max below, subspan stays in range even for a turn outside the audio.
            auto index = [&](double seconds) {
                const double at = std::trunc(seconds * kSampleRate);
                if (!(at > 0)) return std::size_t{0};
                return at >= static_cast<double>(samples.size()) ? samples.size() : static_cast<std::size_t>(at);
            };
            const std::size_t from = index(t->start);
            const std::size_t to = std::max(from, index(t->end));
            auto embedding = compute_speaker_embedding(folder, samples.subspan(from, to - from));
            if (!embedding) return std::unexpected(std::move(embedding.error()));
            // Success without a vector means that this turn gave no embedding; it is skipped,
            // while an error ends the whole computation.
            if (*embedding) kept.emplace_back(std::move(**embedding), t->end - t->start);
        }
        if (kept.empty()) continue;
        const std::size_t dim = kept.front().first.size();
        std::vector<float> sum(dim, 0.0F);
        double weights = 0;
        for (const auto& [embedding, weight] : kept) {
            if (embedding.size() != dim) continue;
            // Scaled to unit length first, so the turn's duration alone sets its influence. Units
            // (1, 0) over 3 s and (0, 1) over 4 s sum to (3, 4), which normalises to (0.6, 0.8).
            const std::vector<float> unit = l2_normalize(embedding);
            for (std::size_t k = 0; k < dim; ++k) sum[k] += unit[k] * static_cast<float>(weight);
            weights += weight;
        }
        if (weights > 0) out.emplace(speaker, l2_normalize(sum));
    }
    return out;
}

// Drops the entries with the lowest createdMs until the limit is met; among equal times the lowest
// id goes first.
void evict_oldest(std::map<std::string, RecordingPrints>& recordings) {
    while (recordings.size() > kMaxRecordingPrints) {
        auto oldest = recordings.begin();
        for (auto it = recordings.begin(); it != recordings.end(); ++it) {
            if (it->second.createdMs < oldest->second.createdMs) oldest = it;
        }
        // Copied so that the id does not refer to the key of the entry being removed.
        const std::string id = oldest->first;
        voices_map_remove_entry(recordings, id);
    }
}

}  // namespace

std::int32_t cluster_count(std::optional<std::uint32_t> known_count) noexcept {
    if (!known_count) return -1;
    // Clamped while still unsigned, so that a huge count becomes 12 and cannot turn negative in
    // the cast.
    return static_cast<std::int32_t>(std::clamp<std::uint32_t>(*known_count, 1, kMaxKnownSpeakers));
}

// The result can be longer than the input, as one segment may become several, but the order is
// kept.
std::vector<Segment> map_turns_onto_segments(std::span<const Segment> segments, std::span<const SpeakerTurn> turns) {
    if (turns.empty()) return {segments.begin(), segments.end()};
    std::vector<Segment> out;
    out.reserve(segments.size());
    for (const Segment& segment : segments) map_segment(segment, turns, out);
    return out;
}

Status diarize_recording(Vorgang& vorgang, std::span<const float> samples, std::optional<std::uint32_t> known_count,
                         const Clock& clock) {
    auto folder = diarization_model_dir();
    if (!folder) return std::unexpected(std::move(folder.error()));
    // Nothing in vorgang has changed up to this point, so a failure of the models or the engine
    // leaves the recording as it was.
    auto turns = run_engine(*folder, samples, known_count);
    if (!turns) return std::unexpected(std::move(turns.error()));

    vorgang.segments = map_turns_onto_segments(vorgang.segments, *turns);
    fill_segment_display_texts(vorgang.segments, vorgang.language);

    // Copied now because vorgang.speakers is cleared at the end. Rejections are carried over by
    // speaker index.
    std::map<std::uint32_t, std::vector<std::string>> rejected;
    for (const SpeakerInfo& info : vorgang.speakers) rejected[info.index] = info.rejected;
    auto rejected_of = [&](std::uint32_t speaker) {
        const auto it = rejected.find(speaker);
        return it == rejected.end() ? std::vector<std::string>{} : it->second;
    };

    std::map<std::uint32_t, SpeakerInfo> speakers;
    if (storage::get_current_settings().dedivRecognition) {
        auto again = diarization_model_dir();
        if (!again) return std::unexpected(std::move(again.error()));
        auto centroids = speaker_centroids(*again, *turns, samples);
        if (!centroids) return std::unexpected(std::move(centroids.error()));

        std::map<std::uint32_t, Suggestion> suggestions;
        const std::string recording_id = vorgang.id;
        const std::uint64_t now = clock.now_ms();
        auto stored = update_dediv_store([&](Store& store) -> Result<bool> {
            // Running the same recording again replaces its entry. The new entry goes in before
            // the eviction, so the limit also holds with it included.
            store.recordings[recording_id] = RecordingPrints{now, *centroids};
            evict_oldest(store.recordings);
            const bool anyone = std::ranges::any_of(store.prints, [](const auto& p) { return !p.second.empty(); });
            // Skipped when no person has a print or no speaker has a centroid. The result is kept
            // outside the lambda for building the speaker list afterwards.
            if (anyone && !centroids->empty()) suggestions = match_speakers(*centroids, store.prints, rejected);
            return true;
        });
        if (!stored) return std::unexpected(std::move(stored.error()));

        for (const auto& entry : *centroids) {
            SpeakerInfo info;
            info.index = entry.first;
            info.rejected = rejected_of(entry.first);
            if (const auto s = suggestions.find(entry.first); s != suggestions.end()) {
                info.suggestion = s->second.person_id;
                info.probability = s->second.probability;
                info.level = s->second.level;
            }
            speakers.emplace(entry.first, std::move(info));
        }
    }

    // Adds the speakers found in segments that have no entry yet: those without a centroid, or all
    // of them when recognition is off. They get no suggestion.
    for (const Segment& segment : vorgang.segments) {
        if (segment.speaker && !speakers.contains(*segment.speaker)) {
            SpeakerInfo info;
            info.index = *segment.speaker;
            info.rejected = rejected_of(*segment.speaker);
            speakers.emplace(*segment.speaker, std::move(info));
        }
    }
    for (const auto& [index, info] : speakers) {
        // Weaker levels stay mere suggestions in the speaker list; a recognised person is written
        // into the segments, but not over a personId that is already set.
        if (info.level != SpeakerLevel::Recognized || !info.suggestion) continue;
        for (Segment& segment : vorgang.segments) {
            if (segment.speaker == index && !segment.personId) segment.personId = info.suggestion;
        }
    }
    vorgang.speakers.clear();
    // The map is ordered by index, so the list comes out in ascending speaker order.
    for (auto& entry : speakers) vorgang.speakers.push_back(std::move(entry.second));
    // Stores the count as the caller stated it, possibly none, and not the number of speakers
    // found.
    vorgang.speakerCount = known_count;
    return {};
}

// Waits for a running diarisation, then frees the engine. The build count is kept, so a later
// rebuild shows up as one more.
void release_diarizer() {
    DiarizerCache& cache = diarizer_cache();
    std::lock_guard lock(cache.mutex);
    cache.diarizer.reset();
    cache.folder.clear();
}

namespace testing {
std::size_t diarizer_builds() {
    std::lock_guard lock(diarizer_cache().mutex);
    return diarizer_cache().builds;
}
}  // namespace testing

}  // namespace dovar::asr
