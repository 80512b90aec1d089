/*
 * Pins the static command table and the rules that tie registrations to it. The first tests take
 * the table as a whole: its size, the spread of kinds and name lengths, the kinds of selected
 * names, and exact lookup by name. The last one registers bodies against that table and checks
 * that a wrong kind, an unknown name, a repeat or an unknown UI action is refused. A changed
 * command list therefore needs its counts here changed too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "commands_support.h"
#include "dovar/commands/command_table.hpp"
#include "dovar/commands/dispatch.hpp"

namespace dovar::commands {
namespace {

TEST(dispatch_table, holds_226_names_with_the_kinds_and_lengths_of_the_list) {
    const auto table = command_table();
    ASSERT_EQ(table.size(), 226u);
    std::map<CommandKind, int> kinds;
    std::map<std::size_t, int> lengths;
    std::set<std::string_view> names;
    for (const CommandInfo& c : table) {
        ++kinds[c.kind];
        ++lengths[c.name.size()];
        names.insert(c.name);
        EXPECT_TRUE(std::all_of(c.name.begin(), c.name.end(),
                                [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'; }))
            << c.name;
    }
    // The set drops duplicates, so a size equal to the table's proves that no name occurs twice.
    EXPECT_EQ(names.size(), 226u);
    EXPECT_EQ(kinds[CommandKind::Sync], 119);
    EXPECT_EQ(kinds[CommandKind::Async], 97);
    EXPECT_EQ(kinds[CommandKind::Inline], 10);
    // Length to number of names; the counts add up to 226. Comparing whole maps also fails on a
    // length that is not listed here, such as 7.
    const std::map<std::size_t, int> expected = {
        {6, 1},   {8, 8},   {9, 8},   {10, 9},  {11, 16}, {12, 23}, {13, 28}, {14, 22}, {15, 14}, {16, 20}, {17, 20},
        {18, 10}, {19, 7},  {20, 11}, {21, 8},  {22, 8},  {23, 5},  {24, 2},  {25, 2},  {26, 2},  {27, 2}};
    EXPECT_EQ(lengths, expected);
}

TEST(dispatch_table, kinds_of_names_that_the_dispatcher_treats_specially) {
    const std::map<std::string_view, CommandKind> cases = {
        {"log_ui", CommandKind::Inline},          {"export_eml", CommandKind::Inline},
        {"vorgang_delete_confirmed", CommandKind::Inline}, {"recordings_interrupted", CommandKind::Sync},
        {"models_install_recommended", CommandKind::Sync}, {"models_benchmark", CommandKind::Async},
        {"ask_stop", CommandKind::Sync},          {"ask_send", CommandKind::Async},
        {"knowledge_duplicate_resolve", CommandKind::Async}, {"open_accessibility_settings", CommandKind::Sync},
        {"activity_list", CommandKind::Sync},     {"activity_export_csv", CommandKind::Async},
        {"lock_unlock", CommandKind::Async},      {"lock_status", CommandKind::Sync},
    };
    for (const auto& [name, kind] : cases) {
        const auto index = find_command(name);
        ASSERT_TRUE(index) << name;
        EXPECT_EQ(command_table()[*index].kind, kind) << name;
    }
}

TEST(dispatch_table, lookup_is_exact_for_every_name_and_its_near_misses) {
    const auto table = command_table();
    // find_command returns the table index, so the position is checked as well as the presence.
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::string name(table[i].name);
        ASSERT_EQ(find_command(name), i) << name;
        // One byte changed at each end and in the middle, case, and length.
        for (std::size_t at : {std::size_t{0}, name.size() / 2, name.size() - 1}) {
            std::string changed = name;
            // Picks y when the byte is already x, so the copy always differs from the name by one
            // byte. The search below skips a copy that happens to be another real name.
            changed[at] = changed[at] == 'x' ? 'y' : 'x';
            if (std::find_if(table.begin(), table.end(), [&](const CommandInfo& c) { return c.name == changed; }) ==
                table.end()) {
                EXPECT_FALSE(find_command(changed)) << changed;
            }
        }
        std::string upper = name;
        // Relies on the name starting with a lowercase letter; l becomes L, for example.
        upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
        EXPECT_FALSE(find_command(upper)) << upper;
        EXPECT_FALSE(find_command(name + " ")) << name;
        // Replaces the last byte with NUL and keeps the length. The explicit count of 1 is needed,
        // since a string built from the literal alone would stop at the NUL and be empty.
        EXPECT_FALSE(find_command(name.substr(0, name.size() - 1) + std::string("\0", 1))) << name;
    }
    // abcde has 5 characters and the alphabet string 28, one below the shortest name length and
    // one above the longest, 6 and 27. The spelling ending in resolvf differs from a 27-character
    // name in its last byte alone.
    for (std::string_view miss : {"Log_ui", "log_ui ", " log_ui", "log_u", "", "abcde",
                                  "abcdefghijklmnopqrstuvwxyzab", "knowledge_duplicate_resolvf",
                                  "knowledge_duplicate_resolve_"}) {
        EXPECT_FALSE(find_command(miss)) << miss;
    }
}

struct Stub {
    Outcome operator()() const { return Reply::null(); }
};

TEST(dispatch_table, registration_must_match_the_table) {
    Dispatcher d;
    EXPECT_TRUE(d.register_sync("lock_status", no_args, Stub{}));
    EXPECT_TRUE(d.register_sync("log_ui", no_args, Stub{}));  // inline counts as sync
    EXPECT_FALSE(d.register_sync("lock_status", no_args, Stub{})) << "a second registration";
    EXPECT_FALSE(d.register_sync("no_such_command", no_args, Stub{}));
    EXPECT_FALSE(d.register_sync("lock_unlock", no_args, Stub{})) << "async name as sync";
    EXPECT_FALSE(d.register_async("app_info", no_args, []() -> asio::awaitable<Outcome> { co_return Reply::null(); }))
        << "sync name as async";
    // A refused registration must leave the name free: app_info fails here for its unknown action
    // and is accepted on the next line.
    EXPECT_FALSE(d.register_sync("app_info", no_args, Stub{}, {.ui_action = "no.such_action"}));
    EXPECT_TRUE(d.register_sync("app_info", no_args, Stub{}, {.ui_action = "settings.save"}));
    EXPECT_TRUE(d.register_async("lock_unlock", no_args,
                                 []() -> asio::awaitable<Outcome> { co_return Reply::null(); }));

    // These are lock_status, log_ui, app_info and lock_unlock; the refused attempts do not count.
    EXPECT_EQ(d.registered_count(), 4u);
    EXPECT_EQ(d.registered_kind("log_ui"), CommandKind::Inline);
    EXPECT_EQ(d.registered_kind("lock_unlock"), CommandKind::Async);
    EXPECT_EQ(d.registered_kind("settings_save"), std::nullopt);
    EXPECT_EQ(d.registered_ui_action("app_info"), "settings.save");

    // A table name without a body is not taken: the shell answers not-found.
    testing::Answers answers;
    auto call = testing::make_call("settings_save", "main", "{}", answers.resolver_for(0));
    EXPECT_FALSE(d.dispatch(call));
    EXPECT_FALSE(call.resolver.answered());
}

}  // namespace
}  // namespace dovar::commands
