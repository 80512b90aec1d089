/*
 * Builds the two sides of a sync merge inside one process: local objects go through the stores,
 * while the other device exists only as stamps and payloads built by hand. A test usually saves an
 * object, gives its fields a known mark with synced() or mark_fields(), then makes a payload with
 * remote() whose stamps lie before or after that mark. The outcome is read back through the
 * shadow, conflict and journal helpers. Journal, clock, caches and hooks are process-wide state,
 * so set-up and tear-down both reset the stores.
 */
#pragma once
// One device with real stores, a frozen wall clock, journaling on, and
// helpers to hand it payloads from another device.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovar/common/json_value.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/llm/templates.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/sync/apply.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/objects.hpp"
#include "dovar/sync/payload.hpp"
#include "store_labels.h"
#include "dovar/storage/diagnostics_testing.hpp"
#include "sync_fixture.h"

namespace dovar::sync_test {

namespace fs = std::filesystem;
using storage::ObjectKind;

inline constexpr std::string_view kLocalNode = "TV-LOCA-L000";
inline constexpr std::string_view kRemoteNode = "TV-REMO-TE00";
inline constexpr std::uint64_t kNow = 1'700'000'000'000;

// A remote stamp `offset` ms from the fixture's now.
inline std::string at(std::int64_t offset, std::uint32_t counter = 0) {
    // The sum is done signed so that a negative offset gives an earlier stamp: at(-1000) carries
    // 1'699'999'999'000 ms, at(6000) carries 1'700'000'006'000.
    return sync::format_hlc(static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) + offset), counter, kRemoteNode);
}

// Success gives an empty string, so one string comparison covers both outcomes.
inline std::string code_of(const Status& s) { return s ? std::string() : std::string(s.error().code); }

