// Two installations in two processes against one test sync server. A store
// that starts empty on one of them, because its file was damaged and kept
// aside or because the device has just joined, is no edit: neither the empty
// store nor the first change made on it wins over what the vault holds, and
// the vault's values come to that device. A damaged knowledge state is
// refused there and kept; the other device keeps its notes.

#include <gtest/gtest.h>

#include <string>

#include "../support/sync_server/sync_server.h"
#include "../support/temp_data_folder.h"
#include "probe/probe_process.h"

namespace dovar::sync_test {
namespace {

class damaged_two_devices : public ::testing::Test {
protected:
    ProbeDevice start(std::string_view name) {
        ProbeDevice d = start_probe_device(server_, folder_.root(), name);
        // Rounds run only when the test asks.
        d.probe->ok(R"({"cmd":"timing","debounce":3600000,"interval":3600000,"idlePoll":3600000,)"
                    R"("backoffFirst":100,"backoffCap":500})");
        d.probe->ok(R"({"cmd":"sync_prefs","library":true,"knowledge":true})");
        return d;
    }

    static json::Value value_of(ProbeDevice& d, std::string_view kind, std::string_view id) {
        const json::Value o =
            d.probe->ok(R"({"cmd":"object","kind":")" + std::string(kind) + R"(","id":")" + std::string(id) + "\"}");
        const json::Value* v = o.find("value");
        return v != nullptr ? *v : json::Value();
    }

    static std::string profile_text(ProbeDevice& d, std::string_view key) {
        return answer_text(value_of(d, "profile", "profile"), key);
    }

    static std::string note_text(ProbeDevice& d, std::string_view node) {
        const json::Value state = value_of(d, "knowledge-state", "state");
        const json::Value* notes = state.find("notes");
        const json::Value* note = notes != nullptr ? notes->find(node) : nullptr;
        return note != nullptr ? answer_text(*note, "text") : std::string();
    }

    static void round(ProbeDevice& d) { ASSERT_TRUE(d.probe->ok(R"({"cmd":"round"})").is_null()); }

    // B waits for no kind any more, and its own edit reaches A beside A's values.
    static void expect_own_edits_travel(ProbeDevice& a, ProbeDevice& b) {
        const json::Value state = b.probe->ok(R"({"cmd":"state"})");
        EXPECT_EQ(state.find("resetKinds"), nullptr) << ProbeProcess::text_of(state);
        b.probe->ok(R"({"cmd":"profile","company":"Neue Firma"})");
        round(b);
        round(a);
        EXPECT_EQ(profile_text(a, "company"), "Neue Firma");
        EXPECT_EQ(profile_text(a, "firstName"), "Anna");
    }

