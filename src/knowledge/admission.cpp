/*
 * Brings batches of source jobs into the knowledge state. update_knowledge_sources carries out the
 * removals, reads the remaining sources on a pool of threads, and then takes them one by one
 * through scope, duplicate decision, search, embedding and the structural contribution. Ledger
 * records and duplicate links are written under the ingest lock as each source is handled, while
 * contributions, vectors and removals gather in one SourceChanges that is applied after the loop.
 * Fingerprints decide how much is done: a source whose ledger record and stored contribution both
 * match its fingerprint is not embedded again. The search, scope and clock functions can be
 * replaced through one mutex-guarded set of seams.
 */
#include "dovar/knowledge/admission.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "dovar/common/blake3.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/knowledge/documents.hpp"
#include "dovar/knowledge/forget.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/hash_id.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/knowledge/worker.hpp"
#include "dovar/library/library_overview.hpp"
#include "dovar/library/people.hpp"
#include "dovar/search/build.hpp"
#include "dovar/search/queue.hpp"
#include "dovar/search/vector.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_batch.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/text/folding.hpp"

namespace dovar::knowledge {
namespace {

// The MinHash arithmetic works modulo this prime. Signatures are stored and compared slot by slot,
// so a change to this or to the FNV constants would make old and new signatures incomparable.
constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
// Caps the text pieces that go into a source's vector; the title is embedded on top of them.
constexpr std::size_t kVectorPieces = 4;

// Guarded by its mutex. Readers copy the functions out and call them after the lock is released,
// so a replaced function may itself call the setters.
struct Seams {
    std::mutex mutex;
    AdmissionSearch search;
    std::function<KnowledgeScope()> scope;
    // Not owned: a clock that is set must stay alive until it is replaced and no running batch
    // uses it any more. Null selects the system clock.
    const Clock* clock = nullptr;
};

Seams& seams() {
    static Seams s;
    return s;
}

AdmissionSearch search_seams() {
    auto& s = seams();
    std::lock_guard lock(s.mutex);
    return s.search;
}

const Clock& admission_clock() {
    auto& s = seams();
    std::lock_guard lock(s.mutex);
    return s.clock != nullptr ? *s.clock : system_clock();
}

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = kFnvOffset;
    for (const char c : text) {
        // Goes through an unsigned byte: a negative char would otherwise be sign-extended and
        // change the high bits of the hash for non-ASCII text.
        h ^= static_cast<std::uint8_t>(c);
        h *= kFnvPrime;
    }
    return h;
}

// v mod 2^61 - 1 for v below 2^123, without a 128-bit division: 2^61 is 1
// modulo the prime, so the high bits fold onto the low ones.
inline std::uint64_t mod_mersenne61(unsigned __int128 v) noexcept {
    // The first fold gives less than 3 * 2^61, which fits 64 bits; the second leaves at most a
    // little over the prime, so one subtraction is enough. For v = 2^61 the low part is 0 and the
    // high part 1, giving 1; for v = 2^61 - 1 the sum equals the prime and the result is 0.
    std::uint64_t r = static_cast<std::uint64_t>(v & kPrime) + static_cast<std::uint64_t>(v >> 61);
    r = (r & kPrime) + (r >> 61);
    return r >= kPrime ? r - kPrime : r;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += parts[i];
    }
    return out;
}

// The ids with a live decision of this action; empty when the state cannot be read.
std::unordered_set<std::string> live_decisions(DuplicateAction action) {
    std::unordered_set<std::string> out;
    auto state = lock_knowledge_state();
    if (!state) return out;
    for (const auto& [id, d] : (*state)->duplicateDecisions) {
        // Deleted decisions remain in the map as entries, so they have to be skipped here.
        if (!d.deleted && d.action == action) out.insert(id);
    }
    return out;
}

bool search_has_source(std::string_view id) {
    // An index that cannot be loaded counts as not holding the source, which makes the caller try
    // to index it again.
    if (!search::load_search_index()) return false;
    const auto read = search::read_search_index();
    return read.index != nullptr && read.index->sources.contains(std::string(id));
}

// The reading threads, started once and kept: starting and ending threads for
// every batch costs more than reading a batch of unchanged notes.
class ReadPool {
public:
    ReadPool() {
        unsigned n = std::thread::hardware_concurrency();
        // A result of 0 means the core count is unknown and gives 4 threads; otherwise 1 core
        // gives 2 and 16 cores give 8.
        n = n == 0 ? 4 : std::clamp(n, 2U, 8U);
        for (unsigned t = 0; t < n; ++t) {
            try {
                // The thread uses this object without owning it, and may start before the
                // constructor ends. That works because the members are initialised before the
                // constructor body runs and read_pool never destroys the pool.
                std::thread(&ReadPool::serve, this).detach();
                ++threads_;
            } catch (...) {
                break;  // fewer threads than asked: the ones running read the rest
            }
        }
    }

