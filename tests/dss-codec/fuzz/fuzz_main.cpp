// One fuzz program per entry; DSS_FUZZ_ENTRY names it.
#include "fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return dovar::dss::fuzz::DSS_FUZZ_ENTRY(data, size);
}
