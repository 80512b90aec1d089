// The seeded knowledge base the browser and WebKit suites start from must make
// the same three groups every time. The ids the stores hand out are random, so
// the node order, and with it how label propagation breaks ties, changes from
// one data folder to the next: each round seeds a fresh one.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dovar/common/json_value.hpp"
#include "dovar/knowledge/graph.hpp"
#include "dovar/knowledge/graph_browse.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/library/record_store.hpp"
#include "knowledge_seed.h"
#include "support/temp_data_folder.h"

namespace dovar::test_support {
namespace {

constexpr int kRounds = 20;

std::vector<std::string> strings(const json::Value* v) {
    std::vector<std::string> out;
    if (v == nullptr || v->as_array() == nullptr) return out;
    for (const json::Value& item : *v->as_array()) {
        if (const std::string* s = item.as_string()) out.push_back(*s);
    }
    return out;
}

// One fresh data folder, seeded and checked.
void seed_and_check() {
    TempDataFolder folder("knowledge-seed-test");
    // Made at every start of the program; the stores expect them.
    for (const char* sub : {"vorgaenge", "audio", "profil", "index"}) {
        std::filesystem::create_directories(folder.data() / sub);
    }
    auto seeded = seed_knowledge_base(KnowledgeSeedOptions{.enable = false});
    ASSERT_TRUE(seeded) << seeded.error().message;
    auto answer = json::parse_value(*seeded);
    ASSERT_TRUE(answer);
    const json::Value* plans = answer->find("clusters");
    ASSERT_TRUE(plans != nullptr && plans->as_array() != nullptr);

    auto graph = knowledge::get_knowledge_graph();
    ASSERT_TRUE(graph) << graph.error().message;
    const auto& clusters = (*graph)->clusters;
    std::vector<std::string> names;
    for (const auto& c : clusters) names.push_back(c.name);
    ASSERT_EQ(clusters.size(), 3u) << testing::PrintToString(names);

    // Each plan's group holds all of its recordings and carries its name.
    std::set<std::string> matched;
    for (const json::Value& plan : *plans->as_array()) {
        const std::string name = *plan.find("name")->as_string();
        const std::vector<std::string> recordings = strings(plan.find("recordings"));
        ASSERT_FALSE(recordings.empty());
        const auto holds = [&](const knowledge::GraphCluster& c) {
            return std::binary_search(c.nodeIds.begin(), c.nodeIds.end(), recordings.front());
        };
        const auto it = std::find_if(clusters.begin(), clusters.end(), holds);
        ASSERT_NE(it, clusters.end()) << name;
        EXPECT_EQ(it->name, name);
        for (const std::string& id : recordings) {
            EXPECT_TRUE(std::binary_search(it->nodeIds.begin(), it->nodeIds.end(), id)) << name << ": " << id;
        }
        matched.insert(it->id);
    }
    EXPECT_EQ(matched.size(), 3u);

    // What the view draws at the galaxy: the same three groups.
    const knowledge::KnowledgeGraphView view = knowledge::assemble_graph_view(**graph, {}, {});
    std::vector<std::string> drawn;
    for (const auto& c : view.clusters) drawn.push_back(c.label);
    std::sort(drawn.begin(), drawn.end());
    EXPECT_EQ(drawn, (std::vector<std::string>{"Budget planning", "Garden club", "Harbour project"}));
}

TEST(KnowledgeSeed, MakesItsThreeNamedGroupsWhateverTheIds) {
    install_library_services();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A new data key each round, and with it new entity ids.
        knowledge::clear_knowledge_caches();
        seed_and_check();
        knowledge::clear_knowledge_caches();
    }
}

}  // namespace
}  // namespace dovar::test_support
