#pragma once
// One turn at the language model for the knowledge worker: the re-entrant
// model lock and the work label, both given back in reverse order. Never
// taken while a knowledge store lock is held.

#include <string>

#include "dovar/llm/runtime.hpp"

namespace dovar::knowledge::detail {

class ModelTurn {
public:
    explicit ModelTurn(std::string label) {
        llm::take_llm_lock();
        previous_ = llm::exchange_llm_activity(std::move(label));
    }
    ~ModelTurn() {
        llm::exchange_llm_activity(std::move(previous_));
        llm::release_llm_lock();
    }
    ModelTurn(const ModelTurn&) = delete;
    ModelTurn& operator=(const ModelTurn&) = delete;

private:
    std::string previous_;
};

}  // namespace dovar::knowledge::detail
