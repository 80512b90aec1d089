/*
 * Keeps the list of recording types in one sealed file, with a copy in memory behind a single
 * mutex. Reads and changes go through load_locked, which reads the file when the cache is empty,
 * and write_locked, which seals the new text before it refreshes the cache. Saving or modifying
 * reports a sync change once the lock is free again. The display side works on a copy of the list:
 * it drops deleted types, sorts the rest and turns them into views and JSON with names and
 * descriptions filled in.
 */
#include "dovar/library/recording_types.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "dovar/common/bytes.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/library/type_detection.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/cache_drop.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/text/display_name.hpp"
#include "secure_text.h"
#include "store_labels.h"

namespace dovar {
namespace fs = std::filesystem;

namespace {

// The root of the store: an object with "types", or [types].
struct TypesFile {
    std::vector<RecordingType> types;
};

// Serves reading only: write_types spells out the same "types" key by hand, so a change to the key
// has to be made in both places.
constexpr auto json_record(std::type_identity<TypesFile>) {
    using namespace json;
    return record("TypesFile", field("types", &TypesFile::types, defaulted));
}

// An empty optional means "not loaded yet", which is different from a loaded list without entries.
// Whoever touches list must hold mutex.
struct TypesCache {
    std::mutex mutex;  // the types-store lock
    std::optional<std::vector<RecordingType>> list;
};

// A function-local static is built on first use, and that is thread-safe, so the cache does not
// depend on the order of static initialisation.
TypesCache& cache() {
    static TypesCache c;
    return c;
}

// Shared by the sealed file (into a SecureText) and by recording_types_json (into a string), so
// both carry the same form.
template <class Out>
void write_types(std::span<const RecordingType> types, Out& out) {
    json::Writer<Out> w(out);
    w.begin_object();
    w.key("types");
    w.begin_array();
    for (const RecordingType& t : types) json::Codec<RecordingType>::write(w, t);
    w.end_array();
    w.end_object();
}

// With the lock held.
Result<std::vector<RecordingType>> load_locked(TypesCache& c) {
    // Hands out a copy, so a caller may edit or filter its list without changing the cache.
    if (c.list) return *c.list;
    const fs::path path = recording_types_path();
    std::vector<RecordingType> types;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A missing path can set ec as well, so absence is decided by the file type before ec counts
    // as an error. Something that exists but is no regular file, such as a directory, is also
    // taken as absent and leads to the built-in types alone.
    const bool absent = status.type() == fs::file_type::not_found || (!ec && !fs::is_regular_file(status));
    if (!absent) {
        if (ec) return std::unexpected(app_error_from_io(ec));
        auto plain = storage::read_sealed_file(path, storage::labels::kRecordingTypes);
        if (!plain) return std::unexpected(std::move(plain.error()));
        auto read = read_recording_types_json(as_text(*plain));
        if (!read) return std::unexpected(std::move(read.error()));
        types = std::move(*read);
    }
    // Repaired before caching, so a list that came from disk, or from no file at all, holds the
    // built-in types.
    types = ensure_builtin_types(std::move(types));
    c.list = types;
    return types;
}

// With the lock held: file first, then the cache.
Status write_locked(TypesCache& c, std::span<const RecordingType> types) {
    // Holds the plaintext in a buffer that zeroes itself on growth and destruction, which a
    // std::string would not do.
    library_detail::SecureText text;
    write_types(types, text);
    // A failure here or in the write below returns before the cache is touched, so memory does not
    // get ahead of the disk.
    if (auto kept = storage::set_aside_before_write(recording_types_path(), storage::labels::kRecordingTypes, "types");
        !kept) {
        return kept;
    }
    if (auto written = storage::write_sealed_file(recording_types_path(), text.bytes(),
                                                  storage::labels::kRecordingTypes);
        !written) {
        return written;
    }
    c.list.emplace(types.begin(), types.end());
    return {};
}

struct BuiltinText {
    std::string_view id;
    std::string_view english;
    std::string_view german;
};

constexpr BuiltinText kBuiltinDescriptions[] = {
    {"meeting", "A conversation of several people: greetings, speech and reply, several names, \u00bbwe\u00ab, questions.",
     "Gespr\u00e4ch mehrerer Personen: Anrede, Rede und Gegenrede, mehrere Namen, \u00bbwir\u00ab, R\u00fcckfragen."},
    {"note", "Thoughts, an idea or a voice memo of a single person.",
     "Gedanken, eine Idee oder ein Sprachmemo einer einzelnen Person."},
    {"dictation", "Text a person dictates for reuse, such as a message, an email or a letter.",
     "Ein Text, den eine Person zum Weiterverwenden diktiert, etwa eine Nachricht, eine E-Mail oder einen Brief."},
};

// Position among the built-in ids, 0 to 2, or 3 for any other id. The 3 is also the limit in
// is_builtin_type_id, so a further built-in type needs the loop, the return value and that test
// changed together.
int builtin_rank(std::string_view id) noexcept {
    for (int i = 0; i < 3; ++i) {
        if (kBuiltinTypeIds[i] == id) return i;
    }
    return 3;
}

// Has to agree with the bases set in builtin_recording_type, because ensure_builtin_types uses
// this one for stored types and that one for new types.
RecordingCategory builtin_base(std::string_view id) noexcept {
    if (id == "dictation") return RecordingCategory::Dictation;
    if (id == "meeting") return RecordingCategory::Meeting;
    return RecordingCategory::Note;
}

}  // namespace

fs::path recording_types_path() { return data_path("profil/arten.bin"); }

Result<std::vector<RecordingType>> load_recording_types() {
    TypesCache& c = cache();
    // A damaged file comes back as an error here; only modify_recording_types sets it aside and
    // goes on.
    std::lock_guard lock(c.mutex);
    return load_locked(c);
}

std::string recording_types_json(std::span<const RecordingType> types) {
    std::string out;
    write_types(types, out);
    return out;
}

Result<std::vector<RecordingType>> read_recording_types_json(std::string_view text) {
    auto file = json::from_text<TypesFile>(text);
    // The details of a JSON error are dropped; callers see one code for text that could not be
    // read.
    if (!file) return fail(ErrorCode::E_APP_03);
    return std::move(file->types);
}

// Replaces the whole list without looking at the stored one. For a change based on the current
// contents use modify_recording_types, which reads and writes under one lock.
Status save_recording_types(std::span<const RecordingType> types) {
    {
        TypesCache& c = cache();
        std::lock_guard lock(c.mutex);
        if (auto written = write_locked(c, types); !written) return written;
    }
    // Called outside the lock because std::mutex is not recursive: work started from here that
    // came back to this store would otherwise block on itself.
    storage::record_sync_change(storage::ObjectKind::Type);
    return {};
}

// The callback edits a copy while the lock is held, so it must not call functions here that take
// the lock again. It returns true to have the copy written, false when nothing changed, or an
// error; in the last two cases file and cache stay as they were and no sync change is recorded.
Status modify_recording_types(const RecordingTypesChange& change) {
    {
        TypesCache& c = cache();
        std::lock_guard lock(c.mutex);
        auto types = load_locked(c);
        // The failed load left the cache empty, so the second load goes to the disk again after
        // the damaged file was set aside. Other errors, such as failed I/O, do not move the file.
        if (!types && storage::is_damage_error(types.error())) {
            if (auto kept = storage::set_aside_damaged_file(recording_types_path(), "types"); !kept) return kept;
            types = load_locked(c);
        }
        if (!types) return std::unexpected(std::move(types.error()));
        auto save = change(*types);
        if (!save) return std::unexpected(std::move(save.error()));
        if (!*save) return {};
        if (auto written = write_locked(c, *types); !written) return written;
    }
    storage::record_sync_change(storage::ObjectKind::Type);
    return {};
}

void clear_recording_type_caches() {
    {
        TypesCache& c = cache();
        std::lock_guard lock(c.mutex);
        c.list.reset();
    }
    // Called after the types lock is released, so the two caches are not locked one inside the
    // other.
    clear_type_profile_cache();
}

bool is_builtin_type_id(std::string_view id) noexcept { return builtin_rank(id) < 3; }

// Expects a built-in id: an unknown one would still be marked builtin and get the note settings.
// The name stays empty because the shown name comes from the translation.
RecordingType builtin_recording_type(std::string_view id) {
    RecordingType t;
    t.id = std::string(id);
    t.builtin = true;
    if (id == "dictation") {
        t.base = RecordingCategory::Dictation;
        t.color = "slate";
    } else if (id == "meeting") {
        t.base = RecordingCategory::Meeting;
        t.color = "blue";
        t.triggers = {"Meeting mit", "Besprechung mit", "Termin mit"};
    } else {
        t.base = RecordingCategory::Note;
        t.color = "amber";
        t.triggers = {"Notiz an mich", "kurze Notiz"};
    }
    return t;
}

// Adds missing built-in types at the end and resets the fields a stored one may not change: flag,
// deletion, base and name. Colour, triggers, description and examples stay as stored. With
// duplicate ids only the first entry is repaired.
std::vector<RecordingType> ensure_builtin_types(std::vector<RecordingType> types) {
    for (const std::string_view id : kBuiltinTypeIds) {
        auto it = std::find_if(types.begin(), types.end(), [&](const RecordingType& t) { return t.id == id; });
        if (it == types.end()) {
            types.push_back(builtin_recording_type(id));
            continue;
        }
        it->builtin = true;
        it->deleted = false;
        it->base = builtin_base(id);
        it->name.clear();
    }
    return types;
}

// Built-in types come first in their fixed order, then the others by lowercase name. Names compare
// byte by byte, so "apfel" precedes "Zebra", but a name starting with an umlaut follows both.
void sort_recording_types(std::vector<RecordingType>& types) {
    struct Keyed {
        int rank;
        std::string lower;
        RecordingType* type;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(types.size());
    // Lowercases each name once instead of in every comparison. The pointers refer into types,
    // which must not grow or shrink until the elements have been moved out.
    for (RecordingType& t : types) keyed.push_back({builtin_rank(t.id), utf8_lowercase(t.name), &t});
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.lower < b.lower;
    });
    std::vector<RecordingType> sorted;
    sorted.reserve(types.size());
    for (Keyed& k : keyed) sorted.push_back(std::move(*k.type));
    types = std::move(sorted);
}

