// Local records as sync objects, read from and written into the real stores
// of a temporary data folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dovar/audio/recording_audio.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/admission.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/knowledge/vectors.hpp"
#include "dovar/knowledge/worker.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/search/build.hpp"
#include "dovar/sync/codecs/knowledge_records.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/labels.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/llm/templates.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/objects.hpp"
#include "dovar/text/profile.hpp"
#include "../support/wav_bytes.h"
#include "sync_fixture.h"
#include "../support/damaged_copies.h"
#include "dovar/storage/damaged_testing.hpp"

namespace dovar::sync {
namespace {

namespace fs = std::filesystem;
namespace kn = knowledge;
using storage::ObjectKind;
using State = LocalObject::State;

// Text that does not parse fails the test but still returns a default value, so the caller can
// carry on without dereferencing an empty result.
json::Value parse(std::string_view text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

// Success maps to the empty string, so comparing with an expected code also fails, with readable
// output, when a write succeeds unexpectedly.
std::string code_of(const Status& s) { return s ? std::string() : std::string(s.error().code); }

// Runs write_local_object and read_local_object_fields against the real stores. Three things carry
// over between steps: files, store caches and the journal. reset_stores clears the caches,
// clear_journal the journal, and empty_data_folder all three; pick the one that leaves in place
// what the test still wants to check.
class SyncObjects : public sync_test::SyncTest {
protected:
    // reset_stores works below data(), so it runs after the base class has set up and, in
    // TearDown, before the base class cleans up.
    void SetUp() override {
        SyncTest::SetUp();
        reset_stores();
        set_sync_journal_enabled(true, "TV-ABCD-EFGH");
    }
    void TearDown() override {
        reset_stores();
        SyncTest::TearDown();
    }
    // Leaves existing files alone, so the next read comes from disk. The two folders are created
    // here because empty_data_folder has removed them just before calling this.
    void reset_stores() {
        clear_recording_type_caches();
        llm::clear_templates_cache();
        kn::clear_knowledge_caches();
        drop_sync_state();
        fs::create_directories(data() / "vorgaenge");
        fs::create_directories(data() / "profil");
    }
    // Every file and cache gone: a fresh data folder.
    void empty_data_folder() {
        // Removing the files is not enough by itself: a store with a filled cache would go on
        // answering with the old records.
        for (const auto& e : fs::directory_iterator(data())) fs::remove_all(e.path());
        reset_stores();
        testing::reset_sync_journal();
        set_sync_journal_enabled(true, "TV-ABCD-EFGH");
    }
    // Gives the entries as "kind:object" text, for example "person:*". Sorting keeps the
    // comparisons independent of the order in which the stores made their entries.
    static std::vector<std::string> journal() {
        std::vector<std::string> out;
        for (const auto& e : snapshot_sync_journal()) out.push_back(journal_key(e.kind, e.object));
        std::ranges::sort(out);
        return out;
    }
    void clear_journal() {
        // The file goes before the reset in memory, so old entries cannot be read back when the
        // journal is switched on again.
        fs::remove(data() / "sync" / "journal.bin");
        testing::reset_sync_journal();
        set_sync_journal_enabled(true, "TV-ABCD-EFGH");
    }
    // Insists on Present. An object that is absent or not ready fails the test here, so tests
    // about those states use state_of or call read_local_object_fields themselves.
    static json::Value read(ObjectKind kind, std::string_view id) {
        auto got = read_local_object_fields(kind, id);
        EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().code);
        EXPECT_EQ(got ? got->state : State::Absent, State::Present) << storage::object_kind_name(kind) << " " << id;
        return got ? got->value : json::Value();
    }
    // The EXPECT matters because a failed read also returns Absent; without it, an error would
    // pass for a missing object.
    static State state_of(ObjectKind kind, std::string_view id) {
        auto got = read_local_object_fields(kind, id);
        EXPECT_TRUE(got.has_value());
        return got ? got->state : State::Absent;
    }
};

// The status is Done because a recording that is still processing reads as NotReady and would fail
// in read(). Each call makes a recording with a new id.
Vorgang finished_recording() {
    Vorgang v = new_vorgang(VorgangKind::Dictation, VorgangOrigin::Hotkey, "microphone");
    v.status = VorgangStatus::Done;
    v.text = "eins zwei drei";
    v.title = "Titel";
    return v;
}

std::string wav_text(std::span<const std::uint8_t> wav) { return base64_encode(Base64::Standard, wav); }

// An audio object has one member, wav, which holds the complete WAV file, header included, as
// Base64 text.
json::Value audio_value(std::span<const std::uint8_t> wav) {
    return json::Value(json::Object{{"wav", json::Value(wav_text(wav))}});
}

// Takes a snapshot of each object, empties the folder, writes the snapshots back and reads again.
// A member lost in writing shows up as a difference. One that reading leaves out both times would
// not, which is why some members are checked directly on the first snapshot.
TEST_F(SyncObjects, EveryLibraryKindRoundTripsIntoAFreshFolder) {
    Vorgang rec = finished_recording();
    ASSERT_TRUE(save_vorgang(rec));
    const std::vector<std::int16_t> pcm{1, -2, 300, -32768, 32767};
    // The samples are whole 16-bit steps divided by 32767, so 300 / 32767 is stored as 300 again
    // and nothing is lost to rounding.
    ASSERT_TRUE(store_recording_audio(rec.id, std::vector<float>{1 / 32767.f, -2 / 32767.f, 300 / 32767.f, -1.f, 1.f}));
    // The recording was saved before its audio existed, so its flag is brought into line with the
    // stored file here.
    ASSERT_TRUE(update_vorgang(rec.id, [](Vorgang& v) -> Status {
        v.hasAudio = true;
        return {};
    }));
    ASSERT_TRUE(save_people(std::vector<Person>{Person{"p1", "Anna", "Muster", "AM", 3, 2, 1, true}}));
    RecordingType own;
    own.id = "t-own";
    own.name = "Protokoll";
    own.triggers = {"protokoll"};
    ASSERT_TRUE(modify_recording_types([&](std::vector<RecordingType>& types) -> Result<bool> {
        types.push_back(own);
        return true;
    }));
    ASSERT_TRUE(llm::update_templates([](std::vector<llm::Template>& list) -> Result<bool> {
        llm::Template t;
        t.id = "tpl-own";
        t.name = "Eigene";
        t.instruction = "kurz";
        list.push_back(t);
        return true;
    }));
    text::Profile profile;
    profile.firstName = "Anna";
    profile.terms = {"Ziror"};
    ASSERT_TRUE(text::save_profile(profile));
    // f1 has a lock hash and no parent, f2 a reference to f1 and no hash, so both optional fields
    // travel once filled and once empty.
    ASSERT_TRUE(save_folders(std::vector<StoredFolder>{{"f1", "Eins", std::nullopt, "red", "hash-1", 5},
                                                      {"f2", "Zwei", "f1", "slate", std::nullopt, 6}}));
    ASSERT_TRUE(save_labels(std::vector<Label>{{"l1", "Wichtig", "blue"}}));

    // The positions are used below: 1 is the audio, 5 and 6 are templates, 8 is the folders
    // object. note and memo are built in and can be read without having been saved; "*" is the id
    // of a kind that has a single object.
    const std::pair<ObjectKind, std::string> objects[] = {
        {ObjectKind::Recording, rec.id}, {ObjectKind::Audio, rec.id},         {ObjectKind::Person, "p1"},
        {ObjectKind::Type, "t-own"},     {ObjectKind::Type, "note"},          {ObjectKind::Template, "tpl-own"},
        {ObjectKind::Template, "memo"},  {ObjectKind::Profile, "*"},          {ObjectKind::Folders, "*"},
    };
    std::vector<json::Value> before;
    for (const auto& [kind, id] : objects) before.push_back(read(kind, id));
    // The template object has exactly nine members, built-in or not.
    EXPECT_EQ(before[5].as_object()->size(), 9u);
    EXPECT_EQ(before[6].as_object()->size(), 9u);
    // Inside the object the lock hash goes by the name hash, while the folder struct calls it
    // lockHash.
    EXPECT_EQ(*before[8].as_object()->at("folders").as_array()->at(0).find("hash")->as_string(), "hash-1");

    empty_data_folder();
    // Audio first, as a push usually sends it.
    ASSERT_TRUE(write_local_object(ObjectKind::Audio, rec.id, before[1]));
    // The recording at index 0 now arrives after its audio, and must still come out equal to its
    // snapshot, audio flag included.
    for (std::size_t i = 0; i < std::size(objects); ++i) {
        if (i == 1) continue;
        ASSERT_TRUE(write_local_object(objects[i].first, objects[i].second, before[i]))
            << storage::object_kind_name(objects[i].first);
    }
    // Reading waits until all the writes are done, so a later write that disturbs an earlier
    // object is noticed as well.
    for (std::size_t i = 0; i < std::size(objects); ++i) {
        EXPECT_EQ(read(objects[i].first, objects[i].second), before[i]) << storage::object_kind_name(objects[i].first);
    }
}

// The object id wins over the id inside the value. The file, the index row and the journal entry
// all carry the object id, and nothing appears under the value's own id.
TEST_F(SyncObjects, RecordingsAreStoredUnderTheObjectId) {
    Vorgang rec = finished_recording();
    // This recording is never saved; it just supplies a second well-formed id.
    const std::string object_id = new_vorgang(VorgangKind::Dictation, std::nullopt, "x").id;
    json::Value value = json::to_value(rec);  // its own id differs
    ASSERT_TRUE(write_local_object(ObjectKind::Recording, object_id, value));
    auto stored = load_vorgang(object_id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->id, object_id);
    EXPECT_EQ(stored->text, "eins zwei drei");
    EXPECT_TRUE(fs::exists(*vorgang_path(object_id)));
    EXPECT_FALSE(load_vorgang(rec.id).has_value());
    auto rows = load_index();
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().id, object_id);
    // Recordings are journaled one by one under their own id, unlike people, types and templates,
    // whose lists are journaled as a whole under "*".
    EXPECT_EQ(journal(), std::vector<std::string>{"recording:" + object_id});

