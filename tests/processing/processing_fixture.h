/*
 * Lets tests send commands through a dispatcher and look at what they leave behind in records,
 * events and logs. ProcessingTest answers the chain hook itself, noting each call and the stored
 * status before chain_ decides the result. RealChainTest adds a second dispatcher whose hooks run
 * the real chain on scripted recognition, with follow-up jobs collected for the test to run.
 * Settings, app lock, folder locks and recogniser caches are shared by the process, so setup and
 * teardown reset them around each test. Hooks capture the fixture and must not outlive it.
 */
#pragma once
// The recording commands on a dispatcher of their own, over a private data
// folder with the language-model catalog of the llm tests, a recording app
// handle, and a fake chain and model check behind the processing hooks.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../asr/asr_fixture.h"
#include "../commands/commands_support.h"
#include "../llm/polish_fixture.h"
#include "dovar/asr/recognizer_cache.hpp"
#include "dovar/commands/processing_commands.hpp"
#include "dovar/dictation/processing_chain.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/storage/app_lock_testing.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/text/anonymize.hpp"

namespace dovar::processing_test {

namespace fs = std::filesystem;
using commands::testing::error_json;
using commands::testing::json_string;
using commands::testing::rejected;
using commands::testing::resolved;
using platform::CommandAnswer;

// What the fake chain was handed.
struct ChainCall {
    // Copies taken before the chain answers, so later changes to the record do not show here.
    Vorgang vorgang;
    std::vector<float> samples;
    ProcessOptions options;
    std::optional<VorgangStatus> stored_status;  // the record as stored when the chain began
};

class ProcessingTest : public llm_test::LlmFeatureTest {
protected:
    // The base comes first because the folders are made below root_. Settings and locks are reset
    // before the commands are registered, so no command meets the state of an earlier test.
    void SetUp() override {
        LlmFeatureTest::SetUp();
        for (const char* folder : {"vorgaenge", "audio", "originale", "aufnahmen", "profil"}) {
            fs::create_directories(root_ / folder);
        }
        storage::publish_settings(storage::default_settings());
        storage::testing::reset_app_lock();
        folder_unlock_state().reset_for_testing();
        set_ui_language("en");
        ASSERT_TRUE(commands::register_processing_commands(d_, hooks()));
    }

    // Undoes the process-wide state before the base takes its own part down. The entity finder is
    // cleared here even though SetUp sets none, since a test may have installed one.
    void TearDown() override {
        text::set_entity_finder(nullptr);
        folder_unlock_state().reset_for_testing();
        storage::testing::reset_app_lock();
        LlmFeatureTest::TearDown();
    }

    // The fake chain and model check; `chain_` decides the chain's answer.
    ProcessingHooks hooks() {
        ProcessingHooks h;
        // Reads models_ok_ at each call, so a test can switch the models off after the commands
        // were registered.
        h.resolve_asr_models = [this]() -> Status {
            if (models_ok_) return {};
            return fail(ErrorCode::E_MODEL_01, "asr");
        };
        h.process_vorgang = [this](Vorgang v, std::vector<float> samples, ProcessOptions options) -> Status {
            ChainCall c{v, samples, options, std::nullopt};
            // Read before the answer runs, because the answer may save a new status. It stays
            // empty when the record cannot be loaded.
            if (auto stored = load_vorgang(v.id)) c.stored_status = stored->status;
            std::function<Status(Vorgang&)> answer;
            {
                // The lock covers the list and the copy of chain_, not the answer itself, which
                // may then call chain_calls() without a deadlock.
                std::lock_guard lock(mutex_);
                calls_.push_back(std::move(c));
                answer = chain_;
            }
            // With chain_ emptied the call succeeds and the record is left as it was.
            return answer ? answer(v) : Status{};
        };
        return h;
    }

    // A chain that finishes the record as the real one would: its own fields
    // written into the record as it stands.
    static Status finish_record(Vorgang& v) {
        v.status = VorgangStatus::Done;
        v.text = "fertig";
        // Changes just status and text in the stored record. Saving the whole of v would undo
        // edits made since the chain got its copy. If the record cannot be updated, the error
        // becomes the chain's answer.
        auto finished = update_vorgang(v.id, [&](Vorgang& stored) -> Status {
            stored.status = v.status;
            stored.text = v.text;
            return {};
        });
        if (!finished) return std::unexpected(std::move(finished.error()));
        return {};
    }

    // Returns a copy made under the lock, so a caller can walk through it while further calls
    // arrive.
    std::vector<ChainCall> chain_calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    CommandAnswer call(std::string name, std::string args) {
        return commands::testing::answer_of(d_, std::move(name), std::move(args));
    }

    // Reads the actions back from the diagnostics folder on disk, so a test sees what was really
    // logged.
    std::vector<std::string> ui_actions() const {
        return test_support::ui_actions(root_ / std::string(storage::kDiagnosticsFolder));
    }

    static std::string id_args(std::string_view id) { return R"({"id":)" + json_string(id) + "}"; }

    static std::string error_json_with(ErrorCode code, std::string_view detail) {
        return commands::serialize_app_error(app_error_with_detail(code, detail));
    }

    // A finished recording with this text, saved.
    static Vorgang saved_recording(std::string text, std::optional<std::string> folder = std::nullopt) {
        // Saved straight to the store, without the chain, so it adds nothing to calls_.
        Vorgang v = new_vorgang(VorgangKind::Recording, VorgangOrigin::App, "app");
        v.status = VorgangStatus::Done;
        v.durationSeconds = 30;
        v.text = std::move(text);
        v.title = "Titel";
        v.folderId = std::move(folder);
        EXPECT_TRUE(save_vorgang(v));
        return v;
    }

