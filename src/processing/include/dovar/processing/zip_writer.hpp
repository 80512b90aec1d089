#pragma once
// ZIP archives written on minizip into an export part, entry by entry and
// piece by piece, so no entry is ever held whole.
//
// Entries are marked as made on Unix (regular files, mode 0644) with UTF-8
// names, dated with the writer's current time in local time, and have no
// extra field and no comment. Only an entry announced as large gets the
// Zip64 form, which it needs to pass 4 GiB.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/platform/export_target.hpp"

namespace dovar::processing {

enum class ZipMethod : std::uint8_t { Stored, Deflate };

class ZipWriter {
public:
    // An archive written into the part from its current offset. A failed
    // write to the part answers its I/O error (E-APP-02) from write() and
    // end_entry(); every other failure of the writer is E-EXPORT-01.
    // Entries are dated `modified_ms` (milliseconds since 1970) until
    // set_modified_ms says otherwise.
    static Result<ZipWriter> open(platform::ExportPart& part, std::uint64_t modified_ms);

    ZipWriter(ZipWriter&&) noexcept;
    ZipWriter& operator=(ZipWriter&&) noexcept;
    ~ZipWriter();

    // Starts an entry (ending the one before). Deflate is at zlib's default
    // level.
    Status begin_entry(std::string_view name, ZipMethod method, bool large = false);
    // The date of the entries begun after it.
    void set_modified_ms(std::uint64_t epoch_ms);
    Status write(const void* data, std::size_t size);
    Status write(std::string_view data) { return write(data.data(), data.size()); }
    Status end_entry();
    // begin_entry, write, end_entry.
    Status add_entry(std::string_view name, std::string_view data, ZipMethod method = ZipMethod::Deflate);

    // Ends the open entry and writes the central directory; the part can then
    // be committed. Nothing can be added afterwards.
    Status finish();

private:
    struct State;
    explicit ZipWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace dovar::processing
