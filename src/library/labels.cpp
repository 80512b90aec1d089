/*
 * Stores the list of labels as one sealed JSON array and changes which labels recordings carry.
 * modify_labels runs load, change and save under folder_store_lock and records a sync change after
 * a successful save. edit_vorgang_labels does not write the label file: it reads it to learn which
 * ids exist, then edits the recordings through assign_vorgaenge.
 */
#include "dovar/library/labels.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "dovar/common/json_record.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "secure_text.h"
#include "store_labels.h"

namespace dovar {

std::filesystem::path labels_path() { return data_path("vorgaenge/labels.bin"); }

namespace {

// A template, so that the plain string and the SecureText used for saving get the same layout.
template <class Out>
void write_labels_to(std::span<const Label> labels, Out& out) {
    out.push_back('[');
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_label_json(labels[i], out);
    }
    out.push_back(']');
}

}  // namespace

std::string write_labels_json(std::span<const Label> labels) {
    std::string out;
    write_labels_to(labels, out);
    return out;
}

Result<std::vector<Label>> read_labels_json(std::string_view text) {
    auto labels = json::from_text<std::vector<Label>>(text);
    if (!labels) return fail(ErrorCode::E_APP_03);
    return std::move(*labels);
}

Result<std::vector<Label>> load_labels() {
    const auto path = labels_path();
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return std::vector<Label>{};
    auto plain = storage::read_sealed_file(path, storage::labels::kLabels);
    if (!plain) return std::unexpected(std::move(plain.error()));
    return read_labels_json(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

Status save_labels(std::span<const Label> labels) {
    library_detail::SecureText text;
    write_labels_to(labels, text);
    // This has to succeed before the file is replaced; on failure the function returns and the
    // write below does not happen.
    if (auto kept = storage::set_aside_before_write(labels_path(), storage::labels::kLabels, "labels"); !kept) {
        return kept;
    }
    return storage::write_sealed_file(labels_path(), text.bytes(), storage::labels::kLabels);
}

// The callback edits the loaded list in place while the lock is held. If it returns an error or
// ListChange::Keep, its edits are dropped: nothing is written and no sync change is recorded.
Status modify_labels(const LabelChange& change) {
    {
        std::lock_guard lock(folder_store_lock());
        auto labels = storage::recover_damaged(load_labels(), labels_path(), "labels");
        if (!labels) return std::unexpected(std::move(labels.error()));
        auto asked = change(*labels);
        if (!asked) return std::unexpected(std::move(asked.error()));
        if (*asked == ListChange::Keep) return {};
        if (auto saved = save_labels(*labels); !saved) return saved;
    }
    // Reached only after a successful save, and placed outside the block so that the lock is
    // already released.
    storage::record_sync_change(storage::ObjectKind::Folders);
    return {};
}

Status edit_vorgang_labels(std::span<const std::string> ids, std::span<const std::string> add,
                           std::span<const std::string> remove) {
    auto labels = load_labels();
    if (!labels) return std::unexpected(std::move(labels.error()));
    std::unordered_set<std::string> existing;
    for (const auto& l : *labels) existing.insert(l.id);
    const std::unordered_set<std::string> removed(remove.begin(), remove.end());
    // The parameter labels is the recording's own list and hides the outer load result, which is
    // why the ids were copied into existing. Ids that are no longer in the label file are dropped
    // along the way. With a, b and c existing, a recording holding a, b, x, with c and a to add
    // and b to remove, ends as a, c. An id both added and removed stays, because adding comes
    // last. The folder argument is left as it is.
    return assign_vorgaenge(ids, [&](std::optional<std::string>&, std::vector<std::string>& labels) -> Status {
        std::vector<std::string> kept;
        for (auto& l : labels) {
            if (!removed.contains(l) && existing.contains(l)) kept.push_back(std::move(l));
        }
        for (const auto& a : add) {
            if (existing.contains(a) && std::find(kept.begin(), kept.end(), a) == kept.end()) kept.push_back(a);
        }
        labels = std::move(kept);
        return {};
    });
}

}  // namespace dovar
