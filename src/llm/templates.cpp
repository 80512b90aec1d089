/*
 * Keeps the list of templates in one sealed file and a copy of it in memory, and adds the built-in
 * templates whenever the file is read. Readers get their own copy of the cached list, which the
 * first load fills. Changes load, modify and save the list under a TemplateWriteLock, so two
 * threads cannot overwrite each other's changes. The sync journal hears of a saved change only
 * once the thread's outermost lock is released. Where both mutexes are needed, the writer mutex is
 * taken before the cache mutex.
 */
#include "dovar/llm/templates.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "dovar/common/bytes.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "store_labels.h"

namespace dovar::llm {
namespace fs = std::filesystem;

namespace {

// The root of the store: {"templates": […]} or [[…]].
struct TemplatesFile {
    std::vector<Template> templates;
};

constexpr auto json_record(std::type_identity<TemplatesFile>) {
    using namespace json;
    return record("TemplatesFile", field("templates", &TemplatesFile::templates, defaulted));
}

struct TemplatesCache {
    std::mutex mutex;
    // No value means that nothing has been loaded since the start or the last clear, which is
    // different from an empty list. Guarded by mutex.
    std::optional<std::vector<Template>> list;
};

TemplatesCache& cache() {
    static TemplatesCache c;
    return c;
}

// Re-entrant so that save_templates can take it again inside a change; the
// journal entry waits for the outermost holder.
std::recursive_mutex& writer_mutex() {
    static std::recursive_mutex m;
    return m;
}
// Number of TemplateWriteLocks this thread currently holds; the destructor uses it to recognise
// the outermost one.
thread_local int t_writer_depth = 0;
// Set by save_templates and taken by the outermost lock's destructor, so several saves inside one
// lock give a single journal entry.
thread_local bool t_journal_pending = false;

template <class Out>
void write_templates(std::span<const Template> templates, Out& out) {
    json::Writer<Out> w(out);
    w.begin_object();
    w.key("templates");
    w.begin_array();
    for (const Template& t : templates) json::Codec<Template>::write(w, t);
    w.end_array();
    w.end_object();
}

// With the cache mutex held.
Result<std::vector<Template>> load_locked(TemplatesCache& c) {
    if (c.list) return *c.list;
    const fs::path path = templates_path();
    std::vector<Template> stored;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A missing file means a new store, and so does something at the path that is not a regular
    // file. The type is tested before ec because fs::status may also set ec for a missing file.
    // Any other error is reported, so an unreadable store is not mistaken for an empty one.
    const bool absent = status.type() == fs::file_type::not_found || (!ec && !fs::is_regular_file(status));
    if (!absent) {
        if (ec) return std::unexpected(app_error_from_io(ec));
        auto plain = storage::read_sealed_file(path, storage::labels::kTemplates);
        if (!plain) return std::unexpected(std::move(plain.error()));
        auto read = read_templates_json(as_text(*plain));
        if (!read) return std::unexpected(std::move(read.error()));
        stored = std::move(*read);
    }
    // Filled only after everything succeeded, so a failed read leaves the cache empty and the next
    // call tries the file again.
    c.list = merge_builtin_templates(std::move(stored));
    return *c.list;
}

}  // namespace

// Email and Letter start without markdown and with a signature, every other format the other way
// round.
bool builtin_markdown_default(RefineFormat format) noexcept {
    return format != RefineFormat::Email && format != RefineFormat::Letter;
}

bool builtin_sign_default(RefineFormat format) noexcept { return !builtin_markdown_default(format); }

// The name stays empty because template_display_name looks up a translated one for built-ins.
Template builtin_template(RefineFormat format, std::uint32_t order) {
    Template t;
    t.id = std::string(text::refine_format_name(format));
    t.markdown = builtin_markdown_default(format);
    t.sign = builtin_sign_default(format);
    t.visible = true;
    t.order = order;
    t.builtin = format;
    return t;
}

std::vector<Template> merge_builtin_templates(std::vector<Template> templates) {
    for (std::size_t index = 0; index < kBuiltinTemplateFormats.size(); ++index) {
        const RefineFormat format = kBuiltinTemplateFormats[index];
        const std::string_view id = text::refine_format_name(format);
        auto it = std::find_if(templates.begin(), templates.end(), [&](const Template& t) { return t.id == id; });
        // A stored entry with a built-in's id becomes that built-in again: it is no longer deleted
        // and loses its own name, while its order and its markdown and sign settings stay. Merging
        // a second time changes nothing more.
        if (it != templates.end()) {
            it->builtin = format;
            it->deleted = false;
            it->name.clear();
            continue;
        }
        // A missing built-in goes behind all others. With a highest order of 7 and index 2 it gets
        // max(2, 8) = 8; in an empty list the built-ins get 0, 1, 2 and so on.
        std::uint32_t next = 0;
        if (!templates.empty()) {
            const auto highest = std::max_element(templates.begin(), templates.end(),
                                                  [](const Template& a, const Template& b) { return a.order < b.order; });
            // An order at the top of the range stays there rather than wrapping to 0.
            next = highest->order == UINT32_MAX ? UINT32_MAX : highest->order + 1;
        }
        templates.push_back(builtin_template(format, std::max(static_cast<std::uint32_t>(index), next)));
    }
    return templates;
}

fs::path templates_path() { return data_path("profil/aufbereitungen.bin"); }

Result<std::vector<Template>> load_templates() {
    TemplatesCache& c = cache();
    std::lock_guard lock(c.mutex);
    return load_locked(c);
}

Status save_templates(std::span<const Template> templates) {
    TemplateWriteLock writer;
    SecureBytes plain;
    write_templates(templates, plain);
    TemplatesCache& c = cache();
    std::lock_guard lock(c.mutex);
    // Must come before the write, and a failure here stops the save with the existing file not yet
    // overwritten.
    if (auto kept = storage::set_aside_before_write(templates_path(), storage::labels::kTemplates, "templates"); !kept) {
        return kept;
    }
    if (auto written = storage::write_sealed_file(templates_path(), plain, storage::labels::kTemplates); !written) {
        return written;
    }
    // Updated only after the write succeeded, so the cache does not show a list that never reached
    // the disk.
    c.list.emplace(templates.begin(), templates.end());
    t_journal_pending = true;
    return {};
}

TemplateWriteLock::TemplateWriteLock() {
    writer_mutex().lock();
    ++t_writer_depth;
}

TemplateWriteLock::~TemplateWriteLock() {
    if (--t_writer_depth > 0) {
        writer_mutex().unlock();
        return;
    }
    // The flag is cleared here so that the next lock on this thread starts without it. The journal
    // is called after the unlock, so other writers do not wait for it.
    const bool journal = std::exchange(t_journal_pending, false);
    writer_mutex().unlock();
    if (journal) storage::record_sync_change(storage::ObjectKind::Template);
}

Status update_templates(const TemplatesChange& change) {
    TemplateWriteLock writer;
    auto templates = load_templates();
    // Only damage is recovered from: the file is set aside and the load repeated. Any other error
    // ends the change, and the callback is not run.
    if (!templates && storage::is_damage_error(templates.error())) {
        if (auto kept = storage::set_aside_damaged_file(templates_path(), "templates"); !kept) return kept;
        templates = load_templates();
    }
    if (!templates) return std::unexpected(std::move(templates.error()));
    auto save = change(*templates);
    if (!save) return std::unexpected(std::move(save.error()));
    // The callback returns false if there is nothing to save. Whatever it did to its copy is then
    // dropped, and neither file, cache nor journal is touched.
    if (!*save) return {};
    return save_templates(*templates);
}

Result<std::vector<Template>> ordered_templates() {
    auto templates = load_templates();
    if (!templates) return templates;
    std::erase_if(*templates, [](const Template& t) { return t.deleted; });
    // Stable, so templates with equal order values keep their stored sequence.
    std::stable_sort(templates->begin(), templates->end(),
                     [](const Template& a, const Template& b) { return a.order < b.order; });
    return templates;
}

Result<Template> find_template_by_id(std::string_view id) {
    auto templates = ordered_templates();
    if (!templates) return std::unexpected(std::move(templates.error()));
    for (Template& t : *templates) {
        // Deleted templates are not found either, because ordered_templates has already removed
        // them.
        if (t.id == id) return std::move(t);
    }
    return fail(ErrorCode::E_DATA_01);
}

void clear_templates_cache() {
    TemplatesCache& c = cache();
    std::lock_guard lock(c.mutex);
    // The file stays as it is; the next load reads it again.
    c.list.reset();
}

std::string templates_json(std::span<const Template> templates) {
    std::string out;
    write_templates(templates, out);
    return out;
}

Result<std::vector<Template>> read_templates_json(std::string_view text) {
    auto file = json::from_text<TemplatesFile>(text);
    if (!file) return fail(ErrorCode::E_APP_03, file.error().message);
    return std::move(file->templates);
}

std::string template_date_text(std::uint64_t epoch_ms, RecordingLanguage language, const Clock& clock) {
    // If the local offset cannot be determined, the date is that of UTC.
    const CalendarDate d = calendar_date_of(epoch_ms, local_utc_offset_seconds(clock).value_or(0));
    char buf[32];
    const long long year = static_cast<long long>(d.year);
    const int n = language == RecordingLanguage::De
                      ? std::snprintf(buf, sizeof buf, "%02u.%02u.%04lld", d.day, d.month, year)
                      : std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", year, d.month, d.day);
    // n is negative if formatting failed, which gives an empty text. It stays well below the
    // buffer size, since even the largest epoch_ms leads to a year of only nine digits.
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string template_display_name(const Template& t) {
    if (t.builtin) return tr("format." + std::string(text::refine_format_name(*t.builtin)));
    return t.name;
}

}  // namespace dovar::llm