    // Malformed values write nothing; deleting an id that is no recording id succeeds.
    clear_journal();
    // The first value is not an object and the second has a number for an id. Both are refused
    // before anything is stored, as the empty journal and the unchanged text show.
    EXPECT_EQ(code_of(write_local_object(ObjectKind::Recording, object_id, json::Value("text"))), "E-APP-03");
    EXPECT_EQ(code_of(write_local_object(ObjectKind::Recording, object_id, parse(R"({"id":5})"))), "E-APP-03");
    EXPECT_TRUE(write_local_object(ObjectKind::Recording, "../nope", std::nullopt));
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(load_vorgang(object_id)->text, "eins zwei drei");

    // A missing value means deletion. Afterwards the recording reads as Absent instead of giving
    // an error, and so does its audio object.
    ASSERT_TRUE(write_local_object(ObjectKind::Recording, object_id, std::nullopt));
    EXPECT_EQ(state_of(ObjectKind::Recording, object_id), State::Absent);
    EXPECT_EQ(state_of(ObjectKind::Audio, object_id), State::Absent);
}

// NotReady still delivers the value, so a caller has to look at the state and not just at whether
// there is something to read. Audio has a state of its own: it can be Present while the recording
// is being processed.
TEST_F(SyncObjects, AProcessingRecordingIsNotReadyWithItsValue) {
    Vorgang rec = finished_recording();
    rec.status = VorgangStatus::Processing;
    ASSERT_TRUE(save_vorgang(rec));
    auto got = read_local_object_fields(ObjectKind::Recording, rec.id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->state, State::NotReady);
    EXPECT_EQ(*got->value.find("text")->as_string(), "eins zwei drei");
    EXPECT_EQ(state_of(ObjectKind::Audio, rec.id), State::Absent);  // no audio yet
    const auto wav = test_support::pcm_wav(16, 1, 16000, test_support::pcm16_bytes(std::vector<std::int16_t>{7, 8}));
    ASSERT_TRUE(write_local_object(ObjectKind::Audio, rec.id, audio_value(wav)));
    // read() demands Present, so this line also shows that processing does not hold back the
    // audio.
    EXPECT_EQ(read(ObjectKind::Audio, rec.id).find("wav")->as_string()->size(), wav_text(wav).size());
    EXPECT_EQ(state_of(ObjectKind::Recording, "no-such-recording"), State::Absent);
}

// The samples are taken over in order and filed as 16 kHz mono, whatever rate and channel count
// the header gives. Three stereo frames at 44.1 kHz therefore become six mono samples, and the
// audio plays at a different speed.
TEST_F(SyncObjects, AudioIsStoredSampleForSample) {
    Vorgang rec = finished_recording();
    ASSERT_TRUE(save_vorgang(rec));
    // Two channels at 44.1 kHz, interleaved: kept in a row, neither mixed nor resampled.
    const std::vector<std::int16_t> pcm{-32768, 32767, 0, 1, -1, 1000};
    const auto wav = test_support::pcm_wav(16, 2, 44100, test_support::pcm16_bytes(pcm));
    ASSERT_TRUE(write_local_object(ObjectKind::Audio, rec.id, audio_value(wav)));
    EXPECT_TRUE(load_vorgang(rec.id)->hasAudio);
    // Storing audio also sets the recording's hasAudio flag, so one write makes two journal
    // entries.
    EXPECT_EQ(journal(), (std::vector<std::string>{"audio:" + rec.id, "recording:" + rec.id}));

    auto stored = read_recording_audio(rec.id);
    ASSERT_TRUE(stored.has_value());
    auto samples = decode_stored_wav(*stored);
    ASSERT_TRUE(samples.has_value());
    ASSERT_EQ(samples->size(), pcm.size());
    // -32768 / 32767 is just below -1 and is stored clamped.
    EXPECT_EQ(wav_sample_from_float(-32768.f / 32767.f), -32767);
    // Index 0 is left out because clamping moved it by a full step, from -32768 to -32767. For the
    // others, a tolerance of half a step means that each must round back to the value sent.
    for (std::size_t i = 1; i < pcm.size(); ++i) EXPECT_NEAR((*samples)[i] * 32767.f, pcm[i], 0.5f) << i;

    const fs::path copy = data() / "stored.wav";
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // soxi opens it.
    std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(stored->data()),
                                                static_cast<std::streamsize>(stored->size()));
    // soxi reads the header independently of the project's own decoder, so a header that agrees
    // with itself but is wrong would be caught.
    EXPECT_EQ(sync_test::run_command("soxi -r " + copy.string()), "16000\n");
    EXPECT_EQ(sync_test::run_command("soxi -c " + copy.string()), "1\n");
    EXPECT_EQ(sync_test::run_command("soxi -s " + copy.string()), std::to_string(pcm.size()) + "\n");

