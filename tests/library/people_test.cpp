/*
 * Drives the people list through its sealed file: creating, matching, renaming, marking, sorting
 * and reading it back. Tests either build the list with find_or_create_person or plant JSON with
 * write_plain, then compare the returned person, the stored text and the number of sync entries in
 * the log. That number shows whether a call counted as a change, which is how lookups without
 * effect are told from writes.
 */
#include "dovar/library/people.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dovar/common/clock.hpp"
#include "library_fixture.h"
#include "../support/damaged_copies.h"

namespace dovar {
namespace {

using library_test::LibraryTest;

class people_store : public LibraryTest {
protected:
    static std::string plain() { return read_plain(people_path(), storage::labels::kPeople); }
    // Bypasses the people routines, so a test can store lists that they would not produce, such as
    // the malformed ones in reader_rules.
    static void write_plain(std::string_view json) {
        ASSERT_TRUE(storage::write_sealed_file(people_path(), as_bytes(json), storage::labels::kPeople));
    }
    std::size_t sync_changes() {
        std::size_t n = 0;
        for (const auto& c : log().calls()) n += c == "sync:person:*";
        return n;
    }
};

TEST_F(people_store, missing_file_reads_empty_and_colours_wrap_at_eight) {
    auto none = load_people();
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    for (int i = 0; i < 9; ++i) {
        auto p = find_or_create_person("Person" + std::to_string(i), "");
        ASSERT_TRUE(p.has_value());
        // Colours follow the order of creation: Person7 gets 7 and Person8 starts again at 0.
        EXPECT_EQ(p->color, i % 8);
    }
    EXPECT_EQ(sync_changes(), 9u);
}

TEST_F(people_store, padded_first_name_and_empty_last_name) {
    auto p = find_or_create_person("   anna  ", "");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->firstName, "anna");
    EXPECT_EQ(p->lastName, "");
    EXPECT_EQ(p->initials, "A");
    EXPECT_EQ(p->id.size(), 36u);
    // Compares the whole text, which fixes the field order and shows that fields still at their
    // defaults are written too.
    EXPECT_EQ(plain(), "[{\"id\":\"" + p->id +
                           "\",\"firstName\":\"anna\",\"lastName\":\"\",\"initials\":\"A\",\"color\":0,"
                           "\"recordings\":0,\"lastSeenMs\":0,\"isMe\":false}]");
}

TEST_F(people_store, empty_first_name_is_refused_without_touching_the_file) {
    // Spaces, tab and the DEL character are all trimmed, which leaves no first name; the last name
    // does not make up for it.
    auto p = find_or_create_person(" \t\x7f ", "Berg");
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().code, "E-PEOPLE-01");
    EXPECT_FALSE(std::filesystem::exists(people_path()));
}

TEST_F(people_store, matching_ignores_ascii_case_only) {
    auto anna = find_or_create_person("Anna", "Berg");
    ASSERT_TRUE(anna.has_value());
    const auto before = plain();
    log().clear();
    // A match returns the stored person with its original spelling kept, and neither writes nor
    // announces anything.
    auto same = find_or_create_person("ANNA", "berg");
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->id, anna->id);
    EXPECT_EQ(plain(), before);
    EXPECT_EQ(sync_changes(), 0u);

    // The last name is part of the match, so Anna without one is a different person from Anna
    // Berg.
    auto other = find_or_create_person("Anna", "");
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->id, anna->id);
    // The bytes of ö and Ö lie outside ASCII and are not folded, so these two stay separate
    // although the other letters match.
    auto umlaut = find_or_create_person("Jörg", "");
    auto upper_umlaut = find_or_create_person("JÖRG", "");
    ASSERT_TRUE(umlaut && upper_umlaut);
    EXPECT_NE(umlaut->id, upper_umlaut->id);
}

TEST_F(people_store, rename_keeps_colour_counts_and_me) {
    write_plain(R"([{"id":"p1","firstName":"Old","lastName":"Name","initials":"ON","color":5,)"
                R"("recordings":7,"lastSeenMs":99,"isMe":true}])");
    auto renamed = rename_person("p1", " ßara ", "Lind");
    ASSERT_TRUE(renamed.has_value());
    // In upper case ß becomes SS, so the initials are SS plus L, three letters from two names. The
    // first name itself is only trimmed.
    EXPECT_EQ(*renamed, (Person{"p1", "ßara", "Lind", "SSL", 5, 7, 99, true}));
    EXPECT_EQ(rename_person("nobody", "A", "").error().code, "E-DATA-01");
    EXPECT_EQ(rename_person("p1", "  ", "").error().code, "E-PEOPLE-01");
}

