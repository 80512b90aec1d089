#include "dovar/common/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace dovar {

void advise_huge_pages(void* data, std::size_t size) noexcept {
    constexpr std::uintptr_t kHuge = 2u << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (start + size) & ~(kHuge - 1);
    // Only pages wholly inside the buffer: its neighbours keep their own advice.
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace dovar