    // Unsupported sample formats and broken values leave the stored audio alone.
    auto float_wav = test_support::pcm_wav(32, 1, 16000, std::vector<std::uint8_t>(16, 0x3f));
    // In the usual header layout the low byte of the format tag sits at offset 20. Sample width
    // and data stay as they were, so the refusal comes from the format alone.
    float_wav[20] = 3;  // IEEE float
    const auto int32_wav = test_support::pcm_wav(32, 1, 16000, std::vector<std::uint8_t>(16, 0x11));
    const std::string before = sync_test::file_bytes(copy);
    struct Case {
        const char* what;
        json::Value value;
        const char* code;
    };
    // Text that is not Base64 gives E-APP-03; the other failures, a missing or non-text member
    // among them, give E-AUDIO-01. "AAAA" is valid Base64, so it gets past the decoding and fails
    // as a WAV.
    const Case cases[] = {
        {"float", audio_value(float_wav), "E-AUDIO-01"},
        {"int32", audio_value(int32_wav), "E-AUDIO-01"},
        {"no wav", parse(R"({"x":1})"), "E-AUDIO-01"},
        {"wav not a string", parse(R"({"wav":5})"), "E-AUDIO-01"},
        {"not base64", parse(R"({"wav":"%%%"})"), "E-APP-03"},
        {"not a WAV", parse(R"({"wav":"AAAA"})"), "E-AUDIO-01"},
    };
    // The stored audio is compared after each refusal, so a write that fails halfway cannot be
    // hidden by the next case.
    for (const Case& c : cases) {
        EXPECT_EQ(code_of(write_local_object(ObjectKind::Audio, rec.id, c.value)), c.code) << c.what;
        auto again = read_recording_audio(rec.id);
        ASSERT_TRUE(again.has_value());
        EXPECT_TRUE(std::equal(again->begin(), again->end(), stored->begin(), stored->end())) << c.what;
    }
    // A deleted audio object takes the audio; the recording stays without it.
    EXPECT_TRUE(write_local_object(ObjectKind::Audio, rec.id, std::nullopt));
    EXPECT_EQ(state_of(ObjectKind::Audio, rec.id), State::Absent);
    EXPECT_EQ(state_of(ObjectKind::Recording, rec.id), State::Present);
    // Deleting the audio clears the flag too; otherwise the recording would go on claiming audio
    // that can no longer be read.
    EXPECT_FALSE(load_vorgang(rec.id)->hasAudio);
    EXPECT_FALSE(read_recording_audio(rec.id).has_value());
    EXPECT_TRUE(write_local_object(ObjectKind::Audio, rec.id, std::nullopt)) << "again: nothing left to remove";
    // Without its recording, too.
    EXPECT_TRUE(write_local_object(ObjectKind::Audio, "0193c1f2-7b1a-7cc0-9f00-00000000a0d1", std::nullopt));
}

// Either order of arrival has to work. When the recording is new here and its value has no
// hasAudio, the flag follows from the audio already stored. Once the recording exists, a hasAudio
// in the value is taken as it stands.
TEST_F(SyncObjects, AudioBeforeItsRecordingIsKept) {
    Vorgang rec = finished_recording();
    const auto wav = test_support::pcm_wav(16, 1, 16000, test_support::pcm16_bytes(std::vector<std::int16_t>{5, 6, 7}));
    ASSERT_TRUE(write_local_object(ObjectKind::Audio, rec.id, audio_value(wav)));
    json::Value value = json::to_value(rec);
    value.as_object()->erase("hasAudio");  // never sent
    ASSERT_TRUE(write_local_object(ObjectKind::Recording, rec.id, value));
    EXPECT_TRUE(load_vorgang(rec.id)->hasAudio);
    EXPECT_EQ(state_of(ObjectKind::Audio, rec.id), State::Present);
    // A recording already here keeps what the value says.
    value.as_object()->insert_or_assign("hasAudio", json::Value(false));
    ASSERT_TRUE(write_local_object(ObjectKind::Recording, rec.id, value));
    EXPECT_FALSE(load_vorgang(rec.id)->hasAudio);
}

TEST_F(SyncObjects, PeopleTypesAndTemplates) {
    // p1 is listed twice on purpose. The write removes both entries and puts the new one at the
    // end, so p1, p2, p1 becomes p2, p1.
    ASSERT_TRUE(save_people(std::vector<Person>{Person{"p1", "Anna", "", "", 0, 0, 0, false},
                                                Person{"p2", "Bernd", "", "", 0, 0, 0, false},
                                                Person{"p1", "Anna", "Alt", "", 0, 0, 0, false}}));
    clear_journal();
    // The value names another id; as with recordings, the object id replaces it, so no person
    // called other appears.
    ASSERT_TRUE(write_local_object(ObjectKind::Person, "p1", parse(R"({"id":"other","firstName":"Anna","lastName":"Neu"})")));
    auto people = load_people();
    ASSERT_EQ(people->size(), 2u);
    EXPECT_EQ((*people)[0].id, "p2");
    EXPECT_EQ((*people)[1].id, "p1");
    EXPECT_EQ((*people)[1].lastName, "Neu");
    EXPECT_EQ(journal(), std::vector<std::string>{"person:*"});
    // Comparing the file's bytes shows that the refused values below did not cause a write, not
    // just that the list still reads the same.
    const std::string people_file = sync_test::file_bytes(people_path());
    // The first value has no names, the second is plain text, and the array has nine elements
    // where a person has eight.
    for (const char* bad : {R"({"id":"p1"})", R"("p1")", R"(["p1","A","B","C",1,2,3,false,"extra"])"}) {
        EXPECT_EQ(code_of(write_local_object(ObjectKind::Person, "p1", parse(bad))), "E-APP-03") << bad;
    }
    EXPECT_EQ(sync_test::file_bytes(people_path()), people_file);
    ASSERT_TRUE(write_local_object(ObjectKind::Person, "p2", std::nullopt));
    EXPECT_EQ(load_people()->size(), 1u);

    // Built-in types come back normalised, own ones as sent.
    clear_journal();
    // For a built-in type the name, the deletion mark, the builtin flag and the base in the value
    // are all overruled. It ends up with an empty name, not deleted, still built in and with base
    // Note, so no other device can remove or redefine it here.
    ASSERT_TRUE(write_local_object(ObjectKind::Type, "note",
                                   parse(R"({"id":"note","name":"Mine","deleted":true,"builtin":false,"base":"meeting"})")));
    // Deleting a built-in type reports success, yet the type stays in the list.
    ASSERT_TRUE(write_local_object(ObjectKind::Type, "meeting", std::nullopt));
    // A type marked deleted is still an entry: it stays in the list with its mark and gets the
    // default colour. Just a write without a value takes it out, as happens further down.
    ASSERT_TRUE(write_local_object(ObjectKind::Type, "t1", parse(R"({"id":"t1","deleted":true})")));
    auto types = load_recording_types();
    // The lambda holds types by reference, so after the list is loaded again below it searches the
    // new list and not the old one.
    auto find_type = [&](std::string_view id) {
        return std::ranges::find(*types, id, &RecordingType::id);
    };
    ASSERT_NE(find_type("note"), types->end());
    EXPECT_EQ(find_type("note")->name, "");
    EXPECT_FALSE(find_type("note")->deleted);
    EXPECT_TRUE(find_type("note")->builtin);
    EXPECT_EQ(find_type("note")->base, RecordingCategory::Note);
    EXPECT_NE(find_type("meeting"), types->end());
    ASSERT_NE(find_type("t1"), types->end());
    EXPECT_TRUE(find_type("t1")->deleted);
    EXPECT_EQ(find_type("t1")->color, "slate");
    EXPECT_EQ(journal(), std::vector<std::string>{"type:*"});
    // An own type without a value leaves the list.
    ASSERT_TRUE(write_local_object(ObjectKind::Type, "t1", std::nullopt));
    types = load_recording_types();
    EXPECT_EQ(find_type("t1"), types->end());

    clear_journal();
    // Built-in templates follow the rules of built-in types: the sent name and deletion mark are
    // dropped, and deleting bullets leaves it in the list.
    ASSERT_TRUE(write_local_object(ObjectKind::Template, "memo", parse(R"({"id":"memo","name":"Mine","deleted":true})")));
    ASSERT_TRUE(write_local_object(ObjectKind::Template, "bullets", std::nullopt));
    auto templates = llm::load_templates();
    auto memo = std::ranges::find(*templates, "memo", &llm::Template::id);
    ASSERT_NE(memo, templates->end());
    EXPECT_EQ(memo->name, "");
    EXPECT_FALSE(memo->deleted);
    EXPECT_TRUE(memo->builtin.has_value());
    EXPECT_NE(std::ranges::find(*templates, "bullets", &llm::Template::id), templates->end());
    EXPECT_EQ(journal(), std::vector<std::string>{"template:*"});
}

