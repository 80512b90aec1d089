/*
 * Fills the knowledge stores with a fixed set of example data and returns a JSON summary of the
 * ids it created. Recordings are built from three plans, saved and admitted as sources.
 * Extractions written by hand from the same sentences then go into the graph store, so their
 * citations match the saved text without any model run. Once the graph can be read back, cluster
 * names, one dossier and one note are stored on top of it. The order matters: extractions need
 * admitted sources, and the later steps need node and cluster ids that exist only in the finished
 * graph.
 */
#include "knowledge_seed.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/json_writer.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/knowledge/admission.hpp"
#include "dovar/knowledge/brain_control.hpp"
#include "dovar/knowledge/dossier_writer.hpp"
#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/entity.hpp"
#include "dovar/knowledge/graph.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/knowledge/label_vectors.hpp"
#include "dovar/knowledge/signals.hpp"
#include "dovar/knowledge/source_status.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/library/vorgang.hpp"

namespace dovar::test_support {
namespace {

using knowledge::Extraction;

// The ull suffix keeps the whole product in 64 bits. The largest age used here, 40 days, is
// 3,456,000,000 ms, more than a signed 32-bit integer holds.
constexpr std::uint64_t kDayMs = 24ull * 3600 * 1000;

// Plan for one group of recordings. The number of titles sets how many recordings the group gets.
// The people and organization counts also appear as the literals 4 and 3 in make_extraction, so
// resizing those arrays means changing both places.
struct ClusterPlan {
    std::string_view name;
    std::array<std::string_view, 4> people;
    std::array<std::string_view, 3> organizations;
    std::array<std::string_view, 5> topics;
    std::array<std::string_view, 4> titles;
    std::array<std::string_view, 8> words;  // what the sections talk about, so no two read alike
};

// Three groups that share no entity. Each group's first recording is a long
// one that names all of the group's entities many times, far more than any
// short one does, so label propagation gathers the group around it whatever
// order the ids put the nodes in. With short recordings alone, a recording and
// the entities it names most could keep a label of their own (about one seed
// in thirty split a group).
const std::array<ClusterPlan, 3> kClusters{{
    {"Harbour project",
     {"Anna Berg", "Jonas Weber", "Lena Fischer", "Paul Kruger"},
     {"Port Authority", "Harbour Club", "Coast Guard"},
     {"Harbour walk", "Lighthouse", "Pier repair", "Fish market", "Tide tables"},
     {"Harbour walk kickoff", "Pier inspection", "Lighthouse evening", "Market day review"},
     {"boats", "nets", "ropes", "buoys", "gulls", "anchors", "sails", "cranes"}},
    {"Budget planning",
     {"Mara Scholz", "Tim Wolf", "Eva Lang", "Felix Roth"},
     {"City Bank", "Accounting Office", "Tax Office"},
     {"Budget", "Office rent", "Travel costs", "Insurance", "Tax return"},
     {"Budget meeting", "Quarterly numbers", "Rent negotiation", "Insurance check"},
     {"invoices", "receipts", "spreadsheets", "contracts", "loans", "fees", "refunds", "audits"}},
    {"Garden club",
     {"Clara Hahn", "Otto Vogel", "Ida Sommer", "Ben Koch"},
     {"Garden Centre", "Allotment Society", "Seed Shop"},
     {"Roses", "Tulips", "New fence", "Compost", "Greenhouse"},
     {"Garden plan", "Spring planting", "Fence repair", "Greenhouse visit"},
     {"seeds", "spades", "hoses", "ladders", "bulbs", "hedges", "benches", "barrows"}},
}};

// The person whose planet shows the quote limit: cited in every section of
// the first group's long recording.
constexpr std::size_t kQuotedSections = 30;
// Each group's first recording, the one that holds its group together.
constexpr std::size_t kLongSections = kQuotedSections;
// One more than the longest entity list, the five topics. As section_text moves one step through
// each list per section, even a short recording names every person, organization and topic of its
// group at least once.
constexpr std::size_t kSections = 6;

// Used both when a recording is built and when its extraction is built, so the cited section
// numbers stay inside the recording.
std::size_t sections_of(std::size_t recording) { return recording == 0 ? kLongSections : kSections; }

// Only the first group's long recording quotes the person throughout.
bool quotes_person(std::size_t group, std::size_t recording) { return group == 0 && recording == 0; }

// Builds one sentence purely from its indices. make_recording stores it and make_extraction
// rebuilds it to find citations, so it has to stay deterministic. Group 0, recording 1, section 2
// gives "Paul Kruger asked Coast Guard about Tide tables and counted anchors and gulls in part
// 2.3." The closing part number keeps sentences of one group distinct even where the lists repeat.
std::string section_text(const ClusterPlan& c, std::size_t recording, std::size_t section) {
    const std::string_view person = c.people[(recording + section) % c.people.size()];
    const std::string_view topic = c.topics[(recording * 2 + section) % c.topics.size()];
    const std::string_view org = c.organizations[section % c.organizations.size()];
    const std::string_view a = c.words[(recording * 3 + section) % c.words.size()];
    // Never the same word as the one before it: the two indices differ by 2 * recording - 4 *
    // section - 1, which is odd, and a remainder modulo 8 keeps that parity.
    const std::string_view b = c.words[(recording + section * 5 + 1) % c.words.size()];
    return std::string(person) + " asked " + std::string(org) + " about " + std::string(topic) + " and counted " +
           std::string(a) + " and " + std::string(b) + " in part " + std::to_string(recording + 1) + "." +
           std::to_string(section + 1) + ".";
}

// Builds a finished recording in memory; saving is left to the caller. The recording index also
// picks the title, so it must be below the number of titles.
Vorgang make_recording(const ClusterPlan& c, std::size_t recording, std::size_t sections, bool quoted,
                       std::uint64_t at_ms, const std::optional<std::string>& folder) {
    Vorgang v = new_vorgang(VorgangKind::Recording, VorgangOrigin::App, "microphone");
    v.status = VorgangStatus::Done;
    v.language = RecordingLanguage::En;
    v.category = RecordingCategory::Meeting;
    v.title = std::string(c.titles[recording]);
    v.createdMs = v.recordedMs = at_ms;
    v.folderId = folder;
    std::string all;
    for (std::size_t s = 0; s < sections; ++s) {
        Segment seg;
        // Segments start every 8 s and last 7.5 s, leaving half a second of silence. With 30
        // sections the last one runs from 232 to 239.5 s, inside the 240 s duration set below.
        seg.start = 8.0 * double(s);
        seg.end = seg.start + 7.5;
        // Two voices taking turns: each segment is a section of its own.
        seg.speaker = static_cast<std::uint32_t>(s % 2);
        // The prefix puts the first person into every section of a quoted recording, including
        // those whose sentence is about someone else. It is not part of section_text, so
        // make_extraction has to account for it separately.
        seg.text = quoted ? std::string(c.people[0]) + " noted " + section_text(c, recording, s)
                          : section_text(c, recording, s);
        if (!all.empty()) all += ' ';
        all += seg.text;
        v.segments.push_back(std::move(seg));
    }
    v.durationSeconds = v.speechSeconds = 8.0 * double(sections);
    // The three text stages get the same joined text, so whichever one a reader picks agrees with
    // the segments.
    v.rawText = v.rulesText = v.text = all;
    return v;
}

// What the extraction would have found: every entity of the group, each in the
// sections that name it, one decision and one task with its owner.
Extraction make_extraction(const ClusterPlan& c, std::size_t recording, std::size_t sections, bool quoted) {
    Extraction e;
    // Rebuilds each sentence and keeps the indices of those containing the name, matching case.
    // For "Anna Berg" in the first recording this gives 0, 4, 8 and so on up to 28.
    auto cited = [&](std::string_view name) {
        std::vector<std::uint32_t> out;
        for (std::uint32_t s = 0; s < sections; ++s) {
            const std::string text = section_text(c, recording, s);
            if (text.find(name) != std::string::npos) out.push_back(s);
        }
        // Guarantees every entity at least one citation, even if a plan or section count changes
        // so that some name is no longer mentioned.
        if (out.empty()) out.push_back(0);
        return out;
    };
    for (std::string_view p : c.people) {
        std::vector<std::uint32_t> s = cited(p);
        // The search sees only section_text, without the "noted" prefix, and would find this
        // person in 8 of the 30 sections. The list is therefore replaced by all section indices.
        if (quoted && p == c.people[0]) {
            s.clear();
            for (std::uint32_t i = 0; i < sections; ++i) s.push_back(i);
        }
        e.people.push_back({std::string(p), std::move(s)});
    }
    for (std::string_view o : c.organizations) e.organizations.push_back({std::string(o), cited(o)});
    for (std::string_view t : c.topics) e.topics.push_back({std::string(t), cited(t)});
    const std::string title(c.titles[recording]);
    e.decisions.push_back({"Keep the " + title + " schedule", std::nullopt, 0});
    // The owner is the person section 1 names: for recording 0 that is people[1], the same index
    // section_text computes there.
    e.tasks.push_back({"Send the " + title + " notes", std::string(c.people[(recording + 1) % 4]), 1});
    e.relations.push_back({std::string(c.people[recording % 4]), std::string(c.organizations[recording % 3]), "works with", 0});
    return e;
}

// Stores one extraction for a source that has already been admitted, and appends the resulting
// label items to labels. The source is read back from storage, so the fingerprint and sections
// belong to what was really saved rather than to the plan.
Status write_extraction(const std::string& id, const Extraction& extraction, const std::vector<Person>& people,
                        std::vector<knowledge::LabelItem>& labels) {
    using namespace knowledge;
    const Job job{id, knowledge::SourceKind::Recording, JobAction::Index};
    Result<BrainWorkItem> item = read_brain_source(job, people);
    if (!item) return std::unexpected(std::move(item.error()));
    const SourceText source{item->document.id, item->document.title, source_sections(item->document.pieces)};
    Result<Key32> key = derive_entity_id_key();
    if (!key) return std::unexpected(std::move(key.error()));
    const std::vector<KnownPersonEntry> known = index_known_people(*key, people);
    const std::string owner = tr("knowledge.native.owner");
    // Running the locked part in a lambda lets each early return still pass the key wipe below,
    // and ends the life of the store access before that.
    Status saved = [&]() -> Status {
        GraphAccess access = lock_knowledge_graph_store();
        if (Status loaded = load_knowledge_graph_store(access); !loaded) return loaded;
        // Checked first because at() on the next line throws for a missing id. An extraction can
        // only be added to a contribution that admission has created.
        if (!access.store().contributions.contains(id)) return fail(ErrorCode::E_DATA_01, "not admitted: " + id);
        Contribution& c = access.change().contributions.at(id);
        std::vector<LabelItem> more = apply_extraction(c, item->fingerprint, extraction, *key, known, owner, source);
        labels.insert(labels.end(), more.begin(), more.end());
        return save_knowledge_graph_store(knowledge_graph_path(), access.store());
    }();
    zeroize_key32(*key);
    return saved;
}

// Writes a complete array value, so inside an object the caller must write the key first. An empty
// list gives [].
void write_ids(json::Writer<std::string>& w, const std::vector<std::string>& ids) {
    w.begin_array();
    for (const auto& id : ids) w.string(id);
    w.end_array();
}

}  // namespace

// Runs the whole seeding and stops at the first error it reports. There is no rollback: whatever
// was saved before the failure stays.
Result<std::string> seed_knowledge_base(const KnowledgeSeedOptions& options) {
    using namespace knowledge;
    const std::uint64_t now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());

