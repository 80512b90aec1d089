#pragma once
// Reading the whole diagnostics log with its chain check, the JSON the view
// shows, and the signed, age-encrypted export for the makers' support.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"

namespace dovar::storage {

inline constexpr std::string_view kDiagnosticsBundleFormat = "didoz-edazaduv/1";
// The program version the bundle names.
inline constexpr std::string_view kProgramVersion = "0.3.2";
// How many of the newest records the view carries.
inline constexpr std::size_t kDiagnosticsViewLimit = 2000;

// One decoded record; "prev" is not carried.
struct DiagnosticRecord {
    std::uint64_t seq = 0;
    std::uint64_t ts = 0;
    std::string_view event = "null";  // the stored JSON text of "event"
};

struct ChainStatus {
    std::uint64_t lines = 0;
    std::vector<std::uint64_t> breaks;  // seq of every record whose "prev" does not match (0: no usable seq)

    bool ok() const noexcept { return breaks.empty(); }
};

// Every record of every day file in reading order. Event texts are kept as
// the stored JSON text, back to back in blocks that never move and are zeroed
// on release. Move-only.
class DiagnosticLog {
public:
    DiagnosticLog() = default;
    DiagnosticLog(DiagnosticLog&&) noexcept = default;
    DiagnosticLog& operator=(DiagnosticLog&& other) noexcept;
    DiagnosticLog(const DiagnosticLog&) = delete;
    DiagnosticLog& operator=(const DiagnosticLog&) = delete;
    ~DiagnosticLog();

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    // Views into this log, valid while it lives.
    DiagnosticRecord operator[](std::size_t i) const noexcept;
    const ChainStatus& chain() const noexcept { return chain_; }

    // Building: one record (no event: null), one break, the final count.
    void append(std::uint64_t seq, std::uint64_t ts, std::optional<std::string_view> event);
    void add_break(std::uint64_t seq) { chain_.breaks.push_back(seq); }
    void close() noexcept { chain_.lines = entries_.size(); }

private:
    struct Entry {
        std::uint64_t seq;
        std::uint64_t ts;
        const char* event;  // nullptr: null
        std::size_t length;
    };
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t capacity = 0;
        std::size_t used = 0;
    };
    void release() noexcept;

    std::vector<Block> blocks_;
    std::vector<Entry> entries_;
    ChainStatus chain_;
};

// Opens every "*.log" file of "diagnose" in name order and checks each
// file's chain from the genesis value. Takes no lock of the writer. E-APP-02
// when the folder or a file cannot be read; E-APP-03 for a line that is not
// base64, does not open or is not JSON; E-APP-04 without the data key.
Result<DiagnosticLog> read_diagnostic_log();

// JSON shapes; W is a text json::Writer (the event goes in as raw text).
template <class W>
void write_diagnostic_record(W& w, const DiagnosticRecord& record) {
    w.begin_object();
    w.key("seq");
    w.u64(record.seq);
    w.key("ts");
    w.u64(record.ts);
    w.key("event");
    w.raw(record.event);
    w.end_object();
}

template <class W>
void write_chain_status(W& w, const ChainStatus& chain) {
    w.begin_object();
    w.key("ok");
    w.boolean(chain.ok());
    w.key("lines");
    w.u64(chain.lines);
    w.key("breaks");
    w.begin_array();
    for (const std::uint64_t seq : chain.breaks) w.u64(seq);
    w.end_array();
    w.end_object();
}

// {"lines": the newest kDiagnosticsViewLimit records, oldest first, "chain",
// "installation"}: the answer of the view command.
template <class W>
void write_diagnostics_view(W& w, const DiagnosticLog& log, std::string_view installation) {
    w.begin_object();
    w.key("lines");
    w.begin_array();
    const std::size_t first = log.size() > kDiagnosticsViewLimit ? log.size() - kDiagnosticsViewLimit : 0;
    for (std::size_t i = first; i < log.size(); ++i) write_diagnostic_record(w, log[i]);
    w.end_array();
    w.key("chain");
    write_chain_status(w, log.chain());
    w.key("installation");
    w.string(installation);
    w.end_object();
}

std::string diagnostics_view_json(const DiagnosticLog& log, std::string_view installation);

// The support's age recipient built into the program.
std::string_view builtin_diagnostics_recipient() noexcept;

// Reads the log, signs the bundle with the installation key, encrypts the
// envelope to the built-in recipient and writes the file at `path`, which
// must be a save-dialog target (else E-APP-02 "permission denied"). E-DIAG-01
// when the recipient is unusable or encryption fails; nothing is written then.
Status export_diagnostics(const std::filesystem::path& path, const Clock& clock = system_clock());

// The same to any recipient text.
Status export_diagnostics_to(const std::filesystem::path& path, std::string_view recipient,
                             const Clock& clock = system_clock());

}  // namespace dovar::storage