TEST_F(SyncObjects, FoldersAndLabels) {
    // With nothing stored, the folders object is still Present and holds two empty lists. It does
    // not read as Absent.
    EXPECT_EQ(json::to_json(read(ObjectKind::Folders, "*")), R"({"folders":[],"labels":[]})");
    // Folders and labels travel as one object but live in two files. The order sent is kept: b
    // stays ahead of a although a was created earlier. Members left out get defaults, such as the
    // colour slate.
    ASSERT_TRUE(write_local_object(
        ObjectKind::Folders, "*",
        parse(R"({"folders":[{"id":"b","name":"B","createdMs":2,"lockHash":"old"},)"
              R"({"id":"a","name":"A","createdMs":1,"hash":null,"lockHash":"old","color":"red"}],)"
              R"("labels":[{"id":"l","name":"L"}]})")));
    auto folders = load_folders();
    ASSERT_EQ(folders->size(), 2u);
    EXPECT_EQ((*folders)[0].id, "b");
    EXPECT_EQ((*folders)[0].color, "slate");
    // lockHash in an object is ignored, because the lock travels under the name hash. b sends no
    // hash and a sends null, and both end up without a lock.
    EXPECT_EQ((*folders)[0].lockHash, std::nullopt);
    EXPECT_EQ((*folders)[1].lockHash, std::nullopt);
    EXPECT_EQ(load_labels()->at(0).color, "slate");
    EXPECT_EQ(journal(), (std::vector<std::string>{"folders:*"}));  // one entry per object
    EXPECT_EQ(snapshot_sync_journal().size(), 1u);

    const std::string folders_file = sync_test::file_bytes(folders_path());
    const std::string labels_file = sync_test::file_bytes(labels_path());
    // Both lists must be there and each row must read before either file is written. Otherwise a
    // bad label could leave new folders next to old labels. A missing list is refused and not
    // treated as empty.
    for (const char* bad : {R"([])", R"({"folders":[]})", R"({"labels":[]})", R"({"folders":{},"labels":[]})",
                            R"({"folders":[{"id":"x"}],"labels":[]})", R"({"folders":[],"labels":[{"id":1}]})",
                            R"({"folders":[{"id":"x","name":"X","createdMs":1,"hash":1}],"labels":[]})"}) {
        EXPECT_EQ(code_of(write_local_object(ObjectKind::Folders, "*", parse(bad))), "E-APP-03") << bad;
    }
    EXPECT_EQ(sync_test::file_bytes(folders_path()), folders_file);
    EXPECT_EQ(sync_test::file_bytes(labels_path()), labels_file);
    // Without a value this write succeeds and changes nothing; it does not empty the folder list.
    EXPECT_TRUE(write_local_object(ObjectKind::Folders, "*", std::nullopt));
    EXPECT_EQ(sync_test::file_bytes(folders_path()), folders_file);
}

