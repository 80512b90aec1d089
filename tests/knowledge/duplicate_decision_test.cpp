// Duplicate fingerprints and the decision on copies while sources are indexed.

#include <gtest/gtest.h>

#include <numeric>

#include "admission_support.h"

namespace dovar::knowledge::test {
namespace {

TEST(DuplicateFingerprint, ExactIsTheBlake3OfThePlainText) {
    // printf 'Guten Morgen, wir besprechen das Budget.' | b3sum
    const Fingerprint f =
        compute_duplicate_fingerprint("Guten Morgen, wir besprechen das Budget.", SourceKind::Document, 7);
    // The expected value comes from an outside tool run on the same bytes, so a test of the code
    // against itself is avoided.
    EXPECT_EQ(f.exact, "61f0e63239f2acad17e98d2d9b642e335c12a4bf9d84a1500685edf99dd8d226");
    EXPECT_EQ(f.size, 40u);
    EXPECT_EQ(f.recordedMs, 7u);
    EXPECT_EQ(f.kind, SourceKind::Document);
    // The size counts characters, not bytes: ü and ß take two bytes each in UTF-8, so this word
    // has 7 bytes but a size of 5.
    EXPECT_EQ(compute_duplicate_fingerprint("Grüße", SourceKind::Recording, 0).size, 5u);
}

// Signatures are compared position by position, so a changed word split, hash or permutation would
// make new signatures incomparable with ones made before. The fixed numbers make such a change
// visible.
TEST(DuplicateFingerprint, FrozenSignatureOfAFixedText) {
    const auto sig = compute_duplicate_fingerprint(
                         "Der schnelle braune Fuchs springt über den faulen Hund, der Fuchs springt.",
                         SourceKind::Recording, 0)
                         .signature;
    ASSERT_EQ(sig.size(), 128u);
    EXPECT_EQ(std::vector<std::uint32_t>(sig.begin(), sig.begin() + 6),
              (std::vector<std::uint32_t>{3058443841U, 1632295745U, 3082118254U, 2183343334U, 3905456682U,
                                          4136825364U}));
    // The sum covers the 122 values not spelled out above. The start value is 64 bits wide because
    // accumulate adds in the type of its start value, and a 32-bit sum would wrap.
    EXPECT_EQ(std::accumulate(sig.begin(), sig.end(), std::uint64_t{0}), 298958416353ULL);
}

// Shingling depends on the number of words: none gives no hash, one or two give a hash per word,
// and three give a single hash for the run. Case and punctuation do not count, so "EINS, zwei;
// drei!" equals "eins zwei drei".
TEST(DuplicateFingerprint, ShinglesByWordCount) {
    const auto one = shingle_hashes("zwei");
    const auto other = shingle_hashes("eins");
    struct Case {
        const char* text;
        std::vector<std::uint64_t> hashes;
    };
    const std::vector<Case> cases = {
        {" ,;- ", {}},
        {"Zwei", one},
        {"zwei eins", {one[0], other[0]}},  // each word, in order
        {"eins zwei drei", shingle_hashes("EINS, zwei; drei!")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shingle_hashes(c.text), c.hashes);
    }
    EXPECT_EQ(shingle_hashes("eins zwei drei").size(), 1u);
    // A text without words gets no signature at all. Filler values would make any two such texts
    // agree in every position.
    EXPECT_TRUE(compute_duplicate_fingerprint("...", SourceKind::Recording, 0).signature.empty());
    EXPECT_EQ(compute_duplicate_fingerprint("zwei eins", SourceKind::Recording, 0).signature,
              minhash_signature(std::vector<std::uint64_t>{one[0], other[0]}));
}

// With p = 2^61 - 1, the inputs p and p + 5 reduce to 0 and 5. The largest 64-bit value reduces to
// 7, since 8p is 2^64 - 8. Hashes that are equal modulo p must therefore give the same signature.
TEST(DuplicateFingerprint, HashesAreReducedModuloThePrimeFirst) {
    constexpr std::uint64_t p = (std::uint64_t{1} << 61) - 1;
    EXPECT_EQ(minhash_signature(std::vector<std::uint64_t>{p, p + 5, ~std::uint64_t{0}}),
              minhash_signature(std::vector<std::uint64_t>{0, 5, ~std::uint64_t{0} % p}));
    EXPECT_TRUE(minhash_signature({}).empty());
}

class Duplicates : public AdmissionTest {
protected:
    // Only records the decision in the user state. The tests run an index job afterwards to have
    // the group decided again.
    void decide(const std::string& id, DuplicateAction action) {
        ASSERT_TRUE(commit_knowledge_state([&](UserState& s, std::uint64_t now) -> Status {
            record_duplicate_decision(s, id, action, {}, now);
            return {};
        }));
    }

