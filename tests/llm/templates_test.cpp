// The template store: the merge of the built-ins, reading and writing the
// sealed file, the cache, the ordered list and the date text.

#include "dovar/llm/templates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dovar/common/texts.hpp"
#include "templates_fixture.h"
#include "../support/time_zone.h"

namespace dovar::llm {
namespace {

using llm_test::TemplateStoreTest;
using F = RefineFormat;

// Adds nothing to the fixture but gives the suite its name. SetUp runs before each test, so each
// one starts with a new folder, no template file and an empty cache.
class templates_store : public TemplateStoreTest {};

// Keeps the list order, so comparing the result checks both which templates are present and how
// they are arranged.
std::vector<std::string> ids_of(const std::vector<Template>& list) {
    std::vector<std::string> ids;
    for (const auto& t : list) ids.push_back(t.id);
    return ids;
}

// Without a file, loading still succeeds and yields just the built-ins. The rows pin their ids,
// sequence and flags, since position in this table is also the expected order value.
TEST_F(templates_store, no_file_gives_the_builtins_in_order) {
    auto list = load_templates();
    ASSERT_TRUE(list.has_value());
    struct Row {
        std::string id;
        F format;
        bool markdown;
        bool sign;
    };
    const std::vector<Row> rows = {{"email", F::Email, false, true},
                                   {"work-instruction", F::WorkInstruction, true, false},
                                   {"letter", F::Letter, false, true},
                                   {"memo", F::Memo, true, false},
                                   {"bullets", F::Bullets, true, false}};
    ASSERT_EQ(list->size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Template& t = (*list)[i];
        EXPECT_EQ(t.id, rows[i].id);
        EXPECT_EQ(t.builtin, rows[i].format) << t.id;
        EXPECT_EQ(t.order, i) << t.id;
        EXPECT_EQ(t.markdown, rows[i].markdown) << t.id;
        EXPECT_EQ(t.sign, rows[i].sign) << t.id;
        EXPECT_TRUE(t.visible) << t.id;
        EXPECT_FALSE(t.deleted) << t.id;
        // A built-in carries no text of its own here: its shown name comes from the interface
        // language, as display_names checks, and a zero time marks it as not yet edited.
        EXPECT_TRUE(t.name.empty() && t.instruction.empty() && t.updatedMs == 0) << t.id;
    }
    EXPECT_FALSE(std::filesystem::exists(templates_path()));  // the first save creates it
}

TEST_F(templates_store, builtins_are_appended_after_the_highest_order) {
    std::vector<Template> own_list;
    for (std::uint32_t i = 0; i < 7; ++i) own_list.push_back(own("own-" + std::to_string(i), i));
    auto merged = merge_builtin_templates(own_list);
    ASSERT_EQ(merged.size(), 12u);
    // The own templates use orders 0 to 6, so the highest is 6 and the five built-ins take 7 to 11
    // at the end of the list.
    for (std::uint32_t i = 7; i < 12; ++i) EXPECT_EQ(merged[i].order, i) << merged[i].id;

    // A low highest order still leaves each built-in at least at its index.
    auto low = merge_builtin_templates({own("a", 0)});
    std::vector<std::uint32_t> orders;
    for (const auto& t : low) orders.push_back(t.order);
    EXPECT_EQ(orders, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(templates_store, a_stored_builtin_cannot_be_deleted_or_named) {
    write_plain(R"({"templates":[{"id":"letter","name":"Mein Brief","deleted":true,"order":9,"instruction":"Kurz."}]})");
    auto list = load_templates();
    ASSERT_TRUE(list.has_value());
    // Loading does not sort by order: the stored entry keeps its place in the file and the four
    // missing built-ins follow it, although "email" comes first among the defaults.
    ASSERT_EQ(ids_of(*list), (std::vector<std::string>{"letter", "email", "work-instruction", "memo", "bullets"}));
    const Template& letter = list->front();
    EXPECT_FALSE(letter.deleted);
    EXPECT_EQ(letter.name, "");
    // The file has no "builtin" key for this entry, so the format is derived from the id.
    EXPECT_EQ(letter.builtin, F::Letter);
    EXPECT_EQ(letter.instruction, "Kurz.");  // a customised instruction stays
    EXPECT_EQ(letter.order, 9u);
    // One more than the highest stored order, 9 + 1.
    EXPECT_EQ(list->at(1).order, 10u);
}

TEST_F(templates_store, reading_forms_and_defaults) {
    // The object form of "builtin", a positional root, a missing "templates" key and unknown keys.
    write_plain(R"({"templates":[{"id":"memo","builtin":{"memo":null},"extra":[1,2]},{"id":"x1","name":"Eins"}],"more":1})");
    auto list = load_templates();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->at(0).builtin, F::Memo);
    // This entry gives only an id and a name, so the checks below show the default of each other
    // field. Markdown and visible default to true, sign and deleted to false.
    const Template& x1 = list->at(1);
    EXPECT_TRUE(x1.markdown);
    EXPECT_TRUE(x1.visible);
    EXPECT_FALSE(x1.sign);
    EXPECT_FALSE(x1.deleted);
    EXPECT_EQ(x1.builtin, std::nullopt);
    EXPECT_EQ(x1.order, 0u);

    // The outer array is the root object written by position, so its first element is the value of
    // "templates", itself an array holding one template. The flags are the opposite of the
    // defaults, to prove they are read.
    write_plain(R"([[{"id":"x2","builtin":null,"markdown":false,"visible":false,"sign":true}]])");
    list = load_templates();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->at(0).id, "x2");
    EXPECT_FALSE(list->at(0).markdown);
    EXPECT_FALSE(list->at(0).visible);
    EXPECT_TRUE(list->at(0).sign);

    // Whitespace around the JSON is accepted, and a root without "templates" counts as an empty
    // list, which leaves the five built-ins.
    write_plain(" {} \n");
    list = load_templates();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), 5u);
}

