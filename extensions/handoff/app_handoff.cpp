/*
 * Collects the file URIs of a request, gives them to the program and answers the request with
 * either complete or cancel. A running instance is tried first; the program is started only when
 * its bus name has no owner. Bus, registry and process work goes through the Workspace interface,
 * so the order of decisions lives here and the platform calls do not.
 */
#include "dovar/handoff/app_handoff.hpp"

namespace dovar::handoff {

namespace {

// A "file" URI given as text, compared as GLib parses schemes.
bool is_file_uri(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(text.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return scheme == "file";
}

}  // namespace

const Failure& AppHandoff::failure() {
    // The literal is split after \xBC because the following "b" is a hex digit and would be read
    // as part of the escape.
    static const Failure value{"org.kelpwerk.dovar-dediv.extension", 1,
                               "Dovar Ziror konnte die Dateien nicht \xC3\xBC" "bernehmen."};
    return value;
}

// Null providers are dropped here, so fileURLs can dereference each result without a check.
std::vector<std::shared_ptr<ItemProvider>> AppHandoff::providers(const std::vector<ExtensionItem>& items) {
    std::vector<std::shared_ptr<ItemProvider>> out;
    for (const auto& item : items)
        for (const auto& provider : item.attachments)
            if (provider) out.push_back(provider);
    return out;
}

std::optional<std::string> AppHandoff::fileURL(ItemProvider& provider) {
    const LoadedItem item = provider.load_file_url();
    if (const auto* url = std::get_if<LoadedUrl>(&item)) {
        if (is_file_uri(url->uri)) return url->uri;
        return std::nullopt;
    }
    if (const auto* data = std::get_if<LoadedData>(&item)) {
        if (is_file_uri(data->text)) return data->text;
    }
    return std::nullopt;
}

// Keeps the order and any duplicates. Entries that give no file URI are skipped silently: one file
// and one web address still make a request with one URI.
std::vector<std::string> AppHandoff::fileURLs(const std::vector<ExtensionItem>& items) {
    std::vector<std::string> urls;
    for (const auto& provider : providers(items)) {
        if (!provider->has_file_url()) continue;
        if (auto url = fileURL(*provider)) urls.push_back(std::move(*url));
    }
    return urls;
}

// A program next to the tool wins over the registered desktop entry.
std::optional<AppLocation> AppHandoff::containingAppURL(Workspace& workspace) {
    const std::filesystem::path candidate = workspace.own_folder() / "dovar-voice";
    if (workspace.is_executable_file(candidate)) return AppExecutable{candidate};
    if (auto entry = workspace.registered_application()) return *entry;
    return std::nullopt;
}

bool AppHandoff::open(std::span<const std::string> urls, Workspace& workspace) {
    if (urls.empty()) return false;
    switch (workspace.open_in_running(urls)) {
        case OpenOutcome::Opened: return true;
        // No start is tried here: a call that got no reply may still have reached the program, and
        // a start would hand over the files again.
        case OpenOutcome::Failed: return false;
        case OpenOutcome::NoOwner: break;
    }
    const auto app = containingAppURL(workspace);
    if (!app) return false;
    return workspace.start(*app, urls);
}

void AppHandoff::handle(ExtensionContext& context, Workspace& workspace) {
    const std::vector<std::string> urls = fileURLs(context.input_items());
    if (open(urls, workspace))
        context.complete_request();
    else
        context.cancel_request(failure());
}

}  // namespace dovar::handoff
