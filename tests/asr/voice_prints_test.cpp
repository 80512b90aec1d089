/*
 * Exercises the voice print store end to end: its JSON text, the sealed file that holds it, and
 * the outcome when a load, change or removal fails. Most tests put a state on disk through
 * save_dediv_store or write_plain and then look at it as a parsed store, as opened text or as raw
 * file bytes. Changes go through update_dediv_store, which loads the store, hands it to a callback
 * and writes it back if the callback returns true. An absent file and an empty store count as the
 * same thing, so several tests check whether the file exists. The last tests cover the vector
 * arithmetic and the label used for sealing.
 */
#include "dovar/asr/voice_prints.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "../library/library_fixture.h"
#include "dovar/common/bytes.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/sealed.hpp"
#include "store_labels.h"

namespace dovar::asr {
namespace {

// The helpers give three views of one file: plain() opens the seal, raw_bytes() reads the sealed
// bytes as they lie on disk, and loaded() parses. The raw view needs no key, so it still works
// after a test has replaced the secret store.
class speaker_store : public library_test::LibraryTest {
protected:
    static std::filesystem::path path() { return dediv_store_path(); }
    // Plants text that save_dediv_store would not produce, sealed under the label the store itself
    // uses. ASSERT_TRUE returns from this helper alone, so after a failed write the calling test
    // carries on.
    static void write_plain(std::string_view json) {
        ASSERT_TRUE(storage::write_sealed_file(dediv_store_path(), as_bytes(json), storage::labels::kVoicePrints));
    }
    static std::string plain() { return read_plain(dediv_store_path(), storage::labels::kVoicePrints); }
    static std::string raw_bytes() {
        std::ifstream in(dediv_store_path(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
    // caller gets an empty store and continues, but the test is already marked as failed.
    static Store loaded() {
        auto s = load_dediv_store();
        EXPECT_TRUE(s.has_value()) << (s ? "" : debug_string(s.error()));
        return s ? *s : Store{};
    }
};

// Both maps hold exactly one entry, "p1" and "r1". The deletion test relies on this: removing the
// two in turn empties the store.
Store sample_store() {
    Store s;
    s.prints["p1"] = {Print{{0.6f, 0.8f}, 3}, Print{{1.0f, 0.0f}, 1}};
    s.recordings["r1"] = RecordingPrints{1'700'000'000'000, {{0, {0.5f, 0.25f}}, {1, {-1.0f, 2.0f}}}};
    return s;
}

TEST_F(speaker_store, no_file_is_empty_and_an_empty_store_writes_none) {
    EXPECT_EQ(loaded(), Store{});
    ASSERT_TRUE(save_dediv_store(Store{}));
    EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(speaker_store, the_last_entries_leaving_delete_the_file) {
    ASSERT_TRUE(save_dediv_store(sample_store()));
    ASSERT_TRUE(std::filesystem::exists(path()));
    // Returning true asks for the changed store to be written. "r1" is still there after this
    // step, so the file has to stay; the file goes once both maps are empty.
    ASSERT_TRUE(update_dediv_store([](Store& s) -> Result<bool> {
        s.prints.erase("p1");
        return true;
    }));
    EXPECT_TRUE(std::filesystem::exists(path()));
    ASSERT_TRUE(forget_recording_voice_prints("r1"));
    EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(speaker_store, written_shape_with_speakers_in_numeric_order) {
    Store s;
    s.prints["b"] = {Print{{0.5f}, 2}};
    // A person without prints is still an entry and is written as an empty list, not dropped.
    s.prints["a"] = {};
    // Speaker numbers become text keys in JSON but keep numeric order. Sorted as text, "10" would
    // come before "2"; here 2 comes first although 10 was inserted first.
    s.recordings["r"] = RecordingPrints{7, {{10, {1.0f}}, {2, {0.25f}}}};
    ASSERT_TRUE(save_dediv_store(s));
    // The exact text is pinned. Vector values are written as floats, so 1 appears as 1.0, while
    // weight and createdMs are written as integers.
    EXPECT_EQ(plain(),
              R"({"prints":{"a":[],"b":[{"vector":[0.5],"weight":2}]},)"
              R"("recordings":{"r":{"createdMs":7,"speakers":{"2":[0.25],"10":[1.0]}}}})");
    EXPECT_EQ(loaded(), s);
}

TEST_F(speaker_store, positional_arrays_load_like_objects) {
    const auto object = parse_dediv_store(
        R"({"prints":{"p":[{"vector":[0.5,1],"weight":4}]},"recordings":{"r":{"createdMs":9,"speakers":{"3":[2]}}}})");
    // In the positional form the order of the values replaces the field names: the store is
    // [prints, recordings], a print is [vector, weight] and a recording is [createdMs, speakers].
    // The maps keyed by person, recording and speaker stay objects. Thus [[0.5,1],4] is the vector
    // {0.5, 1} with weight 4.
    const auto arrays = parse_dediv_store(R"([{"p":[[[0.5,1],4]]},{"r":[9,{"3":[2]}]}])");
    ASSERT_TRUE(object.has_value());
    ASSERT_TRUE(arrays.has_value());
    EXPECT_EQ(*object, *arrays);
    EXPECT_EQ(object->prints.at("p").at(0).weight, 4u);
    EXPECT_EQ(object->recordings.at("r").speakers.at(3), std::vector<float>{2.0f});
}

TEST_F(speaker_store, reader_skips_unknown_keys_and_white_space) {
    // The unknown "extra" holds a nested array and object, so the reader has to skip a whole
    // value, not just one token. "weight" comes before "vector" to show that named fields may come
    // in either order.
    const auto s = parse_dediv_store(
        " {\"extra\": [1, {\"x\": 2}], \"prints\" : {\"p\": [{\"weight\": 1, \"vector\": [ 1 ], \"note\": null}]},\n"
        "  \"recordings\": {} } \n");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->prints.at("p").at(0), (Print{{1.0f}, 1}));
}

TEST_F(speaker_store, malformed_content_is_refused) {
    struct Case {
        const char* what;
        const char* json;
    };
    // Speaker keys must be plain decimal digits within 32 bits: 4294967296 is 2^32, one more than
    // fits. Duplicates are judged after conversion, so "1" and "01" clash because both mean
    // speaker 1. Repeated fields and persons are refused too, so no entry silently replaces
    // another.
    const Case cases[] = {
        {"speaker key not decimal", R"({"prints":{},"recordings":{"r":{"createdMs":1,"speakers":{"a":[1]}}}})"},
        {"speaker key signed", R"({"prints":{},"recordings":{"r":{"createdMs":1,"speakers":{"+1":[1]}}}})"},
        {"speaker key empty", R"({"prints":{},"recordings":{"r":{"createdMs":1,"speakers":{"":[1]}}}})"},
        {"speaker key beyond 32 bits",
         R"({"prints":{},"recordings":{"r":{"createdMs":1,"speakers":{"4294967296":[1]}}}})"},
        {"one speaker twice", R"({"prints":{},"recordings":{"r":{"createdMs":1,"speakers":{"1":[1],"01":[2]}}}})"},
        {"recordings missing", R"({"prints":{}})"},
        {"weight missing", R"({"prints":{"p":[{"vector":[1]}]},"recordings":{}})"},
        {"field twice", R"({"prints":{},"prints":{},"recordings":{}})"},
        {"print field twice", R"({"prints":{"p":[{"vector":[1],"weight":1,"weight":2}]},"recordings":{}})"},
        {"person twice", R"({"prints":{"p":[],"p":[]},"recordings":{}})"},
        {"trailing characters", R"({"prints":{},"recordings":{}}x)"},
        {"short array form", R"([{}])"},
        {"weight negative", R"({"prints":{"p":[{"vector":[1],"weight":-1}]},"recordings":{}})"},
        {"vector of text", R"({"prints":{"p":[{"vector":["1"],"weight":1}]},"recordings":{}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto s = parse_dediv_store(c.json);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().code, "E-APP-03");
    }
    // Through the file as well.
    write_plain(R"({"prints":{}})");
    // The seal opens here and only the JSON inside is incomplete. Such a file is an error, unlike
    // an absent one, which loads as an empty store.
    const auto s = load_dediv_store();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code, "E-APP-03");
}

TEST_F(speaker_store, floats_round_trip_bit_for_bit) {
    // These values strain the conversion to text and back: the nearest float above 1, the smallest
    // subnormal, the largest finite value and numbers with no short decimal form. Too few digits
    // would turn the float just above 1 back into 1.
    const std::vector<float> values = {0.1f,
                                       -0.3333333f,
                                       std::nextafter(1.0f, 2.0f),
                                       std::numeric_limits<float>::denorm_min(),
                                       std::numeric_limits<float>::max(),
                                       -std::numeric_limits<float>::min(),
                                       1e-7f,
                                       123456789.0f,
                                       std::bit_cast<float>(0x3e9a209bu)};
    Store s;
    s.prints["p"] = {Print{values, 1}};
    s.recordings["r"] = RecordingPrints{1, {{0, values}}};
    ASSERT_TRUE(save_dediv_store(s));
    const Store back = loaded();
    ASSERT_EQ(back.prints.at("p").at(0).vector.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Comparing bit patterns leaves no tolerance, so an error in the last place fails. Prints
        // and recordings are both checked, since each holds vectors of its own.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back.prints.at("p")[0].vector[i]), std::bit_cast<std::uint32_t>(values[i]))
            << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back.recordings.at("r").speakers.at(0)[i]),
                  std::bit_cast<std::uint32_t>(values[i]))
            << i;
    }
}

TEST_F(speaker_store, null_reads_as_zero_and_non_finite_is_written_as_null) {
    // Mixes the two accepted forms in one file: the print is an object and the recording is a
    // positional array.
    write_plain(R"({"prints":{"p":[{"vector":[null,1],"weight":1}]},"recordings":{"r":[5,{"0":[null]}]}})");
    Store s = loaded();
    EXPECT_EQ(s.prints.at("p").at(0).vector, (std::vector<float>{0.0f, 1.0f}));
    EXPECT_EQ(s.recordings.at("r").speakers.at(0), std::vector<float>{0.0f});

    // JSON has no notation for NaN or infinity, so both are written as null and come back as 0.
    // Saving and loading therefore changes such a vector: {NaN, infinity, 2} becomes {0, 0, 2}.
    s.prints["p"][0].vector = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 2};
    ASSERT_TRUE(save_dediv_store(s));
    EXPECT_NE(plain().find(R"("vector":[null,null,2.0])"), std::string::npos) << plain();
    EXPECT_EQ(loaded().prints.at("p").at(0).vector, (std::vector<float>{0.0f, 0.0f, 2.0f}));
}

TEST_F(speaker_store, a_wrong_data_key_fails_and_leaves_the_file) {
    ASSERT_TRUE(save_dediv_store(sample_store()));
    const std::string before = raw_bytes();
    // Another key in the secret store: the file no longer opens.
    platform::install_secret_store(std::make_shared<platform::MemorySecretStore>());
    // Without this, a key cached from the save above could still open the file and the load would
    // not fail.
    storage::clear_key_cache();

    const auto s = load_dediv_store();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code, "E-APP-03");
    bool called = false;
    // The failed load must end the update before the callback runs. Handing it an empty store
    // instead would let the write replace prints that could not be read.
    const auto changed = update_dediv_store([&](Store&) -> Result<bool> {
        called = true;
        return true;
    });
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().code, "E-APP-03");
    EXPECT_FALSE(called);
    const auto forgot = forget_recording_voice_prints("r1");
    ASSERT_FALSE(forgot.has_value());
    EXPECT_EQ(raw_bytes(), before);
    // The prints exist nowhere else: the file stays, and the user is told once.
    const auto notices = storage::take_damage_notices();
    ASSERT_EQ(notices.size(), 1u);
    // The time of the notice cannot be predicted, so its own ms is put into the expected value and
    // the other fields are what is really compared.
    EXPECT_EQ(notices[0], (storage::DamageNotice{"voices", "profil/stimmen.bin", notices[0].ms, true}));
    // The notices were taken above, so an empty list now shows that a second failed load of the
    // same file adds none.
    EXPECT_FALSE(load_dediv_store());
    EXPECT_TRUE(storage::take_damage_notices().empty());
}

TEST_F(speaker_store, a_refused_change_writes_nothing) {
    ASSERT_TRUE(save_dediv_store(sample_store()));
    const std::string before = raw_bytes();
    const auto changed = update_dediv_store([](Store& s) -> Result<bool> {
        // The callback edits a copy in memory. Its error is passed on unchanged and the cleared
        // copy is thrown away.
        s.prints.clear();
        return fail(ErrorCode::E_APP_01);
    });
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().code, "E-APP-01");
    EXPECT_EQ(raw_bytes(), before);
    ASSERT_TRUE(update_dediv_store([](Store& s) -> Result<bool> {
        s.prints.clear();
        // Returning false is a success without a write, so the cleared prints do not reach the
        // disk here either.
        return false;
    }));
    EXPECT_EQ(raw_bytes(), before);
}