    // Runs `work` on the caller and on every thread of the pool that wakes
    // while it runs, and returns once every one that took it is through.
    // `work` takes its share from a common counter, so it is done when the
    // caller's run ends and the others have left it; a thread that wakes
    // later finds nothing to run, and a busy machine never makes the caller
    // wait for a thread to be scheduled.
    void run(const std::function<void()>& work) {
        // Held for the whole batch: a second caller waits here, so work_ and running_ belong to
        // one batch at a time.
        std::lock_guard one(submit_);
        if (threads_ > 0) {
            std::lock_guard lock(mutex_);
            work_ = &work;
            // The counter, not the pointer, tells threads about a new batch, since two batches may
            // pass a work object at the same address.
            ++round_;
            wake_.notify_all();
        }
        // Must not throw: the cleanup below would be skipped with work_ still pointing at the
        // caller's object, and on a pool thread an exception ends the process.
        work();
        if (threads_ == 0) return;
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return running_ == 0; });
        // Cleared under the same lock hold in which running_ was seen as 0, so no thread can take
        // the pointer between the check and the return.
        work_ = nullptr;
    }

private:
    void serve() {
        std::uint64_t seen = 0;
        for (;;) {
            const std::function<void()>* work = nullptr;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return round_ != seen; });
                // Jumps to the newest round: a thread that slept through rounds 3 and 4 goes
                // straight to 4 and does not look for the earlier work.
                seen = round_;
                work = work_;
                if (work == nullptr) continue;  // the round is over already
                // Counted in the same lock hold that read the pointer, so the caller cannot return
                // while this thread is about to use the work.
                ++running_;
            }
            (*work)();
            std::lock_guard lock(mutex_);
            // One notification is enough, as submit_ lets only a single caller wait on done_.
            if (--running_ == 0) done_.notify_one();
        }
    }

    std::mutex submit_;  // one batch at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void()>* work_ = nullptr;
    std::uint64_t round_ = 0;
    unsigned running_ = 0;
    unsigned threads_ = 0;
};

ReadPool& read_pool() {
    static auto* pool = new ReadPool;  // its threads live as long as the process
    return *pool;
}

// Reads the batch's sources in job order on the reading threads.
std::vector<Result<BrainWorkItem>> read_sources(std::span<const Job> jobs, std::span<const Person> people) {
    // Optional because the results arrive out of order. Each index is handed out once by the
    // counter, so no two threads write the same slot.
    std::vector<std::optional<Result<BrainWorkItem>>> slots(jobs.size());
    // The stored fingerprints, so that an unchanged text is not signed again.
    std::vector<std::optional<Fingerprint>> previous(jobs.size());
    {
        // The fingerprints are copied out in one hold and the lock is released before any source
        // is read. If the ledger cannot be loaded, each text is simply signed afresh.
        IngestAccess access = lock_knowledge_ingest();
        if (load_knowledge_ingest(access) && access.loaded()) {
            const auto& entries = access->duplicates.entries;
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                if (const auto it = entries.find(jobs[i].sourceId); it != entries.end()) previous[i] = it->second;
            }
        }
    }
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next.fetch_add(1); i < jobs.size(); i = next.fetch_add(1)) {
            try {
                slots[i].emplace(read_brain_source(jobs[i], people, previous[i] ? &*previous[i] : nullptr));
            } catch (...) {
                // Turns an exception into a failed item, so that every slot is filled and one bad
                // source does not stop the batch.
                slots[i].emplace(fail(ErrorCode::E_APP_01));
            }
        }
    };
    // A single job is read on the calling thread, without waking the pool.
    if (jobs.size() <= 1) {
        work();
    } else {
        read_pool().run(work);
    }
    std::vector<Result<BrainWorkItem>> out;
    out.reserve(jobs.size());
    // Each slot has a value by now: the counter covered all indexes, and both the try and the
    // catch fill the slot.
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

// The ledger holds the source as a source of its own with this fingerprint.
bool ingest_record_current(std::string_view id, std::string_view fingerprint) {
    IngestAccess access = lock_knowledge_ingest();
    if (!load_knowledge_ingest(access) || !access.loaded()) return false;
    const auto& records = access->ledger.records;
    const auto it = records.find(id);
    // A source recorded as a copy is never current, even with the same fingerprint. When it
    // becomes a source of its own it therefore counts as changed and is indexed and embedded
    // again.
    return it != records.end() && it->second.fingerprint == fingerprint && !it->second.duplicateOf;
}

