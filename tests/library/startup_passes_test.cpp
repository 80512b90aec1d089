/*
 * Runs three clean-up passes over saved recordings: one deletes by age, one deletes failed
 * recognitions without text, and one removes leftover scratch folders. The tests save recordings
 * first, because a pass judges them by what the library has stored. They then compare the count a
 * pass returns with what is left in the index or on disk.
 */
#include "dovar/library/startup_passes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "library_fixture.h"

namespace dovar {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kNow = 1'750'000'000'000;

class library_startup : public library_test::LibraryTest {};

TEST_F(library_startup, OldAndFailedRecordingsGoTheOthersStay) {
    FakeClock clock(kNow);
    // The age limit lies between the 91 days here and the 89 days of the next recording. A folder
    // and a label do not protect an old recording.
    Vorgang old = dictation("alt", kNow - 91 * kDay);
    old.folderId = "folder";
    old.labels = {"label"};
    const Vorgang young = dictation("jung", kNow - 89 * kDay);
    Vorgang failed = dictation("", kNow);
    failed.status = VorgangStatus::Error;
    failed.errorCode = "E-ASR-02";
    Vorgang failed_with_word = failed;
    // The copy needs its own id, or saving it would overwrite the first failed recording. Its
    // single word of text is enough to keep it.
    failed_with_word.id = new_vorgang(VorgangKind::Dictation, {}, "").id;
    failed_with_word.text = "Wort";
    Vorgang other_error = failed;
    other_error.id = new_vorgang(VorgangKind::Dictation, {}, "").id;
    other_error.errorCode = "E-ASR-01";
    for (const Vorgang* v :
         std::initializer_list<const Vorgang*>{&old, &young, &failed, &failed_with_word, &other_error})
        ASSERT_TRUE(save_vorgang(*v));

    EXPECT_EQ(delete_expired_recordings(clock), 1u);
    EXPECT_EQ(delete_failed_recognitions(), 1u);
    EXPECT_THAT(index_ids(), UnorderedElementsAre(young.id, failed_with_word.id, other_error.id));
    EXPECT_EQ(load_vorgang(old.id).error().code, "E-DATA-01");
    EXPECT_EQ(load_vorgang(failed.id).error().code, "E-DATA-01");
    EXPECT_EQ(delete_expired_recordings(clock), 0u);
}

TEST_F(library_startup, PassesAreSkippedWithAnUnreadableIndex) {
    FakeClock clock(kNow);
    // Created 1 ms after the epoch, so it is far past the age limit: the zeros below come from the
    // damaged index.
    ASSERT_TRUE(save_vorgang(dictation("alt", 1)));
    std::ofstream(index_path()) << "damaged";
    EXPECT_EQ(delete_expired_recordings(clock), 0u);
    EXPECT_EQ(delete_failed_recognitions(), 0u);
}

TEST_F(library_startup, ScratchFoldersOfFinishedRecordingsAreRemoved) {
    const fs::path scratch = root() / "aufnahmen";
    const Vorgang done = dictation();
    Vorgang failed = dictation();
    failed.status = VorgangStatus::Error;
    const Vorgang linked = dictation();
    for (const Vorgang* v : std::initializer_list<const Vorgang*>{&done, &failed, &linked})
        ASSERT_TRUE(save_vorgang(*v));
    // An id that no saved recording has; its folder must stay.
    const std::string unsaved = "0f8fad5b-d9cb-469f-a165-70867728950e";
    for (const auto& id : {done.id, failed.id, unsaved}) {
        fs::create_directories(scratch / id);
        std::ofstream(scratch / id / "capture.f32") << "samples";
    }
    fs::create_directory(scratch / "not-a-recording");
    const fs::path outside = root() / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "keep") << "keep";
    // The link stands where a scratch folder would be, so the loop above leaves out linked.id:
    // creating a link over an existing folder would throw.
    fs::create_directory_symlink(outside, scratch / linked.id);

    // The two are the folder of the finished recording and the link.
    EXPECT_EQ(clean_recording_scratch_folders(), 2u);
    EXPECT_THAT(names_in(scratch), UnorderedElementsAre(failed.id, unsaved, "not-a-recording"));
    EXPECT_TRUE(fs::exists(outside / "keep"));  // the link went, not its target
    EXPECT_TRUE(fs::exists(scratch / failed.id / "capture.f32"));

    fs::remove_all(scratch);
    EXPECT_EQ(clean_recording_scratch_folders(), 0u);  // nothing to list
}

}  // namespace
}  // namespace dovar
