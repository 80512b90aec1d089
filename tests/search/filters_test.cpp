// The filters on a fixture library: about thirty chunks in German, English
// and other languages, a folder tree with one locked folder, labels and kinds.

#include <gtest/gtest.h>

#include <mutex>

#include "dovar/library/folders.hpp"
#include "support.h"

namespace dovar::search {
namespace {

using test::chunk;

// texts must not be empty: SetUp uses texts[0] both as the title of the source and as its title
// chunk, and the remaining texts as body chunks.
struct FixtureSource {
    std::string id;
    std::string language;
    std::optional<std::string> folder;
    std::vector<std::string> labels;
    std::optional<std::string> category;
    std::uint64_t recordedMs;
    SourceKind kind;
    std::vector<std::string> texts;
};

// Built on the first call and shared afterwards. All nine sources contain a form of "Haushalt" or
// "Budget" that the table's query finds, so a source missing from a result was removed by a filter
// or a lock and not by the wording. A changed text must keep that property.
const std::vector<FixtureSource>& fixture_sources() {
    static const std::vector<FixtureSource> sources = {
        {"r-plan", "de", "f-work", {"l-fin"}, "meeting", 1000, SourceKind::Recording,
         {"Haushaltsplanung", "Wir besprechen den Haushalt für das nächste Jahr.", "Die Kosten steigen weiter.",
          "Der Haushalt braucht Reserven."}},
        {"r-river", "de", "f-sub", {}, "note", 2000, SourceKind::Recording,
         {"Häuser am Fluss", "Die Häuser am Fluss wurden im Frühling renoviert.", "Der Haushalt der Stadt zahlt."}},
        {"r-budget", "en", std::nullopt, {"l-fin", "l-x"}, "note", 3000, SourceKind::Recording,
         {"Budget meeting", "The budget meeting covered the household costs.", "Houses were on the agenda."}},
        {"r-secret", "de", "f-secret", {"l-fin"}, "meeting", 4000, SourceKind::Recording,
         {"Geheim", "Der geheime Haushalt bleibt verschlossen.", "Niemand darf den Haushalt sehen."}},
        {"r-below-secret", "de", "f-secret-child", {}, std::nullopt, 4500, SourceKind::Recording,
         {"Darunter", "Auch dieser Haushalt ist verschlossen."}},
        {"d-notes", "", std::nullopt, {}, std::nullopt, 5000, SourceKind::Document,
         {"Notizen", "Notizen zum Haushalt und zum Budget.", "und noch mehr"}},
        {"r-fr", "fr", "f-work", {}, "dictation", 6000, SourceKind::Recording,
         {"Budget maison", "Le budget de la maison est prêt.", "Haushalt auf Französisch: budget."}},
        {"r-tr", "tr", std::nullopt, {}, "dictation", 7000, SourceKind::Recording,
         {"Bütçe", "Ev bütçesi hazır.", "Haushalt ve bütçe."}},
        {"r-other", "other", "f-other", {"l-x"}, "note", 8000, SourceKind::Recording,
         {"Vermischtes", "Der Haushalt wird erwähnt.", "Sonst nichts.", "Noch ein Satz."}},
    };
    return sources;
}

class FiltersTest : public test::SearchTest {
protected:
    void SetUp() override {
        test::SearchTest::SetUp();
        // The loader succeeds with an empty list, so the searches run on the index installed at
        // the end of SetUp.
        testing::set_recording_index_loader([] { return Result<std::vector<IndexEntry>>(std::vector<IndexEntry>{}); });
        // Just "f-secret" carries a password hash. "f-secret-child" has none and must be closed
        // through its parent, which the source "r-below-secret" checks.
        std::vector<StoredFolder> folders = {
            {"f-work", "Arbeit", std::nullopt, "slate", std::nullopt, 1},
            {"f-sub", "Unterordner", "f-work", "slate", std::nullopt, 2},
            {"f-secret", "Geheim", std::nullopt, "slate", "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaA", 3},
            {"f-secret-child", "Darunter", "f-secret", "slate", std::nullopt, 4},
            {"f-other", "Andere", std::nullopt, "slate", std::nullopt, 5},
        };
        std::filesystem::create_directories(folders_path().parent_path());
        {
            // The inner block limits the lock to the save, so it is free again before the index is
            // built and the tests search. If the save fails, the fatal check ends SetUp and the
            // test body does not run.
            std::lock_guard lock(folder_store_lock());
            ASSERT_TRUE(save_folders(folders));
        }
        SearchIndex index = make_search_index(0);
        std::size_t chunks = 0;
        for (const FixtureSource& s : fixture_sources()) {
            SourceMeta m;
            m.kind = s.kind;
            m.title = s.texts[0];
            m.recordedMs = s.recordedMs;
            m.folderId = s.folder;
            m.labels = s.labels;
            m.category = s.category;
            m.language = s.language;
            std::vector<ChunkRecord> records;
            for (std::size_t i = 0; i < s.texts.size(); ++i) {
                // The source argument stays blank because add_source receives the id separately.
                records.push_back(chunk("", s.texts[i], i == 0 ? ChunkRole::Title : ChunkRole::Body));
            }
            chunks += records.size();
            test::add_source(index, s.id, m, records);
        }
        // Guards the fixture size: adding or removing a text means changing this number as well.
        ASSERT_EQ(chunks, 28U);
        test::install_index(std::move(index));
    }