// Members, reservations and conflicts share one sealed state file and leave no journal entries.
// The test follows that file through good, malformed and unreadable content.
TEST_F(SyncObjects, SyncRecords) {
    // No state file yet: every entry is absent.
    EXPECT_EQ(state_of(ObjectKind::Member, "m"), State::Absent);
    ASSERT_TRUE(write_local_object(ObjectKind::Member, "m",
                                   parse(R"({"holderKind":"device","publicKey":"k","name":"N","addedMs":5})")));
    ASSERT_TRUE(write_local_object(ObjectKind::Reservation, "knowledge", parse(R"({"device":"TV-1","untilMs":9})")));
    ASSERT_TRUE(write_local_object(
        ObjectKind::Conflict, "c1",
        parse(R"({"objectKind":"recording","objectId":"r","field":"text","title":"T","value":{"a":[1]},"createdMs":3})")));
    // The text comes out with its member names in alphabetical order, not in the order they were
    // sent.
    EXPECT_EQ(json::to_json(read(ObjectKind::Member, "m")), R"({"addedMs":5,"holderKind":"device","name":"N","publicKey":"k"})");
    EXPECT_EQ(json::to_json(read(ObjectKind::Reservation, "knowledge")), R"({"device":"TV-1","untilMs":9})");
    EXPECT_EQ(*read(ObjectKind::Conflict, "c1").find("value"), parse(R"({"a":[1]})"));
    EXPECT_TRUE(snapshot_sync_journal().empty());

    // Decodes the file directly and bypasses the state held in memory, so it shows what has really
    // been written.
    auto decoded = [] { return decode_sync_state(sync_state_path()); };
    const SyncState before = *decoded();
    // A malformed member succeeds and rewrites the same state.
    fs::remove(sync_state_path());
    // The file was removed just before, so being able to decode it proves that this call wrote it,
    // and wrote the full state from memory.
    ASSERT_TRUE(write_local_object(ObjectKind::Member, "m", parse(R"({"holderKind":"device"})")));
    EXPECT_EQ(*decoded(), before);
    // A malformed conflict or reservation touches nothing, even with the cache unloaded.
    drop_sync_state();
    const std::string file = sync_test::file_bytes(sync_state_path());
    // The conflict has no value member at all. A value that is present but null does read, as the
    // conflict in the round trip of the other kinds shows. The reservation below lacks untilMs.
    EXPECT_EQ(code_of(write_local_object(ObjectKind::Conflict, "c1",
                                         parse(R"({"objectKind":"recording","objectId":"r","field":"f","title":"T","createdMs":3})"))),
              "E-APP-03");
    EXPECT_EQ(code_of(write_local_object(ObjectKind::Reservation, "x", parse(R"({"device":"d"})"))), "E-APP-03");
    EXPECT_EQ(sync_test::file_bytes(sync_state_path()), file);
    // Deleting an entry that does not exist succeeds.
    ASSERT_TRUE(write_local_object(ObjectKind::Reservation, "none", std::nullopt));
    ASSERT_TRUE(write_local_object(ObjectKind::Member, "m", std::nullopt));
    EXPECT_EQ(state_of(ObjectKind::Member, "m"), State::Absent);

    // An unreadable state file: absent on reading. The state is the vault's
    // to give again, so the first writer keeps the file aside and goes on
    // from a fresh state; a writer that cannot keep it aside writes nothing.
    drop_sync_state();
    std::ofstream(sync_state_path(), std::ios::binary | std::ios::trunc) << "broken";
    // Reading gives Absent and leaves the broken file where it is; moving it aside is left to the
    // first write.
    EXPECT_EQ(state_of(ObjectKind::Conflict, "c1"), State::Absent);
    EXPECT_EQ(state_of(ObjectKind::Reservation, "knowledge"), State::Absent);
    // With the move made to fail, the write has to fail too: going on would replace the one copy
    // of the damaged file. Even a deletion is a write in this sense.
    storage::testing::set_damaged_move_fault(true);
    EXPECT_FALSE(write_local_object(ObjectKind::Reservation, "knowledge", std::nullopt));
    storage::testing::set_damaged_move_fault(false);
    EXPECT_EQ(sync_test::file_bytes(sync_state_path()), "broken");
    // Deleting a member that is not there is enough to set the recovery going: the old bytes end
    // up in exactly one copy and a state that decodes takes their place.
    ASSERT_TRUE(write_local_object(ObjectKind::Member, "m", std::nullopt));
    const auto copies = test_support::damaged_copies(sync_state_path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(test_support::file_content(copies[0]), "broken");
    EXPECT_TRUE(decoded());
}

// Each singleton treats local content differently. The knowledge state takes the sent notes but
// keeps its linked folders, the graph replaces its automatic merges but keeps its cluster names,
// and the dossiers are replaced as a whole.
TEST_F(SyncObjects, KnowledgeSingletons) {
    ASSERT_TRUE(kn::commit_knowledge_state([](kn::UserState& s, std::uint64_t now) -> Status {
        kn::save_note(s, "n-local", "only here", now);
        s.linkedFolders.push_back(kn::LinkedFolder{});
        s.linkedFolders.back().path = "/home/anna/notes";
        return {};
    }));
    kn::GraphStore g;
    g.autoMerges["a"] = "b";
    g.clusterNames["c"] = "Gruppe";
    ASSERT_TRUE(kn::save_knowledge_graph_store(kn::knowledge_graph_path(), g));
    {
        // The access object ends with this block, before the caches are cleared below.
        auto d = kn::lock_knowledge_dossiers();
        ASSERT_TRUE(kn::load_dossier_cache(d));
        kn::insert_dossier(d, "local-node", {"fp", "Lokal", 1, false});
        ASSERT_TRUE(kn::save_knowledge_dossiers(kn::knowledge_dossiers_path(), d));
    }
    kn::clear_knowledge_caches();
    // The preparation used the stores' own write paths, so the journal is emptied to leave just
    // the entries of the object writes for the final check.
    clear_journal();

    json::Value state = read(ObjectKind::KnowledgeState, "*");
    json::Object& so = *state.as_object();
    so.insert_or_assign("notes", parse(R"({"n-remote":{"text":"von dort","updatedMs":4}})"));
    // An empty list is sent on purpose. The folder linked on this device must survive it, since
    // its path means something here alone.
    so.insert_or_assign("linkedFolders", parse("[]"));
    ASSERT_TRUE(write_local_object(ObjectKind::KnowledgeState, "*", state)) ;
    const kn::UserState s = *kn::load_knowledge_state();
    EXPECT_EQ(s.notes.size(), 1u);
    EXPECT_TRUE(s.notes.contains("n-remote"));
    ASSERT_EQ(s.linkedFolders.size(), 1u);
    EXPECT_EQ(s.linkedFolders[0].path, "/home/anna/notes");

    ASSERT_TRUE(write_local_object(ObjectKind::KnowledgeGraph, "*", parse(R"({"autoMerges":{"x":"y"}})")));
    {
        // Dropping the cache makes the load below read the file, so the merge is checked as saved
        // and not as held in memory.
        kn::drop_knowledge_graph_cache();
        auto access = kn::lock_knowledge_graph_store();
        ASSERT_TRUE(kn::load_knowledge_graph_store(access));
        EXPECT_EQ(access.store().autoMerges, (kn::IdMap<std::string>{{"x", "y"}}));
        EXPECT_EQ(access.store().clusterNames.at("c"), "Gruppe");
    }
    const std::string graph_file = sync_test::file_bytes(kn::knowledge_graph_path());
    // The members are checked as well as the outer shape: a list in place of the map and a number
    // in place of a merge target are both refused, and the file stays byte for byte the same.
    for (const char* bad : {R"([])", R"({"autoMerges":[1]})", R"({"autoMerges":{"a":1}})"}) {
        EXPECT_EQ(code_of(write_local_object(ObjectKind::KnowledgeGraph, "*", parse(bad))), "E-APP-03") << bad;
    }
    EXPECT_EQ(sync_test::file_bytes(kn::knowledge_graph_path()), graph_file);
    // A member that is left out counts as empty, so this removes the merge from x to y instead of
    // keeping it.
    ASSERT_TRUE(write_local_object(ObjectKind::KnowledgeGraph, "*", parse("{}")));
    EXPECT_EQ(json::to_json(read(ObjectKind::KnowledgeGraph, "*")), R"({"autoMerges":{}})");

    ASSERT_TRUE(write_local_object(ObjectKind::Dossier, "*",
                                   parse(R"({"dossiers":{"remote-node":{"fingerprint":"f","text":"Dort","updatedMs":2,"aiGenerated":true}}})")));
    const kn::DossierMap d = *kn::read_knowledge_dossiers(kn::knowledge_dossiers_path());
    // One entry remains, so local-node is gone: dossiers from the object replace the local ones
    // and are not merged with them.
    EXPECT_EQ(d.size(), 1u);
    EXPECT_TRUE(d.contains("remote-node"));
    EXPECT_EQ(code_of(write_local_object(ObjectKind::Dossier, "*", parse(R"({"dossiers":[1]})"))), "E-APP-03");

    // Deleted singletons change nothing.
    const std::string state_file = sync_test::file_bytes(kn::knowledge_state_path());
    // For these kinds a write without a value is accepted and ignored, so a deletion coming from
    // elsewhere cannot wipe a store that exists once per device.
    for (ObjectKind kind : {ObjectKind::Profile, ObjectKind::Folders, ObjectKind::KnowledgeState,
                            ObjectKind::KnowledgeGraph, ObjectKind::Dossier}) {
        EXPECT_TRUE(write_local_object(kind, "*", std::nullopt));
    }
    EXPECT_EQ(sync_test::file_bytes(kn::knowledge_state_path()), state_file);
    // Graph writes journal nothing; state and dossiers once each.
    EXPECT_EQ(journal(), (std::vector<std::string>{"dossier:*", "knowledge-state:*"}));
}

}  // namespace
}  // namespace dovar::sync

namespace dovar::sync {
namespace {

// An embedder that only names its model.
class NamedEmbedder final : public TextEmbedder {
public:
    explicit NamedEmbedder(std::string model) : model_(std::move(model)) {}
    std::string model_id() const override { return model_; }
    // Agrees with the two-element vectors returned below and with the dimensions of 2 that
    // pack_for announces.
    std::size_t dimension() const override { return 2; }
    // One constant vector per text is enough, because these tests depend on the model name and not
    // on the numbers.
    Result<std::vector<std::vector<float>>> embed_documents(std::span<const std::string> texts) override {
        return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1, 0});
    }
    Result<std::vector<float>> embed_query(std::string_view) override { return std::vector<float>{1, 0}; }

private:
    std::string model_;
};

