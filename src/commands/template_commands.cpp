#include "dovar/commands/template_commands.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "dovar/commands/dispatch.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/llm/refine.hpp"
#include "dovar/llm/refine_context.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/text/display_name.hpp"
#include "dovar/text/user_text.hpp"

namespace dovar::commands {
namespace {

using llm::Template;

RecordingLanguage interface_language() {
    return text::language_from_code(current_ui_language()) == RecordingLanguage::De ? RecordingLanguage::De
                                                                                     : RecordingLanguage::En;
}

// The first template with this id that is not deleted.
Template* find_live(std::vector<Template>& templates, std::string_view id) {
    for (Template& t : templates) {
        if (!t.deleted && t.id == id) return &t;
    }
    return nullptr;
}

// An instruction that is one of the format's base prompts counts as none.
bool is_base_prompt(std::string_view instruction, text::RefineFormat format, RecordingLanguage ui) {
    for (const RecordingLanguage language : {ui, RecordingLanguage::De, RecordingLanguage::En}) {
        if (instruction == text::base_format_prompt(format, language)) return true;
    }
    return false;
}

TemplateView view_in(const Template& t, RecordingLanguage language) {
    TemplateView view;
    view.shown = t;
    if (t.builtin && t.instruction.empty()) view.shown.instruction = std::string(text::base_format_prompt(*t.builtin, language));
    view.customized = template_customized(t);
    return view;
}

std::vector<TemplateView> views_of(const std::vector<Template>& templates) {
    const RecordingLanguage language = interface_language();
    std::vector<TemplateView> views;
    views.reserve(templates.size());
    for (const Template& t : templates) views.push_back(view_in(t, language));
    return views;
}

Outcome view_answer(const Result<TemplateView>& view) {
    if (!view) return std::unexpected(view.error());
    std::string out;
    write_template_json(*view, out);
    return Reply::json_text(std::move(out));
}

Outcome list_answer(const Result<std::vector<TemplateView>>& views) {
    if (!views) return std::unexpected(views.error());
    return Reply::json_text(write_template_list_json(*views));
}

}  // namespace

std::expected<TemplateInput, json::ReadError> read_template_input(json::Value value) {
    return json::from_value<TemplateInput>(std::move(value));
}

bool template_customized(const Template& t) {
    if (!t.builtin) return false;
    return !t.instruction.empty() || t.markdown != llm::builtin_markdown_default(*t.builtin) ||
           t.sign != llm::builtin_sign_default(*t.builtin);
}

TemplateView template_view(const Template& t) { return view_in(t, interface_language()); }

Result<std::vector<TemplateView>> list_template_views() {
    auto templates = llm::ordered_templates();
    if (!templates) return std::unexpected(std::move(templates.error()));
    return views_of(*templates);
}

void write_template_json(const TemplateView& view, std::string& out) {
    json::Writer<std::string> w(out);
    w.begin_object();
    std::apply([&](const auto&... f) { (json::detail::write_field(w, view.shown, f), ...); },
               json::record_of<Template>.fields);
    w.key("customized");
    w.boolean(view.customized);
    w.end_object();
}

std::string write_template_list_json(std::span<const TemplateView> views) {
    std::string out = "[";
    for (std::size_t i = 0; i < views.size(); ++i) {
        if (i > 0) out += ',';
        write_template_json(views[i], out);
    }
    out += ']';
    return out;
}

void emit_templates_changed() { platform::emit_to_all_webviews("templates-changed", "null"); }

Result<std::vector<TemplateView>> templates_list() { return list_template_views(); }

Result<TemplateView> template_save(const TemplateInput& input, const Clock& clock) {
    const RecordingLanguage ui = interface_language();
    Template saved;
    auto changed = llm::update_templates([&](std::vector<Template>& templates) -> Result<bool> {
        const bool existing = input.id.has_value() && !input.id->empty();
        Template target;
        if (existing) {
            const Template* found = find_live(templates, *input.id);
            if (found == nullptr) return fail(ErrorCode::E_DATA_01);
            target = *found;
        } else {
            std::optional<std::uint32_t> highest;
            for (const Template& t : templates) {
                if (!t.deleted) highest = std::max(highest.value_or(0), t.order);
            }
            target.id = new_uuid_v7_text();
            // An order at the top of the range stays there rather than wrapping to 0.
            target.order = !highest ? 0 : *highest == std::numeric_limits<std::uint32_t>::max() ? *highest : *highest + 1;
            target.builtin = std::nullopt;
            target.deleted = false;
        }
        std::string instruction = text::sanitize_multiline_text(input.instruction);
        if (!target.builtin) {
            auto name = text::clean_display_name(input.name);
            if (!name) return std::unexpected(std::move(name.error()));
            if (instruction.empty()) return fail(ErrorCode::E_TEMPLATE_02);
            target.name = std::move(*name);
            target.instruction = std::move(instruction);
        } else {
            target.instruction = is_base_prompt(instruction, *target.builtin, ui) ? std::string() : std::move(instruction);
        }
        target.markdown = input.markdown;
        target.sign = input.sign;
        target.visible = input.visible;
        target.updatedMs = clock.now_ms();
        if (existing) {
            *find_live(templates, target.id) = target;
        } else {
            templates.push_back(target);
        }
        saved = std::move(target);
        return true;
    });
    if (!changed) return std::unexpected(std::move(changed.error()));
    emit_templates_changed();
    return view_in(saved, ui);
}

Status template_delete(std::string_view id, const Clock& clock) {
    auto changed = llm::update_templates([&](std::vector<Template>& templates) -> Result<bool> {
        Template* target = find_live(templates, id);
        if (target == nullptr) return fail(ErrorCode::E_DATA_01);
        if (target->builtin) return fail(ErrorCode::E_TEMPLATE_01);
        target->deleted = true;
        target->updatedMs = clock.now_ms();
        return true;
    });
    if (!changed) return changed;
    emit_templates_changed();
    return {};
}

Result<TemplateView> template_reset(std::string_view id, const Clock& clock) {
    Template reset;
    auto changed = llm::update_templates([&](std::vector<Template>& templates) -> Result<bool> {
        Template* target = find_live(templates, id);
        if (target == nullptr) return fail(ErrorCode::E_DATA_01);
        if (!target->builtin) return fail(ErrorCode::E_TEMPLATE_03);
        Template fresh = llm::builtin_template(*target->builtin, target->order);
        fresh.updatedMs = clock.now_ms();
        *target = fresh;
        reset = std::move(fresh);
        return true;
    });
    if (!changed) return std::unexpected(std::move(changed.error()));
    emit_templates_changed();
    return template_view(reset);
}

Result<std::vector<TemplateView>> templates_order(std::span<const std::string> ids, const Clock& clock) {
    auto changed = llm::update_templates([&](std::vector<Template>& templates) -> Result<bool> {
        const auto rank = [&](const Template& t) {
            return static_cast<std::size_t>(std::find(ids.begin(), ids.end(), t.id) - ids.begin());
        };
        std::stable_sort(templates.begin(), templates.end(), [&](const Template& a, const Template& b) {
            const std::size_t ra = rank(a);
            const std::size_t rb = rank(b);
            if (ra != rb) return ra < rb;
            return a.order < b.order;
        });
        const std::uint64_t now = clock.now_ms();
        for (std::size_t i = 0; i < templates.size(); ++i) {
            const auto order = static_cast<std::uint32_t>(i);
            if (templates[i].order == order) continue;
            templates[i].order = order;
            templates[i].updatedMs = now;
        }
        return true;
    });
    if (!changed) return std::unexpected(std::move(changed.error()));
    emit_templates_changed();
    return list_template_views();
}

Result<std::string> template_preview(std::string_view id, const std::optional<TemplateInput>& draft) {
    Template tmpl;
    if (!draft) {
        auto found = llm::find_template_by_id(id);
        if (!found) return std::unexpected(std::move(found.error()));
        tmpl = std::move(*found);
    } else {
        auto templates = llm::ordered_templates();
        if (!templates) return std::unexpected(std::move(templates.error()));
        tmpl.id = std::string(id);
        tmpl.name = draft->name;
        tmpl.instruction = text::sanitize_multiline_text(draft->instruction);
        tmpl.markdown = draft->markdown;
        tmpl.sign = draft->sign;
        tmpl.visible = draft->visible;
        for (const Template& t : *templates) {
            if (t.id != id) continue;
            tmpl.builtin = t.builtin;
            tmpl.order = t.order;
            break;
        }
    }
    const llm::RefineContext context = llm::build_refine_context(nullptr);
    return llm::build_refine_system_prompt(tmpl, context, true);
}

Status register_template_commands(Dispatcher& d, const Clock& clock) {
    const Clock* c = &clock;
    if (auto s = d.register_sync("templates_list", no_args, [] { return list_answer(templates_list()); }); !s) {
        return s;
    }
    if (auto s = d.register_sync(
            "template_save", args(TextArg<TemplateInput>{"input"}),
            [c](TemplateInput input) { return view_answer(template_save(input, *c)); },
            {.ui_action = "templates.save"});
        !s) {
        return s;
    }
    if (auto s = d.register_sync(
            "template_delete", args(Arg<std::string>{"id"}),
            [c](std::string id) { return template_delete(id, *c); }, {.ui_action = "templates.delete"});
        !s) {
        return s;
    }
    if (auto s = d.register_sync(
            "template_reset", args(Arg<std::string>{"id"}),
            [c](std::string id) { return view_answer(template_reset(id, *c)); }, {.ui_action = "templates.reset"});
        !s) {
        return s;
    }
    if (auto s = d.register_sync(
            "templates_order", args(Arg<std::vector<std::string>>{"ids"}),
            [c](std::vector<std::string> ids) { return list_answer(templates_order(ids, *c)); },
            {.ui_action = "templates.order"});
        !s) {
        return s;
    }
    return d.register_sync("template_preview", args(Arg<std::string>{"id"}, OptArg<TemplateInput>{"draft"}),
                           [](std::string id, std::optional<TemplateInput> draft) -> Outcome {
                               auto prompt = template_preview(id, draft);
                               if (!prompt) return std::unexpected(std::move(prompt.error()));
                               return Reply::json_text(detail::json_string(*prompt));
                           });
}

}  // namespace dovar::commands