    // Reduces hits to distinct sources, so neither the order nor several hits from one source
    // affect the comparison.
    static std::set<std::string> sources_of(const std::vector<SearchHit>& hits) {
        std::set<std::string> out;
        for (const SearchHit& h : hits) out.insert(h.sourceId);
        return out;
    }
};

TEST_F(FiltersTest, FilterTable) {
    using Set = std::set<std::string>;
    // The nine fixture sources without the two that lie in or below the locked folder.
    const Set all_open = {"r-plan", "r-river", "r-budget", "d-notes", "r-fr", "r-tr", "r-other"};
    struct Case {
        const char* name;
        SearchFilters f;
        Set expected;
    };
    // Starts from default filters and sets what the lambda changes; a field left unset does not
    // restrict the search.
    auto with = [](auto change) {
        SearchFilters f;
        change(f);
        return f;
    };
    // An empty sourceIds set differs from an unset one: it lets nothing through. Naming "r-secret"
    // or its folder does not open the lock. A folder filter includes its subfolders, so "f-work"
    // also yields "r-river" from "f-sub". Both time limits are inclusive: 3000 to 3000 still finds
    // the source recorded at 3000.
    const std::vector<Case> cases = {
        {"none: locked folders never show", {}, all_open},
        {"sourceIds empty", with([](auto& f) { f.sourceIds.emplace(); }), {}},
        {"sourceIds", with([](auto& f) { f.sourceIds = std::set<std::string, std::less<>>{"r-tr", "r-secret"}; }), {"r-tr"}},
        {"folder subtree", with([](auto& f) { f.folderId = "f-work"; }), {"r-plan", "r-river", "r-fr"}},
        {"sub folder only", with([](auto& f) { f.folderId = "f-sub"; }), {"r-river"}},
        {"locked folder filter", with([](auto& f) { f.folderId = "f-secret"; }), {}},
        {"category", with([](auto& f) { f.category = "note"; }), {"r-river", "r-budget", "r-other"}},
        {"label", with([](auto& f) { f.labelId = "l-fin"; }), {"r-plan", "r-budget"}},
        {"from = to", with([](auto& f) { f.fromMs = 3000; f.toMs = 3000; }), {"r-budget"}},
        {"from", with([](auto& f) { f.fromMs = 6000; }), {"r-fr", "r-tr", "r-other"}},
        {"documents", with([](auto& f) { f.sourceKind = SourceKind::Document; }), {"d-notes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit of 40 is above the 28 chunks of the fixture, so no expected source can be lost
        // to it.
        EXPECT_EQ(sources_of(run_hybrid_search("Haushalt budget", 40, c.f)), c.expected);
    }
}

TEST_F(FiltersTest, LanguagesAndMatchedParts) {
    // German stems find "Häuser" for "Haus"; "und" is a stop word in German
    // but counts in the "" engine of the document.
    const auto haus = run_hybrid_search("Haus", 40, {});
    ASSERT_FALSE(haus.empty());
    EXPECT_EQ(haus[0].sourceId, "r-river");
    // "Häuser" stands in both the title and the body of this source, and the title chunk is
    // expected first.
    EXPECT_EQ(haus[0].part, HitPart::Title);
    // Both body chunks of the document contain the word; the set counts them as one source.
    const auto und = run_hybrid_search("und", 40, {});
    std::set<std::string> got;
    for (const auto& h : und) got.insert(h.sourceId);
    EXPECT_EQ(got, std::set<std::string>{"d-notes"});
    // German stop words only: the German engines find nothing, the "" engine
    // of the "other" recording still does.
    got.clear();
    for (const auto& h : run_hybrid_search("der die das", 40, {})) got.insert(h.sourceId);
    // The word that matches is the "Der" at the start of "Der Haushalt wird erwähnt."
    EXPECT_EQ(got, std::set<std::string>{"r-other"});
}

// When the folder list cannot be read, it is unknown which folders are locked, so sources in any
// folder disappear, even those in the unlocked "f-work". The three sources without a folder stay
// visible.
TEST_F(FiltersTest, AnUnreadableFolderFileClosesEveryFolder) {
    // Overwrites the list that SetUp saved, so the failure comes from reading the content and not
    // from a missing file.
    test::write_bytes(folders_path(), "damaged");
    SearchFilters f;
    f.folderId = "f-work";
    EXPECT_TRUE(run_hybrid_search("Haushalt", 40, f).empty());
    EXPECT_EQ(sources_of(run_hybrid_search("Haushalt budget", 40, {})),
              (std::set<std::string>{"r-budget", "d-notes", "r-tr"}));
}

}  // namespace
}  // namespace dovar::search