TEST_F(speaker_store, concurrent_writers_lose_nothing) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes to its own element and the vector
    // never reallocates.
    std::vector<Status> results(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &results] {
            // Load, change and write must happen as one unit. If two updates overlapped, both
            // could start from the same store and the later write would drop the other's person.
            results[i] = update_dediv_store([i](Store& s) -> Result<bool> {
                s.prints["person-" + std::to_string(i)].push_back(Print{{static_cast<float>(i)}, 1});
                return true;
            });
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(r.has_value());
    const Store s = loaded();
    ASSERT_EQ(s.prints.size(), static_cast<std::size_t>(kThreads));
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(s.prints.at("person-" + std::to_string(i)).at(0).vector.at(0), static_cast<float>(i));
    }
}

TEST_F(speaker_store, deleting_a_recording_removes_its_entry) {
    // Wraps the hooks that are already installed instead of replacing them; the end of the test
    // depends on both sets running.
    install_library_follow_ups(with_voice_print_forgetting(library_follow_ups()));
    Vorgang v = dictation();
    ASSERT_TRUE(save_vorgang(v));
    Store s = sample_store();
    // This entry carries the id of the item to be deleted, while "r1" from the sample serves as
    // the control that must survive.
    s.recordings[v.id] = RecordingPrints{2, {{0, {1.0f}}}};
    ASSERT_TRUE(save_dediv_store(s));
    // Saving may have logged calls as well; clearing leaves only what the deletion causes.
    log().clear();

    ASSERT_TRUE(delete_recording_data(v.id));
    const Store after = loaded();
    EXPECT_FALSE(after.recordings.contains(v.id));
    EXPECT_TRUE(after.recordings.contains("r1"));
    EXPECT_EQ(after.prints, s.prints);
    // The hooks installed before still run.
    const auto calls = log().calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "voice-forget:" + v.id), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "search-forget:" + v.id), calls.end());
    const std::vector<std::string> people = {"keep", "gone"};
    // This hook has nothing to do with voice prints, so it shows that the wrapper passes on other
    // calls with their arguments intact.
    library_follow_ups()->queue_people_reindex(people);
    EXPECT_EQ(log().calls().back(), "people:keep,gone");
}

