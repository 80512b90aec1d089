// Recognition through the program's cache and sessions on the real library:
// the tiny fixture recogniser always, and every installed real model when
// DOVAR_TEST_MODELS names a folder laid out like "modelle".
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dovar/asr/recognizer_cache.hpp"
#include "dovar/asr/session.hpp"
#include "dovar/asr/sherpa_engines.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/platform/data_folder.hpp"
#include "sherpa_factory.hpp"
#include "sherpa_fixtures.hpp"

namespace dovar::asr_sherpa_test {
namespace {

namespace fs = std::filesystem;

// Builds the smallest catalog entry these tests need. The key passed to get_recognizer holds an id
// and two paths but no family, so an entry linking the id to an engine is published before a
// recogniser is requested.
models::CatalogModel asr_entry(std::string id, models::ModelEngine engine) {
    models::CatalogModel m;
    m.id = std::move(id);
    m.task = "asr";
    m.engine = engine;
    m.name = m.id;
    return m;
}

// A private data folder, the library's engines, and an empty cache and catalog
// before and after.
class Recognition : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("dovar-sherpa-recognition-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "modelle");
        set_data_folder(root_);
        // A recogniser cached under the same key by an earlier test could otherwise be returned
        // without the new factory being asked.
        asr::release_recognizers();
        asr::set_engine_factory(asr::make_sherpa_engine_factory());
    }
    // Undoes the process-wide settings so the next test starts from nothing: engines first, then
    // factory, catalog and data folder, and the files last.
    void TearDown() override {
        asr::release_recognizers();
        asr::release_language_identifier();
        asr::set_engine_factory(nullptr);
        models::publish_model_catalog({});
        clear_data_folder();
        // With an error code passed in, a failed removal does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The five-second fixture through a session: fed in 480-sample chunks
    // as the microphone sends them, then finished.
    static std::vector<Segment> recognize_fixture(std::shared_ptr<asr::RecognizerHandle> handle,
                                                  std::string* language) {
        // GoogleTest's fatal assertions need a function returning void, so this helper records a
        // failure with EXPECT and returns an empty list, which the caller's own checks then see.
        auto session = asr::create_asr_session(std::move(handle));
        EXPECT_TRUE(session.has_value()) << (session ? "" : debug_string(session.error()));
        if (!session) return {};
        const std::vector<float> samples = read_samples(fixture_dir() / "speech_5s.f32");
        std::vector<Segment> out;
        // 80000 samples make 166 full chunks (79680 samples) and a last one of 320, which is why
        // the length is capped by what remains.
        for (std::size_t at = 0; at < samples.size(); at += 480) {
            const std::size_t n = std::min<std::size_t>(480, samples.size() - at);
            auto got = asr::feed_asr_session(*session, std::span(samples).subspan(at, n));
            EXPECT_TRUE(got.has_value());
            // A feed can complete no segment, one or several. Appending them as they come keeps
            // the list in time order for the callers, which compare by position.
            if (got) out.insert(out.end(), got->begin(), got->end());
        }
        // Finishing returns segments that were still open when the audio ended; without it a
        // clause near the end could be lost.
        auto rest = asr::finish_asr_session(*session);
        EXPECT_TRUE(rest.has_value());
        // The language is copied out after the last decode and before the session is dropped.
        if (rest) out.insert(out.end(), rest->begin(), rest->end());
        *language = session->language;
        asr::drop_asr_session(*session);
        return out;
    }

    fs::path root_;
};

TEST_F(Recognition, TinyRecognizerFromTheCacheGivesTimedSegments) {
    models::publish_model_catalog({asr_entry("tiny-sense-voice", models::ModelEngine::SherpaSenseVoice)});
    const asr::AsrModels key{"tiny-sense-voice", tiny_model_folder(), silero_model()};
    auto handle = asr::get_recognizer(key);
    ASSERT_TRUE(handle.has_value()) << debug_string(handle.error());
    // The cache must list exactly this one id, so a second entry for the same model would fail
    // here as well.
    EXPECT_EQ(asr::testing::cached_model_ids(), std::vector<std::string>{"tiny-sense-voice"});

    std::string language;
    const std::vector<Segment> segments = recognize_fixture(*handle, &language);
    const std::vector<Stretch> stretches = read_stretches();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(language, "en");
    for (std::size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segments[i].text, "hello world");
        // The tolerance works both ways: a clause starting at 1.0 s accepts a segment start from
        // 0.7 to 1.3 s.
        EXPECT_NEAR(segments[i].start, stretches[i].start, 0.3);
        // The tiny model puts its two words 0.30 s apart from the segment's start.
        ASSERT_EQ(segments[i].words.size(), 2u);
        // Word times count from the start of the recording, not of the segment. For a segment
        // starting at 3.0 s the two words belong at 3.0 and 3.3 s; the small tolerance absorbs
        // float rounding.
        EXPECT_NEAR(segments[i].words[0], segments[i].start, 1e-4);
        EXPECT_NEAR(segments[i].words[1], segments[i].start + 0.3, 1e-4);
    }
}

// Goes past the session and calls the recogniser directly, to check that the reader copes with the
// library's own JSON when a field is absent.
TEST_F(Recognition, LibraryResultWithoutLangProbsIsRead) {
    models::publish_model_catalog({asr_entry("tiny-sense-voice", models::ModelEngine::SherpaSenseVoice)});
    auto handle = asr::get_recognizer({"tiny-sense-voice", tiny_model_folder(), silero_model()});
    ASSERT_TRUE(handle.has_value()) << debug_string(handle.error());
    // Silence is enough here, because the tiny model is expected to answer "hello world" even to
    // zeros. The padding is added by hand since no session does it.
    std::vector<float> piece(24000 + asr::kDecodePaddingSamples, 0.0F);
    // The lambda keeps the handle's decode lock to the decode alone; it is released before the
    // assertions run, even if one of them leaves the test.
    Result<std::string> json = [&] {
        std::lock_guard lock((*handle)->decode_lock);
        return (*handle)->recognizer->decode(piece);
    }();
    ASSERT_TRUE(json.has_value());
    // This guards the premise: if the library's result did carry the field, the checks below would
    // no longer show that its absence is handled.
    ASSERT_EQ(json->find("lang_probs"), std::string::npos) << *json;

    auto result = asr::read_decoded_result(*json);
    ASSERT_TRUE(result.has_value()) << *json;
    // The reader leaves the marker as the library wrote it. The session reports plain "en" for the
    // same model, so the marker is stripped later than this step.
    EXPECT_EQ(result->lang, "<|en|>");
    EXPECT_EQ(asr::clean_result_text(result->text), "hello world");
    // Tokens keep their leading space here, while the cleaned text above has none at its start.
    EXPECT_EQ(result->tokens, (std::vector<std::string>{" hello", " world"}));
    ASSERT_TRUE(result->timestamps.has_value());
    // Exact comparison works because these are doubles: 0.3 read from the JSON text and the
    // literal 0.3 give the same value.
    EXPECT_EQ(*result->timestamps, (std::vector<double>{0.0, 0.3}));
}

TEST_F(Recognition, AnotherLibraryVersionFailsAsCannotBeCreated) {
    models::publish_model_catalog({asr_entry("tiny-sense-voice", models::ModelEngine::SherpaSenseVoice)});
    const asr::AsrModels key{"tiny-sense-voice", tiny_model_folder(), silero_model()};
    // This handle is taken while the factory still builds engines, because the session check at
    // the end needs a working recogniser. Sharing ownership, it stays valid after the cache is
    // emptied.
    auto good = asr::get_recognizer(key);
    ASSERT_TRUE(good.has_value()) << debug_string(good.error());
    // Without emptying the cache, the second request with the same key could be answered by the
    // recogniser already there, and the refusing factory would never be asked.
    asr::release_recognizers();

    asr::set_engine_factory(std::make_shared<asr::SherpaEngineFactory>("1.14.0"));
    auto refused = asr::get_recognizer(key);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "E-MODEL-04");
    EXPECT_NE(refused.error().message.find("tiny-sense-voice"), std::string::npos) << refused.error().message;
    // A refused recogniser must leave no entry behind, or a later request could be served a
    // failure from the cache.
    EXPECT_TRUE(asr::testing::cached_model_ids().empty());