    // The folder the first group lies in, for the folder filter.
    StoredFolder folder;
    folder.id = new_uuid_v4_text();
    folder.name = std::string(kClusters[0].name);
    folder.createdMs = now;
    if (Status made = modify_folders([&](std::vector<StoredFolder>& folders) -> Result<ListChange> {
            folders.push_back(folder);
            return ListChange::Save;
        });
        !made) {
        return std::unexpected(std::move(made.error()));
    }

    std::vector<std::string> all;
    std::vector<std::vector<std::string>> groups(kClusters.size());
    // Days before now, counted on across groups and dictations so that no two share a timestamp.
    // The twelve recordings lie 1 to 12 days back, the first group being the newest, and the
    // dictations 13 to 15.
    std::uint64_t age = 1;
    for (std::size_t k = 0; k < kClusters.size(); ++k) {
        for (std::size_t r = 0; r < kClusters[k].titles.size(); ++r) {
            const Vorgang v = make_recording(kClusters[k], r, sections_of(r), quotes_person(k, r), now - age++ * kDayMs,
                                             k == 0 ? std::optional<std::string>(folder.id) : std::nullopt);
            if (Status saved = save_vorgang(v); !saved) return std::unexpected(std::move(saved.error()));
            groups[k].push_back(v.id);
            all.push_back(v.id);
        }
    }

