// Every store file of the data folder damaged on disk (the sync files, the
// profile, the settings, the activity log, the library lists, templates,
// the account state, the app lock, the knowledge export record and the
// knowledge state; the stores of other areas have the same table in their
// own suites). A store that can be had again (from the vault, by signing in,
// or rebuilt) keeps the damaged bytes aside at the first write after a
// restart, the user is told, and the store works again. A copy that cannot
// be made (a full disk) leaves the file as it was and writes nothing; each
// further damage keeps one more copy and none is overwritten. A store whose
// content exists nowhere else (the knowledge state's notes, the sync shadows
// every merge compares with) is refused and kept: reads and writes answer
// the damage, the file stays byte for byte, and the user is told once.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dovar/account/account_state.hpp"
#include "dovar/knowledge/knowledge_export.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/labels.hpp"
#include "dovar/library/library_testing.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/llm/templates.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/app_lock.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/damaged_testing.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/state.hpp"
#include "dovar/sync/state_loads.hpp"
#include "store_labels.h"
#include "apply_fixture.h"
#include "dovar/platform/data_folder.hpp"
#include "dovar/text/profile.hpp"
#include "../support/damaged_copies.h"
#include "../support/diagnostics_events.h"
#include "sync_fixture.h"

namespace dovar::sync {
namespace {

namespace fs = std::filesystem;
using test_support::damaged_copies;
using test_support::file_content;

constexpr std::string_view kNode = "TV-LOCA-L000";

SyncKeys keys_of(std::string vault, std::uint8_t fill) {
    SyncKeys k;
    k.vaultId = std::move(vault);
    k.epochs.emplace(1, sync_test::filled_key(fill));
    k.epochs.emplace(2, sync_test::filled_key(static_cast<std::uint8_t>(fill + 1)));
    return k;
}

std::uint64_t state_cursor() {
    std::uint64_t cursor = 0;
    view_sync_state([&](const SyncState& s) { cursor = s.cursor; });
    return cursor;
}

Status set_cursor(std::uint64_t cursor) {
    return modify_sync_state([cursor](SyncState& s) -> Result<StateChange> {
        s.cursor = cursor;
        return StateChange::Save;
    });
}

Status put_shadow(const std::string& key) {
    auto access = lock_shadow_store();
    if (!access) return std::unexpected(std::move(access.error()));
    access->entry(key).fields["/firstName"] = FieldMark{"0001700000000000-00000-TV-LOCA-L000", "abc"};
    return access->save();
}

// Journaling on, as after a start with sync enabled: the file is read here.
Status start_journal() {
    set_sync_journal_enabled(true, kNode);
    return {};
}

void put_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool journal_names_every_kind() {
    (void)start_journal();
    std::size_t kind_wide = 0;
    for (const JournalEntry& e : snapshot_sync_journal()) kind_wide += e.object == kEveryObject ? 1 : 0;
    return kind_wide == storage::kObjectKindCount;
}

// The status of a write that answers its value.
template <class T>
Status done(const Result<T>& written) {
    if (!written) return std::unexpected(written.error());
    return {};
}

template <class List, class Field>
bool holds(const Result<List>& list, Field field, std::string_view value) {
    return list && std::ranges::any_of(*list, [&](const auto& e) { return e.*field == value; });
}

// A list store's change that appends one element.
template <class T>
auto append(T element) {
    return [element](std::vector<T>& list) -> Result<ListChange> {
        list.push_back(element);
        return ListChange::Save;
    };
}

Status note(std::string_view text) {
    return knowledge::commit_knowledge_state([&](knowledge::UserState& s, std::uint64_t now) -> Status {
        s.notes.insert_or_assign(std::string(text), knowledge::Note{std::string(text), now});
        return {};
    });
}

Status last_device(std::string_view id) {
    return account::modify_account_state([&](account::AccountState& s) { s.lastDeviceId = std::string(id); });
}

Status set_settings(const std::function<void(storage::Settings&)>& change) {
    auto saved = storage::update_settings(change);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return {};
}

std::optional<storage::app_lock::Config> stored_lock() {
    auto plain = storage::read_sealed_file(storage::lock_file_path(), storage::labels::kAppLock);
    if (!plain) return std::nullopt;
    auto config = json::from_text<storage::app_lock::Config>(as_text(*plain));
    return config ? std::optional(*config) : std::nullopt;
}

// An export of the (empty) knowledge base into a folder of that name.
Status export_to(std::string_view folder) {
    return done(knowledge::run_knowledge_export(data_path(folder)));
}

// One recording moved into a folder of this id, its record file brought up to it.
constexpr std::string_view kMovedId = "0193c1f2-7b1a-7cc0-9f00-7e3a1a00aa01";
Status move_into(const std::string& folder) {
    const std::vector<StoredFolder> folders = {{"f-before", "Before"}, {"f-after", "After"}};
    if (auto saved = save_folders(folders); !saved) return saved;
    if (!load_vorgang(kMovedId)) {
        Vorgang v = new_vorgang(VorgangKind::Dictation, VorgangOrigin::Hotkey, "microphone");
        v.id = std::string(kMovedId);
        if (auto saved = save_vorgang(v); !saved) return saved;
    }
    const Status moved = move_vorgaenge_to_folder(std::vector<std::string>{std::string(kMovedId)}, folder);
    library_testing::wait_for_assignment_folding();
    return moved;
}

struct Store {
    const char* id;  // the notice's store id
    const char* file;
    std::string_view label;  // empty for the plain settings file
    std::function<Status()> fill;
    // The write after the restart that touches the store.
    std::function<Status()> write;
    std::function<bool()> works;
};

class SyncDamagedFiles : public sync_test::SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        fs::create_directories(data() / std::string(storage::kDiagnosticsFolder));
        storage::testing::reset_diagnostics_writer();
    }
    void TearDown() override {
        storage::testing::set_damaged_move_fault(false);
        SyncTest::TearDown();
    }