// The graph store holds a contribution of the source equal to `fresh` but for its time.
bool graph_contribution_unchanged(std::string_view id, const Contribution& fresh) {
    GraphAccess graph = lock_knowledge_graph_store();
    if (!load_knowledge_graph_store(graph)) return false;
    const auto& contributions = graph.store().contributions;
    const auto it = contributions.find(id);
    return it != contributions.end() && contribution_unchanged(fresh, it->second);
}

bool forgets(InclusionCode code) {
    switch (code) {
    case InclusionCode::InScope:
    case InclusionCode::FolderLocked:
    case InclusionCode::NotDone:
        return false;
    // Codes not listed above drop the source's stored data. A new code that describes a passing
    // state has to be added to the list, or its sources will be forgotten.
    default:
        return true;
    }
}

}  // namespace

// ---- Duplicates -------------------------------------------------------------------------

std::vector<std::uint64_t> shingle_hashes(std::string_view text) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (auto w = next_word_token(text, pos)) words.push_back(std::move(*w));
    std::vector<std::uint64_t> hashes;
    // Too few words for a triple: each word is hashed alone. This return also protects the size()
    // - 2 below from wrapping around.
    if (words.size() < 3) {
        for (const auto& w : words) hashes.push_back(fnv1a(w));
        return hashes;
    }
    hashes.reserve(words.size() - 2);
    std::string shingle;
    // Each window of three neighbouring words is one shingle: "a b c d" gives "a b c" and "b c d".
    for (std::size_t i = 0; i + 2 < words.size(); ++i) {
        shingle.clear();
        shingle += words[i];
        shingle.push_back(' ');
        shingle += words[i + 1];
        shingle.push_back(' ');
        shingle += words[i + 2];
        hashes.push_back(fnv1a(shingle));
    }
    std::sort(hashes.begin(), hashes.end());
    // Removes equal neighbours, which is why the sort comes first; a repeated phrase then counts
    // once.
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    return hashes;
}

std::vector<std::uint32_t> minhash_signature(std::span<const std::uint64_t> hashes) {
    // A text without words has an empty signature, which compare_ingest_fingerprints treats as
    // similar to nothing.
    if (hashes.empty()) return {};
    const auto& params = minhash_parameters();
    std::vector<std::uint64_t> reduced(hashes.begin(), hashes.end());
    // Reduced once before the loops: with h and the parameters below the prime, a * h + b stays
    // under the 2^123 that mod_mersenne61 allows.
    for (auto& h : reduced) h %= kPrime;
    std::vector<std::uint32_t> out(kMinHashCount);
    for (std::size_t i = 0; i < kMinHashCount; ++i) {
        const unsigned __int128 a = params[i].a;
        const unsigned __int128 b = params[i].b;
        // Starts above every possible residue. Each slot keeps the smallest value over all
        // shingles, so the order of the hashes and repeated ones do not matter.
        std::uint64_t least = ~std::uint64_t{0};
        for (const std::uint64_t h : reduced) least = std::min(least, mod_mersenne61(a * h + b));
        // Only the low 32 bits are kept: equal minima still match, at the price of a rare chance
        // match between different ones.
        out[i] = static_cast<std::uint32_t>(least);
    }
    return out;
}

Fingerprint compute_duplicate_fingerprint(std::string_view text, SourceKind kind, std::uint64_t recorded_ms) {
    Fingerprint f;
    f.kind = kind;
    f.exact = blake3_hex(text);
    f.signature = minhash_signature(shingle_hashes(text));
    f.recordedMs = recorded_ms;
    // Counts Unicode scalars, not bytes, so an umlaut weighs the same as a plain letter when the
    // longer text is chosen as base.
    f.size = utf8_count_scalars(text);
    return f;
}

FingerprintComparison compare_ingest_fingerprints(std::string_view a, std::string_view b) {
    IngestAccess access = lock_knowledge_ingest();
    if (!load_knowledge_ingest(access) || !access.loaded()) return {};
    const auto& entries = access->duplicates.entries;
    const auto fa = entries.find(a);
    const auto fb = entries.find(b);
    // A result without a value for either source is the default one, the same as for a ledger that
    // could not be loaded.
    if (fa == entries.end() || fb == entries.end()) return {};
    if (fa->second.exact == fb->second.exact) return {1.0f, true};
    const auto& sa = fa->second.signature;
    const auto& sb = fb->second.signature;
    if (sa.empty() || sa.size() != sb.size()) return {};
    std::size_t equal = 0;
    // The share of equal slots estimates how many shingles the texts have in common: 3 equal slots
    // out of 4 would give 0.75. Slots are comparable only at the same position, hence the check
    // for equal lengths above.
    for (std::size_t i = 0; i < sa.size(); ++i) equal += sa[i] == sb[i] ? 1 : 0;
    return {static_cast<float>(equal) / static_cast<float>(sa.size()), false};
}

