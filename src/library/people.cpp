/*
 * Keeps the list of known people in one sealed file and offers lookups and edits on it. The edits,
 * apart from save_people, go through modify_people, which loads the list, runs a callback and
 * writes the result under one mutex, so that two edits in this process cannot overwrite each
 * other. The callback decides whether anything is saved, and a sync change is recorded only after
 * a successful write.
 */
#include "dovar/library/people.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "dovar/common/bytes.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/text/person_names.hpp"
#include "secure_text.h"
#include "store_labels.h"

namespace dovar {
namespace fs = std::filesystem;

namespace {

// The static is built on first use. The mutex is not recursive, so a callback running inside
// modify_people must not call save_people or modify_people again.
std::mutex& people_store_lock() {
    static std::mutex m;
    return m;
}

template <class Out>
void write_people(std::span<const Person> people, Out& out) {
    json::Writer<Out> w(out);
    w.begin_array();
    for (const Person& p : people) json::Codec<Person>::write(w, p);
    w.end_array();
}

// With the lock held; the caller journals.
Status write_people_file(std::span<const Person> people) {
    library_detail::SecureText text;
    write_people(people, text);
    // Has to succeed before the file is replaced; otherwise the function returns without writing.
    if (auto kept = storage::set_aside_before_write(people_path(), storage::labels::kPeople, "people"); !kept) {
        return kept;
    }
    return storage::write_sealed_file(people_path(), text.bytes(), storage::labels::kPeople);
}

// Folds only A to Z and compares other bytes exactly: "ANNA" equals "anna", but "Ä" and "ä"
// differ.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

fs::path people_path() { return data_path("profil/personen.bin"); }

Result<std::vector<Person>> load_people() {
    const fs::path path = people_path();
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // Tested before ec, because status can set ec for a missing file too, and a missing file means
    // an empty list here. Other errors are returned below, so they are not mistaken for an empty
    // list.
    if (status.type() == fs::file_type::not_found || (!ec && !fs::is_regular_file(status))) {
        return std::vector<Person>{};
    }
    if (ec) return std::unexpected(app_error_from_io(ec));
    auto plain = storage::read_sealed_file(path, storage::labels::kPeople);
    if (!plain) return std::unexpected(std::move(plain.error()));
    auto people = json::from_text<std::vector<Person>>(as_text(*plain));
    if (!people) return fail(ErrorCode::E_APP_03);
    return std::move(*people);
}

std::string people_json(std::span<const Person> people) {
    std::string out;
    write_people(people, out);
    return out;
}

void write_person_json(const Person& person, std::string& out) {
    json::Writer<std::string> w(out);
    json::Codec<Person>::write(w, person);
}

// Replaces the whole list with the one given; to change single entries, modify_people is the way
// that starts from the stored state.
Status save_people(std::span<const Person> people) {
    {
        std::lock_guard lock(people_store_lock());
        if (auto written = write_people_file(people); !written) return written;
    }
    storage::record_sync_change(storage::ObjectKind::Person);
    return {};
}

// The callback returns true to save, false to leave the file as it is, or an error to give up. In
// the last two cases its edits to the loaded list are dropped and no sync change is recorded.
Status modify_people(const PeopleChange& change) {
    {
        std::lock_guard lock(people_store_lock());
        auto people = storage::recover_damaged(load_people(), people_path(), "people");
        if (!people) return std::unexpected(std::move(people.error()));
        auto save = change(*people);
        if (!save) return std::unexpected(std::move(save.error()));
        if (!*save) return {};
        if (auto written = write_people_file(*people); !written) return written;
    }
    storage::record_sync_change(storage::ObjectKind::Person);
    return {};
}

Result<Person> find_or_create_person(std::string_view first_in, std::string_view last_in) {
    const std::string first = text::clean_person_name(first_in);
    const std::string last = text::clean_person_name(last_in);
    // Checked after cleaning, so a first name that cleaning leaves empty is refused. The last name
    // may be empty.
    if (first.empty()) return fail(ErrorCode::E_PEOPLE_01);
    Person result;
    // Search and insertion share one modify_people call, so two threads asking for the same new
    // name cannot both add it. A match returns false, which hands back the stored person without a
    // write.
    auto status = modify_people([&](std::vector<Person>& people) -> Result<bool> {
        for (const Person& p : people) {
            if (ascii_equal_ignoring_case(p.firstName, first) && ascii_equal_ignoring_case(p.lastName, last)) {
                result = p;
                return false;
            }
        }
        Person created;
        created.id = new_uuid_v4_text();
        created.firstName = first;
        created.lastName = last;
        created.initials = text::person_initials_from_name(first, last);
        // Colours run from 0 to 7 by list size: the eighth person gets 7, the ninth gets 0 again.
        created.color = static_cast<std::uint8_t>(people.size() % 8);
        people.push_back(created);
        result = std::move(created);
        return true;
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return result;
}

Result<Person> rename_person(std::string_view id, std::string_view first_in, std::string_view last_in) {
    const std::string first = text::clean_person_name(first_in);
    const std::string last = text::clean_person_name(last_in);
    if (first.empty()) return fail(ErrorCode::E_PEOPLE_01);
    Person result;
    auto status = modify_people([&](std::vector<Person>& people) -> Result<bool> {
        auto it = std::find_if(people.begin(), people.end(), [&](const Person& p) { return p.id == id; });
        // An unknown id ends the change with an error, so nothing is written.
        if (it == people.end()) return fail(ErrorCode::E_DATA_01);
        it->initials = text::person_initials_from_name(first, last);
        it->firstName = first;
        it->lastName = last;
        result = *it;
        return true;
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return result;
}

Status set_me_person(std::string_view id) {
    return modify_people([&](std::vector<Person>& people) -> Result<bool> {
        // Sets the flag where the id matches and clears it elsewhere, which removes an earlier
        // choice in the same pass. An id that matches nobody leaves no person marked.
        for (Person& p : people) p.isMe = p.id == id;
        return true;
    });
}

Result<Person> get_person_by_id(std::string_view id) {
    auto people = load_people();
    if (!people) return std::unexpected(std::move(people.error()));
    for (Person& p : *people) {
        if (p.id == id) return std::move(p);
    }
    return fail(ErrorCode::E_DATA_01);
}

// The person marked isMe comes first, then those with more recordings, then those seen more
// recently. Full ties keep their order because the sort is stable.
void sort_people_for_list(std::vector<Person>& people) {
    std::stable_sort(people.begin(), people.end(), [](const Person& a, const Person& b) {
        if (a.isMe != b.isMe) return a.isMe;
        if (a.recordings != b.recordings) return a.recordings > b.recordings;
        return a.lastSeenMs > b.lastSeenMs;
    });
}

Status mark_people_seen(std::span<const std::string> ids, const Clock& clock) {
    if (ids.empty()) return {};
    // Read once, so that people marked together get the same time.
    const std::uint64_t now = clock.now_ms();
    return modify_people([&](std::vector<Person>& people) -> Result<bool> {
        bool changed = false;
        for (Person& p : people) {
            // The loop runs over people, not over ids, so an id given twice still counts once. If
            // no id matches, changed stays false and the file is not written.
            if (std::find(ids.begin(), ids.end(), p.id) == ids.end()) continue;
            // The counter stops at its maximum instead of wrapping to 0, which would throw off the
            // list order.
            if (p.recordings < UINT32_MAX) ++p.recordings;
            p.lastSeenMs = now;
            changed = true;
        }
        return changed;
    });
}

}  // namespace dovar