    // A session also needs a speech detector, which comes from the factory now installed. So it
    // fails even with a good recogniser, and the message names the detector model rather than the
    // recogniser.
    auto session = asr::create_asr_session(*good);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().code, "E-MODEL-04");
    EXPECT_NE(session.error().message.find("silero-vad"), std::string::npos) << session.error().message;
}

TEST_F(Recognition, ModelFileThatIsAFolderIsMissingNotFatal) {
    // A folder named like the model file must not reach the library, which
    // would end the process on it.
    const fs::path folder = root_ / "modelle" / "broken";
    fs::create_directories(folder / "model.int8.onnx");
    // The tokens file is a real one, so the folder in the model's place is the single thing wrong.
    fs::copy_file(tiny_model_folder() / "tokens.txt", folder / "tokens.txt");
    models::publish_model_catalog({asr_entry("broken", models::ModelEngine::SherpaSenseVoice)});
    auto handle = asr::get_recognizer({"broken", folder, silero_model()});
    ASSERT_FALSE(handle.has_value());
    // Either code will do: what matters is that the failure is reported and nothing is cached, not
    // whether the file lookup or the engine creation notices it.
    EXPECT_TRUE(handle.error().code == "E-MODEL-01" || handle.error().code == "E-MODEL-04")
        << debug_string(handle.error());
    EXPECT_TRUE(asr::testing::cached_model_ids().empty());
}