inline json::Value parse_json(std::string_view text) {
    auto v = json::parse_value(text);
    // Does not end the test: on bad text the failure is recorded and the caller goes on with a
    // default value.
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

// A failed read comes back as the error code in angle brackets, so a text comparison shows why the
// file could not be read.
inline std::string sealed_plaintext(const fs::path& path, std::string_view label) {
    auto plain = storage::read_sealed_file(path, label);
    if (!plain) return "<" + std::string(plain.error().code) + ">";
    return std::string(as_text(*plain));
}

class ApplyTest : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        storage::publish_settings(storage::default_settings());
        storage::testing::reset_diagnostics_writer();
        clock().set_ms(kNow);
        reset_stores();
        // Comes last, so that journaling starts with the clock frozen and the stores reset.
        sync::set_sync_journal_enabled(true, kLocalNode);
    }
    void TearDown() override {
        // Both hooks are replaced by empty ones before the next test, since a callback left here
        // could refer to objects of a test that has ended.
        sync::testing::set_apply_local_writer({});
        sync::set_sync_worker_wake({});
        reset_stores();
        SyncTest::TearDown();
    }
    // Drops what is held in memory and makes sure the folders exist; files already in them stay.
    void reset_stores() {
        clear_recording_type_caches();
        llm::clear_templates_cache();
        knowledge::clear_knowledge_caches();
        sync::drop_sync_state();
        sync::drop_shadow_cache();
        fs::create_directories(data() / "vorgaenge");
        fs::create_directories(data() / "profil");
        fs::create_directories(data() / "diagnose");
    }
    // Every file and cache gone, journaling on again, the clock back at now.
    void empty_data_folder() {
        // Files go before the caches are dropped, and reset_stores() then makes the three folders
        // again.
        for (const auto& e : fs::directory_iterator(data())) fs::remove_all(e.path());
        reset_stores();
        sync::testing::reset_sync_journal();
        sync::testing::reset_sync_clock();
        clock().set_ms(kNow);
        sync::set_sync_journal_enabled(true, kLocalNode);
    }
    // Removes pending changes only; shadow marks and stored objects stay as they are.
    void clear_journal() {
        fs::remove(data() / "sync" / "journal.bin");
        sync::testing::reset_sync_journal();
        sync::set_sync_journal_enabled(true, kLocalNode);
    }

    // A finished recording with three segments.
    static Vorgang recording(std::string id = "") {
        Vorgang v = new_vorgang(VorgangKind::Dictation, VorgangOrigin::Hotkey, "microphone");
        // An empty id keeps the one new_vorgang() gave.
        if (!id.empty()) v.id = std::move(id);
        v.status = VorgangStatus::Done;
        v.title = "Titel";
        v.text = "eins zwei drei";
        // Joined by single spaces, the segments give exactly the text above.
        for (const char* t : {"eins", "zwei", "drei"}) {
            Segment s;
            s.text = t;
            v.segments.push_back(s);
        }
        return v;
    }

    // Saved and synced: no pending change, marks at `mark` for every field.
    void synced(const Vorgang& v, const std::string& mark) {
        ASSERT_TRUE(save_vorgang(v));
        // Must follow the save, which would otherwise leave its own change pending.
        clear_journal();
        mark_fields(ObjectKind::Recording, v.id, mark);
    }
    void mark_fields(ObjectKind kind, std::string_view id, const std::string& mark) {
        // Hashes come from the object as read back from the store, not from the caller's copy, so
        // they match what a later comparison reads there.
        auto local = sync::read_local_object_fields(kind, id);
        ASSERT_TRUE(local.has_value());
        sync::Shadow shadow;
        for (const auto& [path, v] : sync::split_object_fields(kind, local->value)) {
            shadow.fields.emplace(path, sync::FieldMark{mark, sync::field_hash(v)});
        }
        put_shadow(kind, id, shadow);
    }
    static void put_shadow(ObjectKind kind, std::string_view id, const sync::Shadow& shadow) {
        auto access = sync::lock_shadow_store();
        ASSERT_TRUE(access.has_value());
        // Replaces the object's whole shadow: marks missing from the new one are gone, not merged.
        access->map().insert_or_assign(sync::object_key(kind, id), shadow);
        ASSERT_TRUE(access->save());
    }
    static std::optional<sync::Shadow> shadow_of(ObjectKind kind, std::string_view id) {
        auto access = sync::lock_shadow_store();
        EXPECT_TRUE(access.has_value());
        // Nothing is returned both for a failed lock and for an unknown object, but only the first
        // also fails the test.
        if (!access) return std::nullopt;
        auto it = access->map().find(sync::object_key(kind, id));
        if (it == access->map().end()) return std::nullopt;
        return it->second;
    }

    // A payload from the other device; every field at its own stamp.
    static sync::Payload remote(ObjectKind kind, std::string id, std::vector<std::pair<std::string, sync::Versioned>> fields,
                                std::optional<std::string> deleted = std::nullopt) {
        sync::Payload p;
        p.kind = std::string(storage::object_kind_name(kind));
        p.id = std::move(id);
        // The payload's own stamp is fixed at six seconds after now, whatever stamps its fields
        // carry.
        p.hlc = at(6000);
        p.device = std::string(kRemoteNode);
        p.deleted = std::move(deleted);
        // When a path is given twice, the later entry wins.
        for (auto& [path, f] : fields) p.fields.insert_or_assign(path, std::move(f));
        return p;
    }
    // Every field of the value at one stamp.
    static sync::VersionedFields all_fields(ObjectKind kind, const json::Value& value, const std::string& h) {
        sync::VersionedFields out;
        for (auto& [path, v] : sync::split_object_fields(kind, value)) out.insert_or_assign(path, sync::Versioned{h, v});
        return out;
    }

    static std::map<std::string, sync::Conflict> conflicts() {
        std::map<std::string, sync::Conflict> out;
        // Copied inside the callback, so the result stays usable after the view ends.
        sync::view_sync_state([&](const sync::SyncState& s) { out = s.conflicts; });
        return out;
    }
    static std::vector<std::string> journal_keys() {
        std::vector<std::string> out;
        for (const auto& e : sync::snapshot_sync_journal()) out.push_back(sync::journal_key(e.kind, e.object));
        return out;
    }
    // Reads the file on disk rather than the shadow in memory, so it shows what was really saved.
    static std::string shadow_text() {
        return sealed_plaintext(sync::shadow_store_path(), storage::labels::kSyncShadow);
    }
    static std::string state_text() {
        return sealed_plaintext(sync::sync_state_path(), storage::labels::kSyncState);
    }
};

}  // namespace dovar::sync_test
