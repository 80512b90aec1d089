#pragma once
// What the library's own sources share beyond the public headers.

#include <cstdint>
#include <mutex>

namespace dovar::library_detail {

// Serialises every save and deletion of a recording (and every write of the index).
std::mutex& store_mutex();

// Counts the index writes of this process: rows kept in memory across a
// release of the store lock are still the file's while it is unchanged.
std::uint64_t index_write_count() noexcept;

}  // namespace dovar::library_detail