Result<std::vector<RecordingType>> list_active_recording_types() {
    auto types = load_recording_types();
    if (!types) return types;
    std::erase_if(*types, [](const RecordingType& t) { return t.deleted; });
    sort_recording_types(*types);
    return types;
}

// Deleted types are not found, and a failed load looks the same as an unknown id.
std::optional<RecordingType> find_recording_type(std::string_view id) {
    auto types = list_active_recording_types();
    if (!types) return std::nullopt;
    for (RecordingType& t : *types) {
        if (t.id == id) return std::move(t);
    }
    return std::nullopt;
}

std::string recording_type_display_name(const RecordingType& type) {
    if (type.builtin) return tr("category." + type.id);
    return type.name;
}

// A description of the type's own wins over the built-in text, in whichever language it was
// written. A type that is not built in and has none gives an empty string.
std::string recording_type_description(const RecordingType& type, bool german) {
    if (!type.description.empty()) return type.description;
    if (type.builtin) {
        for (const auto& d : kBuiltinDescriptions) {
            if (d.id == type.id) return std::string(german ? d.german : d.english);
        }
    }
    return {};
}

bool ui_language_is_german() { return text::language_from_code(current_ui_language()) == RecordingLanguage::De; }

RecordingTypeView recording_type_view(const RecordingType& type) {
    return recording_type_view(type, ui_language_is_german());
}

