// The probe's commands for the content beyond recordings, people and
// folders: a segment's text, labels and their attachment, short audio,
// profile replacements, templates and knowledge notes, each through its
// store's own writer; a store file damaged on disk; and what the desktop
// would have shown: the events sent to the web views and the notifications.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "dovar/account/tokens.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/common/json_number.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/library/labels.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/llm/templates.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/headless_shell.hpp"
#include "dovar/text/profile.hpp"
#include "probe.h"

namespace dovar::sync_probe {
namespace {

std::vector<std::string> text_list(const json::Value& line, std::string_view key) {
    std::vector<std::string> out;
    if (const json::Value* list = line.find(key); list != nullptr && list->as_array() != nullptr) {
        for (const json::Value& v : *list->as_array()) {
            if (v.is_string()) out.push_back(*v.as_string());
        }
    }
    return out;
}

// {"id", "index", "text"}: the segment's text; missing segments up to the
// index are added, one second each.
Answer segment(const json::Value& line) {
    auto id = text_arg(line, "id");
    auto text = text_arg(line, "text");
    if (!id || !text) return bad_command("id and text");
    const std::size_t index = opt_number_arg(line, "index").value_or(0);
    if (index > 50) return bad_command("index");
    auto saved = update_vorgang(*id, [&](Vorgang& v) -> Status {
        while (v.segments.size() <= index) {
            Segment s;
            s.start = static_cast<double>(v.segments.size());
            s.end = s.start + 1.0;
            v.segments.push_back(std::move(s));
        }
        v.segments[index].text = *text;
        return {};
    });
    if (!saved) return std::unexpected(saved.error());
    return nothing();
}

// {"value": {"id", "name", "color"}} puts a label, {"id"} alone removes it.
Answer label(const json::Value& line) {
    std::optional<Label> put;
    std::string id;
    if (const json::Value* v = line.find("value")) {
        auto read = json::from_value<Label>(*v);
        if (!read) return bad_command(read.error().message);
        id = read->id;
        put = std::move(*read);
    } else if (auto given = opt_text_arg(line, "id")) {
        id = *given;
    } else {
        return bad_command("value or id");
    }
    return from_status(modify_labels([&](std::vector<Label>& labels) -> Result<ListChange> {
        auto at = std::ranges::find(labels, id, &Label::id);
        if (put && at != labels.end()) {
            *at = *put;
        } else if (put) {
            labels.push_back(*put);
        } else if (at != labels.end()) {
            labels.erase(at);
        } else {
            return ListChange::Keep;
        }
        return ListChange::Save;
    }));
}

// {"id", "add": [...], "remove": [...]}: as the label command attaches them.
Answer recording_labels(const json::Value& line) {
    auto id = text_arg(line, "id");
    if (!id) return std::unexpected(id.error());
    const std::vector<std::string> ids{*id};
    return from_status(edit_vorgang_labels(ids, text_list(line, "add"), text_list(line, "remove")));
}

// {"id", "tone", "ms"}: a recorded tone, stored as the recording's audio.
Answer audio(const json::Value& line) {
    auto id = text_arg(line, "id");
    if (!id) return std::unexpected(id.error());
    const std::size_t ms = std::min<std::uint64_t>(opt_number_arg(line, "ms").value_or(250), 5000);
    const double tone = static_cast<double>(opt_number_arg(line, "tone").value_or(440));
    std::vector<float> samples(16 * ms);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(0.25 * std::sin(2.0 * 3.141592653589793 * tone * static_cast<double>(i) / 16000.0));
    }
    if (auto stored = store_recording_audio(*id, samples); !stored) return std::unexpected(stored.error());
    // As the processing chain marks a recording whose audio it kept.
    auto marked = update_vorgang(*id, [](Vorgang& v) -> Status {
        v.hasAudio = true;
        return {};
    });
    if (!marked) return std::unexpected(marked.error());
    return nothing();
}

// {"heard", "corrected"}: the replacement for what was heard, added or changed.
Answer replacement(const json::Value& line) {
    auto heard = text_arg(line, "heard");
    auto corrected = text_arg(line, "corrected");
    if (!heard || !corrected) return bad_command("heard and corrected");
    auto saved = text::update_profile([&](text::Profile& p) -> Result<bool> {
        auto at = std::ranges::find(p.replacements, *heard, &text::Replacement::heard);
        if (at == p.replacements.end()) {
            p.replacements.push_back({*heard, *corrected, 1, 0});
        } else {
            at->corrected = *corrected;
            ++at->count;
        }
        return true;
    });
    if (!saved) return std::unexpected(saved.error());
    return nothing();
}

// {"id", "name", "instruction"} puts an own template; {"id", "deleted": true}
// leaves its deletion marker.
Answer template_put(const json::Value& line) {
    auto id = text_arg(line, "id");
    if (!id) return std::unexpected(id.error());
    const bool deleted = opt_bool_arg(line, "deleted").value_or(false);
    const auto name = opt_text_arg(line, "name");
    const auto instruction = opt_text_arg(line, "instruction");
    const std::uint64_t now = system_clock().now_ms();
    return from_status(llm::update_templates([&](std::vector<llm::Template>& list) -> Result<bool> {
        auto at = std::ranges::find(list, *id, &llm::Template::id);
        if (at == list.end()) {
            if (deleted) return false;
            llm::Template t;
            t.id = *id;
            t.name = name.value_or(*id);
            t.order = static_cast<std::uint32_t>(list.size());
            list.push_back(std::move(t));
            at = list.end() - 1;
        }
        if (name) at->name = *name;
        if (instruction) at->instruction = *instruction;
        at->deleted = deleted;
        at->updatedMs = now;
        return true;
    }));
}

// {"node", "text"}: the user's note on a knowledge node.
Answer knowledge_note(const json::Value& line) {
    auto node = text_arg(line, "node");
    auto text = text_arg(line, "text");
    if (!node || !text) return bad_command("node and text");
    return from_status(knowledge::commit_knowledge_state([&](knowledge::UserState& s, std::uint64_t now) -> Status {
        s.notes.insert_or_assign(*node, knowledge::Note{*text, now});
        return {};
    }));
}

// {"file"}: one bit flipped in the middle of that file of the data folder,
// and the knowledge caches dropped, as a restart would.
Answer damage(const json::Value& line) {
    auto file = text_arg(line, "file");
    if (!file || file->find("..") != std::string::npos) return bad_command("file");
    const std::filesystem::path path = data_path(*file);
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (bytes.size() < 2) return bad_command("file");
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    knowledge::clear_knowledge_caches();
    return nothing();
}

// The damage notices not yet shown, as store ids.
Answer damage_notices(const json::Value&) {
    json::Array stores;
    for (const auto& n : storage::pending_damage_notices()) stores.emplace_back(n.store);
    return json::Value(std::move(stores));
}

// ---- what the desktop would have shown -----------------------------------------------------

class CountingHandle final : public platform::AppHandle {
public:
    void emit_all(std::string_view event, std::string_view) override { count(event); }
    void emit_to(std::string_view, std::string_view event, std::string_view) override { count(event); }
    void show_main_window() override {}
    void request_exit(int) override {}
    json::Value counts() const {
        std::lock_guard lock(mutex_);
        json::Object o;
        for (const auto& [name, n] : counts_) o.emplace(name, json::unsigned_number(n));
        return json::Value(std::move(o));
    }

private:
    void count(std::string_view event) {
        std::lock_guard lock(mutex_);
        ++counts_[std::string(event)];
    }
    mutable std::mutex mutex_;
    std::map<std::string, std::uint64_t> counts_;
};

std::shared_ptr<CountingHandle>& counting_handle() {
    static std::shared_ptr<CountingHandle> handle;
    return handle;
}

platform::HeadlessShell& headless_shell() {
    static platform::HeadlessShell shell(platform::HeadlessShellOptions{.handle_termination_signals = false});
    return shell;
}

// As a desktop would: from then on events reach the counting handle and
// notifications a windowless shell.
Answer record_events(const json::Value&) {
    if (!counting_handle()) {
        counting_handle() = std::make_shared<CountingHandle>();
        platform::install_app_handle(counting_handle());
        account::set_account_shell(&headless_shell());
    }
    return nothing();
}

// {event: how often} since record_events.
Answer events(const json::Value&) {
    if (!counting_handle()) return json::Value(json::Object{});
    return counting_handle()->counts();
}

// The titles of the notifications shown so far.
Answer notifications(const json::Value&) {
    json::Array titles;
    for (const auto& n : headless_shell().notifications()) titles.emplace_back(n.title);
    return json::Value(std::move(titles));
}

}  // namespace

std::vector<ProbeCommand> content_probe_commands() {
    return {
        {"segment", segment},
        {"label", label},
        {"recording_labels", recording_labels},
        {"audio", audio},
        {"replacement", replacement},
        {"template", template_put},
        {"knowledge_note", knowledge_note},
        {"damage", damage},
        {"damage_notices", damage_notices},
        {"record_events", record_events},
        {"events", events},
        {"notifications", notifications},
    };
}

}  // namespace dovar::sync_probe
