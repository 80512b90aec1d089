/*
 * Answers the front end's calls about folders, labels, folder locks and the filing of recordings.
 * register_folder_commands hands the bodies to the dispatcher, which reads the arguments and
 * encodes the reply or error. Edits to the folder and label lists run as callbacks inside
 * modify_folders or modify_labels: the callback checks and changes the list it is given, then
 * returns Save, Keep or an error. Work that also touches recordings or passwords goes through
 * pool_task to the blocking pool. A successful change ends in changed(), called either by the body
 * itself or by pool_task, once the store call has returned.
 */
#include "dovar/commands/folder_commands.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dovar/commands/dispatch.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/labels.hpp"
#include "dovar/library/library_overview.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/processing/folder_changes.hpp"
#include "dovar/sync/membership.hpp"
#include "dovar/text/display_name.hpp"

namespace dovar::commands {
namespace {

using Ids = std::vector<std::string>;
using OptText = std::optional<std::string>;

// The result points into the vector, so it holds only until an element is added or erased. Callers
// use it inside the same modify_folders callback and treat null as an unknown id.
StoredFolder* find_folder(std::vector<StoredFolder>& folders, std::string_view id) {
    for (auto& f : folders) {
        if (f.id == id) return &f;
    }
    return nullptr;
}

// Works like find_folder, with the same limit on how long the pointer holds.
Label* find_label(std::vector<Label>& labels, std::string_view id) {
    for (auto& l : labels) {
        if (l.id == id) return &l;
    }
    return nullptr;
}

// Folds only A to Z, by adding 32 ('A' 65 becomes 'a' 97); other bytes must match exactly. "Work"
// equals "WORK", while letters outside ASCII that differ only in case stay different.
bool ascii_case_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// Success of a body that changed folders or labels: the notice goes out once
// every store lock is free.
Outcome changed(Outcome outcome) {
    // An error passes through without a notice. A body that runs under pool_task must not call
    // this itself, or the notice would go out twice.
    if (outcome) processing::emit_folders_changed();
    return outcome;
}
// Lets a body that yields only a Status end the same way: success becomes the null reply, an error
// stays as it is.
Outcome changed(Status status) { return changed(detail::to_outcome(std::move(status))); }

// Builds the answer of folders_list. One top-level folder and no labels give
// {"folders":[{"id":"a","name":"Work","parentId":null,"color":"slate","locked":false,"sealed":false,"count":3}],"labels":[]}.
std::string overview_json(const LibraryOverview& overview) {
    std::string out;
    json::Writer<std::string> w(out);
    w.begin_object();
    w.key("folders");
    w.begin_array();
    for (const auto& f : overview.folders) {
        w.begin_object();
        w.key("id");
        w.string(f.id);
        w.key("name");
        w.string(f.name);
        w.key("parentId");
        // The key is written for a top-level folder too, with null as its value.
        f.parentId ? w.string(*f.parentId) : w.null();
        w.key("color");
        w.string(f.color);
        w.key("locked");
        w.boolean(f.locked);
        w.key("sealed");
        w.boolean(f.sealed);
        w.key("count");
        w.u64(f.count);
        w.end_object();
    }
    w.end_array();
    w.key("labels");
    w.begin_array();
    // write_label_json yields a finished JSON object, so it goes in raw; written as a string it
    // would be quoted and escaped. label_create answers with the same writer, which keeps both
    // label shapes alike.
    for (const auto& l : overview.labels) w.raw([&] {
        std::string one;
        write_label_json(l, one);
        return one;
    }());
    w.end_array();
    w.end_object();
    return out;
}

// Only reads, so it returns without the change notice.
Outcome folders_list() {
    auto overview = library_overview();
    if (!overview) return std::unexpected(std::move(overview.error()));
    return Reply::json_text(overview_json(*overview));
}

// Adds a folder and answers with it. The parent test, the name cleaning and the insertion share
// one callback, so the parent is looked up in the very list that receives the new folder. Names
// are not compared here, unlike in label_create.
Outcome folder_create(const std::string& name, const OptText& parent) {
    StoredFolder made;
    auto saved = modify_folders([&](std::vector<StoredFolder>& folders) -> Result<ListChange> {
        if (parent && find_folder(folders, *parent) == nullptr) return fail(ErrorCode::E_DATA_01);
        made.id = new_uuid_v4_text();
        auto cleaned = text::clean_display_name(name);
        if (!cleaned) return std::unexpected(std::move(cleaned.error()));
        made.name = std::move(*cleaned);
        made.parentId = parent;
        made.color = "slate";
        made.createdMs = system_clock().now_ms();
        // Pushes a copy: made lives outside the callback and is still needed for the answer below.
        folders.push_back(made);
        return ListChange::Save;
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    std::string out;
    write_folder_answer_json(made, out);
    return changed(Reply::json_text(std::move(out)));
}

// An absent name or color leaves that field as it is. The new name is cleaned before the folder is
// touched, so a refused name changes nothing.
Outcome folder_update(const std::string& id, const OptText& name, const OptText& color) {
    return changed(modify_folders([&](std::vector<StoredFolder>& folders) -> Result<ListChange> {
        StoredFolder* f = find_folder(folders, id);
        if (f == nullptr) return fail(ErrorCode::E_DATA_01);
        if (name) {
            auto cleaned = text::clean_display_name(*name);
            if (!cleaned) return std::unexpected(std::move(cleaned.error()));
            f->name = std::move(*cleaned);
        }
        if (color) f->color = processing::normalize_palette_color(*color);
        return ListChange::Save;
    }));
}

// An absent parent moves the folder to the top level. Sub-folders need no edit, since they refer
// to their parent by id.
Outcome folder_move(const std::string& id, const OptText& parent) {
    return changed(modify_folders([&](std::vector<StoredFolder>& folders) -> Result<ListChange> {
        // A closed sub-folder moved out of its parent would open.
        if (locked_folder_ids_for(folders).contains(id)) return fail(ErrorCode::E_LOCK_01, "folder");
        if (parent) {
            if (find_folder(folders, *parent) == nullptr) return fail(ErrorCode::E_DATA_01);
            // Keeps the folders a tree. If A holds B, moving A under B would make each the
            // ancestor of the other, so the move is refused.
            if (folder_is_within(folders, id, *parent)) return fail(ErrorCode::E_APP_03, "folder_cycle");
        }
        StoredFolder* f = find_folder(folders, id);
        if (f == nullptr) return fail(ErrorCode::E_DATA_01);
        f->parentId = parent;
        return ListChange::Save;
    }));
}

// Removes a folder with its whole subtree, then deals with the recordings that were inside: they
// are deleted, or moved to the parent of the removed folder. Returns a plain null reply because
// pool_task sends the notice.
Outcome folder_delete(const std::string& id, bool delete_recordings) {
    if (auto open = ensure_folder_unlocked(id); !open) return std::unexpected(std::move(open.error()));
    std::unordered_set<std::string> removed;
    OptText parent;
    auto saved = modify_folders([&](std::vector<StoredFolder>& folders) -> Result<ListChange> {
        const StoredFolder* f = find_folder(folders, id);
        if (f == nullptr) return fail(ErrorCode::E_DATA_01);
        // Copied now, since the folder is erased below and its parent is needed later for the
        // recordings.
        parent = f->parentId;
        // One set serves the lock test, the erasing and the search for recordings, so all three
        // work on the same folders.
        removed = folder_subtree_ids(folders, id);
        const auto locked = locked_folder_ids_for(folders);
        // Tested against the list being edited and before anything is erased, so a single locked
        // sub-folder stops the whole deletion.
        for (const auto& r : removed) {
            if (locked.contains(r)) return fail(ErrorCode::E_LOCK_01, "folder");
        }
        std::erase_if(folders, [&](const StoredFolder& x) { return removed.contains(x.id); });
        return ListChange::Save;
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    auto rows = load_index();
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<std::string> inside;
    for (const auto& row : *rows) {
        // The rows still carry the ids of the erased folders, which is how their recordings are
        // found. A row without a folder is skipped.
        if (row.folderId && removed.contains(*row.folderId)) inside.push_back(row.id);
    }
    if (delete_recordings) {
        if (auto gone = delete_recordings_data(inside); !gone) return std::unexpected(std::move(gone.error()));
    } else if (auto moved = assign_vorgaenge(inside,
                                             [&](std::optional<std::string>& folder, std::vector<std::string>&) -> Status {
                                                 // Recordings from every level land in the same
                                                 // place: with A under P and B under A, deleting A
                                                 // puts the recordings of both A and B into P. If A
                                                 // was at the top level, they end up in no folder.
                                                 folder = parent;
                                                 return {};
                                             });
               !moved) {
        return std::unexpected(std::move(moved.error()));
    }
    return Reply::null();
}

// Gives back a bare Status; pool_task turns it into the null reply and sends the notice.
Status vorgang_move(const Ids& ids, const OptText& folder) { return move_vorgaenge_to_folder(ids, folder); }

// Label names are kept apart without regard to ASCII case. If "Work" exists, a request for "work"
// answers with the existing label and its own color, and the requested color is not used.
Outcome label_create(const std::string& name, const std::string& color) {
    Label answer;
    auto saved = modify_labels([&](std::vector<Label>& labels) -> Result<ListChange> {
        auto cleaned = text::clean_display_name(name);
        if (!cleaned) return std::unexpected(std::move(cleaned.error()));
        for (const auto& l : labels) {
            // Compares the cleaned name, the form in which a new label is stored, rather than the
            // text as received.
            if (ascii_case_equal(l.name, *cleaned)) {
                answer = l;
                return ListChange::Keep;
            }
        }
        answer.id = new_uuid_v4_text();
        answer.name = std::move(*cleaned);
        answer.color = processing::normalize_palette_color(color);
        labels.push_back(answer);
        return ListChange::Save;
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    std::string out;
    write_label_json(answer, out);
    return changed(Reply::json_text(std::move(out)));
}

// Changes only the fields that are given; the id stays, so recordings that carry the label need no
// edit.
Outcome label_update(const std::string& id, const OptText& name, const OptText& color) {
    return changed(modify_labels([&](std::vector<Label>& labels) -> Result<ListChange> {
        Label* l = find_label(labels, id);
        if (l == nullptr) return fail(ErrorCode::E_DATA_01);
        if (name) {
            auto cleaned = text::clean_display_name(*name);
            if (!cleaned) return std::unexpected(std::move(cleaned.error()));
            l->name = std::move(*cleaned);
        }
        if (color) l->color = processing::normalize_palette_color(*color);
        return ListChange::Save;
    }));
}

// An unknown id is no error: nothing is erased from the list, and the recordings are still
// searched for it. A call repeated after a failure in the later steps therefore finishes the work.
Outcome label_delete(const std::string& id) {
    auto saved = modify_labels([&](std::vector<Label>& labels) -> Result<ListChange> {
        std::erase_if(labels, [&](const Label& l) { return l.id == id; });
        return ListChange::Save;
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    auto rows = load_index();
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<std::string> labelled;
    for (const auto& row : *rows) {
        // Collects only recordings that carry the label, so the others are not rewritten.
        if (std::find(row.labels.begin(), row.labels.end(), id) != row.labels.end()) labelled.push_back(row.id);
    }
    if (auto edited = assign_vorgaenge(labelled, [&](std::optional<std::string>&, std::vector<std::string>& labels) -> Status {
            // Takes out each occurrence of the id; the recording's folder is left alone.
            std::erase(labels, id);
            return {};
        });
        !edited) {
        return std::unexpected(std::move(edited.error()));
    }
    return Reply::null();
}

Status vorgang_labels(const Ids& ids, const Ids& add, const Ids& remove) { return edit_vorgang_labels(ids, add, remove); }

// Takes the password off a folder for good, unlike unlocking, which keeps lockHash. The folder has
// to be open already, otherwise the call ends with the error of ensure_folder_unlocked.
Outcome folder_lock_remove(const std::string& id) {
    if (auto open = ensure_folder_unlocked(id); !open) return std::unexpected(std::move(open.error()));
    return changed(modify_folders([&](std::vector<StoredFolder>& folders) -> Result<ListChange> {
        StoredFolder* f = find_folder(folders, id);
        if (f == nullptr) return fail(ErrorCode::E_DATA_01);
        f->lockHash.reset();
        return ListChange::Save;
    }));
}

// Locks first and notifies second, so a listing fetched in response to the notice is made after
// the relocking.
Outcome folders_lock_all() {
    relock_all_folders();
    return changed(Reply::null());
}

// Only places the request and answers null at once, without waiting for an export to end. No
// folder changes here, so no notice is sent.
Outcome folder_export_cancel() {
    processing::request_folder_export_cancel();
    return Reply::null();
}

// The name is plain text, and Reply::json_text expects finished JSON, hence the quoting by
// json_string.
Outcome folder_zip_name(const std::string& id) {
    auto name = processing::folder_zip_name(id);
    if (!name) return std::unexpected(std::move(name.error()));
    return Reply::json_text(detail::json_string(*name));
}

// Bodies that take long run on the blocking pool, so that the thread that
// delivers the calls, and the listings it answers, go on meanwhile: the lock
// bodies hash or verify passwords and may wait for the owner's dialog, the
// batches change every recording they name. The notice follows only a success.
template <class Body>
asio::awaitable<Outcome> pool_task(Body body) {
    // The body is moved into the work, so it must own what it uses. The coroutine is suspended
    // while the pool runs it, which leaves the runtime thread free for other calls.
    auto work = run_blocking(std::move(body));
    auto done = co_await std::move(work);
    // The body may yield an Outcome or a Status; the two overloads of changed accept either.
    co_return changed(std::move(done));
}

// The argument text is wiped at once; only the secure copy travels on.
SecureString take_password(std::string& password) {
    // The copy has to come before the wipe, as it is read from the same text. The parameter is a
    // reference, so the caller's own variable is the one overwritten.
    SecureString secret(password);
    zeroize_free_bytes(password);
    return secret;
}

// Registers the commands that take a password or the owner's confirmation. As in
// register_folder_commands, the first failed registration skips the rest and is returned.
Status register_lock_commands(Dispatcher& d) {
    // The dispatcher keeps the action id as a string_view, so it must refer to text that outlives
    // the dispatcher, as these literals do.
    const auto action = [](std::string_view id) { return CommandOptions{.ui_action = id}; };
    Status s = d.register_async(
        "folder_lock_set", args(Arg<std::string>{"id"}, Arg<std::string>{"password"}),
        [](std::string id, std::string password) -> asio::awaitable<Outcome> {
            // This lambda is a plain function that returns an awaitable, and its parameters are
            // gone before the coroutine starts. Everything the body needs is therefore captured by
            // value; the password is wiped while the closure is being built.
            return pool_task([id = std::move(id), secret = take_password(password)]() -> Status {
                // A failed change returns here, so the share is not given a key for a password
                // that was never set.
                if (auto set = set_folder_password(id, secret); !set) return set;
                // A shared folder's key follows its password.
                return sync::reshare_folder_after_password_change(id, secret);
            });
        },
        action("folder.lock"));
    if (s) {
        s = d.register_async(
            "folder_unlock", args(Arg<std::string>{"id"}, Arg<std::string>{"password"}),
            [](std::string id, std::string password) -> asio::awaitable<Outcome> {
                return pool_task([id = std::move(id), secret = take_password(password)] {
                    return unlock_folder_with_password(id, secret);
                });
            },
            action("folder.unlock"));
    }
    if (s) {
        // Logs the same action id as folder_unlock, so the action log does not tell the two ways
        // of unlocking apart.
        s = d.register_async(
            "folder_unlock_owner", args(Arg<std::string>{"id"}),
            [](std::string id) -> asio::awaitable<Outcome> {
                // The text shown as the reason is looked up before the job goes to the pool and
                // travels in the closure.
                return pool_task([id = std::move(id), reason = tr("folders.native.unlock_reason")] {
                    return unlock_folder_by_owner(id, reason);
                });
            },
            action("folder.unlock"));
    }
    if (s) {
        s = d.register_async(
            "folder_lock_reset", args(Arg<std::string>{"id"}, Arg<std::string>{"password"}),
            [](std::string id, std::string password) -> asio::awaitable<Outcome> {
                return pool_task([id = std::move(id), secret = take_password(password),
                                  reason = tr("folders.native.reset_reason")]() -> Status {
                    // The same order as in folder_lock_set: the reset must succeed before the
                    // folder is shared again with the new password.
                    if (auto set = reset_folder_lock(id, secret, reason); !set) return set;
                    return sync::reshare_folder_after_password_change(id, secret);
                });
            },
            action("folder.lock_reset"));
    }
    return s;
}

}  // namespace

// Must run before the first call is dispatched. Each step depends on the one before, so the
// returned Status is the first failure, and the commands after it stay unregistered.
Status register_folder_commands(Dispatcher& d) {
    const auto action = [](std::string_view id) { return CommandOptions{.ui_action = id}; };
    Status s = d.register_sync("folders_list", no_args, [] { return folders_list(); });
    if (s) {
        // Values reach the body by position, not by key: "name" and "parentId" become the first
        // and second parameter of folder_create. Where neighbours have the same type, swapping
        // them in the list would still compile.
        s = d.register_sync("folder_create", args(Arg<std::string>{"name"}, OptArg<std::string>{"parentId"}),
                            folder_create, action("folder.create"));
    }
    if (s) {
        s = d.register_sync("folder_update",
                            args(Arg<std::string>{"id"}, OptArg<std::string>{"name"}, OptArg<std::string>{"color"}),
                            folder_update, action("folder.update"));
    }
    if (s) {
        // A missing or null parentId arrives as an empty optional, which here means the top level;
        // in folder_update an empty optional means no change.
        s = d.register_sync("folder_move", args(Arg<std::string>{"id"}, OptArg<std::string>{"parentId"}), folder_move,
                            action("folder.move"));
    }
    if (s) {
        // Asynchronous because deletion goes on to the index and the recordings, unlike the sync
        // commands above, which touch only the folder list.
        s = d.register_async(
            "folder_delete", args(Arg<std::string>{"id"}, Arg<bool>{"deleteRecordings"}),
            [](std::string id, bool delete_recordings) -> asio::awaitable<Outcome> {
                return pool_task([id = std::move(id), delete_recordings] { return folder_delete(id, delete_recordings); });
            },
            action("folder.delete"));
    }
    if (s) {
        s = d.register_async(
            "vorgang_move", args(Arg<Ids>{"ids"}, OptArg<std::string>{"folderId"}),
            [](Ids ids, OptText folder) -> asio::awaitable<Outcome> {
                return pool_task([ids = std::move(ids), folder = std::move(folder)] { return vorgang_move(ids, folder); });
            },
            action("folder.move_recordings"));
    }
    if (s) {
        s = d.register_sync("label_create", args(Arg<std::string>{"name"}, Arg<std::string>{"color"}), label_create,
                            action("label.create"));
    }
    if (s) {
        s = d.register_sync("label_update",
                            args(Arg<std::string>{"id"}, OptArg<std::string>{"name"}, OptArg<std::string>{"color"}),
                            label_update);
    }
    if (s) {
        s = d.register_async(
            "label_delete", args(Arg<std::string>{"id"}),
            [](std::string id) -> asio::awaitable<Outcome> {
                return pool_task([id = std::move(id)] { return label_delete(id); });
            },
            action("label.delete"));
    }
    if (s) {
        // The three lists have the same type, so only their order tells ids, add and remove apart,
        // both here and in the call of vorgang_labels.
        s = d.register_async(
            "vorgang_labels", args(Arg<Ids>{"ids"}, Arg<Ids>{"add"}, Arg<Ids>{"remove"}),
            [](Ids ids, Ids add, Ids remove) -> asio::awaitable<Outcome> {
                return pool_task([ids = std::move(ids), add = std::move(add), remove = std::move(remove)] {
                    return vorgang_labels(ids, add, remove);
                });
            },
            action("label.assign"));
    }
    if (s) {
        s = d.register_sync("folder_lock_remove", args(Arg<std::string>{"id"}), folder_lock_remove,
                            action("folder.unlock_remove"));
    }
    if (s) s = d.register_sync("folders_lock_all", no_args, [] { return folders_lock_all(); });
    if (s) s = d.register_sync("folder_export_cancel", no_args, [] { return folder_export_cancel(); });
    if (s) s = d.register_sync("folder_zip_name", args(Arg<std::string>{"id"}), folder_zip_name);
    if (s) s = register_lock_commands(d);
    return s;
}

}  // namespace dovar::commands