    fs::path path(const Store& s) const { return data() / s.file; }

    // The diagnostics events of the store's damage at that step ("set_aside", "refused").
    std::size_t damage_events(std::string_view store, std::string_view step) const {
        std::size_t n = 0;
        for (const json::Value& e :
             test_support::diagnostics_events(data() / std::string(storage::kDiagnosticsFolder))) {
            n += test_support::event_text(e, "op") == "store" && test_support::event_text(e, "name") == store &&
                 test_support::event_text(e, "step") == step && test_support::event_text(e, "code") == "E-APP-03";
        }
        return n;
    }

    // The process ends and starts again: every cache and the journal are
    // gone, and the settings are read from their file as at a start.
    void restart() const {
        sync_test::reset_sync_side();
        storage::set_sync_active(false);
        knowledge::clear_knowledge_caches();
        llm::clear_templates_cache();
        clear_recording_type_caches();
        account::drop_account_state_cache();
        storage::drop_activity_log_cache();
        storage::testing::reset_settings_cell();
        (void)storage::publish_settings(storage::load_settings_file(data()));
    }

    static std::vector<Store> stores() {
        return {
            {"sync_state", "sync/zustand.bin", storage::labels::kSyncState, [] { return set_cursor(1); },
             [] { return set_cursor(5); }, [] { return state_cursor() == 5 && sync_state_loads().has_value(); }},
            {"sync_journal", "sync/journal.bin", storage::labels::kSyncJournal,
             [] {
                 (void)start_journal();
                 sync::record_sync_change(storage::ObjectKind::Person, std::string_view("p1"));
                 return Status{};
             },
             start_journal, journal_names_every_kind},
            {"sync_keys", "sync/schluessel.bin", storage::labels::kSyncKeys,
             [] { return save_sync_keys(keys_of("vault-before", 0x20)); },
             [] { return save_sync_keys(keys_of("vault-after", 0x40)); },
             [] {
                 auto k = load_sync_keys();
                 return k && *k && (*k)->vaultId == "vault-after";
             }},
            {"sync_keys", "sync/entitaet.bin", storage::labels::kSyncEntity,
             [] { return save_sync_keys(keys_of("vault-before", 0x20)); },
             [] { return save_sync_keys(keys_of("vault-after", 0x40)); },
             [] { return load_entity_key().has_value(); }},
            {"profile", "profil/profil.bin", storage::labels::kProfile,
             [] {
                 text::Profile p;
                 p.firstName = "Before";
                 return done(text::save_profile(p));
             },
             [] {
                 return done(text::update_profile([](text::Profile& p) -> Result<bool> {
                     p.company = "After";
                     return true;
                 }));
             },
             [] { return text::load_profile().company == "After" && text::load_profile().firstName.empty(); }},
            {"settings", "settings.json", {},
             [] { return set_settings([](storage::Settings& s) { s.hotkey = "Ctrl+Alt"; }); },
             [] { return set_settings([](storage::Settings& s) { s.learnFromEdits = false; }); },
             [] { return !storage::get_current_settings().learnFromEdits; }},
            {"activity", "profil/aktivitaet.bin", storage::labels::kActivityLog,
             [] {
                 storage::record_activity(storage::ActivityKind::app_opened, true);
                 return Status{};
             },
             [] {
                 storage::record_activity(storage::ActivityKind::app_locked, true);
                 return Status{};
             },
             [] {
                 auto entries = storage::read_activity_log_file();
                 return entries && !entries->empty() &&
                        std::ranges::all_of(*entries, [](const storage::ActivityEntry& e) {
                            return e.kind != storage::ActivityKind::app_opened;
                        });
             }},
            {"folders", "vorgaenge/ordner.bin", storage::labels::kFolders,
             [] { return modify_folders(append(StoredFolder{"f-before", "Before"})); },
             [] { return modify_folders(append(StoredFolder{"f-after", "After"})); },
             [] {
                 return holds(load_folders(), &StoredFolder::id, "f-after") &&
                        !holds(load_folders(), &StoredFolder::id, "f-before");
             }},
            {"labels", "vorgaenge/labels.bin", storage::labels::kLabels,
             [] { return modify_labels(append(Label{"l-before", "Before"})); },
             [] { return modify_labels(append(Label{"l-after", "After"})); },
             [] { return holds(load_labels(), &Label::id, "l-after") && !holds(load_labels(), &Label::id, "l-before"); }},
            {"people", "profil/personen.bin", storage::labels::kPeople,
             [] { return done(find_or_create_person("Before", "")); },
             [] { return done(find_or_create_person("After", "")); },
             [] {
                 return holds(load_people(), &Person::firstName, "After") &&
                        !holds(load_people(), &Person::firstName, "Before");
             }},
            {"types", "profil/arten.bin", storage::labels::kRecordingTypes,
             [] {
                 return modify_recording_types([](std::vector<RecordingType>& list) -> Result<bool> {
                     list.push_back(RecordingType{"t-before", "Before"});
                     return true;
                 });
             },
             [] {
                 return modify_recording_types([](std::vector<RecordingType>& list) -> Result<bool> {
                     list.push_back(RecordingType{"t-after", "After"});
                     return true;
                 });
             },
             [] {
                 return holds(load_recording_types(), &RecordingType::id, "t-after") &&
                        !holds(load_recording_types(), &RecordingType::id, "t-before");
             }},
            {"templates", "profil/aufbereitungen.bin", storage::labels::kTemplates,
             [] {
                 return llm::update_templates([](std::vector<llm::Template>& list) -> Result<bool> {
                     list.push_back(llm::Template{"0193c1f2-7b1a-7cc0-9f00-7e3a1a000001", "Before"});
                     return true;
                 });
             },
             [] {
                 return llm::update_templates([](std::vector<llm::Template>& list) -> Result<bool> {
                     list.push_back(llm::Template{"0193c1f2-7b1a-7cc0-9f00-7e3a1a000002", "After"});
                     return true;
                 });
             },
             [] {
                 return holds(llm::load_templates(), &llm::Template::name, "After") &&
                        !holds(llm::load_templates(), &llm::Template::name, "Before");
             }},
            {"account", "profil/konto.bin", storage::labels::kAccount, [] { return last_device("device-before"); },
             [] { return last_device("device-after"); },
             [] { return account::load_account_state().lastDeviceId == std::optional<std::string>("device-after"); }},
            // Read as "lock on" while damaged; the next change of the lock keeps it.
            {"app_lock", "sperre.bin", storage::labels::kAppLock,
             [] { return storage::write_lock_state({true, 15}); }, [] { return storage::write_lock_state({true, 30}); },
             [] {
                 const auto lock = stored_lock();
                 return lock && lock->enabled && lock->timeoutMinutes == 30;
             }},
            // Read as empty while damaged (the records keep what their files
            // hold); the next move keeps it.
            {"assignments", "vorgaenge/zuordnungen.bin", storage::labels::kRecordingAssignments,
             [] { return move_into("f-before"); }, [] { return move_into("f-after"); },
             [] {
                 auto v = load_vorgang(kMovedId);
                 return v && v->folderId == std::optional<std::string>("f-after");
             }},
            // Read as empty while damaged; the next export keeps it.
            {"knowledge_export", "wissen/export.bin", storage::labels::kKnowledgeExport,
             [] { return export_to("export-before"); }, [] { return export_to("export-after"); },
             [] { return knowledge::read_export_manifest().target == data_path("export-after").string(); }},
        };
    }