namespace {

// D3 and D4: the base of a group of two or more, none for a group of one.
std::optional<std::string> choose_base(const DuplicateIndex& index, std::string_view s,
                                       const std::vector<std::string>& group,
                                       const std::unordered_set<std::string>& make_base) {
    // A source alone in its group is no copy, so it needs no base.
    if (group.size() < 2) return std::nullopt;
    // The user's choice goes before age and size. With several chosen members the first one in
    // group order wins.
    for (const auto& id : group) {
        // A decision on a member without a fingerprint cannot make a base of it.
        if (make_base.contains(id) && index.entries.contains(id)) return id;
    }
    const std::string* best = nullptr;
    const Fingerprint* bf = nullptr;
    for (const auto& id : group) {
        const auto e = index.entries.find(id);
        if (e == index.entries.end()) continue;
        const Fingerprint& f = e->second;
        // Earliest recording first, then the longer text, then the smaller id. Two members
        // recorded at 100 with sizes 50 and 80 give the one with 80. The id makes the order total,
        // so the result does not depend on the group's order.
        const bool better = bf == nullptr || f.recordedMs < bf->recordedMs ||
                            (f.recordedMs == bf->recordedMs &&
                             (f.size > bf->size || (f.size == bf->size && id < *best)));
        if (better) {
            best = &id;
            bf = &f;
        }
    }
    (void)s;
    if (best == nullptr) return std::nullopt;
    return *best;
}

// D5: the other members that are sources of their own are decided again;
// members the user included are left alone, as deciding them cannot change them.
void requeue_group(Ledger& ledger, std::string_view s, const std::vector<std::string>& group,
                   const std::unordered_set<std::string>& included) {
    for (const auto& g : group) {
        if (g == s || included.contains(g)) continue;
        const auto it = ledger.records.find(g);
        // Members without a record or already recorded as copies are skipped, which also keeps the
        // members from requeueing one another through copies.
        if (it == ledger.records.end() || it->second.duplicateOf) continue;
        enqueue_ingest_job(ledger, Job{g, it->second.kind, JobAction::Index});
    }
}

}  // namespace

DuplicateOutcome decide_duplicate(const BrainWorkItem& item, std::uint64_t now_ms, SourceChanges& changes) {
    // Reads the decisions anew for a single item; a batch passes its own sets to the other
    // overload and saves two reads of the state per source.
    return decide_duplicate(item, now_ms, changes, live_decisions(DuplicateAction::Include),
                            live_decisions(DuplicateAction::MakeBase));
}

DuplicateOutcome decide_duplicate(const BrainWorkItem& item, std::uint64_t now_ms, SourceChanges& changes,
                                  const std::unordered_set<std::string>& included,
                                  const std::unordered_set<std::string>& make_base) {
    const std::string& s = item.document.id;
    const Fingerprint fingerprint{item.kind, item.normalisedHash, item.signature, item.recordedMs, item.size};
    std::optional<std::string> base;
    {
        // D1, D3, D4 and D5 in one hold of the ingest lock; only a copy lets go
        // of it, to leave search and the vectors.
        IngestAccess access = lock_knowledge_ingest();
        // Without a ledger nothing can be compared, and the source is treated as its own instead
        // of being hidden as a copy.
        if (!load_knowledge_ingest(access) || !access.loaded()) return DuplicateOutcome::OwnSource;
        auto& index = access->duplicates;
        const auto stored = index.entries.find(s);
        if (stored == index.entries.end() || !(stored->second == fingerprint)) {
            // The links of the old fingerprint go before the new one is entered; left in place,
            // they would still tie the source to texts it no longer resembles.
            forget_duplicate_links(index, s);
            add_to_duplicate_index(index, s, fingerprint);
            insert_fingerprint_entry(index, s, fingerprint);
        }
        const auto group = collect_duplicate_group(index, s, source_vector_similarity);
        // An included source gets no base, so it stays a source of its own whatever its group
        // looks like.
        if (!included.contains(s)) base = choose_base(index, s, group, make_base);
        if (!base || *base == s) {
            // The group may have changed with this source, so its other members are queued for a
            // new decision while the lock is still held.
            requeue_group(access->ledger, s, group, included);
            return DuplicateOutcome::OwnSource;
        }
    }
    // Runs with the ingest lock released; base was copied out as a string and does not point into
    // the ledger.
    forget_source_vectors(s, changes);
    IngestAccess access = lock_knowledge_ingest();
    // Loaded and checked again, because the ledger may have changed while the lock was free.
    if (load_knowledge_ingest(access) && access.loaded()) {
        Ledger& ledger = access->ledger;
        // The copy keeps a record with its fingerprint and names its base in duplicateOf;
        // requeue_group and requeue_documents_for_search recognise copies by that field.
        insert_ingest_record_entry(ledger, s, Record{item.kind, item.fingerprint, item.pieceKeys, now_ms, *base});
        // A base that is still recorded as a copy (the user made it the base)
        // becomes a source of its own only when it is decided again.
        if (const auto b = ledger.records.find(*base); b != ledger.records.end() && b->second.duplicateOf) {
            enqueue_ingest_job(ledger, Job{*base, b->second.kind, JobAction::Index});
        }
    }
    return DuplicateOutcome::Copy;
}