    // One recording the user took out, and dictations, which stay out until added.
    Vorgang excluded = make_recording(kClusters[2], 3, kSections, false, now - 40 * kDayMs, std::nullopt);
    excluded.title = "Old garden draft";
    if (Status saved = save_vorgang(excluded); !saved) return std::unexpected(std::move(saved.error()));
    std::vector<std::string> dictations;
    for (std::string_view words : {"Call the bakery about the cake.", "Buy stamps and envelopes.", "Water the balcony plants."}) {
        Vorgang d = new_vorgang(VorgangKind::Dictation, VorgangOrigin::Hotkey, "microphone");
        d.status = VorgangStatus::Done;
        d.durationSeconds = 4;
        d.rawText = d.rulesText = d.text = std::string(words);
        // The search for a space starts at index 5, so a short first word brings the second along:
        // "Call the", "Buy stamps", but just "Water", whose space sits exactly at index 5.
        d.title = std::string(words.substr(0, words.find(' ', 5)));
        d.createdMs = d.recordedMs = now - age++ * kDayMs;
        if (Status saved = save_vorgang(d); !saved) return std::unexpected(std::move(saved.error()));
        dictations.push_back(d.id);
    }

    // Admitted as the worker admits a batch, then each extraction written.
    std::vector<Job> jobs;
    for (const auto& id : all) jobs.push_back(Job{id, knowledge::SourceKind::Recording, JobAction::Index});
    jobs.push_back(Job{excluded.id, knowledge::SourceKind::Recording, JobAction::Index});
    // Must come before write_extraction, which refuses an id without a contribution. The
    // dictations are deliberately not among the jobs.
    update_knowledge_sources(jobs);
    // Learned first, then taken out, as the user takes a recording out.
    if (Status marked = set_knowledge_sources_included(std::span<const std::string>(&excluded.id, 1), false); !marked) {
        return std::unexpected(std::move(marked.error()));
    }
    // If the people list cannot be loaded, seeding goes on as if no person were known.
    const std::vector<Person> people = load_people().value_or(std::vector<Person>{});
    std::vector<LabelItem> labels;
    for (std::size_t k = 0; k < groups.size(); ++k) {
        for (std::size_t r = 0; r < groups[k].size(); ++r) {
            const Extraction extraction = make_extraction(kClusters[k], r, sections_of(r), quotes_person(k, r));
            if (Status written = write_extraction(groups[k][r], extraction, people, labels);
                !written) {
                return std::unexpected(std::move(written.error()));
            }
        }
    }
    // Label vectors are optional here: without an embedder the step is skipped, and the result of
    // the update is dropped, so neither case stops the seeding.
    if (std::shared_ptr<TextEmbedder> embedder = get_embedder()) {
        (void)update_label_vectors(embedder->model_id(), *embedder, labels);
    }

