/*
 * Checks how the meta data of a recording is written, read back and used to list interrupted
 * recordings. The first test works on JSON text alone. ListingTest builds recording folders on
 * disk, with a sealed meta.bin and chunk files of chosen sizes, then scans them against the
 * fixture's clock and a list of running ids. record_binding reuses those helpers to check that a
 * meta file belongs to the folder it lies in. The last test needs no disk and pins the sort order
 * and the JSON of the list.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include "dictation_fixture.h"
#include "dovar/common/bytes.hpp"
#include "dovar/dictation/recording_meta.hpp"
#include "dovar/dictation/start.hpp"
#include "dovar/storage/sealed.hpp"
#include "store_labels.h"

namespace dovar::dictation::test {
namespace {

TEST(RecordingMeta, ReadsTheObjectAndTheArrayForm) {
    const Meta expected{"0b8e5a8c-6d2f-4f0e-9a53-1c2d3e4f5a6b", 1700000000000, "dictation"};
    EXPECT_EQ(recording_meta_json(expected),
              R"({"id":"0b8e5a8c-6d2f-4f0e-9a53-1c2d3e4f5a6b","startedMs":1700000000000,"kind":"dictation"})");
    // The object form accepts its keys in another order and an unknown extra key, while the array
    // form needs exactly three entries. A missing or repeated key, a negative start time and a
    // start time given as a string are refused.
    const struct {
        const char* json;
        bool ok;
    } cases[] = {
        {R"({"id":"0b8e5a8c-6d2f-4f0e-9a53-1c2d3e4f5a6b","startedMs":1700000000000,"kind":"dictation"})", true},
        {R"({"kind":"dictation","extra":[1,2],"startedMs":1700000000000,"id":"0b8e5a8c-6d2f-4f0e-9a53-1c2d3e4f5a6b"})", true},
        {R"(["0b8e5a8c-6d2f-4f0e-9a53-1c2d3e4f5a6b",1700000000000,"dictation"])", true},
        {R"({"id":"0b8e5a8c-6d2f-4f0e-9a53-1c2d3e4f5a6b","startedMs":1700000000000})", false},
        {R"({"id":"x","id":"y","startedMs":1,"kind":"file"})", false},
        {R"({"id":"x","startedMs":-1,"kind":"file"})", false},
        {R"({"id":"x","startedMs":"1","kind":"file"})", false},
        {R"(["0b8e5a8c-6d2f-4f0e-9a53-1c2d3e4f5a6b",1700000000000])", false},
        {R"(["x",1,"file","more"])", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        const auto meta = read_recording_meta(c.json);
        EXPECT_EQ(meta.has_value(), c.ok) << c.json;
        // A row that should fail has no expected value, so if it is accepted by mistake the check
        // above reports it and nothing is compared here.
        if (meta && c.ok) {
            EXPECT_EQ(*meta, expected) << c.json;
        } else if (!meta) {
            EXPECT_EQ(meta.error().code, "E-APP-03");
        }
    }
}

class ListingTest : public DictationTest {
protected:
    std::filesystem::path folder(const std::string& name) { return root() / "aufnahmen" / name; }

    // A recording folder with a meta file (unless none) and chunk files of these sizes.
    void make(const std::string& name, std::optional<std::uint64_t> started_ms, std::vector<std::size_t> chunks = {}) {
        std::filesystem::create_directories(folder(name));
        if (started_ms) {
            // A failed ASSERT_TRUE returns from this helper only; the test that called make goes
            // on.
            ASSERT_TRUE(write_recording_meta(folder(name), {name, *started_ms, "dictation"}));
        }
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            // The chunks hold plain filler bytes and no sealed audio, which is enough because the
            // length is estimated from the file sizes.
            std::ofstream out(folder(name) / live_chunk_file_name(i), std::ios::binary);
            out << std::string(chunks[i], 'x');
        }
    }
    std::vector<InterruptedRecording> scan(std::vector<std::string> running = {}) {
        return scan_interrupted_recordings(root() / "aufnahmen", running, clock_);
    }
    // Returns a pointer into the given list, or null when the id is absent. The list must outlive
    // the result, so keep the scan in a variable instead of passing a temporary.
    static const InterruptedRecording* find(const std::vector<InterruptedRecording>& list, std::string_view id) {
        for (const auto& e : list) {
            if (e.id == id) return &e;
        }
        return nullptr;
    }
};

TEST_F(ListingTest, EstimatesSecondsFromTheChunkSizes) {
    const std::uint64_t now = clock_.now_ms();
    // Each chunk counts with its size less 28 bytes, at 32000 bytes a second: (32000 + 16000) /
    // 32000 = 1.5.
    make("a-chunks", now - 5000, {32'028, 16'028});
    make("b-meta-only", now - 4000);
    // Here 320000 / 32000 gives 10 seconds. The 28-byte chunk adds nothing, and the 10-byte one,
    // shorter than the overhead, must count as zero and not as a negative or wrapped length.
    make("c-full-chunk", now - 3000, {320'028, 28, 10});
    const auto list = scan();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_DOUBLE_EQ(find(list, "a-chunks")->seconds, 1.5);
    EXPECT_DOUBLE_EQ(find(list, "b-meta-only")->seconds, 0.0);
    EXPECT_DOUBLE_EQ(find(list, "c-full-chunk")->seconds, 10.0);
    EXPECT_EQ(find(list, "a-chunks")->startedMs, now - 5000);
}

TEST_F(ListingTest, SkipsWhatIsNotAnInterruptedRecording) {
    const std::uint64_t now = clock_.now_ms();
    make("listed", now - 1);
    make("no-meta", std::nullopt, {1000});
    make("future", now + 60'000);
    make("same-instant", now);
    make("running", now - 1000);
    make("foreign-key", std::nullopt);
    // Sealed under another data key.
    ASSERT_TRUE(storage::write_sealed_file(folder("foreign-key") / "meta.bin",
                                           as_bytes(recording_meta_json({"foreign-key", now - 1, "dictation"})),
                                           storage::labels::kRecordingMeta));
    // Dropping the cached key and installing a fresh store means that files written from here on
    // are sealed under a different data key.
    storage::clear_key_cache();
    platform::install_secret_store(std::make_shared<platform::MemorySecretStore>());
    make("listed-too", now - 2);
    // Written under the new key, so only the foreign one fails to open.
    std::filesystem::remove(folder("listed") / "meta.bin");
    ASSERT_TRUE(write_recording_meta(folder("listed"), {"listed", now - 1, "dictation"}));
    { std::ofstream(root() / "aufnahmen" / "stray-file") << "x"; }

    // Newest comes first: "listed" started at now - 1, one millisecond after "listed-too".
    auto list = sort_interrupted_recordings(scan({"running"}));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "listed");
    EXPECT_EQ(list[1].id, "listed-too");
}

class record_binding : public ListingTest {};

TEST_F(record_binding, MetaFileCopiedFromAnotherRecordingIsRefused) {
    const std::uint64_t now = clock_.now_ms();
    const std::string a = "0b8e5a8c-6d2f-4f0e-9a53-1c2d3e4f5a6b";
    const std::string b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    make(a, now - 2000);
    make(b, now - 1000);
    // Both files are sealed under the same key, so the copy is refused for the id inside it, which
    // names folder b and not folder a.
    std::filesystem::copy_file(folder(b) / "meta.bin", folder(a) / "meta.bin",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(load_recording_meta(folder(a)).error().code, "E-APP-03");
    const auto list = scan();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, b);
    EXPECT_EQ(list[0].startedMs, now - 1000);

    // The same recording's id in upper case still names the folder.
    std::string shouted = a;
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::filesystem::remove(folder(a) / "meta.bin");
    ASSERT_TRUE(write_recording_meta(folder(a), {shouted, now - 2000, "recording"}));
    const auto loaded = load_recording_meta(folder(a));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->startedMs, now - 2000);
}

TEST(InterruptedRecordings, SortNewestFirstKeepingTiesInOrder) {
    const std::vector<InterruptedRecording> list = {{"a", 10, 0}, {"b", 30, 0}, {"c", 10, 0}, {"d", 20, 0}, {"e", 10, 0}};
    std::vector<std::string> ids;
    for (const auto& e : sort_interrupted_recordings(list)) ids.push_back(e.id);
    // The times order b (30) before d (20); a, c and e share 10 and keep their input order, so the
    // sort has to be stable.
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "d", "a", "c", "e"}));
    const std::vector<InterruptedRecording> one = {{"x", 5, 1.5}};
    EXPECT_EQ(interrupted_recordings_json(one), R"([{"id":"x","startedMs":5,"seconds":1.5}])");
}

}  // namespace
}  // namespace dovar::dictation::test