// The language is passed in so that the list function looks it up once for all rows.
RecordingTypeView recording_type_view(const RecordingType& type, bool german) {
    RecordingTypeView view;
    view.type = type;
    view.type.name = recording_type_display_name(type);
    view.type.description = recording_type_description(type, german);
    view.type.examples = {};
    // Counted from the original type, since the copy in the view has just lost its examples. The
    // examples themselves do not reach the view, only the number of positive ones.
    view.learned = type.examples.positive.size();
    return view;
}

void write_recording_type_json(const RecordingTypeView& view, std::string& out) {
    json::Writer<std::string> w(out);
    w.begin_object();
    // Writes the fields of the type straight into the open object, so "learned" stands beside them
    // and not around them. The text is appended to out, which the list function relies on.
    std::apply([&](const auto&... f) { (json::detail::write_field(w, view.type, f), ...); },
               json::record_of<RecordingType>.fields);
    w.key("learned");
    w.u64(view.learned);
    w.end_object();
}

Result<std::string> recording_types_list_json() {
    auto types = list_active_recording_types();
    if (!types) return std::unexpected(std::move(types.error()));
    const bool german = ui_language_is_german();
    std::string out = "[";
    for (std::size_t i = 0; i < types->size(); ++i) {
        if (i > 0) out += ',';
        write_recording_type_json(recording_type_view((*types)[i], german), out);
    }
    out += ']';
    return out;
}

void emit_types_changed() {
    // Without an app handle the event is dropped without an error.
    if (const auto app = platform::app_handle()) app->emit_all("types-changed", "null");
}

void install_recording_type_services() {
    storage::set_lock_cache_drop(storage::LockCacheSlot::recording_types, [] { clear_recording_type_caches(); });
}

}  // namespace dovar