// ---- Installed real models ----------------------------------------------------

std::optional<asr::ModelFamily> family_from_files(const fs::path& folder) {
    // The flags are gathered over the whole folder before anything is decided, because directory
    // entries arrive in no fixed order.
    bool encoder = false, decoder = false, joiner = false, single = false, tokens = false;
    std::error_code ec;
    // An unreadable folder sets the error code and gives an empty walk; the flags stay false and
    // the answer is no family.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // This is tested before the .onnx filter, which would skip it. Matching the ending also
        // accepts prefixed names such as "small-tokens.txt".
        tokens = tokens || name.ends_with("tokens.txt");
        if (!name.ends_with(".onnx")) continue;
        encoder = encoder || name.find("encoder") != std::string::npos;
        decoder = decoder || name.find("decoder") != std::string::npos;
        joiner = joiner || name.find("joiner") != std::string::npos;
        single = single || name == "model.int8.onnx";
    }
    // Every recogniser family has its tokens; models of other tasks do not.
    if (!tokens) return std::nullopt;
    // The order of these checks decides the family. A transducer has an encoder and a decoder too,
    // so testing for that pair before the joiner would report it as Whisper.
    if (single) return asr::ModelFamily::SenseVoice;
    if (encoder && decoder && joiner) return asr::ModelFamily::Transducer;
    if (encoder && decoder) return asr::ModelFamily::Whisper;
    return std::nullopt;
}

models::ModelEngine engine_of(asr::ModelFamily family) {
    switch (family) {
        case asr::ModelFamily::Whisper: return models::ModelEngine::SherpaWhisper;
        case asr::ModelFamily::SenseVoice: return models::ModelEngine::SherpaSenseVoice;
        // Transducer shares the default branch, so a family without its own case would also be
        // entered as a transducer.
        default: return models::ModelEngine::SherpaTransducer;
    }
}

std::string lower(std::string s) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

