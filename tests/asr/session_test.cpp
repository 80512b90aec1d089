/*
 * Exercises a recognition session from fed samples to finished segments: cutting audio into
 * detector windows, reading the recogniser's answer, retrying failed decodes and switching the
 * model after the language is identified. Samples of any length go in through feed, which returns
 * the segments completed by that call, and finish flushes the rest. The detector follows a plan
 * instead of listening, and a script stands for the recogniser, so each test controls where
 * segments lie and what decoding returns. The plan has to be set before the session is created,
 * because a session keeps the plan it started with.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "asr_fixture.h"

namespace dovar::asr_test {
namespace {

namespace fs = std::filesystem;

// Audio in which every planned segment carries its own level, so the script
// knows which segment it decodes: segment k (from 1) has the level k / 100.
std::vector<float> marked_audio(const std::vector<Planned>& plan, std::size_t total) {
    std::vector<float> audio(total, 0.0F);
    for (std::size_t k = 0; k < plan.size(); ++k) {
        for (std::size_t i = 0; i < plan[k].length; ++i) {
            const auto at = static_cast<std::size_t>(plan[k].start) + i;
            // A planned segment may reach past the end of the audio; the part outside is dropped.
            if (at < total) audio[at] = static_cast<float>(k + 1) / 100.0F;
        }
    }
    return audio;
}

// Reverses the marking: segment 2 has the level 0.02, and rounding absorbs the float error. It
// reads the first sample, because the padding after the speech has no mark. Empty input and
// silence give 0.
int segment_number(std::span<const float> samples) {
    return samples.empty() ? 0 : static_cast<int>(std::lround(samples.front() * 100.0F));
}

// The text goes into the JSON as it is, so it must not contain quotes or backslashes.
std::string answer_text(std::string text, std::string lang = "") {
    return R"({"text":")" + text + R"(","tokens":[],"timestamps":[],"lang":")" + lang + R"("})";
}

class Session : public AsrTest {
public:
    void SetUp() override {
        AsrTest::SetUp();
        install_parakeet();
        install_silero();
    }

    // The handle is moved into the session, so apart from the cache the session is its only
    // holder.
    asr::AsrSession session_for(std::string id = "parakeet") {
        auto handle = asr::get_recognizer(key(id));
        EXPECT_TRUE(handle);
        auto session = asr::create_asr_session(std::move(*handle));
        EXPECT_TRUE(session);
        return std::move(*session);
    }

    void plan(std::vector<Planned> p) {
        std::lock_guard lock(factory().detectors->mutex);
        factory().detectors->plan = std::move(p);
    }

    void script(DecodeScript s) { *factory().script = std::move(s); }

    // Everything fed in pieces of `piece`, then finished; every call's errors collected.
    std::vector<Segment> run(asr::AsrSession& s, std::span<const float> audio, std::size_t piece,
                             int* failures = nullptr) {
        std::vector<Segment> out;
        // Keeps the segments of a successful call. A failed call adds to the count, and its
        // segments are expected from a later call.
        const auto take = [&](Result<std::vector<Segment>> r) {
            if (!r) {
                if (failures) ++*failures;
                return;
            }
            out.insert(out.end(), r->begin(), r->end());
        };
        for (std::size_t pos = 0; pos < audio.size(); pos += piece) {
            // The last piece is shortened, since a span must not reach past the end of the audio.
            take(asr::feed_asr_session(s, audio.subspan(pos, std::min(piece, audio.size() - pos))));
        }
        // A failed finish is called once more. No further audio will arrive, so this is the last
        // chance for a segment that failed and for those waiting behind it.
        auto rest = asr::finish_asr_session(s);
        if (!rest) {
            if (failures) ++*failures;
            rest = asr::finish_asr_session(s);
        }
        take(std::move(rest));
        return out;
    }
};

// Each case is one answer of the recogniser for the same segment, at 2.0 to 3.5 s. Word times are
// the segment start plus the time of the token that opens the word: "▁Hal" at 0.1 and "▁Welt" at
// 0.6 give 2.1 and 2.6, while "lo" continues the first word. Tokens without letters open none, and
// a token without a timestamp is left out.
TEST_F(Session, ResultOfOneSegment) {
    struct Case {
        const char* what;
        std::string json;
        std::string text;  // "-" for no segment
        std::vector<float> words;
        std::string language;
    };
    const std::vector<Case> cases = {
        {"times and words", R"({"text":" Hallo Welt","tokens":["▁Hal","lo","▁Welt"],"timestamps":[0.1,0.3,0.6],"lang":"<|de|>"})",
         "Hallo Welt", {2.1F, 2.6F}, "de"},
        {"marker-only text still sets the language", R"({"text":"<|de|><|Speech|>","tokens":[],"lang":"<|de|>"})", "-",
         {}, "de"},
        {"unclosed marker ends the text", R"({"text":"Hallo <|Welt wie","tokens":[],"lang":""})", "Hallo", {}, ""},
        {"markers removed, white space collapsed", "{\"text\":\"  eins <|en|>zwei\\n\\t drei \",\"tokens\":[],\"lang\":\" EN \"}",
         "eins zwei drei", {}, "en"},
        {"repeated language markers", R"({"text":"a","tokens":[],"lang":"<|<|FR|>|>"})", "a", {}, "fr"},
        {"no timestamps, no words", R"({"text":"Hallo","tokens":["▁Hallo"],"lang":"de"})", "Hallo", {}, "de"},
        {"tokens without letters are no words", R"({"text":"Hal lo","tokens":["▁",",","Hal"," lo","x"],"timestamps":[0.0,0.1,0.2,0.4,0.5],"lang":""})",
         "Hal lo", {2.2F, 2.4F}, ""},
        {"more tokens than timestamps", R"({"text":"a b","tokens":["▁a","▁b","▁c"],"timestamps":[0,1],"lang":"","lang_probs":[{"lang":"de","prob":0.9}],"durations":[1,1]})",
         "a b", {2.0F, 3.0F}, ""},
    };
    plan({{32000, 24000}});
    const std::vector<float> audio(60000, 0.0F);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The script below refers to this variable, which is why it is set anew in each round.
        std::size_t decoded_samples = 0;
        script([&](const std::string&, std::span<const float> samples) -> Result<std::string> {
            decoded_samples = samples.size();
            return c.json;
        });
        auto s = session_for();
        const auto segments = run(s, audio, 4000);
        // The planned 24000 samples and 4800 of padding. The padding must not show in the end
        // time, which stays at 3.5 s.
        EXPECT_EQ(decoded_samples, 24000U + 4800U);
        EXPECT_EQ(s.language, c.language);
        if (c.text == "-") {
            EXPECT_TRUE(segments.empty());
            // The language is checked before this point, because an answer consisting only of
            // markers sets it without giving a segment.
            continue;
        }
        ASSERT_EQ(segments.size(), 1U);
        EXPECT_DOUBLE_EQ(segments[0].start, 2.0);
        EXPECT_DOUBLE_EQ(segments[0].end, 3.5);
        EXPECT_EQ(segments[0].text, c.text);
        ASSERT_EQ(segments[0].words.size(), c.words.size());
        for (std::size_t i = 0; i < c.words.size(); ++i) EXPECT_NEAR(segments[0].words[i], c.words[i], 1e-5);
    }
}

// Text, tokens and lang are required and must have the right type. Timestamps may be left out, but
// if present they must be an array. A decode that fails outright is reported under the same
// general recognition code, whatever code the recogniser gave.
TEST_F(Session, UnreadableResultsFail) {
    const std::vector<std::string> bad = {
        "", "not json", "[]", R"({"tokens":[],"lang":""})", R"({"text":"a","lang":""})", R"({"text":"a","tokens":[]})",
        R"({"text":1,"tokens":[],"lang":""})", R"({"text":"a","tokens":[1],"lang":""})",
        R"({"text":"a","tokens":[],"timestamps":"x","lang":""})",
    };
    for (const auto& json : bad) {
        SCOPED_TRACE(json);
        EXPECT_FALSE(asr::read_decoded_result(json));
    }
    plan({{0, 1024}});
    script([](const std::string&, std::span<const float>) -> Result<std::string> { return fail(ErrorCode::E_APP_01); });
    auto s = session_for();
    // 2048 samples are four windows, enough to close the segment of 1024 within this call, so the
    // error comes from feed itself.
    const auto r = asr::feed_asr_session(s, std::vector<float>(2048, 0.0F));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), app_error(ErrorCode::E_ASR_01));
}

// The detector gets windows of exactly 512 samples, however the audio is cut. 300 + 300 + 0 + 1500
// = 2100 samples make four full windows, and the last 52 samples are filled up with zeros at
// finish. Without samples there is no window, but the detector is still flushed once.
TEST_F(Session, WindowsOfAnyChunkSize) {
    struct Case {
        std::vector<std::size_t> chunks;
        std::vector<std::size_t> windows;  // sizes the detector saw, finish included
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{0}, {}},
        {{1}, {512}},
        {{100}, {512}},
        {{511}, {512}},
        {{512}, {512}},
        {{513}, {512, 512}},
        {{300, 300, 0, 1500}, {512, 512, 512, 512, 512}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.chunks));
        auto s = session_for();
        std::vector<float> all;
        for (const auto n : c.chunks) {
            std::vector<float> chunk(n);
            // Rising values above zero: each sample is identifiable, and none can be mistaken for
            // the zeros of the padding.
            for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<float>(all.size() + i + 1) / 10000.0F;
            all.insert(all.end(), chunk.begin(), chunk.end());
            ASSERT_TRUE(asr::feed_asr_session(s, chunk));
            // Whole windows leave the buffer at once, so at most 511 samples wait for the next
            // call.
            EXPECT_LT(s.pending.size(), 512U);
        }
        ASSERT_TRUE(asr::finish_asr_session(s));
        EXPECT_TRUE(s.pending.empty());
        std::lock_guard lock(factory().detectors->mutex);
        EXPECT_EQ(factory().detectors->window_sizes, c.windows);
        EXPECT_EQ(factory().detectors->flushes, 1U);
        if (!c.windows.empty()) {
            // The last window: the last samples fed, then zeros.
            const std::size_t tail = all.size() % 512 == 0 ? 512 : all.size() % 512;
            const auto& last = factory().detectors->last_window;
            for (std::size_t i = 0; i < 512; ++i) {
                EXPECT_EQ(last[i], i < tail ? all[all.size() - tail + i] : 0.0F) << i;
            }
        }
    }
}

// 1000 samples give one window and leave 488 pending for finish. The result is an empty transcript
// and no error.
TEST_F(Session, FinishingWithoutSpeech) {
    auto s = session_for();
    ASSERT_TRUE(asr::feed_asr_session(s, std::vector<float>(1000, 0.0F)));
    const auto rest = asr::finish_asr_session(s);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->empty());
    EXPECT_EQ(s.language, "");
    const auto t = asr::build_asr_transcript(*rest, s.language, 1000 / 16000.0, 0.1);
    EXPECT_EQ(t.text, "");
    EXPECT_EQ(t.speech_seconds, 0.0);
}

// A failed decode may cost at most its own segment. Pieces of 25000 samples close segments 1 and 2
// in one call and 3 and 4 in the next, while pieces of 480 close them one by one. The surviving
// texts and their order must be the same both ways.
TEST_F(Session, DecodeFailuresLoseNoOtherSegment) {
    const std::vector<Planned> segments = {{1000, 8000}, {12000, 8000}, {24000, 8000}, {36000, 8000}};
    const auto audio = marked_audio(segments, 50000);
    struct Case {
        const char* what;
        std::function<bool(int segment, int attempt)> fails;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {"one failure of segment 2", [](int seg, int attempt) { return seg == 2 && attempt == 1; },
         {"s1", "s2", "s3", "s4"}},
        {"segment 2 always fails", [](int seg, int) { return seg == 2; }, {"s1", "s3", "s4"}},
        {"the last segment always fails", [](int seg, int) { return seg == 4; }, {"s1", "s2", "s3"}},
        {"two segments fail once each", [](int seg, int attempt) { return (seg == 1 || seg == 3) && attempt == 1; },
         {"s1", "s2", "s3", "s4"}},
    };
    // Pieces so large that several segments close in one call: a failure then
    // follows segments that call had already decoded.
    for (const std::size_t piece : {std::size_t{25000}, std::size_t{480}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " in pieces of " + std::to_string(piece));
            plan(segments);
            // Counts decodes per segment, so a case can fail the first attempt and let the retry
            // through.
            std::map<int, int> attempts;
            script([&](const std::string&, std::span<const float> samples) -> Result<std::string> {
                const int seg = segment_number(samples);
                if (c.fails(seg, ++attempts[seg])) return fail(ErrorCode::E_APP_01);
                return answer_text("s" + std::to_string(seg));
            });
            auto s = session_for();
            int failures = 0;
            std::vector<std::string> texts;
            for (const auto& seg : run(s, audio, piece, &failures)) texts.push_back(seg.text);
            EXPECT_EQ(texts, c.texts);
            // Each case contains a failure, and it has to reach the caller even if the retry
            // recovers the text.
            EXPECT_GE(failures, 1);
        }
    }
}

// Both segments end within the first 18000 samples, so the first feed decodes 1 and then fails on
// 2.
TEST_F(Session, RetryStartsWithTheSegmentThatFailed) {
    plan({{0, 8000}, {9000, 8000}});
    std::vector<int> order;
    script([&](const std::string&, std::span<const float> samples) -> Result<std::string> {
        const int seg = segment_number(samples);
        order.push_back(seg);
        // Fails the second decode overall, which is the first attempt at segment 2.
        if (order.size() == 2) return fail(ErrorCode::E_APP_01);
        return answer_text("s" + std::to_string(seg));
    });
    auto s = session_for();
    const auto audio = marked_audio({{0, 8000}, {9000, 8000}}, 20000);
    const auto first = asr::feed_asr_session(s, std::span(audio).first(18000));
    ASSERT_FALSE(first);
    const auto second = asr::feed_asr_session(s, std::span(audio).subspan(18000));
    ASSERT_TRUE(second);
    // The text of segment 1 was kept when the first call failed and is delivered here, ahead of
    // segment 2.
    ASSERT_EQ(second->size(), 2U);
    EXPECT_EQ((*second)[0].text, "s1");
    EXPECT_EQ((*second)[1].text, "s2");
    // Segment 1 is not decoded again; the retry goes straight to segment 2.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 2}));
}

// A fixture of its own, so that the setup functions in the table can reach the installers and the
// factory through it.
class LanguageSwitch : public Session {};

// The language is identified at most once, on the first segment. 14400 samples (0.9 s) are too
// short for it, and of 96000 samples 80000 (5 s) are handed over. A switch needs a second
// installed recogniser and the files for identification. Whatever fails on the way, the session
// goes on with the model it began with and the language stays empty.
TEST_F(LanguageSwitch, OnTheFirstSpeechSegmentOnly) {
    struct Case {
        const char* what;
        std::function<void(LanguageSwitch&)> setup;
        std::size_t first_length;
        std::vector<std::string> decoded_by;  // per segment
        std::string language;
        std::vector<std::size_t> heard;       // samples handed to identification
    };
    const auto both = [](LanguageSwitch& t) {
        t.install_sense();
        t.install_lid();
    };
    const std::vector<Case> cases = {
        {"one recogniser installed", [](LanguageSwitch& t) { t.install_lid(); }, 32000, {"parakeet", "parakeet"}, "", {}},
        {"no language model", [](LanguageSwitch& t) { t.install_sense(); }, 32000, {"parakeet", "parakeet"}, "", {}},
        {"first segment of 0.9 s", both, 14400, {"parakeet", "parakeet"}, "", {}},
        {"same model suits the language", both, 32000, {"parakeet", "parakeet"}, "de", {32000}},
        {"switch to the better model", [both](LanguageSwitch& t) { both(t); t.factory().identified = " EN "; }, 96000,
         {"sense", "sense"}, "en", {80000}},
        {"identifier cannot be built",
         [both](LanguageSwitch& t) { both(t); t.factory().identified = "en"; t.factory().fail_identifier = true; },
         32000, {"parakeet", "parakeet"}, "", {}},
        {"identifier files missing",
         [](LanguageSwitch& t) { t.install_sense(); t.install("lid", {"tiny-encoder.int8.onnx"}); t.factory().identified = "en"; },
         32000, {"parakeet", "parakeet"}, "", {}},
        {"empty answer", [both](LanguageSwitch& t) { both(t); t.factory().identified = ""; }, 32000,
         {"parakeet", "parakeet"}, "", {32000}},
        {"configured models do not resolve",
         [both](LanguageSwitch& t) { both(t); t.factory().identified = "en"; fs::remove(t.modelle() / "silero" / "installed.json"); },
         32000, {"parakeet", "parakeet"}, "", {32000}},
        {"chosen model lost its marker",
         [both](LanguageSwitch& t) {
             both(t);
             t.factory().identified = "en";
             // Runs during identification, so the model is still installed when the attempt begins
             // and is gone when it should be chosen.
             t.factory().on_identify = [&t] { fs::remove(t.modelle() / "sense" / "installed.json"); };
         },
         32000, {"parakeet", "parakeet"}, "", {32000}},
        {"chosen model cannot be built",
         [both](LanguageSwitch& t) { both(t); t.factory().identified = "en"; fs::remove(t.modelle() / "sense" / "tokens.txt"); },
         32000, {"parakeet", "parakeet"}, "", {32000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The test framework sets up the fixture once per test, not per case. Doing it by hand
        // gives each case a fresh set of installed models; the framework's own TearDown ends the
        // last round.
        TearDown();
        SetUp();
        c.setup(*this);
        // The second segment follows 8000 samples after the first and lasts 2.5 s, long enough for
        // identification. That nothing is heard from it shows that the first segment alone
        // decides. The cast is needed because braces do not allow narrowing.
        const std::vector<Planned> segments = {{1600, c.first_length}, {static_cast<std::int64_t>(1600 + c.first_length + 8000), 40000}};
        plan(segments);
        script([](const std::string& model, std::span<const float>) -> Result<std::string> {
            // The answer is the id of the decoding model, so the segment texts show when the
            // switch took place. It takes effect on the first segment already, which is decoded by
            // the new model.
            return answer_text(model);
        });
        auto s = session_for();
        std::vector<std::string> decoded_by;
        for (const auto& seg : run(s, marked_audio(segments, segments[1].start + 50000), 16000)) {
            decoded_by.push_back(seg.text);
        }
        EXPECT_EQ(decoded_by, c.decoded_by);
        EXPECT_EQ(s.language, c.language);
        EXPECT_EQ(*factory().heard, c.heard);
        // Set even if nothing could be identified; otherwise later segments would try again.
        EXPECT_TRUE(s.language_decided);
    }
}

// The identifier is kept between sessions: two sessions cause one build. After it is released, the
// next session builds it anew.
TEST_F(LanguageSwitch, IdentifierIsBuiltOncePerModelFolder) {
    install_sense();
    install_lid();
    factory().identified = "de";
    plan({{0, 20000}});
    for (int i = 0; i < 2; ++i) {
        // The plan is set once and serves each new session from its start.
        auto s = session_for();
        run(s, std::vector<float>(30000, 0.0F), 16000);
    }
    EXPECT_EQ(factory().identifier_builds, 1);
    EXPECT_EQ(factory().identifier_files,
              (std::vector<std::string>{(modelle() / "lid" / "tiny-encoder.int8.onnx").string(),
                                        (modelle() / "lid" / "tiny-decoder.int8.onnx").string()}));
    asr::release_language_identifier();
    auto s = session_for();
    run(s, std::vector<float>(30000, 0.0F), 16000);
    EXPECT_EQ(factory().identifier_builds, 2);
}

TEST_F(Session, SharedRecognizerDecodesOneSegmentAtATime) {
    install_sense();
    install_lid();
    factory().identified = "en";
    // The flag is shared by all fake recognisers, so a value from an earlier test has to be
    // cleared.
    FakeRecognizer::overlapped = false;
    script([](const std::string& model, std::span<const float>) -> Result<std::string> {
        // Makes each decode last long enough for two sessions to collide if nothing kept them
        // apart.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return answer_text(model);
    });
    auto handle = asr::get_recognizer(key("parakeet"));
    ASSERT_TRUE(handle);
    // The first session never identifies (short segments) and decodes on the
    // shared recogniser; the second switches, building under the cache lock
    // while the first decodes.
    std::vector<Planned> short_segments;
    // 20 segments of 2000 samples, 0.125 s each, too short to identify a language; the last ends
    // at 59000.
    for (int k = 0; k < 20; ++k) short_segments.push_back({k * 3000, 2000});
    // 17000 samples are just over a second, enough for identification. With the 14 short ones
    // after it this makes 15 segments.
    std::vector<Planned> switching = {{0, 17000}};
    for (int k = 0; k < 14; ++k) switching.push_back({20000 + k * 3000, 2000});
    std::vector<asr::AsrSession> sessions;
    for (const auto& p : {short_segments, switching}) {
        // Each session takes over the plan in force when it is created, so plan and session must
        // be set up in pairs, before the threads start.
        plan(p);
        // The handle is copied here, not moved, which makes both sessions share one recogniser.
        auto s = asr::create_asr_session(*handle);
        ASSERT_TRUE(s);
        sessions.push_back(std::move(*s));
    }
    const std::vector<float> audio(62000, 0.0F);
    std::vector<std::vector<std::string>> texts(2);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            // Each thread uses its own session and its own list, so the recogniser is what they
            // share.
            for (const auto& seg : run(sessions[t], audio, 480)) texts[t].push_back(seg.text);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(texts[0], std::vector<std::string>(20, "parakeet"));
    // All 15 come from the new model, including the long first segment that led to the switch.
    EXPECT_EQ(texts[1], std::vector<std::string>(15, "sense"));
    EXPECT_FALSE(FakeRecognizer::overlapped.load());
}

}  // namespace
}  // namespace dovar::asr_test