// A knowledge source is spread over several stores: the contribution in the graph, the record in
// the ingest ledger, and the source and label vectors in the vector store. The object, called a
// pack here, joins them, so the helpers fill and read the stores one at a time to show which of
// them a write reached.
class KnowledgeSourceObjects : public SyncObjects {
protected:
    // The provider stays set beyond a single test, so it is removed to let the next one start
    // without an embedder.
    void TearDown() override {
        set_embedder_provider(nullptr);
        SyncObjects::TearDown();
    }
    void use_embedder(std::string model) {
        auto e = std::make_shared<NamedEmbedder>(std::move(model));
        // The provider captures the shared pointer by value, which keeps the embedder alive after
        // this function returns.
        set_embedder_provider([e] { return e; });
    }
    // A source with its contribution, ingest record and vectors, each written by its store.
    void write_source(const std::string& id, const std::string& model) {
        kn::Contribution c;
        c.sourceId = id;
        c.title = "Quelle";
        c.fingerprint = "fp-c";
        c.updatedMs = 11;
        // node-a is mentioned twice to show that its label vector enters the pack once.
        c.mentions = {{"node-a", kn::NodeKind::Topic, "A", {}, false, std::nullopt, false},
                      {"node-b", kn::NodeKind::Person, "B", {}, false, std::nullopt, false},
                      {"node-a", kn::NodeKind::Topic, "A", {}, false, std::nullopt, false}};
        // Saves a newly built graph, so whatever the graph file held before is replaced and not
        // extended.
        kn::GraphStore g;
        g.contributions[id] = c;
        ASSERT_TRUE(kn::save_knowledge_graph_store(kn::knowledge_graph_path(), g));
        // The label other is mentioned nowhere in the contribution. It has to stay in the store
        // and out of the pack.
        ASSERT_TRUE(store_source_vectors(model, id, {1, -2},
                                         {{"node-a", {kn::NodeKind::Topic, {3, 4}}}, {"other", {std::nullopt, {5}}}}));
        {
            auto ingest = kn::lock_knowledge_ingest();
            ASSERT_TRUE(kn::load_knowledge_ingest(ingest));
            kn::insert_ingest_record_entry(ingest->ledger, id, kn::Record{kn::SourceKind::Recording, "fp-r", {"s1"}, 12, std::nullopt});
        }
        ASSERT_TRUE(kn::save_knowledge_ingest());
        // The stores now hold the source in memory too. Clearing that makes the tests read what
        // was written to disk.
        kn::clear_knowledge_caches();
    }
    // Drops the graph cache first, so the answer always comes from the file.
    static std::optional<kn::Contribution> contribution(const std::string& id) {
        kn::drop_knowledge_graph_cache();
        return kn::find_graph_contribution(id);
    }
    // The contribution carries the source id x, yet the tests find it under id_: the object id
    // decides here as well.
    static json::Value titled_contribution(std::string title) {
        kn::Contribution c;
        c.sourceId = "x";
        c.title = std::move(title);
        c.fingerprint = "f";
        return write_contribution_value(c);
    }
    // Reads the vector file itself, not a copy in memory.
    static kn::VectorStore vectors() { return *kn::read_knowledge_vectors(kn::knowledge_vectors_path()); }

    const std::string id_ = "0190a3c4-0000-7000-8000-000000000001";
};

TEST_F(KnowledgeSourceObjects, ReadsAndWritesBackWithTheReceivingClock) {
    write_source(id_, "embed-a");
    json::Value pack = read(ObjectKind::KnowledgeSource, id_);
    const json::Object& o = *pack.as_object();
    EXPECT_EQ(*o.at("sourceKind").as_string(), "recording");
    // The version is the fingerprint of the ingest record, fp-r, and not that of the contribution,
    // fp-c. The contribution's is used when there is no record.
    EXPECT_EQ(*o.at("sourceVersion").as_string(), "fp-r");
    EXPECT_EQ(*o.at("modelId").as_string(), "embed-a");
    EXPECT_EQ(json::to_json(o.at("sourceVector")), "[1,-2]");
    // Only the labels the mentions name, each once.
    EXPECT_EQ(o.at("labelVectors").as_object()->size(), 1u);
    EXPECT_TRUE(o.at("labelVectors").as_object()->contains("node-a"));
    EXPECT_TRUE(o.at("searchVectors").is_null());  // the search index has no entry for it
    EXPECT_EQ(state_of(ObjectKind::KnowledgeSource, "unknown"), State::Absent);

    empty_data_folder();
    clock().set_ms(1'800'000'000'000);
    ASSERT_TRUE(write_local_object(ObjectKind::KnowledgeSource, id_, pack));
    // Both times are set by the receiving device's clock; the sender's 11 and 12 are not taken
    // over.
    EXPECT_EQ(contribution(id_)->updatedMs, 1'800'000'000'000u);
    EXPECT_EQ(kn::find_ingest_record(id_)->indexedMs, 1'800'000'000'000u);
    json::Value again = read(ObjectKind::KnowledgeSource, id_);
    json::Object& a = *again.as_object();
    // Puts the sender's two times back into the copy that was read again. After that the packs
    // must be equal, so the times are the one thing a write may change.
    a.at("contribution").as_object()->insert_or_assign("updatedMs", o.at("contribution").find("updatedMs") ? *o.at("contribution").find("updatedMs") : json::Value());
    a.at("record").as_object()->insert_or_assign("indexedMs", *o.at("record").find("indexedMs"));
    EXPECT_EQ(again, pack);
    // A pack written from sync makes no journal entry.
    EXPECT_TRUE(journal().empty());
}

