#pragma once
// The people of the library: "profil/personen.bin", read and unsealed again
// on every use, and every read-change-write under one process-wide lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/text/record_types.hpp"

namespace dovar {

constexpr auto json_record(std::type_identity<Person>) {
    using namespace json;
    using P = Person;
    return record("Person", field("id", &P::id), field("firstName", &P::firstName),
                  field("lastName", &P::lastName, defaulted), field("initials", &P::initials, defaulted),
                  field("color", &P::color, defaulted), field("recordings", &P::recordings, defaulted),
                  field("lastSeenMs", &P::lastSeenMs, defaulted), field("isMe", &P::isMe, defaulted));
}

// "profil/personen.bin" in the data folder.
std::filesystem::path people_path();

// The people in file order; a missing file (or no regular file) is the empty
// list. E-APP-02 (read), E-APP-03 (unseal, parse), E-APP-04 (data key). No lock.
Result<std::vector<Person>> load_people();

// The compact JSON array of the people; "[]" for none.
std::string people_json(std::span<const Person> people);
// Appends one person as a compact JSON object, keys in stored order.
void write_person_json(const Person& person, std::string& out);

// Replaces the whole file under the people lock, then journals the change
// once the lock is free.
Status save_people(std::span<const Person> people);

// One read-change-write of the file under the people lock. `change` returns
// true to save the list, false to leave the file as it is; its error ends the
// sequence without writing. It must not call other areas or take other
// locks. A save is journalled after the lock is released.
using PeopleChange = std::function<Result<bool>(std::vector<Person>&)>;
Status modify_people(const PeopleChange& change);

// The person with these cleaned names (ASCII letters compared without case),
// or a new one appended. E-PEOPLE-01 when the first name is empty after cleaning.
Result<Person> find_or_create_person(std::string_view first, std::string_view last);
// New names and initials; colour, counts and "me" stay. E-PEOPLE-01, E-DATA-01.
Result<Person> rename_person(std::string_view id, std::string_view first, std::string_view last);
// Marks exactly the person with this id as the user; saves also when no
// person has it (then nobody is marked).
Status set_me_person(std::string_view id);
// E-DATA-01 for an unknown id. No lock.
Result<Person> get_person_by_id(std::string_view id);

// "me" first, then more recordings, then later last seen; stable.
void sort_people_for_list(std::vector<Person>& people);

// Each listed person counted as seen once more, now. An empty list does nothing.
Status mark_people_seen(std::span<const std::string> ids, const Clock& clock = system_clock());

}  // namespace dovar