TEST_F(Recognition, EachInstalledFamilyRecognisesTheSpokenSentence) {
    const char* env = std::getenv("DOVAR_TEST_MODELS");
    if (env == nullptr || *env == '\0') {
        GTEST_SKIP() << "set DOVAR_TEST_MODELS to a folder laid out like \"modelle\" to run real models";
    }
    const fs::path installed = env;
    // The catalog's entry decides a model's family and task when it lists the
    // id; otherwise the files do (folders of other tasks hold no tokens, and
    // language identifiers are recognised by name).
    std::vector<std::pair<std::string, asr::ModelFamily>> recognisers;
    models::Catalog catalog;
    // The fixture's detector model is the fallback. An installed one replaces it, and if several
    // folders hold one, the last visited is used for every recogniser.
    fs::path vad = silero_model();
    std::error_code ec;
    // A path that cannot be opened gives no entries, so the test ends in the skip below rather
    // than in an exception.
    for (const auto& entry : fs::directory_iterator(installed, ec)) {
        if (!entry.is_directory()) continue;
        const std::string id = entry.path().filename().string();
        if (fs::is_regular_file(entry.path() / "silero_vad.onnx")) vad = entry.path() / "silero_vad.onnx";
        std::optional<asr::ModelFamily> family;
        // A listed model of another task leaves the family empty and does not fall through to the
        // file check. For unlisted ids, "lid" anywhere in the name, in any case, rules the folder
        // out.
        if (auto listed = models::find_catalog_model(id)) {
            if (listed->task == "asr") family = asr::model_family(id);
        } else if (lower(id).find("lid") == std::string::npos) {
            family = family_from_files(entry.path());
        }
        if (!family) continue;
        recognisers.emplace_back(id, *family);
        catalog.push_back(asr_entry(id, engine_of(*family)));
    }
    if (recognisers.empty()) GTEST_SKIP() << "no recogniser found in DOVAR_TEST_MODELS=" << installed;
    // A catalog already in place is kept, since it has decided the families above; the one built
    // here is published only when there is none.
    if (models::model_catalog()->empty()) models::publish_model_catalog(catalog);

    const std::string sentence = lower(read_stretches()[0].text + " " + read_stretches()[1].text);
    for (const auto& [id, family] : recognisers) {
        SCOPED_TRACE(id);
        // The id is the folder's own name, so joining it to the installed path leads back to the
        // model's files.
        auto handle = asr::get_recognizer({id, installed / id, vad});
        // A model that cannot be created ends the whole test, so models after it in the list are
        // not tried.
        ASSERT_TRUE(handle.has_value()) << debug_string(handle.error());
        std::string language;
        const std::vector<Segment> segments = recognize_fixture(*handle, &language);
        std::string heard;
        // Starting at -1 lets a first word at 0.0 s pass. Neither variable is reset between
        // segments, so words and segments must stay in order over the whole recording; equal times
        // are allowed.
        float last_word = -1;
        double last_end = 0;
        for (const Segment& s : segments) {
            // The added space keeps the last word of one segment from running into the first word
            // of the next.
            heard += lower(s.text) + " ";
            EXPECT_GE(s.start, last_end);
            last_end = s.end;
            for (float w : s.words) {
                EXPECT_GE(w, last_word);
                // One millisecond of slack allows for rounding when word times are shifted from
                // segment time to recording time.
                EXPECT_GE(w, s.start - 1e-3);
                EXPECT_LE(w, s.end + 1e-3);
                last_word = w;
            }
        }
        // Spoken by a synthesiser: the content words, not every one, must come through.
        for (const char* word : {"weather", "today", "park"}) {
            // This looks for a piece of the lowercased text, so "parks" also satisfies "park". The
            // full sentence serves just the failure message.
            EXPECT_NE(heard.find(word), std::string::npos) << "heard: " << heard << " said: " << sentence;
        }
    }
}

}  // namespace
}  // namespace dovar::asr_sherpa_test