// Vectors from different models cannot be compared, so the pack's model id is checked twice:
// against the model of the local vector store and against the current embedder. The contribution
// does not depend on a model and is written in any case.
TEST_F(KnowledgeSourceObjects, ModelIdsGateTheVectors) {
    write_source(id_, "embed-a");
    // Builds a pack that names the same model for the source vector and the search vectors. The
    // source vector [9] is easy to tell from the stored [1, -2].
    auto pack_for = [&](const char* model) {
        json::Value v = parse(std::string(R"({"modelId":")") + model + R"(","sourceVector":[9],)" +
                              R"("searchVectors":{"modelId":")" + model + R"(","dimensions":2,"chunks":[]}})");
        v.as_object()->emplace("contribution", titled_contribution("T"));
        return v;
    };
    // The local store holds other vectors: untouched, the contribution still written.
    ASSERT_TRUE(write_local_object(ObjectKind::KnowledgeSource, id_, pack_for("embed-b")));
    EXPECT_EQ(vectors().sources.at(id_), (std::vector<std::int8_t>{1, -2}));
    EXPECT_EQ(contribution(id_)->title, "T");
    // Without an embedder the search vectors wait whatever their model.
    EXPECT_TRUE(search::has_pending_search_vectors(id_));
    // Clears what the first write left waiting; otherwise the check after the next write would
    // find the old entry.
    search::testing::reset_pending_search_vectors();
    // The store's model matches, the embedder's does not.
    use_embedder("embed-c");
    ASSERT_TRUE(write_local_object(ObjectKind::KnowledgeSource, id_, pack_for("embed-a")));
    // The pack and the store agree on embed-a, but the embedder is embed-c, and that alone keeps
    // the stored vector from being replaced.
    EXPECT_EQ(vectors().sources.at(id_), (std::vector<std::int8_t>{1, -2}));
    // With an embedder of another model the search vectors are not put on hold. Waiting is for the
    // time when no embedder is known yet.
    EXPECT_FALSE(search::has_pending_search_vectors(id_));
    // Both match.
    use_embedder("embed-a");
    ASSERT_TRUE(write_local_object(ObjectKind::KnowledgeSource, id_, pack_for("embed-a")));
    EXPECT_EQ(vectors().sources.at(id_), std::vector<std::int8_t>{9});
    // The pack brings no label vectors, so node-a and other remain from write_source.
    EXPECT_EQ(vectors().labels.size(), 2u);  // the others stay under the same model
}

// An empty pack and a missing value are opposites: {} succeeds and leaves all that is stored,
// while no value removes the source from the graph, the ledger and the vector store.
TEST_F(KnowledgeSourceObjects, DeletionForgetsAndAnEmptyPackWritesNothing) {
    write_source(id_, "embed-a");
    const std::string graph = sync_test::file_bytes(kn::knowledge_graph_path());
    ASSERT_TRUE(write_local_object(ObjectKind::KnowledgeSource, id_, parse("{}")));
    EXPECT_EQ(sync_test::file_bytes(kn::knowledge_graph_path()), graph);
    EXPECT_EQ(code_of(write_local_object(ObjectKind::KnowledgeSource, id_, parse(R"({"record":5})"))), "E-APP-03");
    EXPECT_EQ(code_of(write_local_object(ObjectKind::KnowledgeSource, id_, parse("7"))), "E-APP-03");

    ASSERT_TRUE(write_local_object(ObjectKind::KnowledgeSource, id_, std::nullopt));
    EXPECT_FALSE(contribution(id_).has_value());
    EXPECT_FALSE(kn::find_ingest_record(id_).has_value());
    EXPECT_FALSE(vectors().sources.contains(id_));
    // Three stores were changed, but the deletion makes one entry, under the source's own id.
    EXPECT_EQ(journal(), std::vector<std::string>{"knowledge-source:" + id_});
}

// The write goes through contribution and vectors before it reaches the ledger, and a failure
// there does not undo the earlier steps. The same pack can be written again once the ledger is
// usable, and that second write completes the source.
TEST_F(KnowledgeSourceObjects, AnUnreadableLedgerFailsAfterTheEarlierSteps) {
    // Stands for indexing work still owed to this source. It may be dropped only when the pack has
    // been stored completely.
    kn::defer_brain_job(kn::Job{id_, kn::SourceKind::Recording, kn::JobAction::Index});
    ASSERT_EQ(kn::deferred_brain_job_list().size(), 1u);
    json::Value pack = parse(
        R"({"modelId":"m","sourceVector":[3],"record":{"kind":"recording","fingerprint":"r","sections":[],"indexedMs":1}})");
    pack.as_object()->emplace("contribution", titled_contribution("T"));
    // No store has been saved in this test yet, so the ledger's folder may not exist, and the
    // stream below would then fail to open.
    fs::create_directories(kn::ingest_ledger_path().parent_path());
    std::ofstream(kn::ingest_ledger_path(), std::ios::binary) << "not sealed";
    EXPECT_FALSE(write_local_object(ObjectKind::KnowledgeSource, id_, pack));
    EXPECT_EQ(contribution(id_)->title, "T");
    // There was no vector store and no embedder to disagree with model m, so the vector was
    // accepted.
    EXPECT_EQ(vectors().sources.at(id_), std::vector<std::int8_t>{3});
    // The job is still there after the failed write, so the source can yet be indexed locally.
    EXPECT_EQ(kn::deferred_brain_job_list().size(), 1u);

    fs::remove(kn::ingest_ledger_path());
    kn::clear_knowledge_caches();
    ASSERT_TRUE(write_local_object(ObjectKind::KnowledgeSource, id_, pack));
    EXPECT_TRUE(kn::find_ingest_record(id_).has_value());
    // The record has arrived with the pack, so indexing the source here again is no longer needed.
    EXPECT_TRUE(kn::deferred_brain_job_list().empty());
}

}  // namespace
}  // namespace dovar::sync

namespace dovar::sync {
namespace {

TEST_F(SyncObjects, DocumentsGoThroughTheDocumentsIndex) {
    const std::string id = "0190a3c4-0000-7000-8000-0000000000d1";
    // The path and linkedRoot are those of another device, and the id differs from the object id.
    // None of the three may decide where the document ends up here.
    json::Value value = parse(R"({"id":"ignored","title":"Notiz","path":"/elsewhere/x.md","linkedRoot":"/elsewhere",)"
                              R"("modifiedMs":9,"sizeBytes":5,"createdMs":1,"updatedMs":2,"recordedMs":3,)"
                              R"("contentHash":"h","error":null,"deleted":false,"text":"Hallo"})");
    ASSERT_TRUE(write_local_object(ObjectKind::Document, id, value));
    json::Value got = read(ObjectKind::Document, id);
    // The object id has replaced the id sent in the value.
    EXPECT_EQ(*got.find("id")->as_string(), id);
    EXPECT_EQ(*got.find("text")->as_string(), "Hallo");
    // Another device cannot make a document here look linked.
    EXPECT_TRUE(got.find("linkedRoot")->is_null());
    EXPECT_EQ(state_of(ObjectKind::Document, "0190a3c4-0000-7000-8000-0000000000d2"), State::Absent);
    // Writing under an id that points outside the folder is an error with a code of its own.
    // Deleting a recording with such an id succeeds instead, since nothing can be stored under it.
    EXPECT_EQ(code_of(write_local_object(ObjectKind::Document, "../x", value)), "E-DATA-01");

    ASSERT_TRUE(write_local_object(ObjectKind::Document, id, std::nullopt));
    auto deleted = read_local_object_fields(ObjectKind::Document, id);
    ASSERT_TRUE(deleted.has_value());
    if (deleted->state == State::Present) {
        // A deleted entry stays in the index, marked, and without its text.
        EXPECT_EQ(*deleted->value.find("deleted")->as_bool(), true);
        EXPECT_EQ(deleted->value.find("text"), nullptr);
    }
    // The documents index journals its list as a whole.
    EXPECT_EQ(journal(), std::vector<std::string>{"document:*"});
}

}  // namespace
}  // namespace dovar::sync

namespace dovar::sync {
namespace {

// Shows which writes leave a trace in the journal: library lists, the knowledge state and the
// dossiers do, under "*", while the graph and the three sync records do not.
TEST_F(SyncObjects, EachHandlerJournalsItsOwnEntries) {
    struct Case {
        ObjectKind kind;
        const char* id;
        const char* value;
        std::vector<std::string> journal;
    };
    // The values are as small as each reader allows, and those for profile, conflict and
    // reservation use the positional array form. An empty object for the knowledge state or the
    // dossiers still makes an entry.
    const Case cases[] = {
        {ObjectKind::Profile, "*", R"(["Anna","Muster","","",["Ziror"],[],[]])", {"profile:*"}},
        {ObjectKind::Person, "p", R"({"id":"p","firstName":"Anna"})", {"person:*"}},
        {ObjectKind::Type, "t", R"({"id":"t"})", {"type:*"}},
        {ObjectKind::Template, "x", R"({"id":"x"})", {"template:*"}},
        {ObjectKind::Folders, "*", R"({"folders":[],"labels":[]})", {"folders:*"}},
        {ObjectKind::KnowledgeState, "*", "{}", {"knowledge-state:*"}},
        {ObjectKind::KnowledgeGraph, "*", "{}", {}},
        {ObjectKind::Dossier, "*", "{}", {"dossier:*"}},
        {ObjectKind::Member, "m", R"({"holderKind":"d","publicKey":"k","name":"n","addedMs":1})", {}},
        {ObjectKind::Conflict, "c", R"(["person","p","firstName","T",null,1])", {}},
        {ObjectKind::Reservation, "knowledge", R"(["TV-1",2])", {}},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that an entry left by the kind before cannot meet or spoil the
        // next expectation.
        clear_journal();
        ASSERT_TRUE(write_local_object(c.kind, c.id, parse(c.value))) << storage::object_kind_name(c.kind);
        EXPECT_EQ(journal(), c.journal) << storage::object_kind_name(c.kind);
    }
    // The terms are the fifth element of the profile array, so this checks that the positions land
    // in the right fields.
    EXPECT_EQ(text::load_profile().terms, std::vector<std::string>{"Ziror"});
    // A profile array with one element too many does not read.
    EXPECT_EQ(code_of(write_local_object(ObjectKind::Profile, "*", parse(R"(["A","","","",[],[],[],1])"))), "E-APP-03");
}

}  // namespace
}  // namespace dovar::sync

