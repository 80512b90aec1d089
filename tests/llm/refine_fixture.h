/*
 * Runs the refinement code against scripted replies instead of a model. SetUp installs a
 * PieceGenerator as the global generator, the code under test calls it there, and the test then
 * reads the recorded requests through pieces_. Language, time zone, caches and generator belong to
 * the whole process, so TearDown resets them, and tests with this fixture must not share a process
 * at the same time. A call of script() swaps the generator and has to come before the run it is
 * meant for.
 */
#pragma once
// A generator that streams its replies piece by piece and can run a step in
// the middle of a generation, and a fixture with a recording store, installed
// models, the template and type caches reset and the time zone fixed to UTC.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dovar/common/texts.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/llm/templates.hpp"
#include "dovar/text/profile.hpp"
#include "polish_fixture.h"

namespace dovar::llm_test {

// Replies in order (the last one repeats). Each reply's text goes to the
// request's piece callback word by word, spaces kept, before it is returned.
class PieceGenerator final : public llm::Generator {
public:
    // Without replies generate() fails with E_LLM_01, so a test that never called script() does
    // not get an empty success.
    explicit PieceGenerator(std::vector<Result<std::string>> replies = {}) : replies_(replies.begin(), replies.end()) {}

    Result<llm::GenerationOutput> generate(const llm::GenerationRequest& request) override {
        std::function<void()> step;
        std::optional<Result<std::string>> reply;
        {
            // The lock covers just the bookkeeping. The step and the piece callback run after its
            // release, because a step that calls requests() would otherwise block on this
            // non-recursive mutex.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            if (!replies_.empty()) {
                // last_ outlives the queue: with the replies A and B, a third call gets B again,
                // also when B is an error.
                last_ = replies_.front();
                replies_.pop_front();
            }
            reply = last_;
            step = during_;
        }
        if (step) step();
        if (!reply) return fail(ErrorCode::E_LLM_01);
        if (!*reply) return std::unexpected(reply->error());
        const std::string& text = **reply;
        if (request.on_piece) {
            std::size_t pos = 0;
            while (pos < text.size()) {
                std::size_t end = text.find(' ', pos);
                // The space stays with the word before it: "Lieber Tom" arrives as "Lieber " and
                // "Tom", and the joined pieces equal the reply.
                end = end == std::string::npos ? text.size() : end + 1;
                request.on_piece(std::string_view(text).substr(pos, end - pos));
                pos = end;
            }
        }
        return llm::ScriptedGenerator::reply(text);
    }

    // Runs inside every generation, before the reply is streamed.
    void set_during(std::function<void()> step) {
        std::lock_guard lock(mutex_);
        during_ = std::move(step);
    }
    std::vector<llm::GenerationRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<Result<std::string>> replies_;
    std::optional<Result<std::string>> last_;
    std::vector<llm::GenerationRequest> requests_;
    std::function<void()> during_;
};

class RefineFixture : public LlmFeatureTest {
protected:
    void SetUp() override {
        LlmFeatureTest::SetUp();
        for (const char* folder : {"vorgaenge", "audio", "originale", "aufnahmen", "profil"}) {
            std::filesystem::create_directories(root_ / folder);
        }
        // Copied into a string, since the setenv below may invalidate the pointer. If TZ was
        // unset, saved_tz_ stays empty and TearDown removes the variable instead of setting it to
        // an empty text.
        if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        set_ui_language("en");
        llm::clear_templates_cache();
        clear_recording_type_caches();
        pieces_ = std::make_shared<PieceGenerator>();
        llm::set_generator(pieces_);
    }

    void TearDown() override {
        llm::set_generator(nullptr);
        llm::clear_templates_cache();
        clear_recording_type_caches();
        set_ui_language("en");
        if (saved_tz_) {
            ::setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
        LlmFeatureTest::TearDown();
    }

    // The new generator has an empty request log and no step, so counts from requests() start
    // again at zero and an earlier set_during() no longer applies.
    void script(std::vector<Result<std::string>> replies) {
        pieces_ = std::make_shared<PieceGenerator>(std::move(replies));
        llm::set_generator(pieces_);
    }

    static void save_profile_named(std::string first, std::string last, std::string job = "",
                                   std::string company = "") {
        text::Profile p;
        p.firstName = std::move(first);
        p.lastName = std::move(last);
        p.jobTitle = std::move(job);
        p.company = std::move(company);
        // ASSERT_TRUE needs a void function and leaves just this helper; the calling test goes on
        // after a failure.
        ASSERT_TRUE(text::save_profile(p).has_value());
    }

    // A finished recording with this text, saved.
    static Vorgang saved_recording(std::string text, RecordingLanguage language = RecordingLanguage::De) {
        Vorgang v = new_vorgang(VorgangKind::Recording, VorgangOrigin::App, "app");
        v.status = VorgangStatus::Done;
        v.durationSeconds = 60;
        v.category = RecordingCategory::Note;
        v.language = language;
        v.text = std::move(text);
        v.title = "Title";
        // EXPECT, because a function that returns a value cannot use ASSERT; the caller gets the
        // recording even if saving failed.
        EXPECT_TRUE(save_vorgang(v));
        return v;
    }

    // An own template, saved; deleted when asked.
    static llm::Template saved_own_template(std::string id, std::string name, std::string instruction,
                                            bool deleted = false) {
        llm::Template t;
        t.id = std::move(id);
        t.name = std::move(name);
        t.instruction = std::move(instruction);
        t.order = 9;
        t.deleted = deleted;
        EXPECT_TRUE(llm::update_templates([&](std::vector<llm::Template>& list) -> Result<bool> {
            list.push_back(t);
            return true;
        }));
        return t;
    }

    std::shared_ptr<PieceGenerator> pieces_;
    std::optional<std::string> saved_tz_;
};

}  // namespace dovar::llm_test
