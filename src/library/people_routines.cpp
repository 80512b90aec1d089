/*
 * Replaces or clears a person's id in recordings, and deletes a person from the stored list. The
 * two operations are independent: reassign_person_in_recordings does not touch the people list,
 * and remove_person does not touch recordings, so a caller that wants both has to call both.
 */
#include "dovar/library/people_routines.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "dovar/library/index.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/vorgang.hpp"

namespace dovar {

namespace {

// Looks in the same three places that reassign changes: segments, suggestions and rejected ids.
// Keep them in step, since a recording not recognised here is not passed on for the update.
bool mentions_person(const Vorgang& v, std::string_view id) {
    for (const Segment& s : v.segments) {
        if (s.personId && *s.personId == id) return true;
    }
    for (const SpeakerInfo& sp : v.speakers) {
        if (sp.suggestion && *sp.suggestion == id) return true;
        if (std::find(sp.rejected.begin(), sp.rejected.end(), id) != sp.rejected.end()) return true;
    }
    return false;
}

void reassign(Vorgang& v, std::string_view from, std::optional<std::string_view> to) {
    for (Segment& s : v.segments) {
        if (!s.personId || *s.personId != from) continue;
        if (to) {
            s.personId = std::string(*to);
        } else {
            s.personId.reset();
        }
    }
    for (SpeakerInfo& sp : v.speakers) {
        if (sp.suggestion && *sp.suggestion == from) {
            if (to) {
                sp.suggestion = std::string(*to);
            } else {
                sp.suggestion.reset();
                // Probability and level belong to the suggestion, so they go with it. When another
                // person takes its place, they stay.
                sp.probability = 0.0f;
                sp.level.reset();
            }
        }
        // The size before and after tells whether the id was present. With a and b rejected,
        // replacing a by c gives b, c; replacing a by b gives just b; clearing a also leaves b.
        const auto before = sp.rejected.size();
        std::erase(sp.rejected, from);
        const bool had = sp.rejected.size() != before;
        if (had && to && std::find(sp.rejected.begin(), sp.rejected.end(), *to) == sp.rejected.end()) {
            sp.rejected.emplace_back(*to);
        }
    }
}

}  // namespace

Status reassign_person_in_recordings(std::string_view from, std::optional<std::string_view> to) {
    auto rows = load_index();
    if (!rows) return std::unexpected(std::move(rows.error()));
    // A first look without the store lock; only recordings that name the
    // person are reloaded and written, all with one index write.
    std::vector<std::string> naming;
    for (const IndexEntry& row : *rows) {
        auto seen = load_vorgang(row.id);
        if (seen && mentions_person(*seen, from)) naming.push_back(row.id);
    }
    return update_vorgaenge(naming, [&](Vorgang& v) -> Status {
        reassign(v, from, to);
        return {};
    });
}

Status remove_person(std::string_view id) {
    return modify_people([&](std::vector<Person>& people) -> Result<bool> {
        // An unknown id removes nothing, but the list is still written.
        std::erase_if(people, [&](const Person& p) { return p.id == id; });
        return true;
    });
}

}  // namespace dovar
