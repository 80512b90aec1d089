// "benchmarks.json" and the estimates built from it.

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "dovar/common/json_writer.hpp"
#include "dovar/models/benchmark.hpp"
#include "models_fixture.h"

namespace dovar::models_test {
namespace {

// Writes as a user without the right to override file permissions: the
// calling thread drops that capability while this lives (tests run as root).
class NoPermissionOverride {
public:
    // Each step rests on the one before: the version must be set before capget, and the sets
    // capget fills in are both the base for the lowered copy and what the destructor puts back. If
    // either call fails, active_ stays false and the destructor changes nothing, so the guard then
    // has no effect and reports none.
    NoPermissionOverride() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        // All three capabilities have numbers below 32, so they lie in the first of the two words.
        // Only the effective set is lowered. The permitted set keeps them, and that is what lets
        // the destructor raise them again without extra rights.
        lowered[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH) | (1U << CAP_FOWNER));
        active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~NoPermissionOverride() {
        // Runs only after a successful capset, since otherwise saved_ may hold nothing but zeros,
        // and writing those would drop all capabilities of the thread.
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }
    // A copy would restore the saved sets a second time, possibly while another guard still needs
    // them lowered.
    NoPermissionOverride(const NoPermissionOverride&) = delete;
    NoPermissionOverride& operator=(const NoPermissionOverride&) = delete;

private:
    // Zeroed, so its pid is 0, which both system calls take to mean the calling thread.
    __user_cap_header_struct header_{};
    // Version 3 splits each 64-bit capability set into two 32-bit halves, hence two elements.
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

class Benchmarks : public ModelsTest {
protected:
    void SetUp() override {
        ModelsTest::SetUp();
        // After the base set-up, so that entry() finds the built-in ids whatever list was
        // published before.
        models::restore_builtin_model_catalog();
    }
    void TearDown() override {
        ModelsTest::TearDown();
        models::restore_builtin_model_catalog();
    }