    // The groups' names, as the naming step stores them, and the quoted person's dossier and note.
    Result<SharedGraph> graph = get_knowledge_graph();
    if (!graph) return std::unexpected(std::move(graph.error()));
    std::string person_id;
    // Node ids are not handed back by write_extraction, so the person is found by kind and label.
    // This works only after the extractions are stored.
    for (const auto& [id, node] : (*graph)->nodes) {
        if (node.kind == NodeKind::Person && node.label == kClusters[0].people[0]) person_id = id;
    }
    if (person_id.empty()) return fail(ErrorCode::E_DATA_01, "the quoted person is not in the graph");
    ContributionMap contributions;
    {
        GraphAccess access = lock_knowledge_graph_store();
        if (Status loaded = load_knowledge_graph_store(access); !loaded) return std::unexpected(std::move(loaded.error()));
        for (const GraphCluster& cluster : (*graph)->clusters) {
            for (std::size_t k = 0; k < kClusters.size(); ++k) {
                // A cluster is recognised by the group's long recording, whose id appears among
                // the cluster's nodes. Should a group ever split, only the part holding that
                // recording gets the name.
                const bool ours = std::any_of(cluster.nodeIds.begin(), cluster.nodeIds.end(),
                                              [&](const std::string& n) { return n == groups[k][0]; });
                if (ours) access.change().clusterNames.insert_or_assign(cluster.id, std::string(kClusters[k].name));
            }
        }
        if (Status saved = save_knowledge_graph_store(knowledge_graph_path(), access.store()); !saved) {
            return std::unexpected(std::move(saved.error()));
        }
        // Copied while the store is still held, because the dossier fingerprint below needs the
        // contributions after this scope has ended. The separate scopes also keep the graph access
        // and the dossier access from overlapping.
        contributions = access.store().contributions;
    }
    {
        Dossier dossier;
        // Computed from the stored contributions, so it has to come after the last extraction is
        // written. at() cannot miss: person_id was taken from this same graph.
        dossier.fingerprint = dossier_fingerprint((*graph)->nodes.at(person_id), contributions);
        dossier.text = "## Anna Berg\n\nAnna Berg leads the harbour walk and keeps the pier repair on schedule.";
        dossier.updatedMs = now;
        DossierAccess access = lock_knowledge_dossiers();
        Status saved = load_dossier_cache(access);
        // The dossier is inserted and saved only if the existing cache loaded; a load error falls
        // through to the return below.
        if (saved) {
            insert_dossier(access, person_id, std::move(dossier));
            saved = save_knowledge_dossiers(knowledge_dossiers_path(), access);
        }
        if (!saved) return std::unexpected(std::move(saved.error()));
    }
    if (Status noted = commit_knowledge_state([&](UserState& state, std::uint64_t at) -> Status {
            save_note(state, person_id, "Ask Anna about the tide tables before the walk.", at);
            return {};
        });
        !noted) {
        return std::unexpected(std::move(noted.error()));
    }
    // Announced only after graph, dossier and note are stored, so anyone reacting to the change
    // finds all of them.
    mark_knowledge_changed();
    emit_knowledge_changed();