TEST_F(speaker_store, removing_the_file) {
    EXPECT_TRUE(remove_dediv_store_file());  // none there: fine
    ASSERT_TRUE(save_dediv_store(sample_store()));
    ASSERT_TRUE(remove_dediv_store_file());
    EXPECT_FALSE(std::filesystem::exists(path()));
    // Something that cannot be removed: a folder with content in its place.
    std::filesystem::create_directories(path() / "inner");
    const auto removed = remove_dediv_store_file();
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().code, "E-APP-02");
    // Not a regular file: read as the empty store.
    EXPECT_EQ(loaded(), Store{});
}

TEST(speaker_vectors, unit_length_and_cosine) {
    const std::vector<float> zero = {0.0f, 0.0f, 0.0f};
    // A zero vector has no direction, and dividing by its length would give NaN, so it comes back
    // unchanged.
    EXPECT_EQ(l2_normalize(zero), zero);
    EXPECT_TRUE(l2_normalize(std::vector<float>{}).empty());
    const std::vector<float> tiny = {1e-8f, 0.0f};
    EXPECT_EQ(l2_normalize(tiny), tiny);  // at or below epsilon: unchanged
    EXPECT_EQ(l2_normalize(std::vector<float>{3.0f, 4.0f}), (std::vector<float>{0.6f, 0.8f}));

    struct Case {
        std::vector<float> a, b;
        float expected;
    };
    // Where the cosine is undefined the result is 0 instead of NaN or an error. In the last case
    // the dot product is 1 and the lengths are √2 and 1, which gives 1/√2, about 0.7071.
    const Case cases[] = {
        {{1, 2, 3}, {0, 0, 0}, 0.0f},     // zero vector
        {{1, 0}, {1, 0, 0}, 0.0f},        // lengths differ
        {{}, {}, 0.0f},                   // empty
        {{1, 0}, {2, 0}, 1.0f},           // scale does not matter
        {{1, 0}, {-1, 0}, -1.0f},         // opposite
        {{1, 1}, {1, 0}, 0.70710677f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(cosine_similarity(c.a, c.b), c.expected);
    }
}

TEST(speaker_store_label, is_fifteen_bytes_and_unlike_every_other_label) {
    constexpr auto label = storage::labels::kVoicePrints;
    EXPECT_EQ(label.size(), 15u);
    // A count of exactly one shows both that the label is in the list and that no other store
    // shares it.
    EXPECT_EQ(std::count(storage::labels::kStoreLabels.begin(), storage::labels::kStoreLabels.end(), label), 1);
    EXPECT_NE(label, storage::labels::kProfile);
    EXPECT_NE(label, storage::labels::kAvatar);
}

}  // namespace
}  // namespace dovar::asr