// ---- Structural contributions -----------------------------------------------------------

std::vector<SourceSection> source_sections(std::span<const TextPiece> pieces) {
    std::vector<SourceSection> out;
    out.reserve(pieces.size());
    // One section per piece in the same order, so a section number is also a piece number.
    for (const TextPiece& p : pieces) out.push_back(SourceSection{p.start, p.text, p.speaker, p.heading});
    return out;
}

Contribution refresh_structural_contribution(const KnowledgeSource& source, const BrainWorkItem& item,
                                             const Key32& key, std::span<const KnownPersonEntry> people,
                                             std::optional<Contribution> stored, std::uint64_t now_ms) {
    Contribution c;
    // Starting from the stored contribution keeps what this function does not rebuild, such as the
    // non-structural mentions and the extraction fingerprint. Only a new contribution needs its id
    // and kind set.
    if (stored) {
        c = std::move(*stored);
    } else {
        c.sourceId = source.source_id();
        c.kind = source.source_kind();
    }
    const ScopeFacts facts = source.scope_facts();
    c.title = source.source_title();
    c.recordedMs = source.source_recorded_ms();
    c.folderId = facts.folder;
    c.labels = facts.labels;
    c.fingerprint = item.fingerprint;
    c.updatedMs = now_ms;

    // Structural entries are rebuilt from the hints each time; without this removal they would
    // double on every refresh, and a deleted tag would live on.
    std::erase_if(c.mentions, [](const Mention& m) { return m.structural; });
    std::erase_if(c.aliases, [](const Alias& a) { return a.structural; });

    const MentionHints& hints = item.hints;
    for (const SpeakerHint& sp : hints.speakers) {
        // The id comes from the person's id, not the name, so renaming a speaker keeps the same
        // entity.
        c.mentions.push_back(Mention{compute_entity_id(key, NodeKind::Person, "@" + sp.personId), NodeKind::Person,
                                     sp.name, sp.pieces, true, sp.personId, true});
    }
    for (const std::string& name : hints.people) {
        PersonMatch m = match_person_by_name(key, people, name);
        c.mentions.push_back(Mention{m.id, NodeKind::Person, name, {}, false, m.personRef, true});
        // An alias is added only if the match brought one, and is marked structural so that the
        // next refresh removes it again.
        if (m.alias) c.aliases.push_back(Alias{m.alias->first, m.alias->second, true});
    }
    for (const std::string& tag : hints.tags) {
        // The id is built from the folded tag while the mention shows the tag as written. Links
        // use the same folding and node kind, so a tag and a link with the same folded text lead
        // to one topic.
        c.mentions.push_back(Mention{compute_entity_id(key, NodeKind::Topic, text::fold_german_for_matching(tag)),
                                     NodeKind::Topic, tag, {}, false, std::nullopt, true});
    }
    c.links.clear();
    for (const std::string& link : hints.links) {
        std::string target = text::fold_german_for_matching(link);
        std::string topic = compute_entity_id(key, NodeKind::Topic, target);
        c.links.push_back(LinkRef{std::move(target), std::move(topic), link});
    }
    // Quotes read only the sections that a mention cites: the others stay
    // empty instead of copying every text of the source.
    const auto& pieces = item.document.pieces;
    std::vector<char> cited(pieces.size(), 0);
    for (const Mention& m : c.mentions) {
        for (const std::uint32_t i : m.sections) {
            // Mentions kept from the stored contribution may cite sections of an earlier, longer
            // text; numbers past the end are ignored.
            if (i < pieces.size()) cited[i] = 1;
        }
    }
    // As long as the piece list, with empty places for uncited pieces, so that the section numbers
    // in the mentions stay valid.
    std::vector<SourceSection> sections(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (cited[i]) sections[i] = SourceSection{pieces[i].start, pieces[i].text, pieces[i].speaker, pieces[i].heading};
    }
    build_contribution_quotes(c, sections);
    return c;
}

// ---- Reading ------------------------------------------------------------------------

Result<BrainWorkItem> read_brain_source(const Job& job, std::span<const Person> people) {
    return read_brain_source(job, people, nullptr);
}

