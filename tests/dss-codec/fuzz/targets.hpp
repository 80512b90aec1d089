#pragma once
// Fuzz entries of the dss-codec library. Each fuzz program wraps one of them
// as LLVMFuzzerTestOneInput; the unit tests run them over their seeds.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace dovar::dss::fuzz {

using Bytes = std::vector<std::uint8_t>;
using Entry = int (*)(const std::uint8_t* data, std::size_t size);

int demux_dss_entry(const std::uint8_t* data, std::size_t size);
int ds2_parse_entry(const std::uint8_t* data, std::size_t size);
int grundig_frames_entry(const std::uint8_t* data, std::size_t size);
int dss_sp_decoder_entry(const std::uint8_t* data, std::size_t size);
int ds2_sp_decoder_entry(const std::uint8_t* data, std::size_t size);
int grundig_decoder_entry(const std::uint8_t* data, std::size_t size);
int streaming_entry(const std::uint8_t* data, std::size_t size);
int decode_bytes_entry(const std::uint8_t* data, std::size_t size);
int qp_decoder_entry(const std::uint8_t* data, std::size_t size);
int format7_decoder_entry(const std::uint8_t* data, std::size_t size);
int encrypted_entry(const std::uint8_t* data, std::size_t size);

struct Target {
    std::string_view name;
    Entry entry;
    std::vector<Bytes> (*seeds)();
};

std::span<const Target> targets();

}  // namespace dovar::dss::fuzz
