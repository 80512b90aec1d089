// The registrations of the recording commands; their behaviour is tested
// with the processing area.

#include <gtest/gtest.h>

#include "commands_support.h"
#include "dovar/commands/processing_commands.hpp"

namespace dovar::commands::testing {
namespace {

// Registers the processing commands on a fresh dispatcher with default-constructed hooks and
// compares what was registered with a written-out table. No command is called here, so the hooks
// need no behaviour.
TEST(processing_commands, registrations_match_the_table) {
    Dispatcher d;
    // A failed registration ends the test here, so the table is not compared against a half-filled
    // dispatcher.
    ASSERT_TRUE(register_processing_commands(d, ProcessingHooks{}));
    using enum ArgPresence;
    // The first list pairs a command with its arguments, the second with its UI action.
    // recording_recover has no action, and both anonymize commands share "entry.anonymize".
    expect_registered(d,
                      {
                          {"process_file", {{"path", Required}, {"password", Optional}}},
                          {"vorgang_reprocess", {{"id", Required}}},
                          {"vorgang_summarize", {{"id", Required}}},
                          {"vorgang_anonymize", {{"id", Required}, {"useModel", Required}, {"manual", Required}}},
                          {"anonymize_run", {{"id", Required}, {"manual", Required}, {"excluded", Required}}},
                          {"recording_recover", {{"id", Required}}},
                      },
                      std::map<std::string_view, std::string_view>{
                          {"process_file", "file.drop"},
                          {"vorgang_reprocess", "entry.reprocess"},
                          {"vorgang_summarize", "entry.summarize"},
                          {"vorgang_anonymize", "entry.anonymize"},
                          {"anonymize_run", "entry.anonymize"},
                      });
}

}  // namespace
}  // namespace dovar::commands::testing
