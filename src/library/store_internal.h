#pragma once
// What the library's own sources share beyond the public headers.

#include <mutex>

namespace dovar::library_detail {

// Serialises every save and deletion of a recording (and every write of the index).
std::mutex& store_mutex();

}  // namespace dovar::library_detail
