#pragma once
// The template commands: templates_list, template_save, template_delete,
// template_reset, templates_order and template_preview, the front-end's view
// of a template and the template it sends. All run synchronously; every
// change holds the template store's writer lock from load to save and
// announces "templates-changed" (null payload) after the lock is released.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/llm/templates.hpp"

namespace dovar::commands {

class Dispatcher;

// What the front-end sends ("input" of template_save, "draft" of
// template_preview). Missing booleans are false here.
struct TemplateInput {
    std::optional<std::string> id;  // none or empty: a new template
    std::string name;
    std::string instruction;
    bool markdown = false;
    bool sign = false;
    bool visible = false;

    bool operator==(const TemplateInput&) const = default;
};

// An object or a positional array in this order; every key optional.
constexpr auto json_record(std::type_identity<TemplateInput>) {
    using namespace json;
    using I = TemplateInput;
    return record("TemplateInput", field("id", &I::id, defaulted), field("name", &I::name, defaulted),
                  field("instruction", &I::instruction, defaulted), field("markdown", &I::markdown, defaulted),
                  field("sign", &I::sign, defaulted), field("visible", &I::visible, defaulted));
}

std::expected<TemplateInput, json::ReadError> read_template_input(json::Value value);

// The stored template with the instruction as shown, and whether a built-in
// differs from its defaults.
struct TemplateView {
    llm::Template shown;  // instruction: a built-in's base prompt when it has none of its own
    bool customized = false;

    bool operator==(const TemplateView&) const = default;
};

// A built-in whose instruction is not empty, or whose markdown or sign differ
// from its format's defaults; never an own template. visible does not count.
bool template_customized(const llm::Template& t);

// The view with the base prompts of the interface language ("de" German,
// every other code English).
TemplateView template_view(const llm::Template& t);

// The views of ordered_templates, or its load error.
Result<std::vector<TemplateView>> list_template_views();

// {"id", "name", "instruction", "markdown", "sign", "visible", "order",
// "builtin", "updatedMs", "deleted", "customized"}, appended to `out`.
void write_template_json(const TemplateView& view, std::string& out);
std::string write_template_list_json(std::span<const TemplateView> views);

// "templates-changed" with a null payload to every web view.
void emit_templates_changed();

// ---- The command bodies ------------------------------------------------------------
// Each answers its result or the AppError; the load error of the store ends
// every one before anything changes. The changing ones emit
// "templates-changed" after a successful save. `clock` gives every updatedMs.

Result<std::vector<TemplateView>> templates_list();
Result<TemplateView> template_save(const TemplateInput& input, const Clock& clock = system_clock());
Status template_delete(std::string_view id, const Clock& clock = system_clock());
Result<TemplateView> template_reset(std::string_view id, const Clock& clock = system_clock());
Result<std::vector<TemplateView>> templates_order(std::span<const std::string> ids,
                                                  const Clock& clock = system_clock());
// The refinement system prompt of the stored template, or of the draft under
// the id (with the stored template's builtin and order when there is one),
// for a context without a recording, with the date sentences on.
Result<std::string> template_preview(std::string_view id, const std::optional<TemplateInput>& draft);

// Registers the six commands with their diagnostics actions; `clock` must
// outlive the dispatcher.
Status register_template_commands(Dispatcher& dispatcher, const Clock& clock = system_clock());

}  // namespace dovar::commands
