#pragma once
// A catalog entry with only what the model tests look at.

#include <string>
#include <utility>
#include <vector>

#include "dovar/models/catalog.hpp"

namespace dovar::test_support {

// Named "Name of <id>".
inline models::CatalogModel catalog_model(std::string id, std::string task, models::ModelEngine engine,
                                          bool is_default = false, std::vector<std::string> roles = {}) {
    models::CatalogModel m;
    m.id = std::move(id);
    m.task = std::move(task);
    m.engine = engine;
    m.name = "Name of " + m.id;
    m.isDefault = is_default;
    m.roles = std::move(roles);
    return m;
}

}  // namespace dovar::test_support
