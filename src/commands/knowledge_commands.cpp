/*
 * Registers the commands on the knowledge graph: documents, duplicates, browsing, node edits,
 * sources, linked folders, export and the brain worker. Every handler is asynchronous and moves
 * its arguments into a closure that runs on the blocking pool; the awaited result then becomes
 * JSON text, null or an error. Most go through blocking_json or blocking_status, while some spell
 * out the same steps. Registration stops at the first failure, and register_knowledge_commands
 * passes that error on. Commands with a fixed action id give it as an option, and those whose id
 * depends on an argument write it in the body.
 */
#include "dovar/commands/knowledge_commands.hpp"

#include <string>

#include "dovar/knowledge/brain_control.hpp"
#include "dovar/knowledge/document_commands.hpp"
#include "dovar/knowledge/duplicate_review.hpp"
#include "dovar/knowledge/knowledge_export.hpp"
#include "dovar/knowledge/graph_browse.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/node_edits.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/knowledge/linked_folders.hpp"
#include "dovar/knowledge/source_status.hpp"
#include "dovar/knowledge/related.hpp"

namespace dovar::commands {
namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators will point here
// when an action is added. Delete leaves the switch by break and shares the final return, which
// also gives the function a result on every path.
std::string_view duplicate_action_id(knowledge::DuplicateAction action) {
    switch (action) {
    case knowledge::DuplicateAction::Include: return "knowledge.duplicate_include";
    case knowledge::DuplicateAction::MakeBase: return "knowledge.duplicate_base";
    case knowledge::DuplicateAction::Delete: break;
    }
    return "knowledge.duplicate_delete";
}

// Each step runs only while s is still good, so the first error skips the remaining registrations
// and is returned. Commands registered before it are not taken back here. The bodies in this group
// write out the await and the error check themselves instead of using the helpers further down.
Status register_document_and_duplicate_commands(Dispatcher& d) {
    Status s = d.register_async("knowledge_document_get", args(Arg<std::string>{"id"}),
                                [](std::string id) -> asio::awaitable<Outcome> {
                                    // The id moves into the closure, so the work does not depend
                                    // on the handler's own parameter while it runs on another
                                    // thread.
                                    auto work = run_blocking(
                                        [i = std::move(id)] { return knowledge::get_knowledge_document(i); });
                                    auto content = co_await std::move(work);
                                    // An error leaves before the writer is reached, so the JSON
                                    // writer is only given a value that exists.
                                    if (!content) co_return std::unexpected(std::move(content.error()));
                                    co_return Reply::json_text(knowledge::write_document_content_json(*content));
                                });
    if (s) {
        s = d.register_async(
            "knowledge_document_remove", args(Arg<std::string>{"id"}),
            [](std::string id) -> asio::awaitable<Outcome> {
                auto work = run_blocking([i = std::move(id)] { return knowledge::remove_knowledge_document(i); });
                // There is no document to send back, so to_outcome turns the bare result into the
                // answer.
                co_return detail::to_outcome(co_await std::move(work));
            },
            {.ui_action = "knowledge.document_remove"});
    }
    if (s) {
        s = d.register_async("knowledge_duplicates", no_args, []() -> asio::awaitable<Outcome> {
            // Finding the groups is left to the pool; writing them as JSON happens after the
            // await, back in the coroutine.
            auto work = run_blocking([] { return knowledge::list_knowledge_duplicates(); });
            auto groups = co_await std::move(work);
            if (!groups) co_return std::unexpected(std::move(groups.error()));
            co_return Reply::json_text(knowledge::write_duplicate_groups_json(*groups));
        });
    }
    if (s) {
        s = d.register_async("knowledge_duplicate_diff", args(Arg<std::string>{"a"}, Arg<std::string>{"b"}),
                             [](std::string a, std::string b) -> asio::awaitable<Outcome> {
                                 // Both ids are owned by the closure, and their order is kept: a
                                 // is the first text of the comparison and b the second.
                                 auto work = run_blocking([a = std::move(a), b = std::move(b)] {
                                     return knowledge::knowledge_duplicate_texts(a, b);
                                 });
                                 auto texts = co_await std::move(work);
                                 if (!texts) co_return std::unexpected(std::move(texts.error()));
                                 co_return Reply::json_text(knowledge::write_duplicate_texts_json(*texts));
                             });
    }
    if (s) {
        s = d.register_async(
            "knowledge_duplicate_resolve",
            args(Arg<std::string>{"id"}, Arg<knowledge::DuplicateAction>{"action"}),
            [](std::string id, knowledge::DuplicateAction action) -> asio::awaitable<Outcome> {
                // The action id depends on the argument, so it is written here.
                detail::write_ui_action(duplicate_action_id(action));
                // The action has been written by now, before the outcome is known, so a resolve
                // that fails still leaves its action event. The enum is copied and the id is
                // moved.
                auto work = run_blocking(
                    [i = std::move(id), action] { return knowledge::resolve_knowledge_duplicate(i, action); });
                co_return detail::to_outcome(co_await std::move(work));
            });
    }
    return s;
}

// A body on the blocking pool whose result is written by `write`.
template <class Work, class Write>
asio::awaitable<Outcome> blocking_json(Work work, Write write) {
    // Work and Write are taken by value, so both live in the coroutine frame until the answer is
    // built. That lets a handler return this awaitable and end at once.
    auto task = run_blocking(std::move(work));
    auto value = co_await std::move(task);
    // The work must return a Result, since it is tested and dereferenced here. The writer runs
    // after the await, outside the blocking work, and gets a non-const reference to the value,
    // which it may move from.
    if (!value) co_return std::unexpected(std::move(value.error()));
    co_return Reply::json_text(write(*value));
}

// The counterpart of blocking_json for work whose answer carries no JSON: success or the error
// goes through to_outcome. The work is owned by the frame here too.
template <class Work>
asio::awaitable<Outcome> blocking_status(Work work) {
    auto task = run_blocking(std::move(work));
    co_return detail::to_outcome(co_await std::move(task));
}

// These three handlers are plain functions that return the awaitable of blocking_json, not
// coroutines themselves. Whatever the work needs must therefore be moved into its closure, because
// the handler's parameters are gone once it returns.
Status register_browse_commands(Dispatcher& d) {
    Status s = d.register_async(
        "knowledge_graph", args(Arg<knowledge::GraphFilter>{"filter"}),
        [](knowledge::GraphFilter filter) -> asio::awaitable<Outcome> {
            // The work already returns finished JSON text, so the writer merely moves that string
            // out of blocking_json's value instead of copying it.
            return blocking_json(
                [f = std::move(filter)]() -> Result<std::string> {
                    // The locked folder ids are fetched inside the work, so the pool thread does
                    // this too, and the view is assembled with both the filter and these ids.
                    const LockedFolders locked = locked_folder_ids();
                    // graph is a Result around a handle, hence the double dereference below. The
                    // handle must stay in this scope until the text is written; returning the view
                    // instead of text would leave its edges pointing at a graph no longer held.
                    auto graph = knowledge::get_knowledge_graph();
                    if (!graph) return std::unexpected(std::move(graph.error()));
                    // Written while the graph is held: the edges view it.
                    return knowledge::write_knowledge_graph_view(knowledge::assemble_graph_view(**graph, f, locked));
                },
                [](std::string& json) { return std::move(json); });
        });
    if (s) {
        s = d.register_async("knowledge_search", args(Arg<std::string>{"text"}),
                             [](std::string text) -> asio::awaitable<Outcome> {
                                 // The writer is passed as a plain function; it receives the
                                 // search result only when the search succeeded.
                                 return blocking_json([t = std::move(text)] { return knowledge::knowledge_search(t); },
                                                      knowledge::write_knowledge_search_result);
                             });
    }
    if (s) {
        s = d.register_async("knowledge_profile", args(Arg<std::string>{"nodeId"}),
                             [](std::string id) -> asio::awaitable<Outcome> {
                                 // An error of the profile lookup reaches the caller unchanged,
                                 // without a call to the writer.
                                 return blocking_json([i = std::move(id)] { return knowledge::knowledge_node_profile(i); },
                                                      knowledge::write_node_profile);
                             });
    }
    return s;
}

// The five edits share one shape: a fixed action id in the options, the arguments moved into the
// closure, and blocking_status for the answer. A caller gets no changed node back, so it has to
// ask again to see the effect.
Status register_edit_commands(Dispatcher& d) {
    Status s = d.register_async(
        "knowledge_hide", args(Arg<std::string>{"nodeId"}),
        [](std::string id) -> asio::awaitable<Outcome> {
            return blocking_status([i = std::move(id)] { return knowledge::hide_knowledge_node(i); });
        },
        {.ui_action = "knowledge.hide"});
    if (s) {
        s = d.register_async(
            "knowledge_split", args(Arg<std::string>{"nodeId"}),
            [](std::string id) -> asio::awaitable<Outcome> {
                return blocking_status([i = std::move(id)] { return knowledge::split_knowledge_node(i); });
            },
            {.ui_action = "knowledge.split"});
    }
    if (s) {
        s = d.register_async(
            "knowledge_merge", args(Arg<std::string>{"fromId"}, Arg<std::string>{"intoId"}),
            [](std::string from, std::string into) -> asio::awaitable<Outcome> {
                // Both ids are strings, so the compiler would not notice a swap: fromId has to
                // stay the first argument of the merge and intoId the second.
                return blocking_status([f = std::move(from), i = std::move(into)] {
                    return knowledge::merge_knowledge_nodes(f, i);
                });
            },
            {.ui_action = "knowledge.merge"});
    }
    if (s) {
        s = d.register_async(
            "knowledge_rename", args(Arg<std::string>{"nodeId"}, Arg<std::string>{"label"}),
            [](std::string id, std::string label) -> asio::awaitable<Outcome> {
                // Here too two strings travel side by side; the node id goes first and the new
                // label second.
                return blocking_status([i = std::move(id), l = std::move(label)] {
                    return knowledge::rename_knowledge_node(i, l);
                });
            },
            {.ui_action = "knowledge.rename"});
    }
    if (s) {
        s = d.register_async(
            "knowledge_notes_save", args(Arg<std::string>{"nodeId"}, Arg<std::string>{"notes"}),
            [](std::string id, std::string notes) -> asio::awaitable<Outcome> {
                // The notes may be long, and they are moved through to the work rather than
                // copied.
                return blocking_status([i = std::move(id), n = std::move(notes)] {
                    return knowledge::save_knowledge_notes(i, n);
                });
            },
            {.ui_action = "knowledge.notes"});
    }
    return s;
}

// Four commands on the sources of the graph. Import and the document list answer with JSON,
// source_set only with a status, and source_state with the state of the one source asked for.
Status register_source_commands(Dispatcher& d) {
    Status s = d.register_async(
        "knowledge_import", args(Arg<std::vector<std::string>>{"paths"}),
        [](std::vector<std::string> paths) -> asio::awaitable<Outcome> {
            // The whole list of paths goes into one import call and comes back as one result, so
            // the answer covers all the files together.
            return blocking_json([p = std::move(paths)] { return knowledge::import_knowledge_files(p); },
                                 knowledge::write_import_result_json);
        },
        {.ui_action = "knowledge.import"});
    if (s) {
        s = d.register_async("knowledge_documents", no_args, []() -> asio::awaitable<Outcome> {
            // The writer is wrapped in a generic lambda, which takes the list in whatever type the
            // listing returns. knowledge_link_folder uses the same writer, so both commands answer
            // in one format.
            return blocking_json([] { return knowledge::list_knowledge_documents(); },
                                 [](const auto& items) { return knowledge::write_document_list_json(items); });
        });
    }
    if (s) {
        s = d.register_async(
            "knowledge_source_set", args(Arg<std::vector<std::string>>{"sourceIds"}, Arg<bool>{"include"}),
            [](std::vector<std::string> ids, bool include) -> asio::awaitable<Outcome> {
                // The action id depends on the argument, so it is written here.
                detail::write_ui_action(include ? "knowledge.source_include" : "knowledge.source_exclude");
                // One flag applies to all the ids in the call; including some sources and
                // excluding others takes two calls.
                return blocking_status([i = std::move(ids), include] {
                    return knowledge::set_knowledge_sources_included(i, include);
                });
            });
    }
    if (s) {
        s = d.register_async("knowledge_source_state", args(Arg<std::string>{"sourceId"}),
                             [](std::string id) -> asio::awaitable<Outcome> {
                                 return blocking_json([i = std::move(id)] { return knowledge::knowledge_source_state(i); },
                                                      knowledge::write_knowledge_source_state);
                             });
    }
    return s;
}

// brain_enable and brain_status use the same writer, so a caller can read either answer the same
// way. brain_disable gives no status back.
Status register_brain_commands(Dispatcher& d) {
    Status s = d.register_async(
        "brain_enable", no_args,
        []() -> asio::awaitable<Outcome> {
            return blocking_json([] { return knowledge::start_brain_worker(); }, knowledge::write_brain_status_json);
        },
        {.ui_action = "brain.enable"});
    if (s) {
        s = d.register_async("brain_disable", args(Arg<bool>{"deleteLearned"}),
                             [](bool delete_learned) -> asio::awaitable<Outcome> {
                                 // One flag picks the action id and is also handed to the worker's
                                 // stop: true is written as brain.delete_learned, false as
                                 // brain.disable. It is written before the work starts.
                                 detail::write_ui_action(delete_learned ? "brain.delete_learned" : "brain.disable");
                                 return blocking_status(
                                     [delete_learned] { return knowledge::stop_brain_worker(delete_learned); });
                             });
    }
    if (s) {
        s = d.register_async("brain_status", no_args, []() -> asio::awaitable<Outcome> {
            // The explicit return type makes the value a Result, which blocking_json needs for its
            // test and dereference.
            return blocking_json([]() -> Result<knowledge::BrainStatus> { return knowledge::compute_brain_status(); },
                                 knowledge::write_brain_status_json);
        });
    }
    return s;
}

}  // namespace