    // Works the queue's index jobs one at a time; the number of jobs run.
    int drain(int limit = 20) {
        // The limit ends a run in which jobs keep queueing each other; a return value equal to the
        // limit means the queue may not be empty.
        int n = 0;
        for (; n < limit; ++n) {
            std::optional<Job> next;
            {
                // The job is copied out and erased inside this block, so the ingest lock is
                // released before run works on it.
                IngestAccess a = lock_knowledge_ingest();
                if (!load_knowledge_ingest(a)) break;
                auto& q = a->ledger.queue;
                // Jobs with another action are passed over and stay in the queue, where a later
                // check of queued() would show them.
                const auto it = std::find_if(q.begin(), q.end(), [](const Job& j) { return j.action == JobAction::Index; });
                if (it == q.end()) break;
                next = *it;
                q.erase(it);
            }
            run({*next});
        }
        return n;
    }

    // The id must have an ingest record, since the result is dereferenced. An empty answer means
    // the source is not marked as a copy.
    std::optional<std::string> copy_of(const std::string& id) { return find_ingest_record(id)->duplicateOf; }
};

// The words are numbered and so all differ. An extra word is put at the end and leaves the earlier
// ones as they were, which keeps the two texts near copies.
std::string words(int n, std::string_view extra = "") {
    std::string s = "# Bericht\n\n";
    for (int i = 0; i < n; ++i) s += "wort" + std::to_string(i) + " ";
    s += extra;
    return s + "\n";
}

// The base is the source recorded first, then the longer text, then the smaller id. A make-base
// decision on a member of the group overrides that order.
TEST_F(Duplicates, TheBaseOfAGroup) {
    struct Doc {
        int n;
        std::string body;
        std::uint64_t recorded;
    };
    struct Case {
        const char* name;
        std::vector<Doc> docs;
        std::vector<std::pair<int, DuplicateAction>> decisions;
        int base;
    };
    const std::string text = words(120);
    const std::vector<Case> cases = {
        {"identical texts: the older is the base", {{2, text, 5000}, {1, text, 9000}}, {}, 2},
        {"the same instant: the longer text", {{1, words(120), 5000}, {2, words(120, "ende"), 5000}}, {}, 2},
        {"equal lengths: the smaller id", {{2, text, 5000}, {1, text, 5000}}, {}, 1},
        {"make-base turns the copy into the base", {{1, text, 5000}, {2, text, 9000}}, {{2, DuplicateAction::MakeBase}}, 2},
        {"a make-base on an unrelated source changes nothing", {{1, text, 5000}, {2, text, 9000}},
         {{3, DuplicateAction::MakeBase}}, 1},
    };
    int offset = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own range of ids: the first uses 11 and 12, the second 21 and 22.
        offset += 10;
        // A fresh store for each case.
        clear_knowledge_caches();
        // The caches were dropped just before, so the next load reads the emptied folder and not
        // what the previous case left in memory.
        std::filesystem::remove_all(knowledge_folder());
        std::filesystem::create_directories(knowledge_folder());
        std::vector<Job> jobs;
        for (const auto& d : c.docs) {
            add_document(doc_id(offset + d.n), d.body, d.recorded);
            jobs.push_back(index_job(doc_id(offset + d.n)));
        }
        // The order of jobs matters. In the second case document 1 is indexed first and document
        // 2, the longer, must still become the base; the drain then works whatever was queued for
        // the other member.
        run(jobs);
        (void)drain();
        for (const auto& [n, action] : c.decisions) decide(doc_id(offset + n), action);
        if (!c.decisions.empty()) {
            // One member is enough to have the group decided again. In the make-base case this is
            // document 1, the former base, although the decision was recorded for document 2.
            run({index_job(doc_id(offset + c.docs.front().n))});
            (void)drain();
        }
        const std::string base = doc_id(offset + c.base);
        for (const auto& d : c.docs) {
            const std::string id = doc_id(offset + d.n);
            // Only the base of a group has a contribution; a copy points to the base and has none,
            // so the same text does not count twice.
            if (id == base) {
                EXPECT_EQ(copy_of(id), std::nullopt) << id;
                EXPECT_TRUE(contribution(id)) << id;
            } else {
                EXPECT_EQ(copy_of(id), base) << id;
                EXPECT_FALSE(contribution(id)) << id;
            }
        }
        EXPECT_TRUE(queued().empty());
    }
}

TEST_F(Duplicates, AnIncludedCopyStaysASourceAndTheQueueDrains) {
    const std::string text = words(60);
    const std::string base = doc_id(1);
    const std::string copy = doc_id(2);
    add_document(base, text, 1000);
    add_document(copy, text, 2000);
    run({index_job(base), index_job(copy)});
    // The pair must first be linked, otherwise the include below would have nothing to undo.
    ASSERT_EQ(copy_of(copy), base);

    decide(copy, DuplicateAction::Include);
    run({index_job(copy)});
    EXPECT_EQ(copy_of(copy), std::nullopt);
    // The base is decided again once, and does not send the included copy round again.
    EXPECT_LE(drain(), 3);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(copy_of(base), std::nullopt);
    EXPECT_EQ(copy_of(copy), std::nullopt);
}

TEST_F(Duplicates, AGroupWhoseBaseWasForgotten) {
    const std::string text = words(40);
    add_document(doc_id(1), text, 1000);
    add_document(doc_id(2), text, 2000);
    run({index_job(doc_id(1)), index_job(doc_id(2))});
    ASSERT_EQ(copy_of(doc_id(2)), doc_id(1));

    // Forgetting the base queues its copy, which then stands alone.
    run({Job{doc_id(1), SourceKind::Document, JobAction::Remove}});
    // Exactly one job is expected: the removed source must not queue itself.
    EXPECT_EQ(queued(), std::vector<Job>{index_job(doc_id(2))});
    (void)drain();
    EXPECT_EQ(copy_of(doc_id(2)), std::nullopt);
    // As a copy it had no contribution, so the drained job must have built one.
    EXPECT_TRUE(contribution(doc_id(2)));
}

TEST_F(Duplicates, ComparingFingerprints) {
    std::vector<std::uint32_t> a(128, 1);
    std::vector<std::uint32_t> b(128, 1);
    // A quarter of the positions differ: 96 of 128 agree, which gives 0.75. That fraction is exact
    // in a float, so the test can compare with plain equality.
    std::fill(b.begin(), b.begin() + 32, 2);
    {
        // The lock ends with this block, before compare_ingest_fingerprints is called.
        IngestAccess access = lock_knowledge_ingest();
        ASSERT_TRUE(load_knowledge_ingest(access));
        auto& index = access->duplicates;
        insert_fingerprint_entry(index, "a", Fingerprint{SourceKind::Document, "x", a, 0, 1});
        // Equal exact keys decide by themselves: this entry has no signature and still scores 1.0
        // against "a".
        insert_fingerprint_entry(index, "a2", Fingerprint{SourceKind::Document, "x", {}, 0, 1});
        insert_fingerprint_entry(index, "b", Fingerprint{SourceKind::Document, "y", b, 0, 1});
        // Signatures of different length have no common positions to count, so the score is 0, the
        // same as for an id without an entry.
        insert_fingerprint_entry(index, "short", Fingerprint{SourceKind::Document, "z", {1, 1}, 0, 1});
    }
    struct Case {
        const char* a;
        const char* b;
        float similarity;
        bool identical;
    };
    for (const Case& c : std::vector<Case>{{"a", "a2", 1.0f, true},
                                           {"a", "b", 0.75f, false},
                                           {"a", "short", 0.0f, false},
                                           {"a", "missing", 0.0f, false}}) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        const auto r = compare_ingest_fingerprints(c.a, c.b);
        EXPECT_EQ(r.similarity, c.similarity);
        EXPECT_EQ(r.identical, c.identical);
    }
}

}  // namespace
}  // namespace dovar::knowledge::test
