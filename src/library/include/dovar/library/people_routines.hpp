#pragma once
// The two routines that take a person out of the library: rewriting every
// recording that names the person, and dropping the person from the people
// store. Deleting and merging people build on them.

#include <optional>
#include <string_view>

#include "dovar/common/error.hpp"

namespace dovar {

// Every recording that names `from` in a segment's person, a speaker's
// suggestion or a rejected list gets `to` there; without `to` the person is
// cleared (a suggestion leaves with its level, probability 0). A speaker that
// rejected `from` rejects `to` instead. Recordings that cannot be read during
// the search are skipped; the first failure to reload or save one stops the
// walk, and recordings already saved stay changed.
Status reassign_person_in_recordings(std::string_view from, std::optional<std::string_view> to);

// Removes every person with this id under the people lock and saves the list,
// also when nobody had the id.
Status remove_person(std::string_view id);

}  // namespace dovar