TEST_F(templates_store, an_unreadable_file_fails_and_stays_as_it_is) {
    // In turn: a missing id, an unknown format as text and as an object, a format object whose
    // value is not null, a repeated key, text after the root, and a negative order.
    const std::vector<std::string> bad = {
        R"({"templates":[{"name":"ohne id"}]})",
        R"({"templates":[{"id":"a","builtin":"poem"}]})",
        R"({"templates":[{"id":"a","builtin":{"poem":null}}]})",
        R"({"templates":[{"id":"a","builtin":{"memo":1}}]})",
        R"({"templates":[{"id":"a","id":"b"}]})",
        R"({"templates":[]} x)",
        R"({"templates":[{"id":"a","order":-1}]})",
    };
    for (const std::string& plain : bad) {
        // Also empties the cache; otherwise a list cached earlier could hide the unreadable file.
        write_plain(plain);
        const std::string before = raw_file();
        auto list = load_templates();
        ASSERT_FALSE(list.has_value()) << plain;
        EXPECT_EQ(list.error().code, "E-APP-03") << plain;
        // The error is passed on. Falling back to the built-ins here would look as if the user's
        // own templates were gone, and a later save could overwrite them.
        EXPECT_FALSE(ordered_templates().has_value());
        EXPECT_EQ(raw_file(), before) << plain;
    }
    // Nothing was cached: a repaired file loads.
    write_plain(R"({"templates":[]})");
    EXPECT_TRUE(load_templates().has_value());

    // Sealed under another label: unsealing fails.
    ASSERT_TRUE(storage::write_sealed_file(templates_path(), as_bytes(std::string_view("{}")),
                                           storage::labels::kProfile));
    // The load just above filled the cache and write_sealed_file does not go through write_plain,
    // so without this call the next load would return the cached list.
    clear_templates_cache();
    auto sealed_wrong = load_templates();
    ASSERT_FALSE(sealed_wrong.has_value());
    EXPECT_EQ(sealed_wrong.error().code, "E-APP-03");
}

