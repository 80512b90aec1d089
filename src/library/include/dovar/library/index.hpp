#pragma once
// The recording index "vorgaenge/index.bin": one flat row per recording, so
// that lists, filters, statistics and the start-up passes never open the
// record files.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_reader.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/library/vorgang.hpp"

namespace dovar {

// Members in declaration order, the order the writer follows.
struct IndexEntry {
    std::string id;
    VorgangKind kind = VorgangKind::Dictation;
    std::optional<VorgangOrigin> origin;
    VorgangStatus status = VorgangStatus::Queued;
    std::uint64_t createdMs = 0;
    std::uint64_t recordedMs = 0;
    double durationSeconds = 0;
    double speechSeconds = 0;
    std::uint64_t processingMs = 0;
    std::uint64_t words = 0;
    Corrections corrections;
    std::uint32_t modelCorrections = 0;
    std::string title;
    std::string mode;
    RecordingLanguage language = RecordingLanguage::De;
    std::optional<std::string> targetApp;
    std::optional<std::string> targetBundle;
    std::optional<std::string> folderId;
    std::vector<std::string> labels;
    bool sealed = false;
    bool hasAudio = false;
    bool hasSummary = false;
    bool inserted = false;
    bool notInserted = false;
    std::optional<std::string> errorCode;
    std::optional<RecordingCategory> category;
    std::optional<std::string> typeId;
    std::optional<std::uint8_t> typeConfidence;
    std::optional<TypeState> typeState;

    bool operator==(const IndexEntry&) const = default;
};

// "vorgaenge/index.bin" in the data folder.
std::filesystem::path index_path();

// The row of a recording. Durations that are not finite become 0, as the
// record writer stores them.
IndexEntry index_entry_from_vorgang(const Vorgang& vorgang);

// The category rule of a row: 60 s threshold for hotkey-made rows, 30 s for
// the others; "dictation" when inserted or shorter, "note" with a summary,
// "meeting" from 300 s, else "note".
RecordingCategory infer_index_category(const IndexEntry& row);

// Appends one compact JSON object, the same bytes as the codec's.
template <class Out>
void write_index_entry_json(const IndexEntry& row, Out& out);

// The plaintext of the index file: "[" rows "]".
template <class Out>
void write_index_json(std::span<const IndexEntry> rows, Out& out);
// The plaintext read strictly, without the load repairs.
std::expected<std::vector<IndexEntry>, json::ReadError> read_index_json(std::string_view text);

// The load repairs of one row: origin from the kind, title, category.
void repair_index_entry(IndexEntry& row);

// The rows in file order, repaired; empty when there is no file. E-APP-02
// when it cannot be read, E-APP-03 when it does not unseal or parse,
// E-APP-04 without the data key. Takes no lock.
Result<std::vector<IndexEntry>> load_index();
// Writes the rows as given as the whole file. Callers hold the store lock.
Status save_index(std::span<const IndexEntry> rows);

// Stable, newest "createdMs" first.
void sort_index_newest_first(std::vector<IndexEntry>& rows);
// The same as appending the row and sorting: it goes after the rows of its
// time. Sorted rows (the usual case) only move once.
void insert_index_row(std::vector<IndexEntry>& rows, IndexEntry row);

}  // namespace dovar

namespace dovar::json {

// Rows read by the record layer; written by hand: "sealed" appears only when
// true and the durations are never left non-finite.
template <>
struct Codec<IndexEntry> {
    template <class Src>
    static bool read(Src& src, IndexEntry& out);
    template <class W>
    static void write(W& w, const IndexEntry& row);
};

}  // namespace dovar::json

namespace dovar {

constexpr auto json_record(std::type_identity<IndexEntry>) {
    using namespace json;
    using E = IndexEntry;
    using library_codec::FiniteF64;
    return record(
        "IndexEntry", field("id", &E::id), field("kind", &E::kind), field("origin", &E::origin, defaulted),
        field("status", &E::status), field("createdMs", &E::createdMs), field("recordedMs", &E::recordedMs),
        field<FiniteF64>("durationSeconds", &E::durationSeconds), field<FiniteF64>("speechSeconds", &E::speechSeconds),
        field("processingMs", &E::processingMs), field("words", &E::words), field("corrections", &E::corrections),
        field("modelCorrections", &E::modelCorrections, defaulted), field("title", &E::title), field("mode", &E::mode),
        field("language", &E::language), field("targetApp", &E::targetApp, defaulted),
        field("targetBundle", &E::targetBundle, defaulted), field("folderId", &E::folderId, defaulted),
        field("labels", &E::labels, defaulted), field("sealed", &E::sealed, defaulted), field("hasAudio", &E::hasAudio),
        field("hasSummary", &E::hasSummary, defaulted), field("inserted", &E::inserted, defaulted),
        field("notInserted", &E::notInserted, defaulted), field("errorCode", &E::errorCode, defaulted),
        field("category", &E::category, defaulted), field("typeId", &E::typeId, defaulted),
        field("typeConfidence", &E::typeConfidence, defaulted), field("typeState", &E::typeState, defaulted));
}

}  // namespace dovar

