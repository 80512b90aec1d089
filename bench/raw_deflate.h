#pragma once
// The zlib reference of the ZIP benchmarks: one raw deflate stream of the
// data, its output written over one buffer and thrown away.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace dovar::bench_support {

inline void raw_deflate_discard(std::string_view data, std::vector<Bytef>& out) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&z, Z_FINISH);
        benchmark::DoNotOptimize(out.data());
    } while (rc == Z_OK);
    if (rc != Z_STREAM_END) std::abort();
    deflateEnd(&z);
}

}  // namespace dovar::bench_support