    // One bit flipped, the end cut off, another store's sealed file in its
    // place. The plain settings file is cut in its middle instead of a flip,
    // which could leave it a file that still parses.
    void damage(const Store& s, int how) {
        std::string bytes = file_content(path(s));
        ASSERT_GT(bytes.size(), 40u);
        if (how == 0 && s.label.empty()) bytes.resize(bytes.size() / 2);
        if (how == 0 && !s.label.empty()) bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
        if (how == 1) bytes.resize(bytes.size() - 9);
        if (how == 2) {
            auto other = storage::write_sealed_file(data() / "sync/other.bin", as_bytes(std::string_view("{}")),
                                                    s.label == storage::labels::kSyncState
                                                        ? storage::labels::kSyncJournal
                                                        : storage::labels::kSyncState);
            ASSERT_TRUE(other);
            bytes = file_content(data() / "sync/other.bin");
            fs::remove(data() / "sync/other.bin");
        }
        put_bytes(path(s), bytes);
    }
};

TEST_F(SyncDamagedFiles, EachDamageIsKeptAsideAndTheStoreWorksAgain) {
    // The folders a start makes.
    for (const char* folder : {"profil", "vorgaenge", "wissen"}) fs::create_directories(data() / folder);
    for (const Store& s : stores()) {
        SCOPED_TRACE(s.file);
        (void)storage::take_damage_notices();
        const Status filled = s.fill();
        ASSERT_TRUE(filled) << debug_string(filled.error());
        std::vector<std::string> kept;
        for (int how = 0; how < 3; ++how) {
            SCOPED_TRACE(how);
            damage(s, how);
            const std::string damaged = file_content(path(s));

            // A full disk: nothing can be kept aside, so nothing is written.
            // (The settings are read, and set aside, at the start.)
            const std::size_t events = damage_events(s.id, "set_aside");
            storage::testing::set_damaged_move_fault(true);
            restart();
            (void)s.write();
            EXPECT_EQ(file_content(path(s)), damaged);
            EXPECT_EQ(damaged_copies(path(s)).size(), kept.size());
            storage::testing::set_damaged_move_fault(false);
            restart();

            ASSERT_TRUE(s.write());
            EXPECT_EQ(damage_events(s.id, "set_aside"), events + 1);
            kept.push_back(damaged);
            const auto copies = damaged_copies(path(s));
            // Every earlier copy stays as it was; the newest holds this damage.
            ASSERT_EQ(copies.size(), kept.size());
            for (std::size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(file_content(copies[i]), kept[i]) << i;
            const auto notices = storage::take_damage_notices();
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0].store, s.id);
            EXPECT_EQ(notices[0].file, fs::relative(copies.back(), data()).generic_string());
            EXPECT_TRUE(s.works());
            restart();
            EXPECT_TRUE(s.works()) << "after a restart";
        }
        for (const auto& copy : damaged_copies(path(s))) fs::remove(copy);
        restart();
    }
}

