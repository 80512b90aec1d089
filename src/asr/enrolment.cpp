/*
 * Maintains the voice prints of known people: learning one from audio, forgetting them, and
 * folding one person into another. New vectors go through merge_dediv_print, which blends them
 * into a similar print or adds a separate one. Enrolling computes the embedding first, then
 * settles which person is "me", then stores the print. Merging works through the people, the
 * recordings and the print store in turn, and removes the surplus person last.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "dovar/asr/speaker_embedding.hpp"
#include "dovar/asr/voice_prints.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/people_routines.hpp"

namespace dovar::asr {

void merge_dediv_print(std::vector<Print>& prints, std::span<const float> vector) {
    std::vector<float> v = l2_normalize(vector);
    if (prints.empty()) {
        prints.push_back(Print{std::move(v), 1});
        return;
    }
    std::size_t best = 0;
    float best_score = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < prints.size(); ++i) {
        const float score = cosine_similarity(v, prints[i].vector);
        if (score >= best_score) {  // the later print wins a tie
            best_score = score;
            best = i;
        }
    }
    // Close enough to count as the same voice pattern: blend into a running mean. With w = 3, a
    // new component of 0.8 and an old one of 0.4 give (0.8 + 1.2) / 4 = 0.5, before normalising.
    if (best_score >= kPrintBlendThreshold) {
        Print& p = prints[best];
        // The cap keeps a long-used print open to change; the count goes on.
        const float w = static_cast<float>(std::min(p.weight, kPrintBlendWeightCap));
        // Vectors of different length are blended over their common part, and the stored print
        // takes the shorter length.
        const std::size_t n = std::min(v.size(), p.vector.size());
        std::vector<float> blended(n);
        for (std::size_t k = 0; k < n; ++k) blended[k] = (v[k] + p.vector[k] * w) / (w + 1.0f);
        p.vector = l2_normalize(blended);
        if (p.weight < std::numeric_limits<std::uint32_t>::max()) ++p.weight;
        return;
    }
    // A full list gives up its lightest print, the earliest among equals, to make room for the new
    // one.
    if (prints.size() >= kMaxPrintsPerPerson) {
        const auto lightest = std::min_element(prints.begin(), prints.end(),
                                               [](const Print& a, const Print& b) { return a.weight < b.weight; });
        prints.erase(lightest);
    }
    prints.push_back(Print{std::move(v), 1});
}

Status add_dediv_print(std::string_view person_id, std::span<const float> embedding) {
    return update_dediv_store([&](Store& store) -> Result<bool> {
        // A person without prints gets an empty list here, which the merge then fills with the
        // first print.
        merge_dediv_print(store.prints[std::string(person_id)], embedding);
        return true;
    });
}

Status forget_dediv_prints(std::string_view person_id) {
    return update_dediv_store([&](Store& store) -> Result<bool> {
        store.prints.erase(std::string(person_id));
        return true;
    });
}

Result<Person> enroll_dediv(std::span<const float> samples, std::string_view first_name, std::string_view last_name,
                            const SpeakerEmbedder& embed) {
    // Done before any person is looked up or created, so audio without a usable voice leaves the
    // people untouched.
    auto embedding = embed(samples);
    if (!embedding) return std::unexpected(std::move(embedding.error()));
    if (!*embedding) return fail(ErrorCode::E_DEDIV_02);

    auto people = load_people();
    if (!people) return std::unexpected(std::move(people.error()));
    Person person;
    const auto me = std::find_if(people->begin(), people->end(), [](const Person& p) { return p.isMe; });
    // An existing "me" is used as it is, and the given names are ignored.
    if (me != people->end()) {
        person = *me;
    } else {
        auto created = find_or_create_person(first_name, last_name);
        if (!created) return std::unexpected(std::move(created.error()));
        if (auto marked = set_me_person(created->id); !marked) return std::unexpected(std::move(marked.error()));
        person = std::move(*created);
        // set_me_person was given just the id, so the copy returned to the caller is marked here.
        person.isMe = true;
    }
    if (auto added = add_dediv_print(person.id, **embedding); !added) return std::unexpected(std::move(added.error()));
    return person;
}

Result<Person> enroll_dediv(std::span<const float> samples, std::string_view first_name, std::string_view last_name) {
    // The folder first: a missing model is reported before any audio work.
    auto folder = diarization_model_dir();
    if (!folder) return std::unexpected(std::move(folder.error()));
    return enroll_dediv(samples, first_name, last_name, [&](std::span<const float> s) {
        return compute_speaker_embedding(*folder, s);
    });
}

Result<Person> merge_people(std::string_view keep_id, std::string_view remove_id) {
    // Going on with equal ids would add the person's count to itself and finally remove the
    // person.
    if (keep_id == remove_id) return get_person_by_id(keep_id);
    auto removed = get_person_by_id(remove_id);
    if (!removed) return std::unexpected(std::move(removed.error()));

    // Each step holds at most one store lock; a failure leaves earlier steps done.
    Person kept;
    auto counted = modify_people([&](std::vector<Person>& people) -> Result<bool> {
        const auto it = std::find_if(people.begin(), people.end(), [&](const Person& p) { return p.id == keep_id; });
        if (it == people.end()) return fail(ErrorCode::E_DATA_01);
        // Added in 64 bits so that the sum cannot wrap before it is capped: 4,294,967,290 + 10 is
        // stored as 4,294,967,295.
        const std::uint64_t sum = std::uint64_t{it->recordings} + removed->recordings;
        it->recordings = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
        it->lastSeenMs = std::max(it->lastSeenMs, removed->lastSeenMs);
        it->isMe = it->isMe || removed->isMe;
        kept = *it;
        return true;
    });
    if (!counted) return std::unexpected(std::move(counted.error()));

    if (auto moved = reassign_person_in_recordings(remove_id, keep_id); !moved) {
        return std::unexpected(std::move(moved.error()));
    }

    auto folded = update_dediv_store([&](Store& store) -> Result<bool> {
        std::vector<Print> from;
        if (auto it = store.prints.find(std::string(remove_id)); it != store.prints.end()) {
            from = std::move(it->second);
            store.prints.erase(it);
        }
        if (!from.empty()) {
            auto& into = store.prints[std::string(keep_id)];
            // Merged one by one, so similar prints blend and the limit per person holds for the
            // combined list.
            for (const Print& p : from) merge_dediv_print(into, p.vector);
        }
        return true;
    });
    if (!folded) return std::unexpected(std::move(folded.error()));

    // Last, after recordings and prints have moved to keep_id, so that a failure in an earlier
    // step leaves the person in place.
    if (auto gone = remove_person(remove_id); !gone) return std::unexpected(std::move(gone.error()));
    return kept;
}

}  // namespace dovar::asr