Result<BrainWorkItem> read_brain_source(const Job& job, std::span<const Person> people, const Fingerprint* previous) {
    // The document flag comes from the job, whereas item.kind is later taken from the loaded
    // source itself.
    auto loaded = load_knowledge_source(job.sourceId, job.kind == SourceKind::Document, people);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    BrainWorkItem item;
    item.source = std::move(*loaded);
    const KnowledgeSource& src = *item.source;
    item.document = src.search_document();
    item.pieceKeys = text_piece_keys(item.document.pieces);
    item.hints = src.mention_hints();
    std::vector<std::string> speakers;
    // Pairing id and name makes the fingerprint change when a speaker is renamed, not only when
    // the speakers change.
    for (const SpeakerHint& h : item.hints.speakers) speakers.push_back(h.personId + "=" + h.name);
    const std::string keys = join(item.pieceKeys);
    const std::string speaker_part = join(speakers);
    const std::string people_part = join(item.hints.people);
    const std::string tags_part = join(item.hints.tags);
    const std::string links_part = join(item.hints.links);
    // Covers the title, the piece keys and the hints, but not folder, labels or recording time. A
    // move to another folder thus keeps the fingerprint and is left to the comparison of
    // contributions.
    item.fingerprint = hash_id_parts({item.document.title, keys, speaker_part, people_part, tags_part, links_part});
    item.recordedMs = src.source_recorded_ms();
    item.kind = src.source_kind();
    const std::string plain = src.plain_text();
    std::string exact = blake3_hex(plain);
    // The expensive part is the signature, so the plain text's hash is compared first. The
    // recording time is still the freshly read one and not the one in previous.
    if (previous != nullptr && previous->exact == exact && previous->kind == item.kind) {
        // The signature and size follow from the text alone: an unchanged text keeps them.
        item.normalisedHash = std::move(exact);
        item.signature = previous->signature;
        item.size = previous->size;
        return item;
    }
    Fingerprint f = compute_duplicate_fingerprint(plain, item.kind, item.recordedMs);
    item.normalisedHash = std::move(f.exact);
    item.signature = std::move(f.signature);
    item.size = f.size;
    return item;
}

std::optional<Record> find_ingest_record(std::string_view id) {
    IngestAccess access = lock_knowledge_ingest();
    if (!load_knowledge_ingest(access) || !access.loaded()) return std::nullopt;
    // The record is returned by value, so the caller can use it after the lock is released.
    return find_ingest_record(access->ledger, id);
}

std::optional<Contribution> find_graph_contribution(std::string_view id) {
    GraphAccess graph = lock_knowledge_graph_store();
    if (!load_knowledge_graph_store(graph)) return std::nullopt;
    const auto& contributions = graph.store().contributions;
    const auto it = contributions.find(id);
    if (it == contributions.end()) return std::nullopt;
    // Copied while the graph lock is held; refresh_structural_contribution later takes this copy
    // as its start.
    return it->second;
}

Status update_ingest_queue_entry(std::string_view id, Record record, bool needs_extraction) {
    IngestAccess access = lock_knowledge_ingest();
    if (!load_knowledge_ingest(access) || !access.loaded()) return fail(ErrorCode::E_APP_01);
    // Saved before the record is moved from, because the extraction job still needs it.
    const SourceKind kind = record.kind;
    insert_ingest_record_entry(access->ledger, id, std::move(record));
    // Queued in the same lock hold as the record, so nobody sees the new record without its job.
    if (needs_extraction) enqueue_ingest_job(access->ledger, Job{std::string(id), kind, JobAction::Extract});
    return {};
}

std::optional<std::vector<std::int8_t>> embed_source_vector(TextEmbedder& embedder, const BrainWorkItem& item) {
    const std::string& title = item.document.title;
    std::vector<std::string> texts;
    // The title stands in for the text here, so even a source without pieces gets a vector.
    texts.push_back(embedder.format_document(title, title));
    const auto& pieces = item.document.pieces;
    // With the title, six pieces lead to five texts: the title and the first four pieces.
    for (std::size_t i = 0; i < pieces.size() && i < kVectorPieces; ++i) {
        texts.push_back(embedder.format_document(title, pieces[i].text));
    }
    auto vectors = embedder.embed_documents(texts);
    if (!vectors || vectors->empty()) return std::nullopt;
    const std::size_t dims = vectors->front().size();
    std::vector<double> sum(dims, 0.0);
    for (const auto& v : *vectors) {
        // A vector of another length than the first cannot be added and is left out of the sum.
        if (v.size() != dims) continue;
        for (std::size_t i = 0; i < dims; ++i) sum[i] += v[i];
    }
    double norm = 0.0;
    for (const double x : sum) norm += x * x;
    norm = std::sqrt(norm);
    // Written as a negation so that NaN fails too. A zero sum has no direction to scale, and the
    // source then gets no new vector.
    if (!(norm > 0.0) || !std::isfinite(norm)) return std::nullopt;
    std::vector<float> unit(dims);
    // Scaling the sum makes a division by the number of texts needless: (1,0) and (0,1) sum to
    // (1,1), and divided by 1.414 give about 0.707 in both places.
    for (std::size_t i = 0; i < dims; ++i) unit[i] = static_cast<float>(sum[i] / norm);
    return search::quantize_unit_vector(unit);
}