// The groups are registered in turn and the first error returns at once, so nothing after it is
// tried. The commands below the groups follow the same rule, each with an s that lives only in its
// own if.
Status register_knowledge_commands(Dispatcher& d) {
    if (auto s = register_document_and_duplicate_commands(d); !s) return s;
    if (auto s = register_browse_commands(d); !s) return s;
    if (auto s = register_edit_commands(d); !s) return s;
    if (auto s = register_source_commands(d); !s) return s;
    if (auto s = register_brain_commands(d); !s) return s;
    if (auto s = d.register_async("knowledge_related", args(Arg<std::string>{"sourceId"}),
                                  [](std::string source_id) -> asio::awaitable<Outcome> {
                                      // Looks up the sources related to one source; the closure
                                      // owns the id for as long as the search runs.
                                      auto work = run_blocking([id = std::move(source_id)] {
                                          return knowledge::find_related_sources(id);
                                      });
                                      auto related = co_await std::move(work);
                                      if (!related) co_return std::unexpected(std::move(related.error()));
                                      co_return Reply::json_text(knowledge::write_related_sources_json(*related));
                                  });
        !s) {
        return s;
    }
    if (auto s = d.register_async(
            "knowledge_link_folder", args(Arg<std::string>{"path"}),
            [](std::string path) -> asio::awaitable<Outcome> {
                auto work = run_blocking([p = std::move(path)] { return knowledge::link_knowledge_folder(p); });
                // Linking answers with a list of documents, not just with success, so an error has
                // to be passed on before the list is written.
                auto items = co_await std::move(work);
                if (!items) co_return std::unexpected(std::move(items.error()));
                co_return Reply::json_text(knowledge::write_document_list_json(*items));
            },
            {.ui_action = "knowledge.link_folder"});
        !s) {
        return s;
    }
    if (auto s = d.register_async(
            "knowledge_export_obsidian", args(Arg<std::string>{"path"}, Arg<bool>{"sync"}),
            [](std::string path, bool sync) -> asio::awaitable<Outcome> {
                // sync is a plain bool and is copied into the closure, while the path is moved.
                auto work = run_blocking(
                    [p = std::move(path), sync] { return knowledge::run_knowledge_export_command(p, sync); });
                auto summary = co_await std::move(work);
                if (!summary) co_return std::unexpected(std::move(summary.error()));
                co_return Reply::json_text(knowledge::write_export_summary_json(*summary));
            },
            {.ui_action = "knowledge.export_obsidian"});
        !s) {
        return s;
    }
    // The last registration needs no check of its own: its status is the result of the whole
    // function.
    return d.register_async(
        "knowledge_unlink_folder", args(Arg<std::string>{"path"}),
        [](std::string path) -> asio::awaitable<Outcome> {
            auto work = run_blocking([p = std::move(path)] { return knowledge::unlink_knowledge_folder(p); });
            auto done = co_await std::move(work);
            if (!done) co_return std::unexpected(std::move(done.error()));
            // What the unlink call returned on success is not passed on; the caller gets null.
            co_return Reply::null();
        },
        {.ui_action = "knowledge.unlink_folder"});
}

}  // namespace dovar::commands
