#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "diagnostics_internal.h"
#include "dovar/common/json_writer.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_export.hpp"
#include "file_io.h"

namespace dovar::storage {
namespace {

// The extension is the part after the last "."; a name whose only "." is its
// first character has none.
bool has_log_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "log";
}

Result<std::vector<std::string>> log_file_names(const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::unexpected(app_error_from_errno());
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        if (has_log_extension(e->d_name)) names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    // One folder: path order is byte order of the names, date order for day files.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Large enough that a month of logs needs a few hundred blocks, small enough
// that the last one wastes little.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;

DiagnosticLog& DiagnosticLog::operator=(DiagnosticLog&& other) noexcept {
    if (this != &other) {
        release();
        blocks_ = std::move(other.blocks_);
        entries_ = std::move(other.entries_);
        chain_ = std::move(other.chain_);
    }
    return *this;
}

DiagnosticLog::~DiagnosticLog() { release(); }

void DiagnosticLog::release() noexcept {
    for (auto& b : blocks_) secure_zero(b.bytes.get(), b.used);
    blocks_.clear();
    entries_.clear();
}

DiagnosticRecord DiagnosticLog::operator[](std::size_t i) const noexcept {
    const Entry& e = entries_[i];
    DiagnosticRecord r;
    r.seq = e.seq;
    r.ts = e.ts;
    if (e.event != nullptr) r.event = std::string_view(e.event, e.length);
    return r;
}

void DiagnosticLog::append(std::uint64_t seq, std::uint64_t ts, std::optional<std::string_view> event) {
    Entry e{seq, ts, nullptr, 0};
    if (event && !event->empty()) {
        if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < event->size()) {
            // A text larger than a block gets a block of its own.
            const std::size_t capacity = std::max(kBlockSize, event->size());
            blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(capacity), capacity, 0});
        }
        Block& b = blocks_.back();
        char* at = b.bytes.get() + b.used;
        std::memcpy(at, event->data(), event->size());
        b.used += event->size();
        e.event = at;
        e.length = event->size();
    }
    entries_.push_back(e);
}

Result<DiagnosticLog> read_diagnostic_log() {
    const std::filesystem::path folder = data_path(kDiagnosticsFolder);
    auto names = log_file_names(folder);
    if (!names) return std::unexpected(std::move(names.error()));

    DiagnosticLog log;
    std::optional<AesGcmCipher> cipher;
    diag::ChainHasher hasher;
    diag::RecordFields f;
    std::string chain;
    for (const std::string& name : *names) {
        auto bytes = detail::read_whole_file(folder / name);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        chain.assign(kDiagnosticsGenesis);  // every file is a chain of its own
        bool json_ok = true;
        auto walked = diag::for_each_sealed_line(*bytes, cipher, [&](ByteSpan plain) {
            if (!diag::parse_record(as_text(plain), chain, f)) {
                json_ok = false;
                return false;
            }
            const std::uint64_t seq = f.is_object ? f.seq.value_or(0) : 0;
            if (!f.is_object || !f.prev_matches) log.add_break(seq);
            // No resynchronisation on the record's own "prev": a gap breaks every later record.
            hasher.advance(chain, plain);
            log.append(seq, f.is_object ? f.ts.value_or(0) : 0, f.event);
            return true;
        });
        if (!walked) return std::unexpected(std::move(walked.error()));
        if (!json_ok) return fail(ErrorCode::E_APP_03);
    }
    log.close();
    return log;
}

std::string diagnostics_view_json(const DiagnosticLog& log, std::string_view installation) {
    std::string out;
    json::Writer<std::string> w(out);
    write_diagnostics_view(w, log, installation);
    return out;
}

}  // namespace dovar::storage