void index_source_for_search(const BrainWorkItem& item) {
    const AdmissionSearch seam = search_seams();
    const std::string& id = item.document.id;
    try {
        // Recordings are only queued by id, while documents are updated right here with the text
        // already read.
        if (item.kind == SourceKind::Recording) {
            if (seam.queue_reindex) {
                seam.queue_reindex(id);
            } else {
                search::queue_search_reindex(id);
            }
            return;
        }
        auto meta = find_knowledge_document(id);
        // No stored document for this id any more: there is no title or content hash to index
        // with.
        if (!meta) return;
        const auto languages = storage::get_current_settings().spokenLanguages;
        search::SourceMeta m;
        m.kind = dovar::SourceKind::Document;
        m.title = meta->title;
        m.recordedMs = meta->recordedMs;
        // The first spoken language stands for the document's language; "de" is used when none is
        // set.
        m.language = languages.empty() ? std::string("de") : languages.front();
        m.signature = meta->contentHash;
        if (seam.update_source) {
            (void)seam.update_source(item.document, m);
        } else {
            (void)search::update_search_source(item.document, m);
        }
    } catch (...) {
        // Search failures never stop the update.
    }
}

// ---- The state update ---------------------------------------------------------------

void update_knowledge_sources(std::span<const Job> batch) {
    if (batch.empty()) return;
    const Clock& clock = admission_clock();
    auto people_loaded = load_people();
    // People who cannot be loaded are treated as an empty list, and the batch goes on without
    // known names.
    const std::vector<Person> people = people_loaded ? std::move(*people_loaded) : std::vector<Person>{};

    auto derived = derive_entity_id_key();
    if (!derived) {
        // A passing keychain failure must not lose the jobs: they come back in 30 s.
        for (const Job& j : batch) defer_brain_job(j);
        return;
    }
    Key32 key = std::move(*derived);
    std::optional<EntityIdScope> ids(std::in_place, key);
    const std::vector<KnownPersonEntry> known = index_known_people(key, people);
    // Taken once, so that all jobs of the batch are judged by the same scope; the replaced
    // function is copied out and called without the lock.
    const KnowledgeScope scope = [] {
        auto& s = seams();
        std::function<KnowledgeScope()> f;
        {
            std::lock_guard lock(s.mutex);
            f = s.scope;
        }
        return f ? f() : knowledge_scope_snapshot();
    }();

    std::vector<Job> removes;
    std::vector<Job> indexes;
    // Removals are split off and run before any index job is read, whatever their place in the
    // batch; within both lists the order is kept.
    for (const Job& j : batch) (j.action == JobAction::Remove ? removes : indexes).push_back(j);

    if (storage::sync_active()) {
        std::vector<Job> kept;
        for (Job& j : indexes) {
            // Only a source without an ingest record waits for the other holder; one that is
            // already recorded is updated as usual.
            if (storage::sync_reservation_held_elsewhere(j.sourceId) && !find_ingest_record(j.sourceId)) {
                defer_brain_job(std::move(j));
            } else {
                kept.push_back(std::move(j));
            }
        }
        indexes = std::move(kept);
    }

    SourceChanges changes;
    for (const Job& j : removes) forget_ingested_source(j.sourceId, changes);

    // Results stand in the order of indexes, so items[i] belongs to indexes[i]; the jobs must not
    // be reordered after this.
    auto items = read_sources(indexes, people);
    const std::shared_ptr<TextEmbedder> embedder = get_embedder();
    const AdmissionSearch seam = search_seams();
    const bool model = llm_available();
    // The user's duplicate decisions as the batch starts; a change of one queues its sources again.
    const auto included = live_decisions(DuplicateAction::Include);
    const auto make_base = live_decisions(DuplicateAction::MakeBase);

    // The steps' events go to the log together once the batch is through.
    storage::DiagEventBatch diag(clock);
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        const Job& job = indexes[i];
        storage::DiagStepTimer step = diag.start_step(job.sourceId, "knowledge", "index");
        Result<BrainWorkItem>& read = items[i];
        if (!read) {
            // This one error code drops the stored data of the source. Other read errors keep it,
            // so a passing failure does not cost a source its entries.
            if (read.error().code == error_code_text(ErrorCode::E_DATA_01)) forget_ingested_source(job.sourceId, changes);
            step.add_metric("admitted", 0);
            diag.finish_step(std::move(step), Status(std::unexpected(read.error())));
            continue;
        }
        BrainWorkItem& item = *read;
        const KnowledgeSource& source = *item.source;
        const auto reason =
            source_inclusion_reason(job.sourceId, item.kind == SourceKind::Document, source.scope_facts(), scope);
        if (reason.code != InclusionCode::InScope) {
            // A source out of scope is not indexed either way, but its stored data goes only if
            // forgets says so.
            if (forgets(reason.code)) forget_ingested_source(job.sourceId, changes);
            step.add_metric("admitted", 0);
            diag.finish_step(std::move(step), Status{});
            continue;
        }
        const std::uint64_t now_ms = clock.now_ms();
        // Comes before search and embedding, so a copy costs neither; the decision has already
        // written its record.
        if (decide_duplicate(item, now_ms, changes, included, make_base) == DuplicateOutcome::Copy) {
            step.add_metric("admitted", 0);
            diag.finish_step(std::move(step), Status{});
            continue;
        }
        std::optional<Contribution> stored = find_graph_contribution(job.sourceId);
        // The contribution is checked besides the ledger because the two are written at different
        // times: the record inside the loop, the graph after it. If the graph write was lost, the
        // fingerprints differ and the source is done again.
        const bool changed = !ingest_record_current(job.sourceId, item.fingerprint) || !stored ||
                             stored->fingerprint != item.fingerprint;
        // A document's entry is refreshed also when the index lost it (a rebuild).
        const bool missing = !changed && (seam.has_source ? !seam.has_source(job.sourceId)
                                                          : !search_has_source(job.sourceId));
        if (changed || missing) index_source_for_search(item);

        // The stored contribution is the fresh one's start; it is compared
        // with the store's own copy afterwards instead of being copied twice.
        Contribution fresh = refresh_structural_contribution(source, item, key, known, std::move(stored), now_ms);
        // The extraction fingerprint survives in the stored contribution, so unchanged content is
        // not extracted twice. Without a model no job is queued.
        const bool needs_extraction = model && fresh.extractionFingerprint != item.fingerprint;
        if (changed && embedder) {
            if (auto v = embed_source_vector(*embedder, item)) changes.vectors.emplace_back(job.sourceId, std::move(*v));
        }
        // An unchanged fingerprint can still come with a new folder, label or person match, which
        // only this comparison notices.
        if (changed || !graph_contribution_unchanged(job.sourceId, fresh)) {
            changes.contributions.push_back(std::move(fresh));
        }

        // Must stay the last use of the item: its fingerprint and piece keys are moved into the
        // record. No duplicateOf is given, which turns a former copy into a source of its own.
        const Status stored_record = update_ingest_queue_entry(
            job.sourceId, Record{item.kind, std::move(item.fingerprint), std::move(item.pieceKeys), now_ms, std::nullopt},
            needs_extraction);
        step.add_metric("admitted", stored_record ? 1 : 0);
        diag.finish_step(std::move(step), stored_record);
    }
    diag.flush();
    // The id scope was built from the key, so it ends before the key is overwritten.
    ids.reset();
    zeroize_key32(key);

    // One combined write for the batch instead of one per source; a batch that changed nothing
    // leaves graph and vectors untouched.
    if (!changes.contributions.empty() || !changes.vectors.empty() || !changes.removed.empty()) {
        std::optional<std::string> model_id;
        if (embedder) model_id = embedder->model_id();
        remove_sources_from_graph_and_vectors(std::move(changes), model_id);
    }
}