    // A folder with a password, closed.
    static std::string locked_folder() {
        const std::string id = new_uuid_v4_text();
        // The folder has a lock hash but is not opened here, and SetUp has cleared earlier
        // unlocks, so it counts as closed.
        EXPECT_TRUE(modify_folders([&](std::vector<StoredFolder>& folders) -> Result<ListChange> {
            StoredFolder f;
            f.id = id;
            f.name = "Privat";
            f.lockHash = "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYQ";
            folders.push_back(f);
            return ListChange::Save;
        }));
        return id;
    }

    // A missing record fails the test and gives an empty Vorgang, so the caller can go on without
    // reading a missing value.
    static Vorgang stored(std::string_view id) {
        auto v = load_vorgang(id);
        EXPECT_TRUE(v.has_value()) << debug_string(v.error());
        return v ? *v : Vorgang{};
    }

    // The ids of the record files in "vorgaenge".
    std::vector<std::string> stored_ids() const {
        std::vector<std::string> out;
        // Takes .bin files whose stem is a hyphenated UUID, so other files in the folder are not
        // counted. The order is that of the directory and is not fixed.
        for (const auto& e : fs::directory_iterator(root_ / "vorgaenge")) {
            const std::string stem = e.path().stem().string();
            if (e.path().extension() == ".bin" && parse_uuid(stem, UuidForm::Hyphenated)) out.push_back(stem);
        }
        return out;
    }

    commands::Dispatcher d_;
    bool models_ok_ = true;
    // Finishes records by default. A test can put in its own answer, such as a failure.
    std::function<Status(Vorgang&)> chain_ = finish_record;
    // Guards calls_ here and followups_ in the derived fixture. It is mutable so that the const
    // chain_calls() can lock it.
    mutable std::mutex mutex_;
    std::vector<ChainCall> calls_;
};

// The real processing chain over the recogniser fakes of the asr tests and
// the scripted generator; follow-up jobs are kept, not started.
class RealChainTest : public ProcessingTest {
protected:
    // Recognisers cached by an earlier test would still use that test's factory, so they are
    // released once the new one is set. The fake hooks stay on d_, and the real chain gets real_.
    void SetUp() override {
        ProcessingTest::SetUp();
        replace_catalog([](models::Catalog& c) {
            for (auto& m : asr_test::standard_catalog()) c.push_back(std::move(m));
        });
        factory_ = std::make_shared<asr_test::FakeFactory>();
        asr::set_engine_factory(factory_);
        asr::release_recognizers();
        ASSERT_TRUE(commands::register_processing_commands(real_, real_hooks()));
    }
    // Cached recognisers and the language identifier go before the factory that made them is
    // removed.
    void TearDown() override {
        asr::release_recognizers();
        asr::release_language_identifier();
        asr::set_engine_factory(nullptr);
        ProcessingTest::TearDown();
    }

    // The recogniser hears `text` in every speech segment of the plan (sample offsets).
    void recognise(std::vector<asr_test::Planned> plan, std::string text) const {
        // Writes one-byte files where the model folders are expected, which makes the models look
        // installed. Their content does not matter, as the fake factory stands in for the engines.
        auto touch = [this](const fs::path& rel) {
            fs::create_directories((root_ / "modelle" / rel).parent_path());
            std::ofstream(root_ / "modelle" / rel) << "x";
        };
        for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt",
                              "installed.json"}) {
            touch(fs::path("parakeet") / f);
        }
        touch("silero/silero_vad.onnx");
        touch("silero/installed.json");
        {
            // The detectors have their own mutex, as they may read the plan from another thread.
            std::lock_guard lock(factory_->detectors->mutex);
            factory_->detectors->plan = std::move(plan);
        }
        *factory_->script = [text](const std::string&, std::span<const float>) -> Result<std::string> {
            // The text is placed into the JSON as it is, so it has to be free of quotes and
            // backslashes.
            return R"({"text":")" + text + R"(","tokens":[],"lang":""})";
        };
    }

    // The hooks the program installs, on this test's generator and follow-up list.
    ProcessingHooks real_hooks() {
        ProcessingHooks h;
        h.resolve_asr_models = []() -> Status {
            // Just success or the error is passed on, and the resolved models are dropped.
            if (auto m = models::resolve_asr_models(); !m) return std::unexpected(std::move(m.error()));
            return {};
        };
        h.process_vorgang = [this](Vorgang v, std::vector<float> samples, ProcessOptions options) -> Status {
            dictation::ChainServices services;
            services.generator = &generator();
            // Keeps the job and reports success, so the chain takes it as started. The test runs
            // it later, at the moment it wants to examine.
            services.start_followup = [this](llm::FollowupJob job) -> Status {
                std::lock_guard lock(mutex_);
                followups_.push_back(std::move(job));
                return {};
            };
            dictation::ProcessOutcome out =
                dictation::process_vorgang(std::move(v), std::move(samples), std::nullopt, {}, options, services);
            // The outcome is reduced to its result, which is all the hook can return.
            if (!out.result) return std::unexpected(std::move(out.result.error()));
            return {};
        };
        return h;
    }

    // A call to the commands on the real chain.
    CommandAnswer call_real(std::string name, std::string args) {
        return commands::testing::answer_of(real_, std::move(name), std::move(args));
    }

    std::shared_ptr<asr_test::FakeFactory> factory_;
    commands::Dispatcher real_;
    // In the order the chain planned them. Running a job moves it out, but its place in the list
    // stays.
    std::vector<llm::FollowupJob> followups_;
};

}  // namespace dovar::processing_test