struct RefusedStore {
    const char* id;  // the notice's store id
    const char* file;
    std::string_view label;
    std::function<Status()> fill;
    std::function<Status()> write;
    std::function<Status()> read;
};

TEST_F(SyncDamagedFiles, StoresWithNoOtherCopyRefuseTheDamageAndKeepTheFile) {
    fs::create_directories(data() / "wissen");
    const RefusedStore stores[] = {
        {"sync_shadow", "sync/schatten.bin", storage::labels::kSyncShadow, [] { return put_shadow("person:before"); },
         [] { return put_shadow("person:after"); },
         [] {
             auto access = lock_shadow_store();
             if (!access) return Status(std::unexpected(access.error()));
             return Status{};
         }},
        {"knowledge", "wissen/zustand.bin", storage::labels::kKnowledgeState, [] { return note("before"); },
         [] { return note("after"); },
         [] {
             // Not an empty state the notes are missing from.
             auto state = knowledge::load_knowledge_state();
             if (!state) return Status(std::unexpected(state.error()));
             return Status{};
         }},
    };
    for (const RefusedStore& s : stores) {
        SCOPED_TRACE(s.file);
        (void)storage::take_damage_notices();
        const Status filled = s.fill();
        ASSERT_TRUE(filled) << debug_string(filled.error());
        const fs::path file = data() / s.file;
        const std::string whole = file_content(file);
        for (int how = 0; how < 3; ++how) {
            SCOPED_TRACE(how);
            put_bytes(file, whole);
            damage(Store{s.id, s.file, s.label, {}, {}, {}}, how);
            const std::string damaged = file_content(file);
            const std::size_t events = damage_events(s.id, "refused");
            // Told once of this damage, however often it is read, and not
            // again after a restart.
            for (int start = 0; start < 2; ++start) {
                restart();
                for (const auto& step : {s.read, s.write, s.read}) {
                    const Status answered = step();
                    ASSERT_FALSE(answered);
                    EXPECT_EQ(answered.error().code, "E-APP-03");
                }
                const auto notices = storage::take_damage_notices();
                if (start == 0) {
                    ASSERT_EQ(notices.size(), 1u);
                    EXPECT_EQ(notices[0].store, s.id);
                    EXPECT_EQ(notices[0].file, s.file);
                    EXPECT_TRUE(notices[0].refused);
                } else {
                    EXPECT_TRUE(notices.empty());
                }
            }
            EXPECT_EQ(damage_events(s.id, "refused"), events + 1);
            EXPECT_EQ(file_content(file), damaged);
            EXPECT_TRUE(damaged_copies(file).empty());
        }
        put_bytes(file, whole);
        restart();
        EXPECT_TRUE(s.read());
    }
}