TEST_F(people_store, set_me_with_unknown_id_leaves_nobody_marked) {
    // Mixes both accepted forms of an entry: an object with named fields and an array by position,
    // whose left-out fields take their defaults.
    write_plain(R"([{"id":"a","firstName":"A","isMe":true},["b","B"]])");
    ASSERT_TRUE(set_me_person("b"));
    auto people = load_people();
    ASSERT_TRUE(people.has_value());
    EXPECT_FALSE((*people)[0].isMe);
    EXPECT_TRUE((*people)[1].isMe);
    log().clear();
    // An unknown id is no error: the call succeeds, takes the mark from b and is announced once.
    ASSERT_TRUE(set_me_person("zzz"));
    people = load_people();
    for (const auto& p : *people) EXPECT_FALSE(p.isMe);
    EXPECT_EQ(sync_changes(), 1u);
    EXPECT_EQ(get_person_by_id("zzz").error().code, "E-DATA-01");
    EXPECT_EQ(get_person_by_id("b")->firstName, "B");
}

TEST_F(people_store, reader_rules) {
    // Accepted are a full positional entry and an unknown key, which is skipped. One bad entry
    // refuses the whole list: a missing id or first name, a repeated key, a colour above 255, a
    // negative count, a number for a boolean, or an object at the top level.
    struct Case {
        const char* json;
        bool ok;
    } cases[] = {
        {R"([["a","A","B","AB",3,2,1,true]])", true},
        {R"([{"id":"a","firstName":"A","extra":[1,2]}])", true},
        {R"([["a"]])", false},
        {R"([{"id":"a","firstName":"A","id":"b"}])", false},
        {R"([{"id":"a","firstName":"A","color":256}])", false},
        {R"([{"id":"a","firstName":"A","recordings":-1}])", false},
        {R"([{"id":"a","firstName":"A","isMe":1}])", false},
        {R"([{"firstName":"A"}])", false},
        {R"({"id":"a"})", false},
    };
    for (const auto& c : cases) {
        write_plain(c.json);
        auto people = load_people();
        EXPECT_EQ(people.has_value(), c.ok) << c.json;
        if (!c.ok && !people) {
            EXPECT_EQ(people.error().code, "E-APP-03") << c.json;
        }
    }
}

TEST_F(people_store, list_order_me_then_recordings_then_last_seen) {
    // c leads as the marked person despite having the fewest recordings, then a with 9. Of the
    // three with 2, d was seen last at 8; b and e tie at 5 and keep their order.
    std::vector<Person> people = {
        {"a", "A", "", "A", 0, 9, 1, false}, {"b", "B", "", "B", 0, 2, 5, false}, {"c", "C", "", "C", 0, 1, 0, true},
        {"d", "D", "", "D", 0, 2, 8, false}, {"e", "E", "", "E", 0, 2, 5, false},
    };
    sort_people_for_list(people);
    std::string order;
    for (const auto& p : people) order += p.id;
    EXPECT_EQ(order, "cadbe");
}

TEST_F(people_store, mark_people_seen_counts_listed_people) {
    write_plain(R"([["a","A"],["b","B","","B",0,4,1,false]])");
    FakeClock clock(1234);
    // x is not in the list and is passed over without an error or a new entry; b goes from 4
    // recordings to 5 and takes the clock's time.
    const std::vector<std::string> ids = {"b", "x"};
    ASSERT_TRUE(mark_people_seen(ids, clock));
    auto people = load_people();
    EXPECT_EQ((*people)[0].recordings, 0u);
    EXPECT_EQ((*people)[1].recordings, 5u);
    EXPECT_EQ((*people)[1].lastSeenMs, 1234u);

    log().clear();
    // With the file gone, any write would bring it back, so its absence proves that an empty id
    // list writes nothing.
    std::filesystem::remove(people_path());
    ASSERT_TRUE(mark_people_seen({}, clock));
    EXPECT_FALSE(std::filesystem::exists(people_path()));
    EXPECT_EQ(sync_changes(), 0u);
}

TEST_F(people_store, a_damaged_file_is_kept_aside_before_the_next_write) {
    std::filesystem::create_directories(root() / "profil");
    auto copies = [] { return test_support::damaged_copies(people_path()); };
    {
        // The inner scope closes the stream, so the bytes are on file before the load.
        std::ofstream out(people_path(), std::ios::binary);
        out << "garbage";
    }
    EXPECT_EQ(load_people().error().code, "E-APP-03");
    // Loading reports the damage, but creating a person goes ahead with an empty list once the old
    // bytes are set aside, hence one person afterwards.
    ASSERT_TRUE(find_or_create_person("A", ""));
    ASSERT_EQ(copies().size(), 1u);
    EXPECT_EQ(test_support::file_content(copies()[0]), "garbage");
    ASSERT_TRUE(load_people());
    EXPECT_EQ(load_people()->size(), 1u);
}

TEST_F(people_store, concurrent_creations_lose_nothing) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            // The names never collide, as i stays below 10: thread 3 makes P30 to P34. Each
            // creation reads, extends and rewrites the list, so two that overlapped would lose a
            // person and the total would fall below 40.
            for (int i = 0; i < 5; ++i) ASSERT_TRUE(find_or_create_person("P" + std::to_string(t * 10 + i), ""));
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(load_people()->size(), 40u);
}

}  // namespace
}  // namespace dovar
