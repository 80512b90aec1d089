#pragma once
// Buffers of many MiB that are written once, soon after they are allocated,
// ask for transparent huge pages: otherwise the kernel faults them in one
// 4 KiB page at a time as they are first written, which on some machines
// costs more than the work done in them.

#include <cstddef>

namespace dovar {

// Advises huge pages for the whole 2 MiB pages inside [data, data + size);
// call it before the bytes are first written. A hint only: nothing changes
// where the kernel has them off, and the memory stays the caller's.
void advise_huge_pages(void* data, std::size_t size) noexcept;

}  // namespace dovar