TEST_F(SyncDamagedFiles, AStateWrittenAfterDamageKeepsTheVaultAndThisDevice) {
    ASSERT_TRUE(save_sync_keys(keys_of("vault-1", 0x30)));
    ASSERT_TRUE(set_cursor(40));
    put_bytes(sync_state_path(), "not a sealed file at all, but long enough to be one");
    restart();
    // Until a write, the views that must not hide a conflict behind "[]" answer the damage.
    ASSERT_FALSE(sync_state_loads());
    EXPECT_EQ(sync_state_loads().error().code, "E-APP-03");
    ASSERT_TRUE(modify_sync_state([](SyncState&) -> Result<StateChange> { return StateChange::Save; }));
    SyncState now;
    view_sync_state([&](const SyncState& s) { now = s; });
    EXPECT_EQ(now.vaultId, std::optional<std::string>("vault-1"));
    EXPECT_EQ(now.epoch, 2u);
    EXPECT_FALSE(now.device.empty());
    // The pull starts from the vault's beginning again.
    EXPECT_EQ(now.cursor, 0u);
}

TEST_F(SyncDamagedFiles, DamagedKeysAreNeverChangedInPlace) {
    ASSERT_TRUE(save_sync_keys(keys_of("vault-1", 0x30)));
    std::string bytes = file_content(sync_keys_path());
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    put_bytes(sync_keys_path(), bytes);
    restart();
    // A change needs the keys it changes: it is refused and the file stays.
    auto changed = modify_sync_keys([](std::optional<SyncKeys>& keys) -> Result<KeysChange> {
        if (keys) keys->folders.emplace("f", sync_test::filled_key(0x55));
        return KeysChange::Save;
    });
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code, "E-APP-03");
    auto loaded = load_sync_keys();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, "E-APP-03");
    EXPECT_EQ(file_content(sync_keys_path()), bytes);
    EXPECT_TRUE(damaged_copies(sync_keys_path()).empty());
}

using DamagedProfilePull = sync_test::ApplyTest;

// The profile of another device arrives while the local one is damaged: it
// is written over the damaged file, which is kept aside first.
TEST_F(DamagedProfilePull, ThePulledProfileIsTakenAndTheDamagedCopyKept) {
    text::Profile local;
    local.firstName = "Local";
    local.company = "Before";
    ASSERT_TRUE(text::save_profile(local));
    const fs::path file = text::profile_path();
    std::string bytes = file_content(file);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x08);
    put_bytes(file, bytes);
    (void)storage::take_damage_notices();

    text::Profile remote_profile;
    remote_profile.firstName = "Anna";
    remote_profile.company = "Firma";
    remote_profile.terms = {"Ziror"};
    Payload p = remote(storage::ObjectKind::Profile, "*", {});
    p.fields = all_fields(storage::ObjectKind::Profile, json::to_value(remote_profile), sync_test::at(5000));
    const Status applied = apply_remote_payload(nullptr, p);
    ASSERT_TRUE(applied) << debug_string(applied.error());

    EXPECT_EQ(text::load_profile().firstName, "Anna");
    EXPECT_EQ(text::load_profile().company, "Firma");
    const auto copies = damaged_copies(file);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(file_content(copies[0]), bytes);
    const auto notices = storage::take_damage_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].store, "profile");
}

}  // namespace
}  // namespace dovar::sync
