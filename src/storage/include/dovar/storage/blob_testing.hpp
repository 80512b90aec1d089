#pragma once
// Test hook of the blob reader.

namespace dovar::storage::testing {

// While on, every blob_load_chunk throws, as a fault deep in a task would.
void throw_in_blob_chunk_loads(bool on);

}  // namespace dovar::storage::testing
