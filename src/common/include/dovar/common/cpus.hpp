#pragma once
// Processors this process may run on: the affinity mask, which containers
// and taskset narrow, rather than every processor the machine has.

namespace dovar {

// At least 1.
unsigned usable_cpu_count() noexcept;

}  // namespace dovar
