#include <algorithm>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "dovar/common/base64.hpp"
#include "dovar/common/json_reader.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/labels.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/recording_audio.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/llm/templates.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/storage/wav_reader.hpp"
#include "dovar/sync/codecs/knowledge_records.hpp"
#include "dovar/sync/codecs/library_records.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/objects.hpp"
#include "dovar/sync/state.hpp"
#include "dovar/text/profile.hpp"
#include "objects_internal.h"

namespace dovar::sync {
namespace {

namespace kn = knowledge;
using storage::ObjectKind;

bool is_code(const AppError& e, ErrorCode code) { return e.code == error_code_text(code); }

template <class T>
std::optional<T> read_record(json::Value value) {
    auto r = json::from_value<T>(std::move(value));
    if (!r) return std::nullopt;
    return std::move(*r);
}

// The object as it stands is the one the merge read; always so without a
// `seen` to compare with.
bool still(const LocalObject* seen, const std::optional<json::Value>& now) {
    if (seen == nullptr) return true;
    if (!now) return seen->state == LocalObject::State::Absent;
    return seen->state != LocalObject::State::Absent && seen->value == *now;
}

template <class T, class Value>
Result<std::optional<json::Value>> list_entry_value(const std::vector<T>& list, std::string_view id, Value value) {
    for (const T& e : list) {
        if (e.id != id) continue;
        auto v = value(T(e));
        if (!v) return std::unexpected(std::move(v.error()));
        return std::optional<json::Value>(std::move(*v));
    }
    return std::optional<json::Value>();
}

// Marks the write given up when the object changed since it was read.
struct Check {
    const LocalObject* seen = nullptr;
    bool changed = false;
    bool holds(const std::optional<json::Value>& now) {
        changed = !still(seen, now);
        return !changed;
    }
    // Whether the list's entry `id` is still what the merge started from;
    // always so when nothing was seen.
    template <class T, class Value>
    Result<bool> entry_holds(const std::vector<T>& list, std::string_view id, Value value) {
        if (seen == nullptr) return true;
        auto now = list_entry_value(list, id, value);
        if (!now) return std::unexpected(std::move(now.error()));
        return holds(*now);
    }
    Result<bool> outcome(Status written) const {
        if (!written) return std::unexpected(std::move(written.error()));
        return !changed;
    }
};

// A write made without a check.
Result<bool> unchecked(Status written) {
    if (!written) return std::unexpected(std::move(written.error()));
    return true;
}

bool audio_blob_exists(std::string_view id) {
    return storage::open_stored_blob(storage::BlobKind::Audio, id).has_value();
}

// ---- Library kinds ------------------------------------------------------------------

Result<bool> write_recording(std::string_view id, std::optional<json::Value> value, const LocalObject* seen) {
    // Compared under the store lock, so that a rename, an edit or a deletion
    // made here during the merge is neither overwritten nor undone.
    const VorgangCheck unchanged = [&](const Vorgang* stored) {
        return still(seen, stored != nullptr ? std::optional(json::to_value(*stored)) : std::nullopt);
    };
    if (!value) {
        auto deleted = delete_recording_data_if(id, unchanged);
        if (!deleted && is_code(deleted.error(), ErrorCode::E_DATA_01)) return true;
        return deleted;
    }
    auto record = read_vorgang_value(std::move(*value));
    if (!record) return fail(ErrorCode::E_APP_03);
    record->id = std::string(id);
    // Audio may have come first: a recording new to this device shows the
    // audio already stored for it. A checked write knows from what it read.
    const bool is_new = seen != nullptr ? seen->state == LocalObject::State::Absent : [&] {
        auto existing = load_vorgang(id);
        return !existing && is_code(existing.error(), ErrorCode::E_DATA_01);
    }();
    if (is_new) record->hasAudio = audio_blob_exists(id);
    return save_vorgang_if(*record, unchanged);
}

// Whether the stored audio is the base64 text, compared a slice at a time.
bool stored_audio_is(std::string_view id, std::string_view text) {
    auto blob = storage::open_stored_blob(storage::BlobKind::Audio, id);
    if (!blob) return false;
    const std::uint64_t length = blob->manifest().length;
    if (base64_encoded_size(Base64::Standard, length) != text.size()) return false;
    constexpr std::uint64_t kSlice = 3 * 87'381;  // whole groups of three bytes, about one chunk
    for (std::uint64_t at = 0; at < length; at += kSlice) {
        auto bytes = storage::blob_read_range(*blob, at, at + kSlice);
        if (!bytes) return false;
        const SecureString part = base64_encode_secure(Base64::Standard, *bytes);
        if (text.substr(at / 3 * 4, part.size()) != part.view()) return false;
    }
    return true;
}

// The audio object as it stands beside the record `stored` is still `seen`.
bool audio_still(const LocalObject& seen, const Vorgang* stored, std::string_view id) {
    const bool present = stored != nullptr && stored->hasAudio;
    if (seen.state == LocalObject::State::Absent) return !present;
    const json::Value* wav = seen.value.find("wav");
    return present && wav != nullptr && wav->is_string() && stored_audio_is(id, *wav->as_string());
}

// A recording this device held has an entry in the shadow store; one that is
// not stored now was deleted, and audio alone does not bring it back. Audio
// of a recording never held here is its recording's audio still to come.
bool recording_was_here(std::string_view id) {
    auto access = lock_shadow_store();
    return access && access->view().contains(object_key(ObjectKind::Recording, id));
}

Result<bool> write_audio(std::string_view id, std::optional<json::Value> value, const LocalObject* seen) {
    // Compared under the store lock, so that audio recorded again or a
    // recording deleted meanwhile is neither overwritten nor undone.
    const auto holds = [&](const Vorgang* stored) { return seen == nullptr || audio_still(*seen, stored, id); };
    if (!value) {
        // The deletion won the merge: without it, a recording deleted here
        // and brought back by a later edit elsewhere would have its audio
        // on one device and not on another.
        return remove_recording_audio_if(id, holds);
    }
    std::string text;
    if (json::Object* o = value->as_object()) {
        if (auto it = o->find("wav"); it != o->end() && it->second.is_string()) text = std::move(*it->second.as_string());
    }
    value.reset();
    auto bytes = base64_decode_secure(Base64::Standard, text);
    std::string().swap(text);
    if (!bytes) return fail(ErrorCode::E_APP_03);
    auto reader = storage::wav_reader_open(std::move(*bytes));
    if (!reader) return fail(ErrorCode::E_AUDIO_01);
    const storage::WavFormat& format = reader->format();
    // Sample data the reader cannot deliver (32-bit, float) must not replace the audio with silence.
    const bool readable = format.sample_format == storage::WavSampleFormat::Integer &&
                          (format.bits_per_sample == 8 || format.bits_per_sample == 16);
    const std::uint64_t count = readable ? reader->data_size() / (format.bits_per_sample / 8) : 0;
    if (count == 0 && reader->data_size() > 0) return fail(ErrorCode::E_AUDIO_01);
    const bool was_here = recording_was_here(id);
    bool dropped = false;
    // Taken in batches from the file's bytes: as floats the samples would
    // need twice their room again.
    auto stored = store_recording_audio_if(
        id, count,
        [&](std::span<float> batch) {
            std::size_t n = 0;
            for (; n < batch.size(); ++n) {
                const auto s = storage::wav_next_sample_i16(*reader);
                if (!s) break;
                batch[n] = static_cast<float>(*s) / 32767.0F;
            }
            return n;
        },
        [&](const Vorgang* record) {
            dropped = record == nullptr && was_here;
            return !dropped && holds(record);
        });
    { auto done = std::move(*reader); }
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (dropped) {
        log_dropped_vorgang_write(id, "audio");
        return true;
    }
    // A recording that follows later sees the stored audio.
    return *stored;
}

// Removes every entry with the id and appends the new one at the end.
template <class T>
void replace_in_list(std::vector<T>& list, std::string_view id, std::optional<T>& next) {
    std::erase_if(list, [&](const T& e) { return e.id == id; });
    if (next) {
        next->id = std::string(id);
        list.push_back(std::move(*next));
    }
}

template <class T>
Result<std::optional<T>> read_list_value(std::optional<json::Value> value) {
    if (!value) return std::optional<T>{};
    auto r = read_record<T>(std::move(*value));
    if (!r) return fail(ErrorCode::E_APP_03);
    return r;
}

Result<bool> write_person(std::string_view id, std::optional<json::Value> value, const LocalObject* seen) {
    auto next = read_list_value<Person>(std::move(value));
    if (!next) return std::unexpected(std::move(next.error()));
    Check check{seen};
    return check.outcome(modify_people([&](std::vector<Person>& people) -> Result<bool> {
        if (auto held = check.entry_holds(people, id, write_person_value); !held || !*held) return held;
        replace_in_list(people, id, *next);
        return true;
    }));
}

Result<bool> write_type(std::string_view id, std::optional<json::Value> value, const LocalObject* seen) {
    auto next = read_list_value<RecordingType>(std::move(value));
    if (!next) return std::unexpected(std::move(next.error()));
    Check check{seen};
    return check.outcome(modify_recording_types([&](std::vector<RecordingType>& types) -> Result<bool> {
        if (auto held = check.entry_holds(types, id, write_recording_type_value); !held || !*held) return held;
        replace_in_list(types, id, *next);
        types = ensure_builtin_types(std::move(types));
        return true;
    }));
}

Result<bool> write_template(std::string_view id, std::optional<json::Value> value, const LocalObject* seen) {
    auto next = read_list_value<llm::Template>(std::move(value));
    if (!next) return std::unexpected(std::move(next.error()));
    Check check{seen};
    return check.outcome(llm::update_templates([&](std::vector<llm::Template>& templates) -> Result<bool> {
        if (auto held = check.entry_holds(templates, id, template_object); !held || !*held) return held;
        replace_in_list(templates, id, *next);
        templates = llm::merge_builtin_templates(std::move(templates));
        return true;
    }));
}

// ---- Profile and folders ------------------------------------------------------------

Result<bool> write_profile(std::optional<json::Value> value, const LocalObject* seen) {
    if (!value) return true;
    auto profile = text::profile_from_value(std::move(*value));
    if (!profile) return fail(ErrorCode::E_APP_03);
    Check check{seen};
    auto saved = text::update_profile([&](text::Profile& p) -> Result<bool> {
        if (seen != nullptr && !check.holds(json::to_value(p))) return false;
        p = std::move(*profile);
        return true;
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return !check.changed;
}

// Both lists, or E-APP-03: saving an unreadable list as empty would delete
// every folder or label.
Result<bool> write_folders(std::optional<json::Value> value, const LocalObject* seen) {
    if (!value) return true;
    const json::Object* o = value->as_object();
    if (o == nullptr) return fail(ErrorCode::E_APP_03);
    const json::Value* folders_member = o->find("folders") == o->end() ? nullptr : &o->find("folders")->second;
    const json::Value* labels_member = o->find("labels") == o->end() ? nullptr : &o->find("labels")->second;
    if (folders_member == nullptr || labels_member == nullptr) return fail(ErrorCode::E_APP_03);
    json::Object only;
    only.emplace("folders", *folders_member);
    auto folders = read_folders_json(json::to_json(json::Value(std::move(only))));
    if (!folders) return fail(ErrorCode::E_APP_03);
    auto labels = read_record<std::vector<Label>>(*labels_member);
    if (!labels) return fail(ErrorCode::E_APP_03);
    value.reset();
    int saved_lists = 0;
    Status result;
    Check check{seen};
    {
        std::lock_guard lock(folder_store_lock());
        if (seen != nullptr) {
            auto stored_folders = load_folders();
            if (!stored_folders) return std::unexpected(std::move(stored_folders.error()));
            auto stored_labels = load_labels();
            if (!stored_labels) return std::unexpected(std::move(stored_labels.error()));
            auto now = folders_object(*stored_folders, *stored_labels);
            if (!now) return std::unexpected(std::move(now.error()));
            if (!check.holds(std::move(*now))) return false;
        }
        result = save_folders(*folders);
        if (result) {
            ++saved_lists;
            result = save_labels(*labels);
            if (result) ++saved_lists;
        }
    }
    // One entry per saved list, once the lock is free.
    for (int i = 0; i < saved_lists; ++i) storage::record_sync_change(ObjectKind::Folders);
    return check.outcome(std::move(result));
}

// ---- Knowledge kinds ----------------------------------------------------------------

Result<bool> write_document(std::string_view id, std::optional<json::Value> value, const LocalObject* seen) {
    if (seen == nullptr) return unchecked(apply_document_object(id, std::move(value)));
    // Read before the documents lock, which comes after the state lock. An
    // entry that became linked since differs from `seen` in any case.
    const json::Value* root = seen->value.find("linkedRoot");
    const bool linked = root != nullptr && !root->is_null();
    const std::vector<std::string> roots = linked ? document_linked_roots() : std::vector<std::string>();
    return apply_document_object_if(id, std::move(value), [&](std::span<const kn::DocumentMeta> entries) {
        return still(seen, document_object(entries, id, roots));
    });
}

Result<bool> write_knowledge_state(std::optional<json::Value> value, const LocalObject* seen) {
    if (!value) return true;
    auto incoming = read_knowledge_state_value(std::move(*value));
    if (!incoming) return fail(ErrorCode::E_APP_03);
    {
        auto access = kn::lock_knowledge_state();
        if (!access) return std::unexpected(std::move(access.error()));
        if (seen != nullptr && !still(seen, write_knowledge_state_value(**access))) return false;
        kn::UserState& s = **access;
        s.excluded = std::move(incoming->excluded);
        s.included = std::move(incoming->included);
        s.duplicateDecisions = std::move(incoming->duplicateDecisions);
        s.notes = std::move(incoming->notes);
        s.operations = std::move(incoming->operations);
        if (auto saved = kn::save_knowledge_state(kn::knowledge_state_path(), *access); !saved) {
            return std::unexpected(std::move(saved.error()));
        }
    }
    storage::record_sync_change(ObjectKind::KnowledgeState);
    kn::invalidate_knowledge_graph();
    kn::emit_knowledge_changed();
    return true;
}

// A missing "autoMerges" is an empty map; one that cannot be read is E-APP-03,
// so that the merges are not silently emptied.
Result<bool> write_knowledge_graph(std::optional<json::Value> value, const LocalObject* seen) {
    if (!value) return true;
    json::Object* o = value->as_object();
    if (o == nullptr) return fail(ErrorCode::E_APP_03);
    kn::IdMap<std::string> merges;
    if (auto it = o->find("autoMerges"); it != o->end()) {
        auto read = read_string_map_value(std::move(it->second));
        if (!read) return fail(ErrorCode::E_APP_03);
        merges = std::move(*read);
    }
    {
        auto access = kn::lock_knowledge_graph_store();
        if (auto loaded = kn::load_knowledge_graph_store(access); !loaded) return std::unexpected(std::move(loaded.error()));
        if (seen != nullptr) {
            auto now = knowledge_graph_object(access.store());
            if (!now) return std::unexpected(std::move(now.error()));
            if (!still(seen, std::move(*now))) return false;
        }
        access.change().autoMerges = std::move(merges);
        if (auto saved = kn::save_knowledge_graph_store(kn::knowledge_graph_path(), access.store()); !saved) {
            return std::unexpected(std::move(saved.error()));
        }
    }
    kn::emit_knowledge_changed();
    return true;
}

Result<bool> write_dossiers(std::optional<json::Value> value, const LocalObject* seen) {
    if (!value) return true;
    auto incoming = read_dossiers_value(std::move(*value));
    if (!incoming) return fail(ErrorCode::E_APP_03);
    {
        auto access = kn::lock_knowledge_dossiers();
        if (auto loaded = kn::load_dossier_cache(access); !loaded) return std::unexpected(std::move(loaded.error()));
        if (seen != nullptr && !still(seen, write_dossier_value(access))) return false;
        *access = std::move(incoming->dossiers);
        if (auto saved = kn::save_knowledge_dossiers(kn::knowledge_dossiers_path(), access); !saved) {
            return std::unexpected(std::move(saved.error()));
        }
    }
    storage::record_sync_change(ObjectKind::Dossier);
    kn::emit_knowledge_changed();
    return true;
}

// ---- Sync records -------------------------------------------------------------------

// Lock and load (its error, nothing written), check the entry, change, save.
template <class T, class Change>
Result<bool> change_sync_state(std::map<std::string, T> SyncState::* map, std::string_view id,
                               const LocalObject* seen, Change change) {
    Check check{seen};
    return check.outcome(modify_sync_state([&](SyncState& s) -> Result<StateChange> {
        if (seen != nullptr && !check.holds(entry_value(s.*map, id))) return StateChange::Keep;
        change(s);
        return StateChange::Save;
    }));
}

Result<bool> write_member(std::string_view id, std::optional<json::Value> value, const LocalObject* seen) {
    // An unreadable member changes nothing, and the state is still written.
    std::optional<Member> member;
    if (value) member = read_record<Member>(std::move(*value));
    const bool remove = !value.has_value();
    return change_sync_state(&SyncState::members, id, seen, [&](SyncState& s) {
        if (member) s.members.insert_or_assign(std::string(id), std::move(*member));
        if (remove) s.members.erase(std::string(id));
    });
}

template <class T>
Result<bool> write_state_entry(std::map<std::string, T> SyncState::* map, std::string_view id,
                               std::optional<json::Value> value, const LocalObject* seen) {
    std::optional<T> entry;
    if (value) {
        entry = read_record<T>(std::move(*value));
        if (!entry) return fail(ErrorCode::E_APP_03);
    }
    return change_sync_state(map, id, seen, [&](SyncState& s) {
        if (entry) {
            (s.*map).insert_or_assign(std::string(id), std::move(*entry));
        } else {
            (s.*map).erase(std::string(id));
        }
    });
}

// Checked against `seen` when there is one, under the lock of the store that holds the object.
Result<bool> write_object(ObjectKind kind, std::string_view id, std::optional<json::Value> value,
                          const LocalObject* seen) {
    switch (kind) {
    case ObjectKind::Recording: return write_recording(id, std::move(value), seen);
    case ObjectKind::Audio: return write_audio(id, std::move(value), seen);
    case ObjectKind::Person: return write_person(id, std::move(value), seen);
    case ObjectKind::Type: return write_type(id, std::move(value), seen);
    case ObjectKind::Template: return write_template(id, std::move(value), seen);
    case ObjectKind::Profile: return write_profile(std::move(value), seen);
    case ObjectKind::Folders: return write_folders(std::move(value), seen);
    case ObjectKind::Document: return write_document(id, std::move(value), seen);
    case ObjectKind::KnowledgeSource: return write_knowledge_source(id, std::move(value), seen);
    case ObjectKind::KnowledgeState: return write_knowledge_state(std::move(value), seen);
    case ObjectKind::KnowledgeGraph: return write_knowledge_graph(std::move(value), seen);
    case ObjectKind::Dossier: return write_dossiers(std::move(value), seen);
    case ObjectKind::Member: return write_member(id, std::move(value), seen);
    case ObjectKind::Conflict: return write_state_entry(&SyncState::conflicts, id, std::move(value), seen);
    case ObjectKind::Reservation: return write_state_entry(&SyncState::reservations, id, std::move(value), seen);
    }
    return true;
}

}  // namespace

Result<bool> write_local_object_if(ObjectKind kind, std::string_view id, std::optional<json::Value> value,
                                   const LocalObject& seen) {
    return write_object(kind, id, std::move(value), &seen);
}

Status write_local_object(ObjectKind kind, std::string_view id, std::optional<json::Value> value) {
    auto written = write_object(kind, id, std::move(value), nullptr);
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

}  // namespace dovar::sync
