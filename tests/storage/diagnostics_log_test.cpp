/*
 * Tests the diagnostic log from event to file and back. An event becomes a JSON record with seq,
 * ts and prev, is sealed under the log's label and appended as one base64 line to the file of its
 * UTC day. The writer keeps seq and prev in memory between events; resetting it plays a restart,
 * after which it has to resume from the file. The tests drive day changes, ages and durations
 * through the fixture's clock, and damage files or fail the key store to see what the next event
 * does. Tests without the fixture cover event JSON, names, rounding and the table of UI actions.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "diagnostics_support.h"
#include "dovar/common/base64.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/sealed.hpp"
#include "store_labels.h"

namespace dovar::storage {
namespace {

using testing::chain_after;
using ::testing::ElementsAre;
using testing::kNoonMs;
using testing::parse_json;
using testing::record_texts;
using testing::string_of;
using testing::u64_of;
namespace fs = std::filesystem;

// The prev of a chain's first record, which has no record before it to link to.
constexpr std::string_view kGenesis = "0000000000000000000000000000000000000000000000000000000000000000";

// Looks at a day file on two levels: raw_lines gives the stored base64 lines, record_texts the
// decrypted JSON. The other helpers make lines with chosen content and files with a chosen age.
class diagnostics_log : public testing::DiagnosticsTest {
protected:
    // The lines of the file as stored, each without its line feed.
    std::vector<std::string> raw_lines(const fs::path& file) const {
        const std::string text = testing::read_text(file);
        std::vector<std::string> out;
        std::size_t pos = 0;
        // pos ends up behind the last line feed. For "ab\ncd\n" that is 6, the size of the text;
        // for "ab\ncd" it stays at 3 of 5, and the check below reports the unfinished line. An
        // empty file gives no lines and passes.
        for (std::size_t lf; (lf = text.find('\n', pos)) != std::string::npos; pos = lf + 1)
            out.push_back(text.substr(pos, lf - pos));
        EXPECT_EQ(pos, text.size()) << "the file does not end with a line feed";
        return out;
    }

    // Checks every record's seq and prev against an independent chain and returns the seqs.
    std::vector<std::uint64_t> checked_seqs(const fs::path& file) const {
        std::vector<std::uint64_t> seqs;
        // The walk expects a single chain that begins with the genesis value. A file recreated in
        // the middle of a chain doesn't, so tests of that case compare prev themselves.
        std::string chain(kGenesis);
        for (const auto& text : record_texts(file)) {
            const auto v = parse_json(text);
            EXPECT_EQ(string_of(v, "prev"), chain) << text;
            // Advanced only after prev was compared, since a record names the chain up to the
            // record before it. The seqs are returned for the caller to compare, as gaps are
            // allowed in some cases.
            chain = chain_after(chain, text);
            seqs.push_back(u64_of(v, "seq"));
        }
        return seqs;
    }

    // Seals any plaintext with the right key and label, so that a reader gets past decryption and
    // has to judge the content. If sealing fails, the expectation reports it and the result is a
    // blank line.
    std::string sealed_line(std::string_view plaintext) const {
        auto sealed = seal_with_data_key(as_bytes(plaintext), labels::kDiagnosticsLog);
        EXPECT_TRUE(sealed.has_value());
        return base64_encode(Base64::Standard, sealed.value_or(std::vector<std::uint8_t>{})) + "\n";
    }

    void set_age(const fs::path& p, std::int64_t seconds_before_now) {
        // Counted back from the test clock, which pruning is given too; the system time would make
        // the ages wrong. Milliseconds are cut to whole seconds.
        const std::int64_t t_ms = static_cast<std::int64_t>(clock_.now_ms()) - seconds_before_now * 1000;
        const timespec times[2] = {{t_ms / 1000, 0}, {t_ms / 1000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    }
};

TEST_F(diagnostics_log, FirstEventCreatesTheDayFileWithSeqOneAndTheGenesisValue) {
    clock_.set_ms(kNoonMs + 123);
    ASSERT_TRUE(log_ui("view.privacy"));

    EXPECT_THAT(testing::StorageTest::names_in(folder()), ElementsAre("diagnose-2025-03-07.log"));
    const auto lines = raw_lines(day_file());
    ASSERT_EQ(lines.size(), 1u);
    // The line is plain base64 of nonce, ciphertext and tag under the log's label.
    auto sealed = base64_decode(Base64::Standard, lines[0]);
    ASSERT_TRUE(sealed);
    auto plain = open_sealed(*sealed, labels::kDiagnosticsLog);
    ASSERT_TRUE(plain);
    // Compared as text and not as parsed JSON, which fixes the order of the fields as well. The ts
    // is noon plus the 123 ms set above.
    EXPECT_EQ(std::string(plain->begin(), plain->end()),
              "{\"seq\":1,\"ts\":1741348800123,\"prev\":\"" + std::string(kGenesis) +
                  "\",\"event\":{\"type\":\"ui\",\"action\":\"view.privacy\"}}");
}

TEST_F(diagnostics_log, RestartOnTheSameDayContinuesSeqAndChain) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(log_ui());
    const auto before = record_texts(day_file());
    ASSERT_EQ(before.size(), 3u);

    // Drops the seq and prev held in memory, so the next event can get them only from the file.
    testing::reset_diagnostics_writer();  // a new process
    ASSERT_TRUE(log_ui("diag.view"));

    const auto after = record_texts(day_file());
    ASSERT_EQ(after.size(), 4u);
    std::string chain(kGenesis);
    for (int i = 0; i < 3; ++i) chain = chain_after(chain, before[i]);
    const auto fourth = parse_json(after[3]);
    EXPECT_EQ(u64_of(fourth, "seq"), 4u);
    EXPECT_EQ(string_of(fourth, "prev"), chain);
    EXPECT_THAT(checked_seqs(day_file()), ElementsAre(1, 2, 3, 4));
}

TEST_F(diagnostics_log, UtcMidnightStartsANewFileAndChain) {
    const std::uint64_t midnight = kNoonMs + 12 * 3600 * 1000;  // 2025-03-08T00:00:00Z
    // 23:59:59.999 on March 7 still belongs to the old file. One millisecond later the name
    // changes, and seq and prev start over without a restart.
    clock_.set_ms(midnight - 1);
    ASSERT_TRUE(log_ui());
    ASSERT_TRUE(log_ui());
    clock_.set_ms(midnight);
    ASSERT_TRUE(log_ui());

    EXPECT_THAT(testing::StorageTest::names_in(folder()),
                ElementsAre("diagnose-2025-03-07.log", "diagnose-2025-03-08.log"));
    EXPECT_THAT(checked_seqs(folder() / "diagnose-2025-03-07.log"), ElementsAre(1, 2));
    const auto next = record_texts(folder() / "diagnose-2025-03-08.log");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(u64_of(parse_json(next[0]), "seq"), 1u);
    EXPECT_EQ(string_of(parse_json(next[0]), "prev"), kGenesis);
    EXPECT_EQ(u64_of(parse_json(next[0]), "ts"), midnight);
}

// Blank lines pad the file to an exact size without touching its chain.
TEST_F(diagnostics_log, AFileAtTheLimitTakesOneMoreLineThenDropsEventsWithoutAdvancingSeq) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(log_ui());
    const auto size = fs::file_size(day_file());
    // Each blank line is one byte, so the difference gives exactly the limit.
    testing::write_bytes(day_file(), std::string(kDiagnosticsDayFileLimit - size, '\n'), true);
    ASSERT_EQ(fs::file_size(day_file()), kDiagnosticsDayFileLimit);

    // The size is compared before the append and without the new line, so the file may end up
    // longer than the limit by that one line.
    ASSERT_TRUE(log_ui());  // exactly at the limit: still written
    const auto full = testing::read_bytes(day_file());
    EXPECT_GT(full.size(), kDiagnosticsDayFileLimit);
    EXPECT_TRUE(log_ui());  // dropped, but a success
    // The drop has to follow from the size of the file and not only from what the running writer
    // remembers.
    testing::reset_diagnostics_writer();
    EXPECT_TRUE(log_ui());  // dropped after a resume too
    EXPECT_EQ(testing::read_bytes(day_file()), full);
    EXPECT_THAT(checked_seqs(day_file()), ElementsAre(1, 2, 3, 4));

    // Deleted while running: recreated with the state's seq and prev, which the drops left alone.
    const auto kept = record_texts(day_file());
    fs::remove(day_file());
    ASSERT_TRUE(log_ui());
    const auto again = record_texts(day_file());
    ASSERT_EQ(again.size(), 1u);
    // Two events were dropped after seq 4, yet the next one gets 5. Losing the file doesn't
    // restart the chain either: the new file begins with a prev that points to the last record of
    // the deleted one.
    EXPECT_EQ(u64_of(parse_json(again[0]), "seq"), 5u);
    std::string chain(kGenesis);
    for (const auto& t : kept) chain = chain_after(chain, t);
    EXPECT_EQ(string_of(parse_json(again[0]), "prev"), chain);
}

TEST_F(diagnostics_log, OneByteOverTheLimitDropsTheEvent) {
    ASSERT_TRUE(log_ui());
    const auto size = fs::file_size(day_file());
    // The other side of the boundary: at the limit an event is still written, at the limit plus
    // one it is not. The caller sees a success in both cases.
    testing::write_bytes(day_file(), std::string(kDiagnosticsDayFileLimit + 1 - size, '\n'), true);
    const auto before = testing::read_bytes(day_file());
    EXPECT_TRUE(log_ui());
    EXPECT_EQ(testing::read_bytes(day_file()), before);
}

TEST_F(diagnostics_log, AFailingSecretStoreSkipsSeqButKeepsTheChain) {
    ASSERT_TRUE(log_ui());
    ASSERT_TRUE(log_ui());
    // The two events above left the data key in the cache; it has to go, or the failing store
    // would not be asked.
    clear_key_cache();
    store().fail_always(platform::SecretStoreError::Unavailable);
    const auto lost = log_ui();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code, "E-APP-04");
    store().fail_always(std::nullopt);
    ASSERT_TRUE(log_ui());

    const auto texts = record_texts(day_file());
    ASSERT_EQ(texts.size(), 3u);
    const auto third = parse_json(texts[2]);
    // The lost event used up seq 3, so the gap shows that something is missing. Its prev still
    // links to record 2, because a record that was never stored can't be part of the chain.
    EXPECT_EQ(u64_of(third, "seq"), 4u);
    EXPECT_EQ(string_of(third, "prev"), chain_after(chain_after(kGenesis, texts[0]), texts[1]));
}

TEST_F(diagnostics_log, ADamagedFileAtResumeGetsANewChainAfterItsLines) {
    struct Case {
        const char* name;
        std::string line;
    };
    // The cases fail at different stages: decoding, unsealing, parsing, and the check of the
    // object and its seq. All of them end with a line feed, so they are complete lines and not
    // torn ends to be cut.
    const std::vector<Case> cases = {
        {"not base64", "not base64!\n"},
        {"sealed under another label",
         [&] {
             auto s = seal_with_data_key(as_bytes(std::string_view("{\"seq\":1}")), "Dovar Ziror other v1");
             return base64_encode(Base64::Standard, *s) + "\n";
         }()},
        {"not an object", sealed_line("[1,2]")},
        {"seq not an integer", sealed_line("{\"seq\":1.5,\"ts\":0,\"prev\":\"\",\"event\":{}}")},
        {"seq negative", sealed_line("{\"seq\":-1}")},
        {"not JSON", sealed_line("{\"seq\":1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file and resetting the writer gives each case a chain of its own, with one
        // good record before the damage.
        fs::remove(day_file());
        testing::reset_diagnostics_writer();
        ASSERT_TRUE(log_ui());
        testing::write_bytes(day_file(), c.line, true);
        const auto before = testing::read_text(day_file());

        testing::reset_diagnostics_writer();
        ASSERT_TRUE(log_ui());

        const auto after = testing::read_text(day_file());
        // The damaged line and the good one before it stay as they are; the new record is only
        // added behind them.
        ASSERT_TRUE(after.starts_with(before));
        // Takes just the new line: from the old end, less the line feed. With 100 bytes before and
        // 181 after, that is 80 characters.
        auto sealed = base64_decode(Base64::Standard, after.substr(before.size(), after.size() - before.size() - 1));
        ASSERT_TRUE(sealed);
        auto plain = open_sealed(*sealed, labels::kDiagnosticsLog);
        ASSERT_TRUE(plain);
        const auto record = parse_json(std::string(plain->begin(), plain->end()));
        EXPECT_EQ(u64_of(record, "seq"), 1u);
        EXPECT_EQ(string_of(record, "prev"), kGenesis);
    }
}

TEST_F(diagnostics_log, ATornLastLineIsIgnoredByTheReaderAndCutByTheNextResume) {
    ASSERT_TRUE(log_ui());
    ASSERT_TRUE(log_ui());
    const auto complete = testing::read_text(day_file());
    // No line feed at the end is what marks this as torn.
    testing::write_bytes(day_file(), "QUJDRE", true);  // a crash in the middle of an append
    EXPECT_EQ(record_texts(day_file()).size(), 2u);

    testing::reset_diagnostics_writer();
    ASSERT_TRUE(log_ui());
    const auto text = testing::read_text(day_file());
    // The rest has to be cut and not merely skipped: a record appended right behind it would share
    // its line and be unreadable.
    EXPECT_TRUE(text.starts_with(complete));
    EXPECT_EQ(text.find("QUJDRE"), std::string::npos);
    EXPECT_THAT(checked_seqs(day_file()), ElementsAre(1, 2, 3));
}

TEST_F(diagnostics_log, AFailedAppendIsCutByTheNextEvent) {
    ASSERT_TRUE(log_ui());
    testing::fail_next_diagnostics_append(17);
    const auto failed = log_ui();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "E-APP-02");
    EXPECT_EQ(record_texts(day_file()).size(), 1u);  // the partial line is not read

    // No reset here: the running writer has to remove the partial line itself. raw_lines would
    // also report a file that doesn't end with a line feed.
    ASSERT_TRUE(log_ui());
    EXPECT_EQ(raw_lines(day_file()).size(), 2u);
    // Unlike an event that could not be sealed, one whose append failed does not use up its seq:
    // the next record is 2.
    EXPECT_THAT(checked_seqs(day_file()), ElementsAre(1, 2));
}

TEST_F(diagnostics_log, AMissingFolderIsAnIoErrorAndIsNotCreated) {
    fs::remove_all(folder());
    const auto r = log_ui();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "E-APP-02");
    EXPECT_FALSE(fs::exists(folder()));
    fs::create_directories(folder());
    ASSERT_TRUE(log_ui());
    // The same writer goes on once the folder is back, and the failed attempt left seq untouched.
    EXPECT_THAT(checked_seqs(day_file()), ElementsAre(1));
}

TEST_F(diagnostics_log, APanicWhileTheLockIsHeldReturnsAtOnce) {
    bool held_inside = false;
    std::optional<Status> inner;
    const auto network_before = network_event_count();
    // The hook runs inside log_ui while this thread holds the writer. Logging from there must fail
    // at once, since waiting for a lock held by the same thread would never end.
    testing::set_diagnostics_locked_hook([&] {
        held_inside = diagnostics_writer_held_by_this_thread();
        inner = log_diagnostic_event(PanicEvent{"src/storage/diagnostics.cpp:1"}, clock_);
        (void)log_diagnostic_event(NetworkEvent{"account", "/graphql", 200, 5}, clock_);
    });
    ASSERT_TRUE(log_ui());
    // The hook refers to locals of this test and must be gone before they are.
    testing::set_diagnostics_locked_hook(nullptr);

    EXPECT_TRUE(held_inside);
    EXPECT_FALSE(diagnostics_writer_held_by_this_thread());
    // An empty value would mean that the hook never ran, and the check after it would have nothing
    // to look at.
    ASSERT_TRUE(inner.has_value());
    EXPECT_FALSE(*inner);
    // Counted although nothing was written.
    EXPECT_EQ(network_event_count(), network_before + 1);
    EXPECT_EQ(record_texts(day_file()).size(), 1u);
}

TEST_F(diagnostics_log, NetworkEventsAreCountedWhateverBecomesOfThem) {
    // Only the difference counts, as the counter is not reset here. One network event is written,
    // one fails for lack of a folder, and the UI event adds nothing.
    const auto before = network_event_count();
    ASSERT_TRUE(log_diagnostic_event(NetworkEvent{"model_download", "/m", 200, 1}, clock_));
    fs::remove_all(folder());
    EXPECT_FALSE(log_diagnostic_event(NetworkEvent{"model_download", "/m", 404, 1}, clock_));
    EXPECT_FALSE(log_ui());
    EXPECT_EQ(network_event_count(), before + 2);
}

TEST_F(diagnostics_log, ConcurrentWritersKeepSeqStrictlyIncreasing) {
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Results are ignored inside the threads; a lost event shows up afterwards as a
            // missing record among the 8 * 40 = 320.
            for (int i = 0; i < kEach; ++i) (void)log_ui();
        });
    }
    for (auto& t : threads) t.join();
    const auto seqs = checked_seqs(day_file());
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kThreads * kEach));
    // Equality with i + 1 rules out gaps and duplicates, and it shows that the order in the file
    // is the order of seq. The chain was already checked while reading.
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
}

TEST_F(diagnostics_log, PruneRemovesEverythingOlderThanThirtyDays) {
    struct Case {
        const char* name;
        std::int64_t age_seconds;
        bool kept;
    };
    constexpr std::int64_t kDay = 86'400;
    // The age comes from the file times alone. 30 days are 2,592,000 seconds: one second more is
    // removed, one second less is kept.
    const Case cases[] = {
        {"diagnose-2025-02-04.log", 31 * kDay, false},
        {"diagnose-2025-02-06.log", 29 * kDay, true},
        {"notes.txt", 31 * kDay, false},  // names are not looked at
        {"recent.txt", 1, true},
        {"diagnose-2025-02-05.log", 30 * kDay + 1, false},
        {"diagnose-edge.log", 30 * kDay - 1, true},
    };
    for (const auto& c : cases) {
        testing::write_bytes(folder() / c.name, "x\n");
        set_age(folder() / c.name, c.age_seconds);
    }
    fs::create_directory(folder() / "old-folder");
    // Older than any file in the table, so age can't be why it stays.
    set_age(folder() / "old-folder", 40 * kDay);

    prune_diagnostic_logs(clock_);

    for (const auto& c : cases) EXPECT_EQ(fs::exists(folder() / c.name), c.kept) << c.name;
    EXPECT_TRUE(fs::exists(folder() / "old-folder")) << "only files are removed";
    fs::remove_all(folder());
    prune_diagnostic_logs(clock_);  // no folder: nothing happens
}

TEST_F(diagnostics_log, StepsWriteStartedAndFinishedWithDurationCodeAndMetrics) {
    auto timer = start_diag_step("3e0f1a2b", "vorgang", "asr", clock_);
    timer.add_metric("sources", 3);
    timer.add_metric("score", std::numeric_limits<double>::quiet_NaN());
    // 1,234,900 microseconds are 1,234.9 ms and appear as 1234 below: the fraction is cut, not
    // rounded. The later steps don't move the clock and take 0 ms.
    clock_.advance_monotonic(std::chrono::microseconds(1'234'900));
    finish_diag_step(std::move(timer), std::unexpected(app_error(ErrorCode::E_ASR_01)));

    auto ok = start_diag_step("3e0f1a2b", "vorgang", "polish", clock_);
    // Success and code are taken from the Result, and the value 7 does not appear in the record.
    finish_diag_step_for_result(std::move(ok), Result<int>(7));

    auto failed = start_diag_step("x", "file", "decode", clock_);
    finish_diag_step_for_result(std::move(failed),
                                Result<std::string>(std::unexpected(app_error(ErrorCode::E_FILE_01))));

    const auto texts = record_texts(day_file());
    ASSERT_EQ(texts.size(), 6u);
    const auto event = [&](std::size_t i) {
        const std::string& t = texts[i];
        const auto at = t.find("\"event\":");
        // "event": has 8 characters, and the 9 also drops the record's closing brace. For
        // {"event":{}} with its 12 characters, at is 1 and the 2 characters {} remain.
        return t.substr(at + 8, t.size() - at - 9);
    };
    EXPECT_EQ(event(0), R"({"type":"step_started","op":"3e0f1a2b","name":"vorgang","step":"asr"})");
    EXPECT_EQ(event(1), R"({"type":"step_finished","op":"3e0f1a2b","name":"vorgang","step":"asr","ok":false,)"
                        R"("ms":1234,"code":"E-ASR-01","metrics":[["sources",3.0],["score",null]]})");
    EXPECT_EQ(event(3), R"({"type":"step_finished","op":"3e0f1a2b","name":"vorgang","step":"polish","ok":true,)"
                        R"("ms":0,"code":null,"metrics":[]})");
    EXPECT_EQ(event(5), R"({"type":"step_finished","op":"x","name":"file","step":"decode","ok":false,)"
                        R"("ms":0,"code":"E-FILE-01","metrics":[]})");
}

TEST(diagnostics_events, EveryKindIsWrittenWithItsFieldsInOrder) {
    const double inf = std::numeric_limits<double>::infinity();
    // Compared as text, so field order and number format count: 8 stays an integer, while a double
    // keeps its decimal as 16.0. Infinity becomes null, because JSON has no number for it.
    const std::pair<DiagnosticEvent, std::string_view> cases[] = {
        {AppStartedEvent{"0.3.2", "macos", "aarch64", "14.4.1", 8, diagnostics_ram_gb(17'179'869'184), "de"},
         R"({"type":"app_started","version":"0.3.2","os":"macos","arch":"aarch64","os_version":"14.4.1",)"
         R"("cpu_cores":8,"ram_gb":16.0,"locale":"de"})"},
        {AppStoppedEvent{3600}, R"({"type":"app_stopped","uptime_s":3600})"},
        {StepStartedEvent{"id", "ask", "answer"}, R"({"type":"step_started","op":"id","name":"ask","step":"answer"})"},
        {StepFinishedEvent{"id", "ask", "answer", true, 5, std::nullopt, {{"n", -0.5}, {"inf", inf}}},
         R"({"type":"step_finished","op":"id","name":"ask","step":"answer","ok":true,"ms":5,"code":null,)"
         R"("metrics":[["n",-0.5],["inf",null]]})"},
        {UiEvent{"diag.view"}, R"({"type":"ui","action":"diag.view"})"},
        {PermissionEvent{"hotkeys", false}, R"({"type":"permission","kind":"hotkeys","granted":false})"},
        {NetworkEvent{"account", "/graphql", 65535, 12},
         R"({"type":"network","op":"account","route":"/graphql","status":65535,"ms":12})"},
        {SilenceEvent{"no_signal", inf}, R"({"type":"silence","kind":"no_signal","seconds":null})"},
        {SilenceEvent{"recovered", 2.5}, R"({"type":"silence","kind":"recovered","seconds":2.5})"},
        {ModelChangedEvent{"unknown", "whisper-small", "remove"},
         R"({"type":"model_changed","task":"unknown","model":"whisper-small","action":"remove"})"},
        {PanicEvent{"src/dictation/controller.cpp:88"},
         R"({"type":"panic","location":"src/dictation/controller.cpp:88"})"},
        {ExportEvent{"obsidian"}, R"({"type":"export","kind":"obsidian"})"},
        {UiEvent{"quote\" and \\ and \n"}, R"({"type":"ui","action":"quote\" and \\ and \n"})"},
    };
    std::set<std::string_view> types;
    for (const auto& [event, json] : cases) {
        EXPECT_EQ(diagnostic_event_json(event), json);
        types.insert(diagnostic_event_type(event));
    }
    // Two kinds appear twice in the 13 cases, and the set counts them once.
    EXPECT_EQ(types.size(), 11u);
}

TEST(diagnostics_events, RamIsRoundedHalfAwayFromZeroToOneDecimal) {
    EXPECT_EQ(diagnostics_ram_gb(17'179'869'184), 16.0);
    // 8.25 is exact in binary, so this is a true tie. Rounding half to even would give 8.2.
    EXPECT_EQ(diagnostics_ram_gb(8'858'370'048), 8.3);  // 8.25 GiB
    EXPECT_EQ(diagnostics_ram_gb(0), 0.0);
}

TEST(diagnostics_events, DayFileNamesUseTheUtcDate) {
    EXPECT_EQ(diagnostics_day_file_name(testing::kNoonMs), "diagnose-2025-03-07.log");
    EXPECT_EQ(diagnostics_day_file_name(0), "diagnose-1970-01-01.log");
    // One millisecond before 2024 begins in UTC; a local time zone east of it would already give
    // January 1.
    EXPECT_EQ(diagnostics_day_file_name(1'704'067'199'999), "diagnose-2023-12-31.log");
}

TEST(diagnostics_ui_actions, TheTableHoldsExactlyTheKnownIds) {
    std::set<std::string_view> unique(known_ui_actions.begin(), known_ui_actions.end());
    EXPECT_EQ(unique.size(), 237u);
    EXPECT_EQ(known_ui_actions.front(), "view.overview");
    // Fixed positions at the start, inside and at the end notice a shifted table, which the number
    // of distinct ids would not.
    EXPECT_EQ(known_ui_actions[25], "diag.view");
    EXPECT_EQ(known_ui_actions.back(), "sync.signature_rejected");
    for (const auto id : known_ui_actions) {
        const auto dot = id.find('.');
        ASSERT_NE(dot, std::string_view::npos) << id;
        // Exactly one dot, and otherwise only lower-case letters and underscores.
        EXPECT_EQ(id.find('.', dot + 1), std::string_view::npos) << id;
        for (const char c : id) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_' || c == '.') << id;
    }
}

TEST(diagnostics_ui_actions, OnlyExactIdsPassEverythingElseIsUnknown) {
    EXPECT_EQ(known_ui_action("activity.write_failed"), "activity.write_failed");
    EXPECT_EQ(known_ui_action("sync.signature_rejected"), "sync.signature_rejected");
    // Near misses of real ids: a space or line feed behind, a different case, a shorter and a
    // longer form. The view with the zero byte gives its length of 14 explicitly; measured as a C
    // string it would end after 13 characters and be a known id.
    for (const std::string_view other : std::initializer_list<std::string_view>{
             "", "unknown", "view.overview ", "View.overview", "view.over", "view.overviews",
             std::string_view("view.overview\0", 14), "entry.delete\n"}) {
        EXPECT_EQ(known_ui_action(other), "unknown") << other;
    }
}

}  // namespace
}  // namespace dovar::storage
