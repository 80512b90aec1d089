#pragma once
// Test support for the key gate: the moments a wipe can meet a store file's
// read or write, which cannot be reached from outside on purpose.

#include <functional>
#include <string_view>

namespace dovar::storage::testing {

// Asked inside a sealed write after the seal ("sealed") and inside a sealed
// read after the bytes are in ("read"), with the key use still held. Empty
// for none.
void set_key_use_hook(std::function<void(std::string_view moment)> hook);

// Asked when the wipe has to wait for key uses to end, before it waits.
void set_key_wait_hook(std::function<void()> hook);

}  // namespace dovar::storage::testing
