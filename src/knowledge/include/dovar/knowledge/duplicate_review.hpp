#pragma once
// The user's view of the duplicate groups: listing them with their base,
// the two texts of a pair, and the user's decision on one source.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/knowledge/duplicates.hpp"
#include "dovar/knowledge/state.hpp"

namespace dovar::knowledge {

struct DuplicateCopy {
    std::string id;
    float similarity = 0;
    bool identical = false;
};

struct DuplicateGroup {
    std::string baseId;
    std::vector<DuplicateCopy> copies;
};

// Groups of at least two reachable members in ascending id order of their
// first member; sources in locked folders are left out.
Result<std::vector<DuplicateGroup>> list_knowledge_duplicates();
std::string write_duplicate_groups_json(const std::vector<DuplicateGroup>& groups);

inline constexpr std::size_t kDuplicateTextChars = 200'000;

struct DuplicateTexts {
    std::string a;
    std::string b;
};
// "E-LOCK-01" (detail "folder") for a source in a locked folder.
Result<DuplicateTexts> knowledge_duplicate_texts(std::string_view a, std::string_view b);
std::string write_duplicate_texts_json(const DuplicateTexts& texts);

Status resolve_knowledge_duplicate(std::string_view id, DuplicateAction action);

}  // namespace dovar::knowledge
