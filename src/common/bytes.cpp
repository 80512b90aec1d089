/*
 * Joins byte slices into one new vector, adding up the sizes first so that it allocates once. No
 * separators or lengths are written, so slice boundaries can't be recovered from the result.
 */
#include "dovar/common/bytes.hpp"

namespace dovar {

std::vector<std::uint8_t> concat_byte_slices(std::span<const ByteSpan> slices) {
    std::size_t total = 0;
    for (const auto& s : slices) total += s.size();
    std::vector<std::uint8_t> out;
    out.reserve(total);
    for (const auto& s : slices) out.insert(out.end(), s.begin(), s.end());
    return out;
}

std::vector<std::uint8_t> concat_byte_slices(std::initializer_list<ByteSpan> slices) {
    return concat_byte_slices(std::span<const ByteSpan>(slices.begin(), slices.size()));
}

}  // namespace dovar