    test_support::TempDataFolder folder_{"dovar-damaged-two"};
    test_support::SyncServer server_;
};

TEST_F(damaged_two_devices, AStoreResetAfterDamageIsNoEditAndTakesTheVaultsValuesBack) {
    ProbeDevice a = start("a");
    ProbeDevice b = start("b");
    a.probe->ok(R"({"cmd":"enable"})");
    round(a);
    join_probe_device(server_, b, a, "B");
    round(b);
    // Both hold the profile and the note A wrote.
    a.probe->ok(R"({"cmd":"profile","firstName":"Anna","company":"Firma","jobTitle":"Leitung"})");
    a.probe->ok(R"({"cmd":"knowledge_note","node":"n1","text":"Erste Notiz"})");
    round(a);
    round(b);
    ASSERT_EQ(profile_text(b, "firstName"), "Anna");
    ASSERT_EQ(note_text(b, "n1"), "Erste Notiz");

    // B's copies are damaged. The profile's next change reads it and goes on
    // from empty; the knowledge state holds notes no vault entry may still
    // carry, so a change there is refused and the file stays. B is told of both.
    b.probe->ok(R"({"cmd":"damage","file":"profil/profil.bin"})");
    b.probe->ok(R"({"cmd":"damage","file":"wissen/zustand.bin"})");
    b.probe->ok(R"({"cmd":"replacement","heard":"siror","corrected":"Ziror"})");
    const json::Value refused = b.probe->call(R"({"cmd":"knowledge_note","node":"n2","text":"Zweite Notiz"})");
    EXPECT_NE(ProbeProcess::text_of(refused).find("E-APP-03"), std::string::npos) << ProbeProcess::text_of(refused);
    const json::Value notices = b.probe->ok(R"({"cmd":"damage_notices"})");
    ASSERT_NE(notices.as_array(), nullptr);
    EXPECT_EQ(ProbeProcess::text_of(notices), R"(["profile","knowledge"])");

    round(b);
    round(a);

    // A keeps its values: the reset was sent as no edit, and nothing of the
    // damaged knowledge state went out.
    EXPECT_EQ(profile_text(a, "firstName"), "Anna");
    EXPECT_EQ(profile_text(a, "company"), "Firma");
    EXPECT_EQ(profile_text(a, "jobTitle"), "Leitung");
    EXPECT_EQ(note_text(a, "n1"), "Erste Notiz");
    // B holds the vault's profile again.
    EXPECT_EQ(profile_text(b, "firstName"), "Anna");
    EXPECT_EQ(profile_text(b, "company"), "Firma");
    // From here on B's edits are its own again.
    expect_own_edits_travel(a, b);
}

// A device joins with nothing of its own: the vault's profile, folders and
// notes come to it, and its empty stores replace nothing on the others, not
// even after its first rounds. Its built-in templates and types as they came
// are no edit either, beside an own template it does bring.
TEST_F(damaged_two_devices, AJoiningDeviceWithEmptyStoresTakesTheVaultsValues) {
    ProbeDevice a = start("a");
    ProbeDevice b = start("b");
    a.probe->ok(R"({"cmd":"enable"})");
    a.probe->ok(R"({"cmd":"profile","firstName":"Anna","company":"Firma"})");
    a.probe->ok(R"({"cmd":"folder","value":{"id":"f1","name":"Projekte"}})");
    a.probe->ok(R"({"cmd":"knowledge_note","node":"n1","text":"Erste Notiz"})");
    a.probe->ok(R"({"cmd":"template","id":"email","instruction":"Kurz und freundlich"})");
    const json::Value saved = a.probe->call(invoke_line(
        "type_save", R"({"input":{"id":"meeting","name":"","color":"red","description":"","triggers":[],)"
                     R"("instruction":"Protokoll mit Beschlüssen"}})"));
    ASSERT_NE(saved.find("ok"), nullptr) << ProbeProcess::text_of(saved);
    round(a);
    b.probe->ok(R"({"cmd":"template","id":"0193c1f2-7b1a-7cc0-9f00-7e3a1a0000b1","name":"Von B"})");

    join_probe_device(server_, b, a, "B");
    round(b);
    round(b);
    round(a);
    round(a);
    for (ProbeDevice* d : {&a, &b}) {
        SCOPED_TRACE(d == &a ? "a" : "b");
        EXPECT_EQ(profile_text(*d, "firstName"), "Anna");
        EXPECT_EQ(profile_text(*d, "company"), "Firma");
        EXPECT_NE(ProbeProcess::text_of(value_of(*d, "folders", "folders")).find("Projekte"), std::string::npos)
            << ProbeProcess::text_of(value_of(*d, "folders", "folders"));
        EXPECT_EQ(note_text(*d, "n1"), "Erste Notiz");
        EXPECT_EQ(answer_text(value_of(*d, "template", "email"), "instruction"), "Kurz und freundlich");
        const json::Value meeting = value_of(*d, "type", "meeting");
        EXPECT_EQ(answer_text(meeting, "instruction"), "Protokoll mit Beschlüssen");
        EXPECT_EQ(answer_text(meeting, "color"), "red");
        EXPECT_EQ(answer_text(value_of(*d, "template", "0193c1f2-7b1a-7cc0-9f00-7e3a1a0000b1"), "name"), "Von B");
    }
    // B's own changes travel from then on.
    expect_own_edits_travel(a, b);
}

}  // namespace
}  // namespace dovar::sync_test
