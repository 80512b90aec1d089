// The built store writers journal their changes once the sync area is installed.

#include <gtest/gtest.h>

#include <functional>

#include "dovar/library/folders.hpp"
#include "dovar/library/labels.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/llm/templates.hpp"
#include "dovar/text/profile.hpp"
#include "sync_fixture.h"

namespace dovar::sync {
namespace {

// Gives each test a data folder with the subfolders the writers need and a journal that is already
// switched on. The tests then look at the journal's keys and not at the files written.
class SyncStoreWriters : public sync_test::SyncTest {
protected:
    // The base class goes first, since data() is used right after it. The caches live in the
    // process and not in the folder, so without clearing them a test could see types or templates
    // loaded by an earlier one.
    void SetUp() override {
        SyncTest::SetUp();
        std::filesystem::create_directories(data() / "vorgaenge");
        std::filesystem::create_directories(data() / "profil");
        clear_recording_type_caches();
        llm::clear_templates_cache();
        set_sync_journal_enabled(true, "TV-ABCD-EFGH");
    }
    // The caches are emptied while the base fixture is still up, so the next test in this process
    // does not inherit them.
    void TearDown() override {
        clear_recording_type_caches();
        llm::clear_templates_cache();
        SyncTest::TearDown();
    }

    // Keeps the order of the snapshot, and the tests compare whole lists, so an additional key or
    // another order fails as well as a missing one.
    static std::vector<std::string> keys() {
        std::vector<std::string> out;
        for (const auto& e : snapshot_sync_journal()) out.push_back(journal_key(e.kind, e.object));
        return out;
    }
};

Person person(std::string id, std::string first) {
    Person p;
    p.id = std::move(id);
    p.firstName = std::move(first);
    return p;
}

// Every call builds a new entry, so a case has to take the id from the very object it saves.
Vorgang finished_recording() {
    Vorgang v = new_vorgang(VorgangKind::Dictation, VorgangOrigin::Hotkey, "microphone");
    v.status = VorgangStatus::Done;
    v.text = "eins zwei drei";
    v.title = "Titel";
    return v;
}

TEST_F(SyncStoreWriters, EachWriterLeavesItsKey) {
    struct Case {
        const char* what;
        // The writer reports the id it used through the parameter, since the expected key can only
        // be built once the recording exists. Writers of whole lists leave it empty and expect a
        // key ending in "*".
        std::function<Status(std::string& id)> write;
        std::function<std::vector<std::string>(const std::string& id)> expected;
    };
    const Case cases[] = {
        {"recording saved",
         [](std::string& id) {
             Vorgang v = finished_recording();
             id = v.id;
             return save_vorgang(v);
         },
         [](const std::string& id) { return std::vector<std::string>{"recording:" + id}; }},
        {"recording audio",
         [](std::string& id) {
             Vorgang v = finished_recording();
             id = v.id;
             const std::vector<float> samples(1'600, 0.25f);
             // The recording itself is never saved here, and only the audio key is expected:
             // storing sound does not mark the recording as changed.
             return store_recording_audio(id, samples);
         },
         [](const std::string& id) { return std::vector<std::string>{"audio:" + id}; }},
        {"recording deleted",
         [](std::string& id) {
             Vorgang v = finished_recording();
             id = v.id;
             // The deletion needs something to delete, and a failed save is returned as the
             // outcome of the case.
             if (auto saved = save_vorgang(v); !saved) return saved;
             // Switching off and on empties the journal. The save has already left the recording's
             // key, so without this step the case could not tell whether the deletion wrote one
             // itself.
             set_sync_journal_enabled(false, "");
             set_sync_journal_enabled(true, "TV-ABCD-EFGH");
             // The audio key is expected although no sound was stored in this case: deletion marks
             // both parts without regard to what was there.
             return delete_recording_data(id);
         },
         [](const std::string& id) { return std::vector<std::string>{"audio:" + id, "recording:" + id}; }},
        {"people", [](std::string&) { return save_people(std::vector<Person>{person("p1", "Anna")}); },
         [](const std::string&) { return std::vector<std::string>{"person:*"}; }},
        {"recording types",
         [](std::string&) {
             // The types are saved exactly as loaded, so the key comes from the act of saving and
             // not from a comparison of contents. A failed load is repacked, because its result
             // type is not Status.
             auto types = load_recording_types();
             if (!types) return Status(std::unexpected(types.error()));
             return save_recording_types(*types);
         },
         [](const std::string&) { return std::vector<std::string>{"type:*"}; }},
        {"templates",
         [](std::string&) {
             auto templates = llm::load_templates();
             if (!templates) return Status(std::unexpected(templates.error()));
             return llm::save_templates(*templates);
         },
         [](const std::string&) { return std::vector<std::string>{"template:*"}; }},
        {"profile",
         [](std::string&) {
             text::Profile p;
             p.firstName = "Anna";
             // save_profile returns a result of another type, so success and error are both turned
             // into a Status for the table.
             auto saved = text::save_profile(p);
             if (!saved) return Status(std::unexpected(saved.error()));
             return Status{};
         },
         [](const std::string&) { return std::vector<std::string>{"profile:*"}; }},
        {"folders",
         [](std::string&) {
             // The folder file's writer journals once the store lock is free.
             return modify_folders([](std::vector<StoredFolder>& folders) -> Result<ListChange> {
                 StoredFolder f;
                 f.id = "f1";
                 f.name = "Arbeit";
                 folders.push_back(f);
                 return ListChange::Save;
             });
         },
         [](const std::string&) { return std::vector<std::string>{"folders:*"}; }},
        {"labels",
         [](std::string&) {
             // Labels have no key of their own: a changed label is journaled under the same
             // "folders:*" as a changed folder.
             return modify_labels([](std::vector<Label>& labels) -> Result<ListChange> {
                 labels.push_back({"l1", "Wichtig"});
                 return ListChange::Save;
             });
         },
         [](const std::string&) { return std::vector<std::string>{"folders:*"}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left in the journal. The data folder is not reset, so the
        // cases build on the same files.
        set_sync_journal_enabled(false, "");
        set_sync_journal_enabled(true, "TV-ABCD-EFGH");
        std::string id;
        const Status written = c.write(id);
        // Ends the whole test, not just this case, as the remaining cases run in the same loop.
        ASSERT_TRUE(written) << written.error().code;
        EXPECT_EQ(keys(), c.expected(id));
    }
}

TEST_F(SyncStoreWriters, NothingIsJournaledWhileSyncIsOff) {
    set_sync_journal_enabled(false, "");
    ASSERT_TRUE(save_people(std::vector<Person>{person("p1", "Anna")}));
    ASSERT_TRUE(modify_labels([](std::vector<Label>& labels) -> Result<ListChange> {
        labels.push_back({"l1", "Wichtig"});
        return ListChange::Save;
    }));
    // Switched on only after the writes, and the journal is still empty: changes made while it was
    // off are neither kept back nor added later.
    set_sync_journal_enabled(true, "TV-ABCD-EFGH");
    EXPECT_TRUE(keys().empty());
}

}  // namespace
}  // namespace dovar::sync