namespace dovar::json {

template <class Src>
bool Codec<IndexEntry>::read(Src& src, IndexEntry& out) {
    const auto k = src.peek();
    if (!k) return false;
    if (*k == Kind::Object) return detail::read_record_object(src, out);
    if (*k == Kind::Array) return detail::read_record_array(src, out);
    return fail_type(src, "struct IndexEntry");
}

template <class W>
void Codec<IndexEntry>::write(W& w, const IndexEntry& row) {
    auto opt_string = [&](std::string_view key, const std::optional<std::string>& v) {
        w.key(key);
        v ? w.string(*v) : w.null();
    };
    w.begin_object();
    w.key("id");
    w.string(row.id);
    w.key("kind");
    w.string(vorgang_kind_word(row.kind));
    w.key("origin");
    row.origin ? w.string(vorgang_origin_word(*row.origin)) : w.null();
    w.key("status");
    w.string(vorgang_status_word(row.status));
    w.key("createdMs");
    w.u64(row.createdMs);
    w.key("recordedMs");
    w.u64(row.recordedMs);
    w.key("durationSeconds");
    library_codec::FiniteF64::write(w, row.durationSeconds);
    w.key("speechSeconds");
    library_codec::FiniteF64::write(w, row.speechSeconds);
    w.key("processingMs");
    w.u64(row.processingMs);
    w.key("words");
    w.u64(row.words);
    w.key("corrections");
    Codec<Corrections>::write(w, row.corrections);
    w.key("modelCorrections");
    w.u64(row.modelCorrections);
    w.key("title");
    w.string(row.title);
    w.key("mode");
    w.string(row.mode);
    w.key("language");
    w.string(recording_language_code(row.language));
    opt_string("targetApp", row.targetApp);
    opt_string("targetBundle", row.targetBundle);
    opt_string("folderId", row.folderId);
    w.key("labels");
    w.begin_array();
    for (const auto& label : row.labels) w.string(label);
    w.end_array();
    if (row.sealed) {
        w.key("sealed");
        w.boolean(true);
    }
    w.key("hasAudio");
    w.boolean(row.hasAudio);
    w.key("hasSummary");
    w.boolean(row.hasSummary);
    w.key("inserted");
    w.boolean(row.inserted);
    w.key("notInserted");
    w.boolean(row.notInserted);
    opt_string("errorCode", row.errorCode);
    w.key("category");
    row.category ? w.string(recording_category_word(*row.category)) : w.null();
    opt_string("typeId", row.typeId);
    w.key("typeConfidence");
    row.typeConfidence ? w.u64(*row.typeConfidence) : w.null();
    w.key("typeState");
    row.typeState ? w.string(type_state_word(*row.typeState)) : w.null();
    w.end_object();
}

}  // namespace dovar::json

