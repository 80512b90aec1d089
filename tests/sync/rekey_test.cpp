// Re-keying the knowledge files under a new entity-id key, on stores written
// by their own writers, and the device's public key text.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/base64.hpp"
#include "dovar/common/hex.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/entity.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/knowledge/vectors.hpp"
#include "dovar/library/people.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/sync/codecs/knowledge_records.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/rekey.hpp"
#include "dovar/text/folding.hpp"
#include "../support/call_log.h"
#include "../support/temp_data_folder.h"
#include "sync_fixture.h"

namespace dovar::sync {
namespace {

namespace fs = std::filesystem;
namespace kn = knowledge;

// HMAC-SHA-256 over the kind name, 0x1F and the name, as lower-case hex.
std::string entity_id(const Key32& key, kn::NodeKind kind, std::string_view name) {
    std::string input(kn::node_kind_name(kind));
    // The separator keeps kind and name apart, so that no other split of the same letters gives
    // the same input.
    input += '\x1f';
    input += name;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Computed here directly with OpenSSL, so the expected ids do not come from the knowledge code
    // under test. Most tests also pass this function to the re-keying as its id maker.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &len);
    return hex_encode(std::span<const std::uint8_t>(mac, len));
}

json::Value parse(std::string_view text) {
    auto v = json::parse_value(text);
    // An ASSERT cannot be used in a function that returns a value, so a failed parse is recorded
    // and a default value is returned.
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

TEST(rekeyRemap, ValuesKeysAndCounts) {
    const IdRemap ids{{"a", "A"}, {"b", "B"}};
    json::Value v = parse(R"({"a":{"deep":{"b":"a"}},"A":"old","list":["a","xa","a ",1,null,{"b":[]}],"n":"b"})");
    // The six are the key "a", the inner key "b" and its value "a", the list's "a", the key "b" in
    // the list's object, and the value of "n". "xa" and "a " are not equal to an id and do not
    // count.
    EXPECT_EQ(remap_ids_in_value(v, ids), 6u);
    // The moved "a" replaced the member already under "A"; strings holding an id stay.
    EXPECT_EQ(json::to_json(v),
              R"({"A":{"deep":{"B":"A"}},"list":["A","xa","a ",1,null,{"B":[]}],"n":"B"})");
    json::Value number = parse("5");
    // A value that is neither container nor string passes through unchanged with count 0, and so
    // does a container when the remap is empty.
    EXPECT_EQ(remap_ids_in_value(number, ids), 0u);
    json::Value none = parse(R"(["a"])");
    EXPECT_EQ(remap_ids_in_value(none, {}), 0u);
    EXPECT_EQ(json::to_json(none), R"(["a"])");
}

// Fixture with a knowledge folder written under the old key and recorders for what the re-keying
// announces. The sync hook fills journal_, the app handle collects events, and write_fixture
// empties both after writing, so the tests see only what they caused themselves.
class Rekey : public ::testing::Test {
protected:
    void SetUp() override {
        kn::clear_knowledge_caches();
        // Entries read "kind/id", or just the kind when no id is given. mutex_ guards journal_
        // here, in journal() and where write_fixture clears it.
        storage::set_sync_change_hook([this](storage::ObjectKind kind, std::optional<std::string_view> id) {
            std::lock_guard lock(mutex_);
            std::string e(storage::object_kind_name(kind));
            if (id) e += "/" + std::string(*id);
            journal_.push_back(std::move(e));
        });
        platform::install_app_handle(handle_);
    }
    void TearDown() override {
        platform::install_app_handle(nullptr);
        // The hook captures this, so it must be gone before the fixture is destroyed.
        storage::set_sync_change_hook(nullptr);
        kn::clear_knowledge_caches();
    }

    std::vector<std::string> journal() {
        std::lock_guard lock(mutex_);
        return journal_;
    }
    // Keeps the event names and leaves out their payloads. The handle has a mutex of its own,
    // separate from mutex_.
    std::vector<std::string> events() {
        std::lock_guard lock(handle_->mutex);
        std::vector<std::string> out;
        for (const auto& e : handle_->events) out.push_back(e.first);
        return out;
    }

    // These give the id a name should have under each key, worked out independently of the remap
    // that the tests check.
    std::string old_id(kn::NodeKind kind, std::string_view name) const { return entity_id(old_key_, kind, name); }
    std::string new_id(kn::NodeKind kind, std::string_view name) const { return entity_id(new_key_, kind, name); }
    static std::string fold(std::string_view s) { return text::fold_german_for_matching(s); }

    // People, contributions with every kind of mention, the graph's maps,
    // vectors, state and dossiers, each written by its store's writer.
    void write_fixture() {
        fs::create_directories(people_path().parent_path());
        ASSERT_TRUE(save_people(std::vector<Person>{Person{"p1", "Anna", "Muster", "AM", 1, 2, 3, false}}));
        // A person from the people file is identified by "@" and the person id, not by the label;
        // a person without such a reference is identified by the folded label.
        anna_ = old_id(kn::NodeKind::Person, "@p1");
        bernd_ = old_id(kn::NodeKind::Person, fold("Herr Bernd"));
        topic_ = old_id(kn::NodeKind::Topic, fold("Thema Über"));
        // A task's id also contains its source, so the same task text in two sources gives two
        // ids.
        task_ = old_id(kn::NodeKind::Task, "src-1\x1f" + fold("Bericht schreiben"));
        carla_ = old_id(kn::NodeKind::Person, fold("Carla"));
        link_ = old_id(kn::NodeKind::Topic, fold("Verknüpftes Thema"));
        ASSERT_EQ(fold("..."), "");  // a label that folds to nothing
        empty_ = old_id(kn::NodeKind::Topic, fold("..."));

        kn::Contribution c;
        c.sourceId = "src-1";
        c.title = "see " + anna_;  // holds an id without being one
        c.fingerprint = "f";
        // The first four and the last mention carry the id that their label or person reference
        // gives under the old key. "unmatched-task" and "stale-person" do not: they stand for
        // stored ids that cannot be derived again.
        c.mentions = {
            {anna_, kn::NodeKind::Person, "Anna Muster", {1}, true, "p1", false},
            {bernd_, kn::NodeKind::Person, "Herr Bernd", {}, false, std::nullopt, false},
            {topic_, kn::NodeKind::Topic, "Thema Über", {}, false, std::nullopt, false},
            {task_, kn::NodeKind::Task, "Bericht schreiben", {}, false, std::nullopt, false},
            {"unmatched-task", kn::NodeKind::Task, "Nichts", {}, false, std::nullopt, false},
            {"stale-person", kn::NodeKind::Person, "Carla", {}, false, std::nullopt, false},
            {empty_, kn::NodeKind::Topic, "...", {}, false, std::nullopt, false},
        };
        c.relations = {{anna_, bernd_, "kennt", 1}};
        // carla_ is not the id of a mention. It can be found only by deriving it from the label
        // "Carla" of the stale mention.
        c.aliases = {{carla_, anna_, false}};
        c.links = {{"verknuepftes thema", link_, "Verknüpftes Thema"}};
        kn::GraphStore g;
        g.contributions["src-1"] = c;
        // Has an old id as key and another as value, so both sides must be replaced. The cluster
        // name next to it is under a key that is no entity id and must stay.
        g.autoMerges[bernd_] = topic_;
        g.clusterNames["cluster-1"] = "Gruppe";
        ASSERT_TRUE(kn::save_knowledge_graph_store(kn::knowledge_graph_path(), g));

        // Source vectors are keyed by source id and label vectors by entity id, so only the labels
        // may move. One label has a kind and the other has none.
        ASSERT_TRUE(store_source_vectors("model", "src-1", {1, 2},
                                         {{topic_, {kn::NodeKind::Topic, {3}}}, {anna_, {std::nullopt, {4}}}}));

        ASSERT_TRUE(kn::commit_knowledge_state([&](kn::UserState& s, std::uint64_t now) -> Status {
            s.duplicateDecisions[anna_] = {kn::DuplicateAction::MakeBase, now, false};
            kn::save_note(s, topic_, "old key's note", now);
            // Stored under the id that topic_ will get, so the re-keying meets an occupied key
            // when it moves the old note.
            kn::save_note(s, new_id(kn::NodeKind::Topic, fold("Thema Über")), "already there", now);
            kn::append_manual_operation(s, kn::RenameNode{bernd_, "B."}, now);
            kn::append_manual_operation(s, kn::MergeNodes{carla_, anna_}, now);
            kn::set_source_mark(s, kn::MarkSide::Excluded, "src-1", now);
            return {};
        }));

        auto dossiers = kn::lock_knowledge_dossiers();
        ASSERT_TRUE(kn::load_dossier_cache(dossiers));
        kn::insert_dossier(dossiers, anna_, {"fp", "Anna's dossier", 5, true});
        kn::insert_dossier(dossiers, topic_, {"fp", "Topic dossier", 6, false});
        ASSERT_TRUE(kn::save_knowledge_dossiers(kn::knowledge_dossiers_path(), dossiers));
        dossiers.release();

        // Stands in for the record of an earlier export; the tests watch whether the re-keying
        // removes this file.
        std::ofstream(knowledge_export_record_path(), std::ios::binary) << "export";
        // Makes the code under test read the files just written and not the values cached while
        // writing them.
        kn::clear_knowledge_caches();
        {
            // The inner block ends this lock before the handle's mutex is taken, so the two are
            // not held together.
            std::lock_guard lock(mutex_);
            journal_.clear();
        }
        std::lock_guard lock(handle_->mutex);
        handle_->events.clear();
    }

    // Every file of the knowledge folder, byte for byte.
    static std::map<std::string, std::string> files() {
        std::map<std::string, std::string> out;
        // Looks at the folder's own regular files and does not descend, so a subfolder adds
        // nothing to the map.
        for (const auto& e : fs::directory_iterator(kn::knowledge_folder())) {
            if (e.is_regular_file()) out[e.path().filename()] = sync_test::file_bytes(e.path());
        }
        return out;
    }

    test_support::TempDataFolder folder_{"sync-rekey"};
    Key32 old_key_ = sync_test::filled_key(0x11);
    Key32 new_key_ = sync_test::filled_key(0x22);
    std::shared_ptr<test_support::RecordingAppHandle> handle_ = std::make_shared<test_support::RecordingAppHandle>();
    std::mutex mutex_;
    std::vector<std::string> journal_;
    std::string anna_, bernd_, topic_, task_, carla_, link_, empty_;
};

TEST_F(Rekey, EveryOldIdIsReplaced) {
    write_fixture();
    // Collects the pairs without rewriting anything, so the ids still stand in the files when the
    // re-keying runs next.
    const auto remap = collect_entity_id_remap(old_key_, new_key_, entity_id);
    ASSERT_TRUE(remap.has_value());
    // Person, three matched mentions, the unmatched person by label, the link and the empty label.
    const std::set<std::string> olds{anna_, bernd_, topic_, task_, carla_, link_, empty_};
    std::set<std::string> got;
    for (const auto& [o, n] : *remap) got.insert(o);
    // Equality with all seven also shows that nothing extra is collected, for instance no pair
    // made from the label of the unmatched task.
    EXPECT_EQ(got, olds);
    EXPECT_FALSE(remap->contains("unmatched-task"));

    auto count = rekey_knowledge_ids(old_key_, new_key_, entity_id);
    ASSERT_TRUE(count.has_value()) << count.error().code;

    // Looks up the new id for an old one; at() throws when a pair is missing, so a gap in the
    // remap cannot pass unnoticed.
    const auto N = [&](const std::string& old) { return remap->at(old); };
    auto graph = kn::lock_knowledge_graph_store();
    ASSERT_TRUE(kn::load_knowledge_graph_store(graph));
    const kn::Contribution& c = graph.store().contributions.at("src-1");
    EXPECT_EQ(c.title, "see " + anna_);
    // Compared with an id computed in the test and not with the remap, so a remap with wrong
    // targets would fail here.
    EXPECT_EQ(c.mentions[0].id, new_id(kn::NodeKind::Person, "@p1"));
    EXPECT_EQ(c.mentions[1].id, N(bernd_));
    EXPECT_EQ(c.mentions[2].id, new_id(kn::NodeKind::Topic, fold("Thema Über")));
    EXPECT_EQ(c.mentions[3].id, new_id(kn::NodeKind::Task, "src-1\x1f" + fold("Bericht schreiben")));
    // Ids without a pair are left as they are. The stale person keeps its id although its label
    // did provide the pair for carla_.
    EXPECT_EQ(c.mentions[4].id, "unmatched-task");
    EXPECT_EQ(c.mentions[5].id, "stale-person");
    EXPECT_EQ(c.mentions[6].id, N(empty_));
    EXPECT_EQ(c.relations[0].from, N(anna_));
    EXPECT_EQ(c.relations[0].to, N(bernd_));
    EXPECT_EQ(c.aliases[0].from, N(carla_));
    EXPECT_EQ(c.aliases[0].into, N(anna_));
    EXPECT_EQ(c.links[0].topic, N(link_));
    EXPECT_EQ(graph.store().autoMerges, (kn::IdMap<std::string>{{N(bernd_), N(topic_)}}));
    EXPECT_EQ(graph.store().clusterNames.at("cluster-1"), "Gruppe");
    // The lock is given up before the other stores are read.
    graph.release();

    const kn::VectorStore v = *kn::read_knowledge_vectors(kn::knowledge_vectors_path());
    EXPECT_EQ(v.modelId, "model");
    EXPECT_EQ(v.sources.at("src-1"), (std::vector<std::int8_t>{1, 2}));
    // Still two labels: the entries moved to new keys, and no copies stay behind under the old
    // ones.
    EXPECT_EQ(v.labels.size(), 2u);
    EXPECT_EQ(v.labels.at(N(topic_)).vector, std::vector<std::int8_t>{3});
    EXPECT_EQ(v.labels.at(N(anna_)).vector, std::vector<std::int8_t>{4});

    const kn::UserState s = *kn::load_knowledge_state();
    EXPECT_EQ(s.duplicateDecisions.count(N(anna_)), 1u);
    // Two notes were stored, one under the old id and one under its new id; after the move they
    // share one key, so one remains.
    EXPECT_EQ(s.notes.size(), 1u);
    EXPECT_EQ(s.notes.at(N(topic_)).text, "old key's note");  // the moved note wins
    EXPECT_EQ(s.operations.at(0).action, (kn::OperationAction{kn::RenameNode{N(bernd_), "B."}}));
    EXPECT_EQ(s.operations.at(1).action, (kn::OperationAction{kn::MergeNodes{N(carla_), N(anna_)}}));
    // The mark names a source, and source ids do not depend on the entity key.
    EXPECT_EQ(s.excluded.count("src-1"), 1u);

    const kn::DossierMap d = *kn::read_knowledge_dossiers(kn::knowledge_dossiers_path());
    EXPECT_EQ(d.at(N(anna_)).text, "Anna's dossier");
    EXPECT_EQ(d.at(N(topic_)).text, "Topic dossier");
    EXPECT_EQ(d.size(), 2u);

    // Graph: five mention ids, relation 2, alias 2, link 1, auto-merge key
    // and value 2; vectors: 2 label keys; state: decision key, note key,
    // rename node, merge from and into; dossiers: 2 keys.
    EXPECT_EQ(*count, 5u + 2 + 2 + 1 + 2 + 2 + 5 + 2);
    // The sync hook hears of the state and then of the dossiers, each once for the whole store.
    // Graph and vectors are rewritten too but leave no entry.
    EXPECT_EQ(journal(), (std::vector<std::string>{"knowledge-state/*", "dossier/*"}));
    EXPECT_FALSE(fs::exists(knowledge_export_record_path()));
    EXPECT_EQ(events(), std::vector<std::string>{"knowledge-changed"});
}

// The plain form makes the worker's ids and drops the worker's cached key,
// so that ids made after the re-keying use the key saved last.
TEST_F(Rekey, PlainFormUsesTheWorkersIdsAndForgetsItsKey) {
    write_fixture();
    Key32 vault_key = old_key_;
    // The source reads vault_key by reference, so assigning to the variable later acts like a
    // vault whose key has changed.
    storage::set_entity_key_source([&]() -> std::optional<Key32> { return vault_key; });
    kn::forget_entity_id_key();
    ASSERT_EQ(*kn::derive_entity_id_key(), old_key_);
    vault_key = new_key_;
    // Shows that the change alone is not noticed. Without this check, the last comparison could
    // pass even if the re-keying never dropped the cached key.
    ASSERT_EQ(*kn::derive_entity_id_key(), old_key_);  // still the cached key

    auto count = rekey_knowledge_ids(old_key_, new_key_);
    ASSERT_TRUE(count.has_value()) << count.error().code;
    // The same total as in EveryOldIdIsReplaced, so the worker's own ids match those of the test's
    // HMAC.
    EXPECT_EQ(*count, 21u);
    auto graph = kn::lock_knowledge_graph_store();
    ASSERT_TRUE(kn::load_knowledge_graph_store(graph));
    EXPECT_EQ(graph.store().contributions.at("src-1").mentions[0].id, new_id(kn::NodeKind::Person, "@p1"));
    graph.release();
    EXPECT_EQ(*kn::derive_entity_id_key(), new_key_);

    // The source refers to a local variable and must be removed before that goes out of scope; the
    // cached key is dropped too, so later tests do not inherit it.
    storage::set_entity_key_source(nullptr);
    kn::forget_entity_id_key();
}

TEST_F(Rekey, EqualKeysChangeNothing) {
    write_fixture();
    const auto before = files();
    // Makes sure the export record is part of the snapshot, so the comparison below also proves
    // that it was not removed.
    ASSERT_TRUE(before.contains("export.bin"));
    auto count = rekey_knowledge_ids(old_key_, old_key_, entity_id);
    ASSERT_TRUE(count.has_value());
    // With equal keys each id would map to itself. That counts as no change: no file differs, and
    // neither hook nor event fires.
    EXPECT_EQ(*count, 0u);
    EXPECT_EQ(files(), before);
    EXPECT_TRUE(journal().empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(Rekey, UnreadablePeopleAreSkipped) {
    write_fixture();
    // Replaces the people file with text that the store cannot open. The re-keying must go on
    // without the list instead of failing.
    std::ofstream(people_path(), std::ios::binary | std::ios::trunc) << "not sealed";
    auto count = rekey_knowledge_ids(old_key_, new_key_, entity_id);
    ASSERT_TRUE(count.has_value()) << count.error().code;
    // The mention with its person reference still gives the person's pair.
    const kn::DossierMap d = *kn::read_knowledge_dossiers(kn::knowledge_dossiers_path());
    EXPECT_TRUE(d.contains(new_id(kn::NodeKind::Person, "@p1")));
}

TEST_F(Rekey, AFailedDossierWriteKeepsTheEarlierSteps) {
    write_fixture();
    // A folder with content where the dossiers file goes: reading finds no
    // file, writing cannot replace it.
    fs::remove(kn::knowledge_dossiers_path());
    // The content matters: a file can't be renamed over a folder that isn't empty, so the write is
    // certain to fail.
    fs::create_directories(kn::knowledge_dossiers_path() / "blocker");
    auto count = rekey_knowledge_ids(old_key_, new_key_, entity_id);
    ASSERT_FALSE(count.has_value());
    const std::string topic_new = new_id(kn::NodeKind::Topic, fold("Thema Über"));
    // Vectors, state and graph already carry the new ids: the steps before the failure stay
    // written and are not rolled back.
    EXPECT_TRUE(kn::read_knowledge_vectors(kn::knowledge_vectors_path())->labels.contains(topic_new));
    EXPECT_TRUE(kn::load_knowledge_state()->notes.contains(topic_new));
    // Forces the next load to read the file, so the check covers what was saved and not just what
    // was cached.
    kn::drop_knowledge_graph_cache();
    auto reread = kn::lock_knowledge_graph_store();
    ASSERT_TRUE(kn::load_knowledge_graph_store(reread));
    EXPECT_EQ(reread.store().contributions.at("src-1").mentions[2].id, topic_new);
    reread.release();
    // The export record goes away only when the dossiers are through, so after this failure it
    // still exists.
    EXPECT_TRUE(fs::exists(knowledge_export_record_path()));
    EXPECT_EQ(journal(), std::vector<std::string>{"knowledge-state/*"});
}

TEST_F(Rekey, ExportAndReplaceGoThroughTheCaches) {
    write_fixture();
    auto state = export_knowledge_state_value();
    ASSERT_TRUE(state.has_value());
    // The exported value holds the ids as stored, here still the old one.
    EXPECT_TRUE(state->find("notes")->find(topic_) != nullptr);
    auto vectors = export_vector_store_value();
    ASSERT_TRUE(vectors.has_value());
    EXPECT_EQ(*vectors->find("modelId"), json::Value("model"));
    auto dossiers = export_dossier_store_value();
    ASSERT_TRUE(dossiers.has_value());
    EXPECT_EQ(dossiers->find("dossiers")->as_object()->size(), 2u);

    kn::VectorStore replacement;
    // The model id is passed separately as the first argument and wins over the one inside the
    // store.
    replacement.modelId = "ignored";
    replacement.sources["x"] = {9};
    ASSERT_TRUE(replace_vector_store("kept", replacement));
    EXPECT_EQ(kn::read_knowledge_vectors(kn::knowledge_vectors_path())->modelId, "kept");
    ASSERT_TRUE(replace_knowledge_state(kn::UserState{}));
    EXPECT_EQ(*kn::load_knowledge_state(), kn::UserState{});
    ASSERT_TRUE(replace_dossier_store({}));
    EXPECT_TRUE(kn::read_knowledge_dossiers(kn::knowledge_dossiers_path())->empty());
    // Exporting leaves no trace in the journal and neither does replacing the vectors; the two
    // replaced stores are each announced as a whole.
    EXPECT_EQ(journal(), (std::vector<std::string>{"knowledge-state/*", "dossier/*"}));
}

// The text decodes to what OpenSSL's own command derives from the same secret.
TEST_F(Rekey, DevicePublicKeyText) {
    auto text = device_public_key_text();
    ASSERT_TRUE(text.has_value()) << text.error().code;
    // 32 bytes are 256 bits; at six bits a character that makes 43 characters without padding.
    EXPECT_EQ(text->size(), 43u);
    EXPECT_EQ(text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // A second call must give the same text, so the device key is kept and not made anew each
    // time.
    EXPECT_EQ(*device_public_key_text(), *text);

    auto secret = load_sync_device_key();
    ASSERT_TRUE(secret.has_value());
    // PKCS#8 of an X25519 private key: a fixed 16-byte prefix and the 32 bytes.
    std::vector<std::uint8_t> der = *hex_decode("302e020100300506032b656e04220420");
    // The raw key follows the prefix directly; together they form the 48-byte file that openssl
    // can read.
    der.insert(der.end(), secret->data(), secret->data() + 32);
    const fs::path pem = folder_.root() / "device.der";
    std::ofstream(pem, std::ios::binary).write(reinterpret_cast<const char*>(der.data()),
                                               static_cast<std::streamsize>(der.size()));
    // od and tr turn the binary output into one unbroken line of hex digits.
    const std::string pub = sync_test::run_command("openssl pkey -inform DER -in '" + pem.string() +
                                                   "' -pubout -outform DER 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'");
    fs::remove(pem);
    ASSERT_EQ(pub.size(), 2u * 44u) << pub;  // 12-byte SPKI prefix and the key
    auto decoded = base64_decode(Base64::UrlNoPad, *text);
    ASSERT_TRUE(decoded.has_value());
    // Skips the 24 hex digits of the 12-byte prefix, which leaves the 32 key bytes.
    EXPECT_EQ(hex_encode(*decoded), pub.substr(24));
}

}  // namespace
}  // namespace dovar::sync