TEST_F(templates_store, save_writes_keys_in_order_and_fills_the_cache) {
    Template t = own("0190a000-0000-7000-8000-000000000001", 3, "Protokoll");
    t.updatedMs = 1234;
    // The own template has order 3 and stands before one with order 0; the expected text below
    // shows that saving keeps the list order and does not sort.
    ASSERT_TRUE(save_templates(std::vector<Template>{t, builtin_template(F::Email, 0)}));
    EXPECT_EQ(read_plain(),
              R"({"templates":[{"id":"0190a000-0000-7000-8000-000000000001","name":"Protokoll",)"
              R"("instruction":"Mach etwas.","markdown":true,"sign":false,"visible":true,"order":3,"builtin":null,)"
              R"("updatedMs":1234,"deleted":false},{"id":"email","name":"","instruction":"","markdown":false,)"
              R"("sign":true,"visible":true,"order":0,"builtin":"email","updatedMs":0,"deleted":false}]})");
    // One save of the whole list reports one change. The hook gets no id, which the fixture writes
    // as "*".
    EXPECT_EQ(log().calls(), (std::vector<std::string>{"sync:template:*"}));
    // The hook must run after the writer lock is released, or a listener that changes templates
    // itself would wait for its own caller.
    EXPECT_TRUE(log().lock_was_always_free());

    // The cache holds what was saved (no merge), until the app lock drops it.
    std::filesystem::remove(templates_path());
    // The file is gone, so this result can come only from the cache. Two entries instead of seven
    // show that the saved list was cached as it was, without the missing built-ins.
    auto cached = load_templates();
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->size(), 2u);
    clear_templates_cache();
    EXPECT_EQ(load_templates()->size(), 5u);
}

TEST_F(templates_store, a_failed_save_changes_neither_file_nor_cache) {
    // One own template and five built-ins, the six entries that must survive both failures below.
    ASSERT_TRUE(save_templates(merge_builtin_templates({own("a", 0)})));
    const std::string before = raw_file();
    // Drops the entry of the successful save, so that the empty journal checked later speaks for
    // the failed one.
    log().clear();
    // The temporary sibling cannot be made where a folder stands in its way.
    std::filesystem::create_directories(storage::sealed_temp_path(templates_path()) / "x");
    auto saved = save_templates(std::vector<Template>{own("b", 0)});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().code, "E-APP-02");
    EXPECT_EQ(raw_file(), before);
    EXPECT_EQ(ids_of(*load_templates()).front(), "a");
    EXPECT_TRUE(log().calls().empty());

    auto changed = update_templates([](std::vector<Template>& list) -> Result<bool> {
        list.push_back(own("c", 9));
        return true;
    });
    EXPECT_FALSE(changed.has_value());
    // Still six, not seven: the callback edited a working copy, which is dropped when its save
    // fails.
    EXPECT_EQ(load_templates()->size(), 6u);
}

TEST_F(templates_store, update_saves_only_when_asked) {
    // Returning false means nothing to save. That is a success, unlike the error returned below.
    auto kept = update_templates([](std::vector<Template>&) -> Result<bool> { return false; });
    EXPECT_TRUE(kept.has_value());
    auto refused = update_templates([](std::vector<Template>& list) -> Result<bool> {
        // The list is emptied before the refusal to show that edits made ahead of an error do not
        // reach the cache: five templates are still loaded afterwards.
        list.clear();
        return fail(ErrorCode::E_TEMPLATE_01);
    });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "E-TEMPLATE-01");
    EXPECT_FALSE(std::filesystem::exists(templates_path()));
    EXPECT_EQ(load_templates()->size(), 5u);
    EXPECT_TRUE(log().calls().empty());
}

TEST_F(templates_store, concurrent_changes_keep_both) {
    const auto add = [](std::string id) {
        return update_templates([id](std::vector<Template>& list) -> Result<bool> {
            // Both threads would read the same list here without the writer lock.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            list.push_back(own(id, 20));
            return true;
        });
    };
    // Each thread writes its own variable, and both are read only after the joins, so they need no
    // lock.
    Status a, b;
    std::thread ta([&] { a = add("first"); });
    std::thread tb([&] { b = add("second"); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    // Reads the file past the cache, because a lost update has to be ruled out in what was stored.
    const auto ids = ids_of(stored());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "first"), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "second"), 1);
    // Both entries have the same text, so it does not matter which thread saved first.
    EXPECT_EQ(log().calls(), (std::vector<std::string>{"sync:template:*", "sync:template:*"}));
    EXPECT_TRUE(log().lock_was_always_free());
}