namespace dovar::sync {
namespace {

// The kinds beyond the library: knowledge singletons, a document and the sync
// records, read in one data folder and written into an empty one.
TEST_F(SyncObjects, EveryOtherKindRoundTripsIntoAFreshFolder) {
    // Marks and operations appear with their flag both off and on, and the operations use two
    // different variants, so a codec that drops a flag or mixes up the variants changes the second
    // read.
    ASSERT_TRUE(kn::commit_knowledge_state([](kn::UserState& s, std::uint64_t now) -> Status {
        kn::save_note(s, "node-1", "eine Notiz", now);
        s.excluded["src-1"] = kn::Mark{7, false};
        s.included["src-2"] = kn::Mark{8, true};
        s.duplicateDecisions["dup-1"] = kn::DuplicateDecision{kn::DuplicateAction::MakeBase, 9, false};
        s.operations.push_back(kn::ManualOperation{"0190a3c4-0000-7000-8000-0000000000a1", 10, false,
                                                   kn::RenameNode{"node-1", "Neu"}});
        s.operations.push_back(kn::ManualOperation{"0190a3c4-0000-7000-8000-0000000000a2", 11, true,
                                                   kn::MergeNodes{"node-2", "node-1"}});
        return {};
    }));
    kn::GraphStore g;
    g.autoMerges["a"] = "b";
    // A key that starts with # has to come through the round trip like any other.
    g.autoMerges["#c"] = "d";
    ASSERT_TRUE(kn::save_knowledge_graph_store(kn::knowledge_graph_path(), g));
    {
        auto d = kn::lock_knowledge_dossiers();
        ASSERT_TRUE(kn::load_dossier_cache(d));
        kn::insert_dossier(d, "node-1", {"fp", "Text", 3, true});
        // An empty text is a valid dossier and must not be lost as if it were missing.
        kn::insert_dossier(d, "node-2", {"fp2", "", 4, false});
        ASSERT_TRUE(kn::save_knowledge_dossiers(kn::knowledge_dossiers_path(), d));
    }
    const std::string doc = "0190a3c4-0000-7000-8000-0000000000d3";
    // The document and the sync records are created through the object writer itself, so for them
    // the first read already depends on that path.
    ASSERT_TRUE(write_local_object(ObjectKind::Document, doc,
                                   parse(R"({"id":"x","title":"Notiz","sizeBytes":5,"createdMs":1,"updatedMs":2,)"
                                         R"("recordedMs":3,"contentHash":"h","text":"Hallo Welt"})")));
    ASSERT_TRUE(write_local_object(ObjectKind::Member, "m",
                                   parse(R"({"holderKind":"device","publicKey":"k","name":"N","addedMs":5})")));
    ASSERT_TRUE(write_local_object(
        ObjectKind::Conflict, "c",
        parse(R"({"objectKind":"person","objectId":"p","field":"firstName","title":"T","value":null,"createdMs":3})")));
    ASSERT_TRUE(write_local_object(ObjectKind::Reservation, "knowledge", parse(R"({"device":"TV-1","untilMs":9})")));
    // Without clearing the caches here, the snapshots could come from memory instead of from the
    // files just written.
    kn::clear_knowledge_caches();
    drop_sync_state();

    const std::pair<ObjectKind, std::string> objects[] = {
        {ObjectKind::KnowledgeState, "*"}, {ObjectKind::KnowledgeGraph, "*"}, {ObjectKind::Dossier, "*"},
        {ObjectKind::Document, doc},       {ObjectKind::Member, "m"},         {ObjectKind::Conflict, "c"},
        {ObjectKind::Reservation, "knowledge"},
    };
    std::vector<json::Value> before;
    for (const auto& [kind, id] : objects) before.push_back(read(kind, id));
    // These checks make sure that the snapshots have content. Two empty objects would also compare
    // equal after the round trip.
    EXPECT_EQ(before[0].find("notes")->as_object()->size(), 1u);
    EXPECT_EQ(before[0].find("operations")->as_array()->size(), 2u);
    EXPECT_EQ(*before[3].find("text")->as_string(), "Hallo Welt");

    empty_data_folder();
    for (std::size_t i = 0; i < std::size(objects); ++i) {
        ASSERT_TRUE(write_local_object(objects[i].first, objects[i].second, before[i]))
            << storage::object_kind_name(objects[i].first);
    }
    // The writes have filled the caches again. Dropping them makes the comparison run against what
    // reached the disk.
    kn::clear_knowledge_caches();
    drop_sync_state();
    for (std::size_t i = 0; i < std::size(objects); ++i) {
        EXPECT_EQ(read(objects[i].first, objects[i].second), before[i]) << storage::object_kind_name(objects[i].first);
    }
}

// Two ways of deleting are kept apart: a value marked deleted leaves the document in the index
// without its text, while a write without a value takes the row out.
TEST_F(SyncObjects, ADocumentMarkedDeletedIsPresentWithoutItsText) {
    const std::string id = "0190a3c4-0000-7000-8000-0000000000d4";
    const std::string meta = R"("id":"d","title":"Notiz","sizeBytes":5,"createdMs":1,"updatedMs":2,"recordedMs":3,"contentHash":"h")";
    ASSERT_TRUE(write_local_object(ObjectKind::Document, id, parse("{" + meta + R"(,"text":"Hallo"})")));
    EXPECT_EQ(*read(ObjectKind::Document, id).find("text")->as_string(), "Hallo");

    // The text is sent along with the mark on purpose: it must be dropped, and the text stored by
    // the first write must go as well.
    ASSERT_TRUE(write_local_object(ObjectKind::Document, id, parse("{" + meta + R"(,"deleted":true,"text":"Hallo"})")));
    const json::Value marked = read(ObjectKind::Document, id);
    EXPECT_EQ(*marked.find("deleted")->as_bool(), true);
    // find gives a null pointer when the member does not exist, so text is left out altogether and
    // not written as null.
    EXPECT_EQ(marked.find("text"), nullptr);

    // A deleted object removes the row itself.
    ASSERT_TRUE(write_local_object(ObjectKind::Document, id, std::nullopt));
    EXPECT_EQ(state_of(ObjectKind::Document, id), State::Absent);
}

}  // namespace
}  // namespace dovar::sync

namespace dovar::sync {
namespace {

// A source counts as Present as soon as one of its stores knows it. With no ingest record, the
// kind and the version are taken from the contribution: document and fp-only.
TEST_F(KnowledgeSourceObjects, ASourceWithOnlyAContributionIsPresent) {
    kn::Contribution c;
    c.sourceId = id_;
    c.kind = kn::SourceKind::Document;
    c.title = "Nur Beitrag";
    c.fingerprint = "fp-only";
    kn::GraphStore g;
    g.contributions[id_] = c;
    ASSERT_TRUE(kn::save_knowledge_graph_store(kn::knowledge_graph_path(), g));
    // Makes the read below start from the saved graph file.
    kn::clear_knowledge_caches();

    const json::Value pack = read(ObjectKind::KnowledgeSource, id_);
    // The missing record is written as null, so the member is there and find does not return a
    // null pointer.
    EXPECT_TRUE(pack.find("record")->is_null());
    EXPECT_EQ(*pack.find("sourceVersion")->as_string(), "fp-only");
    EXPECT_EQ(*pack.find("sourceKind")->as_string(), "document");
    // Missing parts are not all shown alike: label vectors become an empty object, search vectors
    // null.
    EXPECT_TRUE(pack.find("labelVectors")->as_object()->empty());
    EXPECT_TRUE(pack.find("searchVectors")->is_null());
}

}  // namespace
}  // namespace dovar::sync
