// Payloads of another device merged into one device's real stores.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dovar/audio/recording_audio.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/knowledge/admission.hpp"
#include "dovar/knowledge/documents.hpp"
#include "dovar/knowledge/forget.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/knowledge/source_status.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/labels.hpp"
#include "dovar/library/library_testing.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/sync/codecs/knowledge_records.hpp"
#include "dovar/sync/hlc.hpp"
#include "dovar/sync/journal.hpp"
#include "apply_fixture.h"
#include "dovar/sync/payload_fields.hpp"
#include "../support/wav_bytes.h"

namespace dovar::sync_test {
namespace {

using sync::Payload;
using sync::Versioned;

// One row of the merge table. The loop at the end of the test runs setup, then payloads, applies
// what it returned in order, then runs check. payloads is a function and not a ready list because
// it may need state that setup made: the equal-clock case reads the pending journal clock there.
struct MergeCase {
    const char* name;
    std::function<void(ApplyTest&)> setup;
    std::function<std::vector<Payload>()> payloads;
    std::function<void(ApplyTest&)> check;
};

// Adds helpers around one recording id to the shared fixture. The cases use this id for each
// recording they build, and the loop empties the data folder between them, so no record, mark or
// conflict of one case reaches the next.
class ApplyMerge : public ApplyTest {
protected:
    // Only the id is kept here, the record itself is not saved: cases that check that nothing was
    // written rely on the recording being absent until their setup stores it.
    const std::string id_ = recording().id;