void requeue_documents_for_search() {
    std::vector<Job> jobs;
    {
        IngestAccess access = lock_knowledge_ingest();
        if (!load_knowledge_ingest(access) || !access.loaded()) return;
        for (const auto& [id, r] : access->ledger.records) {
            // Copies stay out, as they are not kept in search. The queued documents are unchanged,
            // so the update finds them missing from the index and restores that entry without
            // embedding them again.
            if (r.kind == SourceKind::Document && !r.duplicateOf) jobs.push_back(Job{id, r.kind, JobAction::Index});
        }
    }
    (void)enqueue_knowledge_ingest(jobs);
}

// Ties the requeue to the search index: once the hook reports it emptied, the documents are queued
// again.
void install_knowledge_admission() { search::set_search_index_emptied_hook(requeue_documents_for_search); }

void set_admission_search(AdmissionSearch search) {
    auto& s = seams();
    std::lock_guard lock(s.mutex);
    s.search = std::move(search);
}

void set_admission_scope(std::function<KnowledgeScope()> scope) {
    auto& s = seams();
    std::lock_guard lock(s.mutex);
    s.scope = std::move(scope);
}

void set_admission_clock(const Clock* clock) {
    auto& s = seams();
    std::lock_guard lock(s.mutex);
    s.clock = clock;
}

}  // namespace dovar::knowledge