namespace dovar {

namespace library_detail {

// Straight into the buffer: the index and the statistics file are written
// whole on every save, and the generic writer's work per member would cost
// more than sealing them. The bytes equal the codec's.
template <class Out>
void put_raw(Out& out, std::string_view text) {
    json::detail::put(out, text.data(), text.size());
}

template <class Out>
void put_text(Out& out, std::string_view text) {
    const char* end = text.data() + text.size();
    if (json::detail::scan_plain(text.data(), end) != end) {
        json::Writer<Out> w(out);  // escapes and repairs as everywhere else
        w.string(text);
        return;
    }
    json::detail::put(out, '"');
    put_raw(out, text);
    json::detail::put(out, '"');
}

template <class Out>
void put_word(Out& out, std::string_view key, std::string_view word) {
    put_raw(out, key);
    json::detail::put(out, '"');
    put_raw(out, word);
    json::detail::put(out, '"');
}

template <class Out>
void put_u64(Out& out, std::string_view key, std::uint64_t v) {
    char digits[24];
    put_raw(out, key);
    const char* end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    json::detail::put(out, digits, static_cast<std::size_t>(end - digits));
}

template <class Out>
void put_f64(Out& out, std::string_view key, double v) {
    char digits[40];
    put_raw(out, key);
    const char* end = json::format_f64(digits, std::isfinite(v) ? v : 0.0);
    json::detail::put(out, digits, static_cast<std::size_t>(end - digits));
}

template <class Out>
void put_bool(Out& out, std::string_view key, bool v) {
    put_raw(out, key);
    put_raw(out, v ? std::string_view("true") : std::string_view("false"));
}

template <class Out>
void put_optional_text(Out& out, std::string_view key, const std::optional<std::string>& v) {
    put_raw(out, key);
    if (v) {
        put_text(out, *v);
    } else {
        put_raw(out, "null");
    }
}

template <class Out, class E>
void put_optional_word(Out& out, std::string_view key, const std::optional<E>& v,
                       std::string_view (*word)(E) noexcept) {
    if (v) {
        put_word(out, key, word(*v));
    } else {
        put_raw(out, key);
        put_raw(out, "null");
    }
}

}  // namespace library_detail

template <class Out>
void write_index_entry_json(const IndexEntry& row, Out& out) {
    namespace d = library_detail;
    d::put_raw(out, "{\"id\":");
    d::put_text(out, row.id);
    d::put_word(out, ",\"kind\":", vorgang_kind_word(row.kind));
    d::put_optional_word(out, ",\"origin\":", row.origin, vorgang_origin_word);
    d::put_word(out, ",\"status\":", vorgang_status_word(row.status));
    d::put_u64(out, ",\"createdMs\":", row.createdMs);
    d::put_u64(out, ",\"recordedMs\":", row.recordedMs);
    d::put_f64(out, ",\"durationSeconds\":", row.durationSeconds);
    d::put_f64(out, ",\"speechSeconds\":", row.speechSeconds);
    d::put_u64(out, ",\"processingMs\":", row.processingMs);
    d::put_u64(out, ",\"words\":", row.words);
    const Corrections& c = row.corrections;
    d::put_u64(out, ",\"corrections\":{\"commands\":", c.commands);
    d::put_u64(out, ",\"fillers\":", c.fillers);
    d::put_u64(out, ",\"duplicates\":", c.duplicates);
    d::put_u64(out, ",\"selfCorrections\":", c.selfCorrections);
    d::put_u64(out, ",\"listItems\":", c.listItems);
    d::put_u64(out, ",\"learned\":", c.learned);
    d::put_u64(out, "},\"modelCorrections\":", row.modelCorrections);
    d::put_raw(out, ",\"title\":");
    d::put_text(out, row.title);
    d::put_raw(out, ",\"mode\":");
    d::put_text(out, row.mode);
    d::put_word(out, ",\"language\":", recording_language_code(row.language));
    d::put_optional_text(out, ",\"targetApp\":", row.targetApp);
    d::put_optional_text(out, ",\"targetBundle\":", row.targetBundle);
    d::put_optional_text(out, ",\"folderId\":", row.folderId);
    d::put_raw(out, ",\"labels\":[");
    for (std::size_t i = 0; i < row.labels.size(); ++i) {
        if (i > 0) json::detail::put(out, ',');
        d::put_text(out, row.labels[i]);
    }
    d::put_raw(out, row.sealed ? std::string_view("],\"sealed\":true") : std::string_view("]"));
    d::put_bool(out, ",\"hasAudio\":", row.hasAudio);
    d::put_bool(out, ",\"hasSummary\":", row.hasSummary);
    d::put_bool(out, ",\"inserted\":", row.inserted);
    d::put_bool(out, ",\"notInserted\":", row.notInserted);
    d::put_optional_text(out, ",\"errorCode\":", row.errorCode);
    d::put_optional_word(out, ",\"category\":", row.category, recording_category_word);
    d::put_optional_text(out, ",\"typeId\":", row.typeId);
    if (row.typeConfidence) {
        d::put_u64(out, ",\"typeConfidence\":", *row.typeConfidence);
    } else {
        d::put_raw(out, ",\"typeConfidence\":null");
    }
    d::put_optional_word(out, ",\"typeState\":", row.typeState, type_state_word);
    json::detail::put(out, '}');
}

template <class Out>
void write_index_json(std::span<const IndexEntry> rows, Out& out) {
    json::detail::put(out, '[');
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) json::detail::put(out, ',');
        write_index_entry_json(rows[i], out);
    }
    json::detail::put(out, ']');
}

}  // namespace dovar
