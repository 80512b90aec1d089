#pragma once
// Test support for batch writes: a stop or a failure at the steps that
// cannot be provoked from outside.

#include <cstddef>
#include <functional>
#include <optional>

#include "dovar/common/error.hpp"

namespace dovar::storage::testing {

enum class BatchStep {
    Stage,      // before the spare of the file numbered `index` (from 0) is written
    Exchanged,  // every file changed place, the folder not yet flushed (`index`: the count)
};

// Asked at each step; an error makes that step fail with it (at Exchanged:
// the commit reports it, the files stay in place). Empty for none.
void set_batch_fault(std::function<std::optional<AppError>(BatchStep step, std::size_t index)> fault);

}  // namespace dovar::storage::testing
