// Importing model files that already lie in a folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "../support/diagnostics_events.h"
#include "install_fixture.h"

namespace dovar::models_test {
namespace {

using namespace std::chrono_literals;

TEST_F(InstallTest, import_installs_what_matches_by_size_and_digest) {
    const auto drop = folder_->root() / "drop";
    // Every content has its own length, so the size alone names the one model that a file could
    // belong to, and the digest then decides.
    const std::string single = pattern_bytes(5000, 1);
    const std::string impostor = pattern_bytes(6000, 2);
    const std::string already = pattern_bytes(7000, 3);
    const std::string undigested = pattern_bytes(8000, 4);
    // "x/y" is not in the list of files to keep, so it must not reach the model folder.
    const std::string archive = make_archive(R"([{"name": "x/tokens.txt", "data": "t"}, {"name": "x/y", "data": "decoy"}])");

    auto other_digest = file_model("impostor", "/i", impostor);
    // Right size, wrong digest: this file gets as far as the check and fails there.
    other_digest.file->sha256 = sha256_hex("something else");
    auto no_digest = file_model("nodigest", "/n", undigested);
    // Without a digest nothing can be proven, so a file of the right size is still refused.
    no_digest.file->sha256.clear();
    auto packed = archive_model("packed", "/p", archive, "x/", {"tokens.txt"});
    // Differs from the others so that the event at the end shows the task of the model itself.
    packed.task = "vad";
    publish({file_model("single", "/s", single), other_digest, file_model("already", "/a", already), no_digest,
             packed});
    // The marker alone makes the model count as installed.
    write_file(folder_of("already") / "installed.json", "{}");

    // The name in the drop folder plays no part: "single.onnx" is accepted for its size and
    // digest.
    write_file(drop / "single.onnx", single);
    write_file(drop / "impostor.onnx", impostor);
    write_file(drop / "already.onnx", already);
    write_file(drop / "nodigest.onnx", undigested);
    write_file(drop / "packed.tar.bz2", archive);
    write_file(drop / "unrelated.txt", "no model has this size");
    // A subfolder is passed over without a line in the report, as the full comparison of the
    // reasons shows.
    std::filesystem::create_directories(drop / "sub");

    // Has the name from the model's URL but not its size, which gives the reason "size" together
    // with the expected 5000 bytes. The next file is one byte too long and has only the installed
    // name, which is not enough to link it to a model.
    write_file(drop / "s", "the download's name, another size");
    write_file(drop / "model.onnx", pattern_bytes(5001, 5));

    auto report = models::import_models_from_folder(drop);
    ASSERT_TRUE(report) << report.error().message;
    auto imported = report->imported;
    // Sorted because the order of the report is not part of what is tested.
    std::sort(imported.begin(), imported.end());
    EXPECT_EQ(imported, (std::vector<std::string>{"packed", "single"}));
    // Every other file with its reason, by name.
    std::map<std::string, std::string> reasons;
    // Joined as reason, model and expected size, for example "size:single:5000". The expected size
    // is 0 for every other reason here.
    for (const auto& skip : report->skipped) reasons[skip.file] = skip.reason + ":" + skip.model + ":" + std::to_string(skip.expected);
    EXPECT_EQ(reasons, (std::map<std::string, std::string>{
                           {"impostor.onnx", "digest:impostor:0"},
                           {"already.onnx", "installed:already:0"},
                           {"nodigest.onnx", "digest:nodigest:0"},
                           {"unrelated.txt", "unknown::0"},
                           {"s", "size:single:5000"},
                           {"model.onnx", "unknown::0"},
                       }));

    EXPECT_TRUE(models::is_model_installed("single"));
    // Compared inside EXPECT_TRUE, so a failure does not print thousands of raw bytes.
    EXPECT_TRUE(read_file(folder_of("single") / "model.onnx") == single);
    // The prefix "x/" is gone, and the marker stands beside the one file that was kept.
    EXPECT_EQ(names_in(folder_of("packed")), (std::vector<std::string>{"installed.json", "tokens.txt"}));
    EXPECT_FALSE(lies_there(folder_of("impostor"))) << "a digest mismatch leaves nothing";
    EXPECT_FALSE(lies_there(folder_of("nodigest")));
    EXPECT_EQ(names_in(folder_of("already")), std::vector<std::string>{"installed.json"});
    EXPECT_TRUE(lies_there(drop / "single.onnx")) << "the chosen file stays where it is";

    // Per model: the phases it was sent.
    std::map<std::string, std::vector<std::string>> phases;
    // Keeps the order of arrival within each model, which is what the checks below compare.
    for (const auto& p : progress()) phases[p.id].push_back(p.phase);
    EXPECT_EQ(phases["single"], (std::vector<std::string>{"verify", "done"}));
    EXPECT_EQ(phases["packed"], (std::vector<std::string>{"verify", "extract", "done"}));
    // Ends after "verify": a mismatch sends no closing phase. A model without a digest does not
    // even get that far and sends nothing.
    EXPECT_EQ(phases["impostor"], std::vector<std::string>{"verify"});
    EXPECT_FALSE(phases.contains("already"));
    EXPECT_FALSE(phases.contains("nodigest"));
    // An import sends progress but not the event of a finished download, and it leaves no entry in
    // the list of downloads.
    EXPECT_EQ(count_events("model-installed"), 0u);
    EXPECT_TRUE(models::list_downloads().empty());

    std::vector<std::string> changes;
    for (const auto& e : test_support::diagnostics_events(data() / "diagnose")) {
        // The folder may hold other kinds of events, so only the model changes are picked out.
        if (test_support::event_text(e, "type") != "model_changed") continue;
        changes.push_back(test_support::event_text(e, "model") + ":" + test_support::event_text(e, "task") + ":" +
                          test_support::event_text(e, "action"));
    }
    std::sort(changes.begin(), changes.end());
    EXPECT_EQ(changes, (std::vector<std::string>{"packed:vad:import", "single:asr:import"}));

    // Nothing more to take the second time.
    auto again = models::import_models_from_folder(drop);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->imported.empty());
    // The two models just imported have joined "already", which makes three.
    EXPECT_EQ(std::ranges::count_if(again->skipped, [](const auto& s) { return s.reason == "installed"; }), 3);
}

TEST_F(InstallTest, import_leaves_a_model_to_the_install_that_writes_it) {
    const std::string bytes = pattern_bytes(3000);
    publish({file_model("busy", "/busy.bin", bytes)});
    test_support::ScriptedAnswer stall;
    // The server sends the head of the answer and then no body, so the install keeps running until
    // it is cancelled.
    stall.stall_after_head = true;
    server_->on("GET", "/busy.bin", stall);
    models::start_model_install("busy");
    // Without a running install the rest would prove nothing, so the test stops here.
    ASSERT_TRUE(models::is_download_running("busy"));
    // Matches in size and digest, so only the running install can keep it from being imported.
    write_file(folder_->root() / "drop" / "busy.onnx", bytes);

    auto imported = models::import_models_from_folder(folder_->root() / "drop");
    ASSERT_TRUE(imported);
    EXPECT_TRUE(imported->imported.empty());
    ASSERT_EQ(imported->skipped.size(), 1u);
    EXPECT_EQ(imported->skipped[0].reason, "busy");
    EXPECT_FALSE(lies_there(folder_of("busy") / "model.onnx"));
    // Cancel before joining, because the stalled download would not end by itself and the join
    // would wait for it.
    models::cancel_model_download("busy");
    join_tasks();
    // The code that a cancelled install reports, so the import attempt did not change how it
    // ended.
    EXPECT_EQ(last_installed().code, "E-MODEL-03");
}

TEST_F(InstallTest, an_unreadable_import_folder_is_an_io_error) {
    write_file(folder_->root() / "plain-file", "x");
    // A path that does not exist and one that is no folder fail the whole call, which tells them
    // apart from a readable folder with nothing to import.
    for (const auto& path : {folder_->root() / "missing", folder_->root() / "plain-file"}) {
        auto imported = models::import_models_from_folder(path);
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error().code, "E-APP-02");
    }
}

}  // namespace
}  // namespace dovar::models_test
