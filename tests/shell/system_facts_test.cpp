/*
 * Checks the reading of VERSION_ID from os-release text against exact results, and the queries
 * about the host only against loose lower bounds.
 */
#include <gtest/gtest.h>

#include "dovar/platform/system_facts.hpp"

namespace dovar::platform {
namespace {

TEST(system_facts, version_id_of_os_release_texts) {
    // Leading blanks, either quote style and a CRLF ending are accepted, and \" is unescaped. A
    // commented line or a longer key such as PRETTY_VERSION_ID must not match.
    const std::pair<const char*, const char*> cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
        {"VERSION_ID=22.04", "22.04"},
        {"VERSION_ID='3.19.1'\r\n", "3.19.1"},
        {"  VERSION_ID=\"a\\\"b\"\n", "a\"b"},
        {"VERSION=\"12 (bookworm)\"\nID=debian\n", ""},
        {"# VERSION_ID=1\nPRETTY_VERSION_ID=2\n", ""},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(os_release_version_id(text), expected) << text;
    EXPECT_EQ(os_version_id("/nonexistent/os-release"), "");
}

TEST(system_facts, machine_facts_are_plausible) {
    EXPECT_FALSE(machine_arch().empty());
    EXPECT_GE(online_processor_count(), 1u);
    EXPECT_GT(physical_memory_bytes(), 64u * 1024 * 1024);
}

}  // namespace
}  // namespace dovar::platform