TEST_F(templates_store, ordered_list_and_lookup) {
    // "b" and "a" share order 1, and "gone" has the lowest order but is marked deleted on the next
    // line.
    std::vector<Template> list = {own("b", 1), own("gone", 0), own("a", 1), own("c", 0)};
    list[1].deleted = true;
    ASSERT_TRUE(save_templates(merge_builtin_templates(list)));
    auto ordered = ordered_templates();
    ASSERT_TRUE(ordered.has_value());
    // Sorted by order, with ties left in list order, so "b" stays ahead of "a". The highest own
    // order is 1, which gives the built-ins 2 to 6. The deleted entry is left out.
    EXPECT_EQ(ids_of(*ordered), (std::vector<std::string>{"c", "b", "a", "email", "work-instruction", "letter",
                                                          "memo", "bullets"}));
    EXPECT_EQ(find_template_by_id("a")->id, "a");
    // A deleted template counts as missing, the id is compared with its case, and an empty id
    // matches nothing.
    for (const char* missing : {"gone", "A", ""}) {
        auto found = find_template_by_id(missing);
        ASSERT_FALSE(found.has_value()) << missing;
        EXPECT_EQ(found.error().code, "E-DATA-01");
    }
}

TEST_F(templates_store, display_names) {
    set_ui_language("de");
    Template letter = builtin_template(F::Letter, 2);
    // A built-in's stored name must not win over the translated one; an own template shows its
    // name unchanged.
    letter.name = "ignored";
    EXPECT_EQ(template_display_name(letter), tr("format.letter"));
    EXPECT_EQ(template_display_name(own("x", 0, "Protokoll")), "Protokoll");
    // The language outlives this test, so it is set to English again for those that follow.
    set_ui_language("en");
}

// The zone is set through TZ and restored afterwards.
using ZoneScope = test_support::TimeZoneScope;

// Needs no data folder, so it uses no fixture. The offset is taken at the clock's time, not at the
// formatted instant: 22:30 UTC on 1 January is 23:30 with the winter hour, but 00:30 on 2 January
// with the two summer hours.
TEST(templates_date_text, local_date_with_the_offset_of_now) {
    constexpr std::uint64_t kJan1_2230 = 1'767'306'600'000;  // 2026-01-01T22:30:00Z
    constexpr std::uint64_t kJuly = 1'783'000'000'000;       // 2026-07 (summer time)
    constexpr std::uint64_t kJanuary = 1'768'000'000'000;    // 2026-01 (winter time)
    struct Case {
        const char* tz;
        std::uint64_t instant;
        std::uint64_t now;
        const char* german;
        const char* other;
    };
    const std::vector<Case> cases = {
        {"UTC-2", 0, kJanuary, "01.01.1970", "1970-01-01"},  // POSIX sign: two hours east
        {"UTC+5", 0, kJanuary, "31.12.1969", "1969-12-31"},
        {"UTC0", 1'772'668'800'000, kJanuary, "05.03.2026", "2026-03-05"},
        // The summer offset of now moves a winter instant into the next day.
        {"CET-1CEST,M3.5.0,M10.5.0/3", kJan1_2230, kJuly, "02.01.2026", "2026-01-02"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kJan1_2230, kJanuary, "01.01.2026", "2026-01-01"},
    };
    for (const Case& c : cases) {
        // Created anew in each round and alive for the three calls below, so one zone does not
        // leak into the next case.
        ZoneScope zone(c.tz);
        FakeClock clock(c.now);
        EXPECT_EQ(template_date_text(c.instant, RecordingLanguage::De, clock), c.german) << c.tz;
        EXPECT_EQ(template_date_text(c.instant, RecordingLanguage::En, clock), c.other) << c.tz;
        // French expects the same text as English, which shows that the year-first form is not
        // tied to English.
        EXPECT_EQ(template_date_text(c.instant, RecordingLanguage::Fr, clock), c.other) << c.tz;
    }
}

}  // namespace
}  // namespace dovar::llm