    // Comes last so the worker starts on complete data. Without the option the data is seeded and
    // no worker is started from here.
    if (options.enable) {
        if (auto started = start_brain_worker(); !started) return std::unexpected(std::move(started.error()));
    }

    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("recordings");
    // Lists all twelve group recordings flat; the clusters below repeat the same ids, four per
    // group.
    write_ids(w, all);
    w.key("clusters");
    w.begin_array();
    for (std::size_t k = 0; k < kClusters.size(); ++k) {
        w.begin_object();
        w.key("name");
        w.string(kClusters[k].name);
        w.key("recordings");
        write_ids(w, groups[k]);
        w.end_object();
    }
    w.end_array();
    w.key("dictations");
    write_ids(w, dictations);
    w.key("excluded");
    w.string(excluded.id);
    w.key("folderId");
    w.string(folder.id);
    w.key("folderName");
    w.string(folder.name);
    w.key("person");
    w.begin_object();
    w.key("id");
    w.string(person_id);
    w.key("label");
    w.string(kClusters[0].people[0]);
    w.key("quotes");
    // The expected number of quotes, 30, comes from the constant that also sets the long
    // recording's length, so the two cannot drift apart.
    w.u64(kQuotedSections);
    w.end_object();
    w.end_object();
    return out;
}

}  // namespace dovar::test_support