    // Read in binary mode because the tests compare exact bytes. A file that cannot be opened
    // gives an empty string, not an error.
    std::string file_text() const {
        std::ifstream in(modelle() / "benchmarks.json", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Leaves both token rates absent, which the file shows as null.
    static models::Benchmark asr_entry(double rtf, std::uint64_t ms = 1'700'000'000'000) {
        models::Benchmark b;
        b.rtf = rtf;
        b.measuredMs = ms;
        return b;
    }
    static models::Benchmark llm_entry(double prefill, double decode, std::uint64_t ms = 5) {
        models::Benchmark b;
        b.prefillTps = prefill;
        b.decodeTps = decode;
        b.measuredMs = ms;
        return b;
    }
    // Returns a copy, and value() stops the test at once on an id that the catalog does not hold.
    static models::CatalogModel entry(std::string_view id) { return models::find_catalog_model(id).value(); }
};

TEST_F(Benchmarks, FileLayoutIsExact) {
    ASSERT_TRUE(models::save_benchmark("parakeet-tdt-0.6b-v3", asr_entry(0.0521)));
    EXPECT_EQ(file_text(),
              "{\n"
              "  \"parakeet-tdt-0.6b-v3\": {\n"
              "    \"rtf\": 0.0521,\n"
              "    \"prefillTps\": null,\n"
              "    \"decodeTps\": null,\n"
              "    \"measuredMs\": 1700000000000\n"
              "  }\n"
              "}");

    // Entries are ordered by id, not by time of saving: "ministral" comes before "parakeet"
    // although it is saved second. NaN has no JSON form and is written as null, and the whole
    // number 2 is written as 2.0.
    ASSERT_TRUE(models::save_benchmark("ministral-3-3b-instruct-2512-q4km",
                                       llm_entry(std::numeric_limits<double>::quiet_NaN(), 2)));
    EXPECT_EQ(file_text(),
              "{\n"
              "  \"ministral-3-3b-instruct-2512-q4km\": {\n"
              "    \"rtf\": null,\n"
              "    \"prefillTps\": null,\n"
              "    \"decodeTps\": 2.0,\n"
              "    \"measuredMs\": 5\n"
              "  },\n"
              "  \"parakeet-tdt-0.6b-v3\": {\n"
              "    \"rtf\": 0.0521,\n"
              "    \"prefillTps\": null,\n"
              "    \"decodeTps\": null,\n"
              "    \"measuredMs\": 1700000000000\n"
              "  }\n"
              "}");

    // Read back and written again: the same bytes; a replaced entry keeps its place.
    const auto loaded = models::load_benchmarks();
    ASSERT_EQ(loaded.size(), 2U);
    EXPECT_FALSE(loaded.at("ministral-3-3b-instruct-2512-q4km").prefillTps) << "NaN reads back as absent";
    // Holds although one saved value was NaN: it comes back as absent, and absent is written as
    // null too.
    EXPECT_EQ(models::benchmarks_json(loaded), file_text());
    ASSERT_TRUE(models::save_benchmark("parakeet-tdt-0.6b-v3", asr_entry(0.25, 7)));
    EXPECT_EQ(models::load_benchmarks().at("parakeet-tdt-0.6b-v3"), asr_entry(0.25, 7));
    EXPECT_EQ(models::benchmarks_json({}), "{}");
}

TEST_F(Benchmarks, MissingOrDamagedFileReadsAsEmpty) {
    EXPECT_TRUE(models::load_benchmarks().empty());
    // In turn: no text, a top level that is not an object, text where a number belongs, a missing
    // closing brace, and a repeated id. Each one gives an empty result, not an error or a partly
    // filled map.
    for (const char* text : {"", "[]", "{\"a\": {\"rtf\": \"fast\"}}", "{\"a\": {}", "{\"a\":{},\"a\":{}}"}) {
        std::ofstream(modelle() / "benchmarks.json", std::ios::trunc) << text;
        EXPECT_TRUE(models::load_benchmarks().empty()) << text;
    }
    // A whole number is accepted for a rate, and a missing field reads the same as a null one, so
    // "b" equals a default Benchmark.
    std::ofstream(modelle() / "benchmarks.json", std::ios::trunc) << R"({"a": {"rtf": 1}, "b": {"decodeTps": null}})";
    const auto loaded = models::load_benchmarks();
    ASSERT_EQ(loaded.size(), 2U);
    EXPECT_EQ(loaded.at("a").rtf, 1.0);
    EXPECT_EQ(loaded.at("b"), models::Benchmark{});
}

TEST_F(Benchmarks, AFolderThatCannotBeWrittenKeepsThePreviousFile) {
    ASSERT_TRUE(models::save_benchmark("parakeet-tdt-0.6b-v3", asr_entry(0.0521)));
    const std::string before = file_text();
    // Without write permission no file can be created or renamed in the folder. Read and search
    // permission stay.
    std::filesystem::permissions(modelle(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    Status saved;
    {
        // The inner block ends the guard right after the save, so the thread has its capabilities
        // back for the rest of the test.
        NoPermissionOverride guard;
        saved = models::save_benchmark("sensevoice-small-int8", asr_entry(0.1));
    }
    // Reset before the first assertion, because a failing ASSERT leaves the test and would leave
    // the folder read-only.
    std::filesystem::permissions(modelle(), std::filesystem::perms::owner_all);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, "E-APP-02");
    EXPECT_EQ(file_text(), before);
    EXPECT_FALSE(std::filesystem::exists(modelle() / "benchmarks.json.tmp"));
    // One entry means only benchmarks.json is there, so a temporary file under any other name
    // would be noticed as well.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(modelle()), std::filesystem::directory_iterator()), 1);
}

TEST_F(Benchmarks, EstimatesWithoutAnyReferenceUseTheDefaults) {
    const auto parakeet = entry("parakeet-tdt-0.6b-v3");
    const auto small = entry("ministral-3-3b-instruct-2512-q4km");
    // The parakeet entry has no speed for "x86-npu". The sums below come to 0.2 seconds of work
    // per second of audio, 100 tokens per second read and 10 written.
    const auto rows = models::estimate_model_speed(parakeet, &small, "x86-npu");
    // A minute of speech counts as 195 tokens. Ten minutes give 1950, and 15 percent of that is
    // 292.5. The ends do not follow this share: one minute would give 29.25 but has 120, and sixty
    // would give 1755 but has 900, as a lower and an upper bound would make it.
    const double summary_tokens[] = {120, 292.5, 585, 900};
    ASSERT_EQ(rows.size(), 4U);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double m = models::kEstimateMinutes[i];
        SCOPED_TRACE(m);
        EXPECT_EQ(rows[i].minutes, models::kEstimateMinutes[i]);
        EXPECT_DOUBLE_EQ(rows[i].recognitionSeconds, 0.2 * 60 * m);
        // Reading the transcript plus writing the summary: for one minute 1.95 + 12 = 13.95
        // seconds.
        EXPECT_DOUBLE_EQ(rows[i].summarySeconds, 195 * m / 100 + summary_tokens[i] / 10);
        // Cleanup writes as many tokens as it reads, so for one minute it takes 1.95 + 19.5 =
        // 21.45 seconds.
        EXPECT_DOUBLE_EQ(rows[i].cleanupSeconds, 195 * m / 100 + 195 * m / 10);
        EXPECT_EQ(rows[i].basis, "estimated");
    }
    // Without a language model the summary and cleanup times are 0, not absent, and the basis
    // depends on the recognition model alone.
    const auto alone = models::estimate_model_speed(parakeet, nullptr, "apple");
    EXPECT_DOUBLE_EQ(alone[3].recognitionSeconds, 0.06 * 3600);
    EXPECT_EQ(alone[3].summarySeconds, 0);
    EXPECT_EQ(alone[3].cleanupSeconds, 0);
    // The product 0.06 * 60 falls just below 3.6 as a double, and the writer keeps every digit
    // needed to read the same value back.
    EXPECT_EQ(json::to_json(alone[0]),
              R"({"minutes":1,"recognitionSeconds":3.5999999999999996,"summarySeconds":0.0,"cleanupSeconds":0.0,)"
              R"("basis":"estimated"})");
}

TEST_F(Benchmarks, MeasuredOnlyWhenBothModelsHaveEntries) {
    const auto parakeet = entry("parakeet-tdt-0.6b-v3");
    const auto small = entry("ministral-3-3b-instruct-2512-q4km");
    const auto large = entry("ministral-3-8b-instruct-2512-q4km");
    ASSERT_TRUE(models::save_benchmark(parakeet.id, asr_entry(0.5)));
    EXPECT_EQ(models::estimate_model_speed(parakeet, nullptr, "apple")[0].basis, "measured");
    // One model without an entry makes the whole row "estimated", even though the recognition
    // speed was measured.
    EXPECT_EQ(models::estimate_model_speed(parakeet, &small, "apple")[0].basis, "estimated");
    ASSERT_TRUE(models::save_benchmark(small.id, llm_entry(200, 20)));
    const auto rows = models::estimate_model_speed(parakeet, &small, "apple");
    EXPECT_EQ(rows[1].basis, "measured");
    EXPECT_DOUBLE_EQ(rows[1].recognitionSeconds, 0.5 * 600);
    // The ten-minute row: 1950 tokens read at 200 per second and 292.5 written at 20 make 9.75 +
    // 14.625 = 24.375 seconds.
    EXPECT_DOUBLE_EQ(rows[1].summarySeconds, 1950.0 / 200 + 292.5 / 20);

    // The quality role chosen by the user but not installed: its reference speeds, estimated.
    install(small.id);
    // An explicit choice wins although only the small model is installed. The large one has no
    // benchmark entry, so the basis turns back to "estimated".
    set_active_models({{"llm-quality", large.id}});
    auto quality = models::select_model_for_role("llm-quality");
    ASSERT_TRUE(quality);
    EXPECT_EQ(quality->id, large.id);
    auto chosen = models::estimate_model_speed(parakeet, &*quality, "apple");
    EXPECT_EQ(chosen[0].basis, "estimated");
    EXPECT_DOUBLE_EQ(chosen[0].cleanupSeconds, 195.0 / 280 + 195.0 / 22);

    // Without a choice the uninstalled quality model falls back to the measured fast one.
    set_active_models({});
    // With the choice cleared, being installed decides. The small model has entries for both
    // rates, so the basis is "measured" again.
    quality = models::select_model_for_role("llm-quality");
    ASSERT_TRUE(quality);
    EXPECT_EQ(quality->id, small.id);
    EXPECT_EQ(models::estimate_model_speed(parakeet, &*quality, "apple")[0].basis, "measured");
}

}  // namespace
}  // namespace dovar::models_test