    // A missing record fails the test but does not stop it: the caller gets a default Vorgang to
    // compare, so reading it is defined and the other expectations still report. Cases that index
    // segments assert the size first.
    Vorgang local() const {
        auto v = load_vorgang(id_);
        EXPECT_TRUE(v.has_value());
        return v.value_or(Vorgang{});
    }
    bool exists() const { return load_vorgang(id_).has_value(); }
    // With deleted set the payload is a tombstone carrying that clock. Without it and with an
    // empty field list it says nothing about the object, which two cases below use.
    Payload on_recording(std::vector<std::pair<std::string, Versioned>> fields,
                         std::optional<std::string> deleted = std::nullopt) const {
        return remote(ObjectKind::Recording, id_, std::move(fields), std::move(deleted));
    }
    // The local recording edited after its last exchange: pending at now.
    void edited(const std::function<void(Vorgang&)>& edit) {
        // Goes through the normal save, which also writes the journal entry that makes the edit
        // pending. The ASSERT leaves just this helper, not the case that called it.
        Vorgang v = local();
        edit(v);
        ASSERT_TRUE(save_vorgang(v));
    }
    // Drops the ids and keeps the values in map order. Cases that look at c[0] first assert that
    // there is exactly one conflict.
    std::vector<sync::Conflict> conflict_list() const {
        std::vector<sync::Conflict> out;
        for (auto& [id, c] : conflicts()) out.push_back(c);
        return out;
    }
    // The clock last agreed for one field path, such as "title" or "segments/#len". The two
    // bracketed texts can't equal a clock, so a failed comparison also tells whether the whole
    // shadow or just this mark is missing.
    std::string mark(std::string_view path) const {
        auto s = shadow_of(ObjectKind::Recording, id_);
        if (!s) return "<no shadow>";
        auto it = s->fields.find(path);
        return it == s->fields.end() ? "<no mark>" : it->second.hlc;
    }
};

json::Value str(std::string_view s) { return json::Value(std::string(s)); }

// Three clocks decide each merge: the payload's, the field's mark in the shadow, and the pending
// journal entry of a local edit. at(n) is the clock n milliseconds from the test's now. A usual
// setup marks fields at -10'000 and edits at 0, so a remote field at 5000 beats both, while one at
// -5000 is newer than the mark but older than the edit.
TEST_F(ApplyMerge, DecisionTableAndEdges) {
    const std::string id = id_;
    // The callbacks receive an ApplyTest&, which has no edited(). self reaches that helper of the
    // derived fixture.
    auto self = this;
    const std::vector<MergeCase> cases = {
        {"a kind that is none of the fifteen leaves even the clock",
         [](ApplyTest&) {},
         [&] {
             Payload p = on_recording({{"title", {at(5000), str("x")}}});
             // An unknown kind must be refused before anything is taken from the payload, its
             // clock included. The payload clock is set 900 seconds ahead so that the check can
             // see whether the local clock was pulled forward.
             p.kind = "chat";
             p.hlc = at(900'000);
             return std::vector{p};
         },
         [&](ApplyTest&) {
             EXPECT_FALSE(exists());
             EXPECT_FALSE(fs::exists(sync::shadow_store_path()));
             // Clocks are compared as text, so their text order has to follow their time order.
             EXPECT_LT(sync::current_sync_clock_text(), at(900'000));
         }},
        {"a payload without fields for an unknown object writes nothing",
         [](ApplyTest&) {},
         [&] { return std::vector{Payload{on_recording({})}}; },
         [&](ApplyTest&) { EXPECT_FALSE(exists()); }},
        {"a new object from all its fields",
         [](ApplyTest&) {},
         [&] {
             Payload p = on_recording({});
             // all_fields splits the record's JSON into one entry for each path, here with the
             // same clock. Segments are not one field: each has its own path, and their number is
             // the separate path "segments/#len".
             p.fields = all_fields(ObjectKind::Recording, json::to_value(recording(id)), at(5000));
             return std::vector{p};
         },
         [&](ApplyTest&) {
             ASSERT_TRUE(exists());
             EXPECT_EQ(local().text, "eins zwei drei");
             EXPECT_EQ(local().segments.size(), 3u);
             EXPECT_EQ(mark("text"), at(5000));
             EXPECT_EQ(mark("segments/#len"), at(5000));
             // Writing a merged object journals it just like a local save. Applying a payload
             // therefore leaves a pending entry, and it is the marks that tell later that the
             // values are already shared.
             EXPECT_EQ(journal_keys(), std::vector<std::string>{"recording:" + id});
         }},
        {"fields that are all null write nothing but leave marks",
         [](ApplyTest&) {},
         [&] { return std::vector{on_recording({{"title", {at(5000), {}}}, {"text", {at(5000), {}}}})}; },
         [&](ApplyTest&) {
             EXPECT_FALSE(exists());
             auto s = shadow_of(ObjectKind::Recording, id);
             ASSERT_TRUE(s);
             // Both marks are kept although there is no object to go with them, and the absent
             // object is not recorded as a deletion.
             EXPECT_EQ(s->fields.size(), 2u);
             EXPECT_FALSE(s->deleted);
         }},
        {"a tombstone without pending edits deletes",
         [&](ApplyTest&) { synced(recording(id), at(-10'000)); },
         [&] { return std::vector{on_recording({}, at(5000))}; },
         [&](ApplyTest&) {
             EXPECT_FALSE(exists());
             auto s = shadow_of(ObjectKind::Recording, id);
             ASSERT_TRUE(s);
             // The deletion clock replaces the field marks. From here on a field has to be newer
             // than this one clock to bring the recording back.
             EXPECT_EQ(s->deleted, at(5000));
             EXPECT_TRUE(s->fields.empty());
         }},
        {"a tombstone older than a pending edit of a field loses",
         [&](ApplyTest&) {
             synced(recording(id), at(-10'000));
             // The title now differs from its mark and is pending at 0, which is newer than the
             // tombstone at -5000. Compared with the mark at -10'000 alone the tombstone would
             // win, so the pending edit is what saves the recording.
             self->edited([](Vorgang& v) { v.title = "Neu"; });
         },
         [&] { return std::vector{on_recording({}, at(-5000))}; },
         [&](ApplyTest&) {
             ASSERT_TRUE(exists());
             EXPECT_EQ(local().title, "Neu");
             EXPECT_FALSE(shadow_of(ObjectKind::Recording, id)->deleted);
             // The mark is not moved, since the other device has not seen "Neu". Moving it would
             // make the unsent title look shared.
             EXPECT_EQ(mark("title"), at(-10'000));
         }},
        {"a pending entry without a changed field does not save the object",
         [&](ApplyTest&) {
             synced(recording(id), at(-10'000));
             // Gives a pending clock at 0 with no value that differs from the marks. The tombstone
             // at -5000 is older than that entry but newer than the marks at -10'000, and it
             // deletes: an entry alone is not an edit worth keeping.
             sync::record_sync_change(ObjectKind::Recording, id);
         },
         [&] { return std::vector{on_recording({}, at(-5000))}; },
         [&](ApplyTest&) { EXPECT_FALSE(exists()); }},
        {"an older tombstone, and the same one again, change nothing",
         [&](ApplyTest&) {
             ASSERT_TRUE(save_vorgang(recording(id)));
             clear_journal();
             // A stored recording next to a shadow that says deleted is built by hand, so that a
             // tombstone wrongly taken as new would show by removing the record.
             put_shadow(ObjectKind::Recording, id, sync::Shadow{{}, at(5000)});
         },
         [&] { return std::vector{on_recording({}, at(1000)), on_recording({}, at(5000))}; },
         [&](ApplyTest&) {
             EXPECT_TRUE(exists());
             EXPECT_EQ(shadow_of(ObjectKind::Recording, id)->deleted, at(5000));
         }},
        {"after a tombstone, fields no newer than it change nothing",
         [&](ApplyTest&) { put_shadow(ObjectKind::Recording, id, sync::Shadow{{}, at(5000)}); },
         [&] {
             Payload p = on_recording({});
             // Each field has exactly the deletion's clock. Equal is not newer, so the recording
             // stays deleted. Taking equal clocks would revive it when a full payload and a
             // tombstone share a clock.
             p.fields = all_fields(ObjectKind::Recording, json::to_value(recording(id)), at(5000));
             return std::vector{p};
         },
         [&](ApplyTest&) {
             EXPECT_FALSE(exists());
             EXPECT_EQ(shadow_of(ObjectKind::Recording, id)->deleted, at(5000));
         }},
        {"a field newer than the tombstone recreates from the local value",
         [&](ApplyTest&) {
             ASSERT_TRUE(save_vorgang(recording(id)));
             clear_journal();
             put_shadow(ObjectKind::Recording, id, sync::Shadow{{}, at(1000)});
         },
         [&] { return std::vector{on_recording({{"title", {at(5000), str("Wieder")}}})}; },
         [&](ApplyTest&) {
             ASSERT_TRUE(exists());
             EXPECT_EQ(local().title, "Wieder");
             EXPECT_EQ(local().text, "eins zwei drei");
             EXPECT_FALSE(shadow_of(ObjectKind::Recording, id)->deleted);
             EXPECT_EQ(journal_keys(), std::vector<std::string>{"recording:" + id});
         }},
        {"concurrent text, the remote clock newer: remote wins, the local text is kept",
         [&](ApplyTest&) {
             synced(recording(id), at(-10'000));
             self->edited([](Vorgang& v) { v.text = "lokal"; });
         },
         [&] { return std::vector{on_recording({{"text", {at(5000), str("fern")}}})}; },
         [&](ApplyTest&) {
             EXPECT_EQ(local().text, "fern");
             EXPECT_EQ(mark("text"), at(5000));
             const auto c = conflict_list();
             ASSERT_EQ(c.size(), 1u);
             EXPECT_EQ(c[0].field, "text");
             EXPECT_EQ(c[0].value, str("lokal"));
             EXPECT_EQ(c[0].title, "Titel");
             EXPECT_EQ(c[0].objectId, id);
             EXPECT_EQ(c[0].createdMs, kNow);
         }},
        {"concurrent text, the pending clock newer: local stays, the remote text is kept",
         [&](ApplyTest&) {
             synced(recording(id), at(-10'000));
             self->edited([](Vorgang& v) { v.text = "lokal"; });
         },
         [&] { return std::vector{on_recording({{"text", {at(-5000), str("fern")}}})}; },
         [&](ApplyTest&) {
             EXPECT_EQ(local().text, "lokal");
             // The mark stays at its old clock because the text kept here is still unsent.
             EXPECT_EQ(mark("text"), at(-10'000));
             const auto c = conflict_list();
             ASSERT_EQ(c.size(), 1u);
             EXPECT_EQ(c[0].value, str("fern"));
         }},
        {"concurrent text at equal clocks: local stays",
         [&](ApplyTest&) {
             synced(recording(id), at(-10'000));
             self->edited([](Vorgang& v) { v.text = "lokal"; });
         },
         [&] {
             // Read after setup, since the entry exists only once edited() has saved. Using the
             // very same clock text makes a true tie, which goes to the local side, and the remote
             // text is still kept as a conflict.
             const std::string pending = *sync::pending_journal_clock(ObjectKind::Recording, id);
             return std::vector{on_recording({{"text", {pending, str("fern")}}})};
         },
         [&](ApplyTest&) {
             EXPECT_EQ(local().text, "lokal");
             const auto c = conflict_list();
             ASSERT_EQ(c.size(), 1u);
             EXPECT_EQ(c[0].value, str("fern"));
         }},
        {"a segment changed on both sides is a conflict, the segment count is not",
         [&](ApplyTest&) {
             synced(recording(id), at(-10'000));
             self->edited([](Vorgang& v) {
                 // The local side changes the third segment and appends a fourth, so both
                 // "segments/00002" and the count differ from the marks. The remote side sends its
                 // own third segment and the count 3.
                 v.segments[2].text = "lokal";
                 v.segments.push_back(v.segments[0]);
             });
         },
         [&] {
             return std::vector{on_recording({{"segments/00002", {at(5000), parse_json(R"({"start":0,"end":0,"text":"fern"})")}},
                                              {"segments/#len", {at(5000), parse_json("3")}}})};
         },
         [&](ApplyTest&) {
             // The remote count wins and cuts the list from 4 back to 3. This also guards the
             // index used on the next line.
             ASSERT_EQ(local().segments.size(), 3u);
             EXPECT_EQ(local().segments[2].text, "fern");
             const auto c = conflict_list();
             // One conflict, for the segment's text. Neither the count nor the appended segment
             // that the shorter count removed gives another.
             ASSERT_EQ(c.size(), 1u);
             EXPECT_EQ(c[0].field, "segments/00002");
             EXPECT_EQ(*c[0].value.find("text")->as_string(), "lokal");
         }},
        {"equal values on both sides only move the mark",
         [&](ApplyTest&) {
             synced(recording(id), at(-10'000));
             self->edited([](Vorgang& v) { v.title = "Gleich"; });
         },
         [&] { return std::vector{on_recording({{"title", {at(5000), str("Gleich")}}})}; },
         [&](ApplyTest&) {
             // Both sides reached the same value on their own, so there is no loser to keep.
             // Moving the mark to 5000 still matters: it records the remote clock for a value that
             // is already here.
             EXPECT_EQ(local().title, "Gleich");
             EXPECT_EQ(mark("title"), at(5000));
             EXPECT_TRUE(conflict_list().empty());
         }},
        {"a recording without a title gives conflicts with the empty title",
         [&](ApplyTest&) {
             // A conflict carries the title of its object for display. An empty one must pass
             // through as it is and not stop the conflict from being stored.
             Vorgang v = recording(id);
             v.title.clear();
             synced(v, at(-10'000));
             self->edited([](Vorgang& r) { r.text = "lokal"; });
         },
         [&] { return std::vector{on_recording({{"text", {at(5000), str("fern")}}})}; },
         [&](ApplyTest&) {
             const auto c = conflict_list();
             ASSERT_EQ(c.size(), 1u);
             EXPECT_EQ(c[0].title, "");
         }},
        {"fields all skipped by their marks while the shadow holds a deletion",
         [&](ApplyTest&) {
             // The title mark at 5000 is newer than the remote field at 1000, so the field is
             // skipped, but 1000 is also newer than the deletion at -5000. The deletion is
             // therefore lifted although no value is left to write and no object appears.
             put_shadow(ObjectKind::Recording, id,
                        sync::Shadow{{{"title", sync::FieldMark{at(5000), "x"}}}, at(-5000)});
         },
         [&] { return std::vector{on_recording({{"title", {at(1000), str("alt")}}})}; },
         [&](ApplyTest&) {
             EXPECT_FALSE(exists());
             EXPECT_FALSE(shadow_of(ObjectKind::Recording, id)->deleted);
         }},
        {"a payload without fields against a deletion",
         [&](ApplyTest&) { put_shadow(ObjectKind::Recording, id, sync::Shadow{{}, at(-5000)}); },
         [&] { return std::vector{on_recording({})}; },
         [&](ApplyTest&) { EXPECT_EQ(shadow_of(ObjectKind::Recording, id)->deleted, at(-5000)); }},
        {"with the journal not loaded nothing counts as pending",
         [&](ApplyTest&) {
             synced(recording(id), at(-10'000));
             self->edited([](Vorgang& v) { v.text = "lokal"; });
             // Drops the loaded journal after the edit. The edit's clock is then unknown, the
             // remote text at -5000 is compared with the mark at -10'000 alone, and it replaces
             // "lokal" without a conflict.
             sync::testing::reset_sync_journal();
         },
         [&] { return std::vector{on_recording({{"text", {at(-5000), str("fern")}}})}; },
         [&](ApplyTest&) {
             EXPECT_EQ(local().text, "fern");
             EXPECT_TRUE(conflict_list().empty());
         }},
        // Sound where a tombstone only looked at pending edits.
        {"a tombstone older than a shadow mark leaves the object",
         [&](ApplyTest&) { synced(recording(id), at(5000)); },
         [&] { return std::vector{on_recording({}, at(1000))}; },
         [&](ApplyTest&) {
             ASSERT_TRUE(exists());
             EXPECT_FALSE(shadow_of(ObjectKind::Recording, id)->deleted);
             EXPECT_EQ(mark("text"), at(5000));
         }},
        {"an old tombstone replayed after the recreation leaves the object",
         [&](ApplyTest&) { put_shadow(ObjectKind::Recording, id, sync::Shadow{{}, at(1000)}); },
         [&] {
             Payload p = on_recording({});
             p.fields = all_fields(ObjectKind::Recording, json::to_value(recording(id)), at(5000));
             // The first tombstone equals the known deletion and does nothing, the full payload at
             // 5000 recreates the recording and lifts the deletion, and the last one repeats the
             // old clock. By then only the field marks at 5000 are left to turn it away.
             return std::vector{on_recording({}, at(1000)), p, on_recording({}, at(1000))};
         },
         [&](ApplyTest&) {
             ASSERT_TRUE(exists());
             EXPECT_EQ(local().text, "eins zwei drei");
         }},
        {"a processing recording keeps its own text, segments and audio flag",
         [&](ApplyTest&) {
             // Only the title is remote. The values that a running job owns, and the status
             // itself, have to survive the rewrite of the whole record that the title causes.
             Vorgang v = recording(id);
             v.status = VorgangStatus::Processing;
             v.hasAudio = true;
             synced(v, at(-10'000));
         },
         [&] { return std::vector{on_recording({{"title", {at(5000), str("Fern")}}})}; },
         [&](ApplyTest&) {
             const Vorgang v = local();
             EXPECT_EQ(v.title, "Fern");
             EXPECT_EQ(v.text, "eins zwei drei");
             EXPECT_EQ(v.segments.size(), 3u);
             EXPECT_TRUE(v.hasAudio);
             EXPECT_EQ(v.status, VorgangStatus::Processing);
         }},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before setup: the cases share one id and would otherwise find the shadow,
        // journal and record of the case before.
        empty_data_folder();
        c.setup(*this);
        // payloads() is called here, after setup, so it sees the state setup made. A failed apply
        // ends the whole test and not just this case, and the trace names the case.
        for (const Payload& p : c.payloads()) {
            const Status applied = sync::apply_remote_payload(nullptr, p);
            ASSERT_TRUE(applied) << debug_string(applied.error());
        }
        c.check(*this);
    }
}

// People follow the same clocks as recordings but record no conflict: the later name simply wins.
// The remote name at 5000 beats the pending save at now, and then a newer local save beats a
// remote name at 5500.
TEST_F(ApplyTest, PeopleTakeTheLaterNameWithoutConflict) {
    ASSERT_TRUE(save_people(std::vector<Person>{Person{"p1", "Anna", "", "", 0, 0, 0, false}}));
    clear_journal();
    // Puts "Anna" at -10'000 as the agreed state, so that the save of "Anne" that follows is a
    // real difference and not the first sight of the person.
    mark_fields(ObjectKind::Person, "p1", at(-10'000));
    // The list journals under "person:*" only: the wide key is the pending clock.
    ASSERT_TRUE(save_people(std::vector<Person>{Person{"p1", "Anne", "", "", 0, 0, 0, false}}));
    ASSERT_EQ(journal_keys(), std::vector<std::string>{"person:*"});
    ASSERT_TRUE(sync::apply_remote_payload(nullptr, remote(ObjectKind::Person, "p1", {{"firstName", {at(5000), json::Value("Annette")}}})));
    EXPECT_EQ(get_person_by_id("p1")->firstName, "Annette");
    EXPECT_TRUE(conflicts().empty());
    // An older remote name loses to the pending one.
    ASSERT_TRUE(save_people(std::vector<Person>{Person{"p1", "Anja", "", "", 0, 0, 0, false}}));
    // 5500 is newer than the 5000 just applied, so the field's mark would let it through. It loses
    // to the clock of the pending save of "Anja".
    ASSERT_TRUE(sync::apply_remote_payload(nullptr, remote(ObjectKind::Person, "p1", {{"firstName", {at(5500), json::Value("Alt")}}})));
    EXPECT_EQ(get_person_by_id("p1")->firstName, "Anja");
    EXPECT_TRUE(conflicts().empty());
}

// A payload can arrive more than once. The second time its clocks equal the marks, so neither the
// record nor the journal may change, and a new journal entry in particular would give the object
// something to send again.
TEST_F(ApplyTest, TheSamePayloadTwiceRewritesOnlyTheShadowFile) {
    const Vorgang rec = recording();
    Payload p = remote(ObjectKind::Recording, rec.id, {});
    p.fields = all_fields(ObjectKind::Recording, json::to_value(rec), at(5000));
    ASSERT_TRUE(sync::apply_remote_payload(nullptr, p));
    // The shadow file is taken twice, as raw bytes and as opened text. The bytes show that it was
    // written again, the text that its content stayed the same.
    const std::string file = file_bytes(sync::shadow_store_path());
    const std::string plain = shadow_text();
    const std::string record = file_bytes(*vorgang_path(rec.id));
    const auto journal = sync::snapshot_sync_journal();
    ASSERT_TRUE(sync::apply_remote_payload(nullptr, p));
    EXPECT_NE(file_bytes(sync::shadow_store_path()), file);  // a new nonce: written again
    EXPECT_EQ(shadow_text(), plain);
    EXPECT_EQ(file_bytes(*vorgang_path(rec.id)), record);
    EXPECT_EQ(sync::snapshot_sync_journal(), journal);
}

// Everything a set of payloads did, as the stores and the sync files show it.
struct Footprint {
    // One entry for each watched recording in a fixed order, none where the recording does not
    // exist, so that a record appearing or vanishing also counts as a difference.
    std::vector<std::optional<std::string>> records;
    // Plain text of the people file. Raw bytes would not do, because sealing the same content
    // again gives other bytes.
    std::string people;
    std::string shadows;
    std::vector<sync::JournalEntry> journal;
    std::map<std::string, sync::Conflict> conflicts;
    // Compares each member, so one added later takes part without further work, as long as its
    // type can be compared.
    bool operator==(const Footprint&) const = default;
};

// Runs a mixed set twice: a recording new here, a text that clashes with a pending edit, a changed
// person and a tombstone for a person never seen. After the second pass the stores and sync files
// must equal those after the first.
TEST_F(ApplyTest, ReplaysChangeNothing) {
    const Vorgang a = recording(), b = recording();
    synced(b, at(-10'000));
    ASSERT_TRUE(save_people(std::vector<Person>{Person{"p1", "Anna", "", "", 0, 0, 0, false}}));
    Vorgang edited = b;
    edited.text = "lokal";
    // Makes the text of b pending, so that the remote "fern" at 5000 wins and leaves one conflict.
    // Without this the test would not show that a replay records no second one.
    ASSERT_TRUE(save_vorgang(edited));
    Payload whole = remote(ObjectKind::Recording, a.id, {});
    whole.fields = all_fields(ObjectKind::Recording, json::to_value(a), at(5000));
    const std::vector<Payload> payloads = {
        whole,
        remote(ObjectKind::Recording, b.id, {{"text", {at(5000), json::Value("fern")}}}),
        remote(ObjectKind::Person, "p1", {{"lastName", {at(5000), json::Value("Muster")}}}),
        remote(ObjectKind::Person, "p2", {}, at(5000)),
    };
    auto footprint = [&] {
        Footprint f;
        for (const Vorgang* v : {&a, &b}) {
            auto r = load_vorgang(v->id);
            f.records.push_back(r ? std::optional(json::to_json(*r)) : std::nullopt);
        }
        f.people = sealed_plaintext(people_path(), storage::labels::kPeople);
        f.shadows = shadow_text();
        f.journal = sync::snapshot_sync_journal();
        f.conflicts = conflicts();
        return f;
    };
    for (const Payload& p : payloads) ASSERT_TRUE(sync::apply_remote_payload(nullptr, p));
    const Footprint first = footprint();
    EXPECT_EQ(first.conflicts.size(), 1u);
    // Each clock now equals a stored mark or deletion, so no payload has anything newer to say. A
    // second conflict for b, or a new journal entry, would show in the footprint.
    for (const Payload& p : payloads) ASSERT_TRUE(sync::apply_remote_payload(nullptr, p));
    EXPECT_EQ(footprint(), first);
}

// A conflict exists to save a value that lost. After a local deletion there is no text to save, so
// an entry with an empty value would only ask the user about nothing.
TEST_F(ApplyTest, AnEditOfARecordingDeletedHereKeepsNoEmptyConflict) {
    const Vorgang rec = recording();
    synced(rec, at(-10'000));
    ASSERT_TRUE(delete_recording_data(rec.id));
    // Makes sure that the deletion is pending. Without an entry there would be no local side to
    // the merge, and the expectation below would hold for the wrong reason.
    ASSERT_FALSE(sync::snapshot_sync_journal().empty());
    // The remote text is newer than the local deletion: it wins, and the
    // local side has no text that lost.
    const Payload p = remote(ObjectKind::Recording, rec.id, {{"text", {at(5000), json::Value("fern")}}});
    (void)sync::apply_remote_payload(nullptr, p);
    EXPECT_TRUE(conflicts().empty());
}

// A move and labels given here, sent already but not yet in the record
// file, meet the other device's later folder and labels: those are what the
// recording keeps, also after a new start finds the move's entry in the log.
TEST_F(ApplyTest, AnotherDevicesFolderAndLabelsAreNotUndoneByAMoveMadeHere) {
    ASSERT_TRUE(save_folders(std::vector<StoredFolder>{{"hier", "Hier"}, {"dort", "Dort"}}));
    ASSERT_TRUE(save_labels(std::vector<Label>{{"l", "Wichtig", "red"}}));
    const Vorgang rec = recording();
    synced(rec, at(-10'000));
    // Must be set before the move: it keeps the move and the labels in the assignment log, so that
    // the record file still holds the old values when the payload arrives.
    library_testing::hold_assignment_folding(true);
    const std::vector<std::string> ids = {rec.id};
    ASSERT_TRUE(move_vorgaenge_to_folder(ids, std::string("hier")));
    ASSERT_TRUE(edit_vorgang_labels(ids, std::vector<std::string>{"l"}, {}));
    // A round collects the move from the loaded record.
    auto collected = sync::read_local_object_fields(ObjectKind::Recording, rec.id);
    ASSERT_TRUE(collected.has_value());
    // Points into collected, so it is valid only while collected lives.
    const json::Object* fields = collected->value.as_object();
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(fields->at("folderId"), json::Value("hier"));
    // Stands for a finished push: nothing is pending any more and the marks move to -5'000. The
    // remote values at 5000 are then simply newer, with no local edit to weigh against them.
    clear_journal();
    mark_fields(ObjectKind::Recording, rec.id, at(-5'000));

    const Payload p = remote(ObjectKind::Recording, rec.id,
                             {{"folderId", {at(5000), json::Value("dort")}}, {"labels", {at(5000), json::Value(json::Array{})}}});
    const Status applied = sync::apply_remote_payload(nullptr, p);
    ASSERT_TRUE(applied) << debug_string(applied.error());
    // Run at three moments, because the older log entry could come back at each: on the next load,
    // when the log is read again, and when it is folded into the record file. "hier" or the label
    // "l" in any of them means the move was replayed over the remote values.
    const auto expect_remote = [&](const char* when) {
        SCOPED_TRACE(when);
        auto v = load_vorgang(rec.id);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->folderId, std::optional<std::string>("dort"));
        EXPECT_TRUE(v->labels.empty());
    };
    expect_remote("at once");
    // Drops the log held in memory, so that the load after it depends on what is on the disk, as
    // after a start.
    library_testing::forget_assignment_log();
    (void)repair_recording_index();
    expect_remote("after a new start");
    // Lets the held entries go into the record files, and the wait makes sure this has finished
    // before the last check.
    library_testing::hold_assignment_folding(false);
    library_testing::wait_for_assignment_folding();
    expect_remote("once the log is folded");
}

// A deletion made here, not yet pushed, meets the other device's full
// record. An edit written after the deletion brings the recording back
// whole, as the deletion's tombstone loses on that device; an older edit
// leaves it deleted, as the tombstone wins there.
TEST_F(ApplyTest, AnEditAfterALocalDeletionRevivesTheWholeRecording) {
    // edited is the offset of the remote text's clock from now, which is about when the deletion
    // is made: 5000 lies after it, -5000 before it.
    struct Case {
        std::int64_t edited;
        bool revived;
    };
    for (const Case c : {Case{5000, true}, Case{-5000, false}}) {
        SCOPED_TRACE(c.edited);
        empty_data_folder();
        const Vorgang rec = recording();
        synced(rec, at(-10'000));
        // The other device's copy, as this one held it before the deletion.
        auto before = sync::read_local_object_fields(ObjectKind::Recording, rec.id);
        // Read before the deletion, as afterwards there would be no record to take the fields
        // from.
        ASSERT_TRUE(before.has_value());
        Payload p = remote(ObjectKind::Recording, rec.id, {});
        p.fields = all_fields(ObjectKind::Recording, before->value, at(-10'000));
        ASSERT_TRUE(delete_recording_data(rec.id));

        // Only the text gets a new clock, the other fields stay at -10'000, older than the
        // deletion. One newer field must bring them all back, or the recording would return with a
        // text but no title and no segments.
        p.fields.at("text") = sync::Versioned{at(c.edited), json::Value("fern")};
        ASSERT_TRUE(sync::apply_remote_payload(nullptr, p));

        auto back = load_vorgang(rec.id);
        ASSERT_EQ(back.has_value(), c.revived);
        // The older edit has nothing further to check: the recording is gone, so there is no value
        // to compare.
        if (!c.revived) continue;
        EXPECT_EQ(back->text, "fern");
        EXPECT_EQ(back->title, "Titel");
        ASSERT_EQ(back->segments.size(), 3u);
        EXPECT_EQ(back->segments[1].text, "zwei");
        // The pending deletion has nothing left to send: both devices agree.
        auto local = sync::read_local_object_fields(ObjectKind::Recording, rec.id);
        ASSERT_TRUE(local.has_value());
        const auto shadow = shadow_of(ObjectKind::Recording, rec.id);
        ASSERT_TRUE(shadow.has_value());
        EXPECT_EQ(shadow->fields.at("text").hlc, at(c.edited));
        // Asks what this device would send now. No answer means that local values and marks agree,
        // so the deletion still in the journal does not go out and remove the revived recording
        // elsewhere.
        EXPECT_FALSE(sync::payload_fields_for(ObjectKind::Recording, &local->value, &*shadow, at(7000)).has_value());
    }
}

// Marks claim that a value has arrived. If they stayed after a failed write, the same payload
// would be skipped at the next try and the value would be lost, so a failed write has to leave the
// shadow as it was.
TEST_F(ApplyTest, AFailedLocalWritePutsTheShadowBack) {
    const Vorgang rec = recording();
    synced(rec, at(-10'000));
    const std::string before = shadow_text();
    sync::testing::set_apply_local_writer(
        [](ObjectKind, std::string_view, std::optional<json::Value>) -> Status { return fail(ErrorCode::E_APP_02, "disk"); });
    const Payload p = remote(ObjectKind::Recording, rec.id, {{"title", {at(5000), json::Value("Fern")}}});
    EXPECT_EQ(code_of(sync::apply_remote_payload(nullptr, p)), "E-APP-02");
    EXPECT_EQ(shadow_text(), before);
    // The comparison is repeated without the cache, so that a shadow put back in memory but not on
    // the disk would be noticed.
    sync::drop_shadow_cache();
    EXPECT_EQ(shadow_text(), before);
    // An empty function gives the normal writer back. The same payload then applies, which shows
    // that the failed try left no mark that would skip it.
    sync::testing::set_apply_local_writer({});
    ASSERT_TRUE(sync::apply_remote_payload(nullptr, p));
    EXPECT_EQ(load_vorgang(rec.id)->title, "Fern");

    // An object new to this device leaves no shadow behind either.
    sync::testing::set_apply_local_writer(
        [](ObjectKind, std::string_view, std::optional<json::Value>) -> Status { return fail(ErrorCode::E_APP_02, "disk"); });
    const Vorgang other = recording();
    Payload whole = remote(ObjectKind::Recording, other.id, {});
    whole.fields = all_fields(ObjectKind::Recording, json::to_value(other), at(5000));
    EXPECT_EQ(code_of(sync::apply_remote_payload(nullptr, whole)), "E-APP-02");
    // Here there was no shadow before, so putting it back means having none at all, not an empty
    // one.
    EXPECT_FALSE(shadow_of(ObjectKind::Recording, other.id));
}

// What a stop while the record is written leaves on the disk: the marks of
// before, so that the payload pulled again after the restart still applies.
// Marks saved first would claim values that never arrived, and the payload
// would be skipped for good.
TEST_F(ApplyTest, TheMarksReachTheDiskOnlyAfterTheRecord) {
    const Vorgang rec = recording();
    synced(rec, at(-10'000));
    // Built but not saved: it is the object that exists only in the payload.
    const Vorgang fresh = recording();
    struct Case {
        const char* name;
        std::string id;
        Payload payload;
    };
    Payload whole = remote(ObjectKind::Recording, fresh.id, {});
    whole.fields = all_fields(ObjectKind::Recording, json::to_value(fresh), at(5000));
    const Case cases[] = {
        {"a changed title", rec.id, remote(ObjectKind::Recording, rec.id, {{"title", {at(5000), json::Value("Fern")}}})},
        {"a recording new here", fresh.id, whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = shadow_text();
        // Stays empty unless the writer runs, so the assertion after the apply also proves that
        // the write went through it.
        std::optional<std::string> at_write;
        sync::testing::set_apply_local_writer(
            [&](ObjectKind kind, std::string_view id, std::optional<json::Value> value) -> Status {
                // Takes the stored marks at the last moment before the record is written, then
                // does the real write. A stop at this point would leave exactly this text behind.
                at_write = shadow_text();
                return sync::write_local_object(kind, id, std::move(value));
            });
        ASSERT_TRUE(sync::apply_remote_payload(nullptr, c.payload));
        sync::testing::set_apply_local_writer({});
        ASSERT_TRUE(at_write.has_value());
        EXPECT_EQ(*at_write, before);
        EXPECT_NE(shadow_text(), before) << "written once the record is";
        EXPECT_TRUE(shadow_of(ObjectKind::Recording, c.id).has_value());
    }
    EXPECT_EQ(load_vorgang(rec.id)->title, "Fern");
    EXPECT_TRUE(load_vorgang(fresh.id).has_value());
}

// Losing values must be stored before the record is overwritten. When the second of two can't be
// stored, the record has to stay untouched, and the first one stays as it was already saved.
TEST_F(ApplyTest, ASecondConflictThatCannotBeSavedKeepsTheFirstAndWritesNothing) {
    Vorgang rec = recording();
    synced(rec, at(-10'000));
    // Two separate fields are changed, so that one payload causes two conflicts: first
    // "segments/00000", then "text", which is the order the check on the stored one relies on.
    rec.text = "lokal";
    rec.segments[0].text = "lokal";
    ASSERT_TRUE(save_vorgang(rec));
    const std::string record = file_bytes(*vorgang_path(rec.id));
    // The first conflict's journal entry blocks the state file's next write.
    sync::set_sync_worker_wake([&] { fs::create_directories(data() / "sync" / "zustand.tmp"); });
    const Payload p = remote(ObjectKind::Recording, rec.id,
                             {{"segments/00000", {at(5000), parse_json(R"({"start":0,"end":0,"text":"fern"})")}},
                              {"text", {at(5000), json::Value("fern")}}});
    EXPECT_EQ(code_of(sync::apply_remote_payload(nullptr, p)), "E-APP-02");
    sync::set_sync_worker_wake({});
    // Clears the way for the state file again, which the second apply below needs to store its
    // conflict.
    fs::remove_all(data() / "sync" / "zustand.tmp");
    EXPECT_EQ(file_bytes(*vorgang_path(rec.id)), record);
    // Drops the state in memory, so that the count of one conflict comes from the file and not
    // from what was tried.
    sync::drop_sync_state();
    const auto stored = conflicts();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.begin()->second.field, "segments/00000");

    // Once the state can be written the payload applies, and the kept
    // conflict is not recorded twice.
    ASSERT_TRUE(sync::apply_remote_payload(nullptr, p));
    EXPECT_EQ(load_vorgang(rec.id)->text, "fern");
    // One for the segment and one for the text. The segment's conflict was met in both tries, so a
    // count of 3 would mean that it was stored again.
    EXPECT_EQ(conflicts().size(), 2u);
}

// The user's own change made while the payload is merged, between the read
// of the record and its write: it is neither overwritten nor undone, and the
// payload's own fields still arrive.
TEST_F(ApplyTest, ALocalChangeDuringTheMergeSurvivesIt) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> edit;
        std::function<void(const Vorgang&)> check;
    };
    // Turns a change of a record into a change by id that goes through update_vorgang. change is
    // captured by value because the returned function outlives this call.
    const auto edit_record = [](std::function<void(Vorgang&)> change) {
        return [change](const std::string& id) {
            ASSERT_TRUE(update_vorgang(id, [&](Vorgang& v) -> Status {
                change(v);
                return {};
            }));
        };
    };
    const Case cases[] = {
        {"a rename", edit_record([](Vorgang& v) { v.title = "Umbenannt"; }),
         [](const Vorgang& v) {
             EXPECT_EQ(v.title, "Umbenannt");
             EXPECT_EQ(v.text, "fern");
             EXPECT_EQ(v.segments[0].text, "fern");
         }},
        {"a text edit", edit_record([](Vorgang& v) { v.segments[2].text = "lokal"; }),
         [](const Vorgang& v) {
             EXPECT_EQ(v.segments[2].text, "lokal");
             EXPECT_EQ(v.text, "fern");
             EXPECT_EQ(v.segments[0].text, "fern");
         }},
        {"a move", edit_record([](Vorgang& v) { v.folderId = "f1"; }),
         [](const Vorgang& v) {
             EXPECT_EQ(v.folderId, std::optional<std::string>("f1"));
             EXPECT_EQ(v.text, "fern");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        empty_data_folder();
        const Vorgang rec = recording();
        synced(rec, at(-10'000));
        int writes = 0;
        // Called just before each write, when the record has been read and merged already. Only
        // the first call edits, so the second try finds a steady record. Editing on each call
        // would never let the merge finish, which a later test uses on purpose.
        sync::testing::set_apply_before_write([&](ObjectKind, std::string_view id) {
            if (writes++ == 0) c.edit(std::string(id));
        });
        const Payload p = remote(ObjectKind::Recording, rec.id,
                                 {{"text", {at(5000), json::Value("fern")}},
                                  {"segments/00000", {at(5000), parse_json(R"({"start":0,"end":0,"text":"fern"})")}}});
        const Status applied = sync::apply_remote_payload(nullptr, p);
        // Removed before the assertion: the hook refers to locals of this loop and must not stay
        // set if the test ends here.
        sync::testing::set_apply_before_write({});
        ASSERT_TRUE(applied) << debug_string(applied.error());
        // The first try found that the record had changed and did not overwrite it, the second
        // merged the payload into the changed record.
        EXPECT_EQ(writes, 2) << "merged again from the changed record";
        auto stored = load_vorgang(rec.id);
        ASSERT_TRUE(stored.has_value());
        c.check(*stored);
        // The local edit and the payload touch different fields, the edit of the third segment and
        // the remote first one included, so neither side loses a value.
        EXPECT_TRUE(conflicts().empty());
        // The remote fields are marked, so that they are not sent back.
        const auto shadow = shadow_of(ObjectKind::Recording, rec.id);
        ASSERT_TRUE(shadow.has_value());
        EXPECT_EQ(shadow->fields.at("text").hlc, at(5000));
    }
}

// A deletion made here while the payload is merged stays: the payload is no
// newer than it, so nothing comes back and nothing is journalled for it
// beyond the deletion itself.
TEST_F(ApplyTest, ADeletionDuringTheMergeStays) {
    const Vorgang rec = recording();
    synced(rec, at(-10'000));
    int writes = 0;
    // The journal right after the deletion, taken inside the hook. Comparing with it later shows
    // that the second try added no entry of its own.
    std::vector<sync::JournalEntry> after_delete;
    sync::testing::set_apply_before_write([&](ObjectKind, std::string_view id) {
        if (writes++ != 0) return;
        ASSERT_TRUE(delete_recording_data(id));
        after_delete = sync::snapshot_sync_journal();
    });
    const Payload p = remote(ObjectKind::Recording, rec.id, {{"title", {at(5000), json::Value("Fern")}}});
    const Status applied = sync::apply_remote_payload(nullptr, p);
    sync::testing::set_apply_before_write({});
    ASSERT_TRUE(applied) << debug_string(applied.error());
    EXPECT_FALSE(load_vorgang(rec.id).has_value());
    EXPECT_FALSE(fs::exists(*vorgang_path(rec.id)));
    // Also shows that the hook ran. Without it, two empty journals would compare equal.
    ASSERT_FALSE(after_delete.empty());
    EXPECT_EQ(sync::snapshot_sync_journal(), after_delete);
    EXPECT_TRUE(conflicts().empty());
}

// A person changed here during the merge, and a folder list: the same rule
// for the list objects.
TEST_F(ApplyTest, AListChangeDuringTheMergeSurvivesIt) {
    ASSERT_TRUE(save_people(std::vector<Person>{Person{"p1", "Anna", "", "", 0, 0, 0, false}}));
    clear_journal();
    mark_fields(ObjectKind::Person, "p1", at(-10'000));
    int writes = 0;
    sync::testing::set_apply_before_write([&](ObjectKind, std::string_view) {
        if (writes++ != 0) return;
        // People are stored as one list, so a local change to another field of the same person is
        // a change of the whole file. The returned true reports that the list was changed.
        ASSERT_TRUE(modify_people([](std::vector<Person>& people) -> Result<bool> {
            people[0].firstName = "Anne";
            return true;
        }));
    });
    const Payload p = remote(ObjectKind::Person, "p1", {{"lastName", {at(5000), json::Value("Muster")}}});
    const Status applied = sync::apply_remote_payload(nullptr, p);
    sync::testing::set_apply_before_write({});
    ASSERT_TRUE(applied) << debug_string(applied.error());
    // The list changed under the first try, so it was merged a second time, and both the local
    // first name and the remote last name are in the result.
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(get_person_by_id("p1")->firstName, "Anne");
    EXPECT_EQ(get_person_by_id("p1")->lastName, "Muster");
}

// A record that changes at every try is left for the next round, unwritten.
TEST_F(ApplyTest, ARecordThatKeepsChangingIsLeftForTheNextRound) {
    const Vorgang rec = recording();
    synced(rec, at(-10'000));
    const std::string before = shadow_text();
    int writes = 0;
    sync::testing::set_apply_before_write([&](ObjectKind, std::string_view id) {
        // Counts and edits at each try, giving a new title every time, so no try can find the
        // record it read. The number of tries has an end, and the apply then gives up with an
        // error instead of overwriting an edit.
        ++writes;
        ASSERT_TRUE(update_vorgang(id, [&](Vorgang& v) -> Status {
            v.title = "Titel " + std::to_string(writes);
            return {};
        }));
    });
    const Payload p = remote(ObjectKind::Recording, rec.id, {{"text", {at(5000), json::Value("fern")}}});
    EXPECT_EQ(code_of(sync::apply_remote_payload(nullptr, p)), "E-SYNC-01");
    sync::testing::set_apply_before_write({});
    EXPECT_EQ(load_vorgang(rec.id)->text, "eins zwei drei");
    // Unchanged marks are what lets the next round apply the same payload, which the lines below
    // do once the record is steady.
    EXPECT_EQ(shadow_text(), before);
    ASSERT_TRUE(sync::apply_remote_payload(nullptr, p));
    EXPECT_EQ(load_vorgang(rec.id)->text, "fern");
    // writes holds the number of the last try, so this is the newest local title and not one from
    // an earlier try.
    EXPECT_EQ(load_vorgang(rec.id)->title, "Titel " + std::to_string(writes));
}

// Builds both the remote payload and the expected form of the local audio, so the stored audio
// must match this header as well as the samples.
std::string wav_base64(std::span<const std::int16_t> pcm) {
    const auto wav = test_support::pcm_wav(16, 1, 16000, test_support::pcm16_bytes(pcm));
    return base64_encode(Base64::Standard, wav);
}

// Scales by 32767, so a sample of 5 becomes about 0.00015. The samples used here are small whole
// numbers that must come back exactly when the store turns them into 16 bits again.
std::vector<float> as_floats(std::span<const std::int16_t> pcm) {
    std::vector<float> out;
    for (const std::int16_t s : pcm) out.push_back(static_cast<float>(s) / 32767.0F);
    return out;
}

// The audio changed here while another device's audio or its removal is
// merged: a new recording of it stays, and a deleted recording stays deleted
// without its audio folder coming back, whether it had audio or not.
TEST_F(ApplyTest, AnAudioChangeDuringTheMergeSurvivesIt) {
    // The three recordings differ in values and length, 3, 4 and 5 samples, so the audio found at
    // the end tells which one survived.
    const std::vector<std::int16_t> before{5, 5, 5}, remote_pcm{7, 7, 7, 7}, local_pcm{1, 2, 3, 4, 5};
    struct Case {
        const char* name;
        bool had_audio;
        std::function<void(const std::string&)> change;
        bool kept;  // the recording, with the local audio
        bool tombstone = false;  // the other device removed the audio
    };
    const auto record_again = [&](const std::string& id) { ASSERT_TRUE(store_recording_audio(id, as_floats(local_pcm))); };
    const Case cases[] = {
        {"the audio recorded again", true, record_again, true},
        {"the audio recorded again against its removal", true, record_again, true, true},
        {"the recording deleted", true, [](const std::string& id) { ASSERT_TRUE(delete_recording_data(id)); }, false},
        {"a recording without audio deleted", false,
         [](const std::string& id) { ASSERT_TRUE(delete_recording_data(id)); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        empty_data_folder();
        Vorgang rec = recording();
        rec.hasAudio = c.had_audio;
        ASSERT_TRUE(save_vorgang(rec));
        // Without audio there is no mark for it either, and the remote audio arrives as something
        // entirely new. That row checks that it does not create a folder for a recording deleted
        // meanwhile.
        if (c.had_audio) {
            ASSERT_TRUE(store_recording_audio(rec.id, as_floats(before)));
            mark_fields(ObjectKind::Audio, rec.id, at(-10'000));
        }
        synced(rec, at(-10'000));
        // std::exchange returns the old value and sets done, so the change happens before the
        // first write only. The flag lives in the lambda, which has to be mutable for that.
        sync::testing::set_apply_before_write([&, done = false](ObjectKind, std::string_view id) mutable {
            if (std::exchange(done, true)) return;
            c.change(std::string(id));
        });
        const Payload p = c.tombstone ? remote(ObjectKind::Audio, rec.id, {}, at(5000))
                                      : remote(ObjectKind::Audio, rec.id, {{"wav", {at(5000), json::Value(wav_base64(remote_pcm))}}});
        const Status applied = sync::apply_remote_payload(nullptr, p);
        sync::testing::set_apply_before_write({});
        ASSERT_TRUE(applied) << debug_string(applied.error());
        auto stored = load_vorgang(rec.id);
        EXPECT_EQ(stored.has_value(), c.kept);
        if (c.kept && stored) {
            EXPECT_TRUE(stored->hasAudio);
            auto audio = read_recording_audio(rec.id);
            ASSERT_TRUE(audio.has_value());
            // Compares the complete file and not just the flag: the flag would also be true with
            // the remote samples.
            EXPECT_EQ(base64_encode(Base64::Standard, *audio), wav_base64(local_pcm));
            continue;
        }
        const auto folder = storage::stored_blob_dir(storage::BlobKind::Audio, rec.id);
        ASSERT_TRUE(folder.has_value());
        EXPECT_FALSE(fs::exists(*folder));
        // The path used for a part-written folder is checked too, as a write broken off by the
        // deletion could leave its data there.
        EXPECT_FALSE(fs::exists(storage::part_path(*folder)));
    }
}

// A document edited or deleted here while another device's change or
// deletion of it is merged: the edit stays (beside the remote text), and so
// does the deletion.
TEST_F(ApplyTest, ADocumentChangeDuringTheMergeSurvivesIt) {
    const std::string id = "0190a3c4-0000-7000-8000-0000000000d1";
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void(const knowledge::DocumentMeta&)> check;
        bool tombstone = false;  // the other device deleted the document
    };
    // Changes the title only. The payload carries the text or a deletion, so the title is never
    // the field both sides changed.
    const auto retitle = [] {
        ASSERT_TRUE(knowledge::update_knowledge_documents([](std::vector<knowledge::DocumentMeta>& entries) -> Result<bool> {
            entries.at(0).title = "Lokal";
            return true;
        }));
    };
    // The expected text depends on the row: "Fern" where the remote text arrives beside the new
    // title, and the original "Hallo" where the remote deletion is turned away.
    const auto titled_with_text = [](std::string text) {
        return [text](const knowledge::DocumentMeta& d) {
            EXPECT_EQ(d.title, "Lokal");
            EXPECT_FALSE(d.deleted);
            auto stored = knowledge::read_knowledge_document(d);
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(*stored, text);
        };
    };
    const Case cases[] = {
        {"a new title", retitle, titled_with_text("Fern")},
        {"a new title against a deletion", retitle, titled_with_text("Hallo"), true},
        {"a deletion", [&] { ASSERT_TRUE(knowledge::remove_knowledge_document(id)); },
         [&](const knowledge::DocumentMeta& d) {
             EXPECT_TRUE(d.deleted);
             EXPECT_FALSE(fs::exists(*knowledge::build_document_path(id)));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        empty_data_folder();
        ASSERT_TRUE(sync::write_local_object(
            ObjectKind::Document, id,
            parse_json(R"({"id":"x","title":"Notiz","sizeBytes":5,"createdMs":1,"updatedMs":2,"recordedMs":3,)"
                       R"("contentHash":"h","text":"Hallo"})")));
        clear_journal();
        mark_fields(ObjectKind::Document, id, at(-10'000));
        sync::testing::set_apply_before_write([&, done = false](ObjectKind, std::string_view) mutable {
            if (!std::exchange(done, true)) c.change();
        });
        const Payload p = c.tombstone ? remote(ObjectKind::Document, id, {}, at(5000))
                                      : remote(ObjectKind::Document, id, {{"text", {at(5000), json::Value("Fern")}}});
        const Status applied = sync::apply_remote_payload(nullptr, p);
        sync::testing::set_apply_before_write({});
        ASSERT_TRUE(applied) << debug_string(applied.error());
        // Forces the list to be loaded again, so that the check sees what was stored.
        knowledge::drop_knowledge_documents_cache();
        auto entries = knowledge::load_knowledge_documents();
        ASSERT_TRUE(entries.has_value());
        // Holds for the deleted document as well, whose entry remains. A second entry would mean
        // that the merge added the document anew.
        ASSERT_EQ(entries->size(), 1u);
        c.check(entries->front());
    }
}

// A knowledge source removed or analysed again here while another device's
// version or removal of it is merged: it stays removed, and the new analysis
// stays.
TEST_F(ApplyTest, AKnowledgeSourceChangeDuringTheMergeSurvivesIt) {
    const std::string id = "0190a3c4-0000-7000-8000-000000000001";
    // The contributions differ by title alone, "Quelle" before, "Fern" from the other device and
    // "Lokal" from here, so the title left at the end names the winner.
    const auto contribution_titled = [&](std::string title) {
        knowledge::Contribution c;
        c.sourceId = id;
        c.title = std::move(title);
        c.fingerprint = "fp";
        return c;
    };
    const auto put_contribution = [&](std::string title) {
        // The lock is held from the load to the save, so that the change is made to the store that
        // was loaded and that same store is written.
        auto graph = knowledge::lock_knowledge_graph_store();
        ASSERT_TRUE(knowledge::load_knowledge_graph_store(graph));
        graph.change().contributions.insert_or_assign(id, contribution_titled(std::move(title)));
        ASSERT_TRUE(knowledge::save_knowledge_graph_store(knowledge::knowledge_graph_path(), graph.store()));
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        std::optional<std::string> title;  // of the contribution left, none when it is gone
        bool tombstone = false;  // the other device removed the source
    };
    const auto analyse_again = [&] {
        knowledge::SourceChanges changes;
        changes.contributions.push_back(contribution_titled("Lokal"));
        // This call also stores the contributions passed in changes, which is how a new analysis
        // of the same source replaces the old one here.
        knowledge::remove_sources_from_graph_and_vectors(std::move(changes), std::nullopt);
    };
    const Case cases[] = {
        {"removed", [&] { knowledge::knowledge_forget_recording(id); }, std::nullopt},
        {"analysed again", analyse_again, "Lokal"},
        {"analysed again against its removal", analyse_again, "Lokal", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        empty_data_folder();
        put_contribution("Quelle");
        {
            // A source lives in two stores, its contribution in the graph and its record in the
            // ingest ledger. Both are filled so that the end can show that they still agree. The
            // block gives up the lock before the save is called.
            auto ingest = knowledge::lock_knowledge_ingest();
            ASSERT_TRUE(knowledge::load_knowledge_ingest(ingest));
            knowledge::insert_ingest_record_entry(ingest->ledger, id,
                                                  knowledge::Record{knowledge::SourceKind::Recording, "fp", {}, 12, std::nullopt});
        }
        ASSERT_TRUE(knowledge::save_knowledge_ingest());
        clear_journal();
        mark_fields(ObjectKind::KnowledgeSource, id, at(-10'000));
        sync::testing::set_apply_before_write([&, done = false](ObjectKind, std::string_view) mutable {
            if (!std::exchange(done, true)) c.change();
        });
        const Payload p =
            c.tombstone ? remote(ObjectKind::KnowledgeSource, id, {}, at(5000))
                        : remote(ObjectKind::KnowledgeSource, id,
                                 {{"contribution", {at(5000), sync::write_contribution_value(contribution_titled("Fern"))}}});
        const Status applied = sync::apply_remote_payload(nullptr, p);
        sync::testing::set_apply_before_write({});
        ASSERT_TRUE(applied) << debug_string(applied.error());
        // Makes both lookups below read the stored files again instead of what the merge left in
        // memory.
        knowledge::clear_knowledge_caches();
        const auto left = knowledge::find_graph_contribution(id);
        EXPECT_EQ(left.has_value(), c.title.has_value());
        if (left && c.title) {
            EXPECT_EQ(left->title, *c.title);
        }
        // The ledger has to follow the graph: a removed source leaves no record in either, and a
        // source analysed again keeps both. A record without its contribution would claim an
        // analysis that is no longer there.
        EXPECT_EQ(knowledge::find_ingest_record(id).has_value(), c.title.has_value());
    }
}

}  // namespace
}  // namespace dovar::sync_test
