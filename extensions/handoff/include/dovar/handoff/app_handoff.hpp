#pragma once
// The file hand-over shared by dovar-share and dovar-quick-action: the file
// URIs a request carries go to the running dovar-voice in one Open call,
// without bringing it to the front.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovar::handoff {

inline constexpr std::string_view kApplicationId = "org.kelpwerk.dovar-voice";

struct Failure {
    std::string_view domain;
    int code;
    std::string_view description;
};

// What a provider's load delivers: a URI (from a path), the text of a URI
// given as data, or nothing (a failed load).
struct LoadedUrl {
    std::string uri;
};
struct LoadedData {
    std::string text;
};
using LoadedItem = std::variant<std::monostate, LoadedUrl, LoadedData>;

class ItemProvider {
public:
    virtual ~ItemProvider() = default;
    virtual bool has_file_url() const = 0;
    virtual LoadedItem load_file_url() = 0;
};

struct ExtensionItem {
    std::vector<std::shared_ptr<ItemProvider>> attachments;
};

// The request: its items, and exactly one of complete or cancel.
class ExtensionContext {
public:
    virtual ~ExtensionContext() = default;
    virtual const std::vector<ExtensionItem>& input_items() const = 0;
    virtual void complete_request() = 0;
    virtual void cancel_request(const Failure& failure) = 0;
};

// Where the program can be started from when no instance runs.
struct AppExecutable {
    std::filesystem::path path;
};
struct AppDesktopEntry {
    std::string id;  // "org.kelpwerk.dovar-voice.desktop"
};
using AppLocation = std::variant<AppExecutable, AppDesktopEntry>;

enum class OpenOutcome { Opened, NoOwner, Failed };

// The session bus, the application registry and program start.
class Workspace {
public:
    virtual ~Workspace() = default;
    // One org.freedesktop.Application.Open call with every URI.
    virtual OpenOutcome open_in_running(std::span<const std::string> uris) = 0;
    // The folder of the tool's own executable.
    virtual std::filesystem::path own_folder() = 0;
    virtual bool is_executable_file(const std::filesystem::path& path) = 0;
    // The registered desktop entry of the program, if any.
    virtual std::optional<AppDesktopEntry> registered_application() = 0;
    // Starts the program with the URIs as arguments; true once it owns its
    // bus name, false when it ends first or the wait runs out.
    virtual bool start(const AppLocation& app, std::span<const std::string> uris) = 0;
};

struct AppHandoff {
    AppHandoff() = delete;

    static void handle(ExtensionContext& context, Workspace& workspace);
    static std::vector<std::string> fileURLs(const std::vector<ExtensionItem>& items);
    static bool open(std::span<const std::string> urls, Workspace& workspace);
    static std::optional<AppLocation> containingAppURL(Workspace& workspace);
    static const Failure& failure();

private:
    static std::vector<std::shared_ptr<ItemProvider>> providers(const std::vector<ExtensionItem>& items);
    static std::optional<std::string> fileURL(ItemProvider& provider);
};

// ---- The GIO implementations the tools use.

// One command-line argument, read as GIO reads command-line file arguments.
class ArgumentProvider final : public ItemProvider {
public:
    explicit ArgumentProvider(std::string argument) : argument_(std::move(argument)) {}
    bool has_file_url() const override { return true; }
    LoadedItem load_file_url() override;

private:
    std::string argument_;
};

// The request of a tool: one item with one provider per argument, in order.
// Cancelling writes the failure's text to standard error.
class CommandLineContext final : public ExtensionContext {
public:
    CommandLineContext(int argc, char** argv);
    const std::vector<ExtensionItem>& input_items() const override { return items_; }
    void complete_request() override { status_ = 0; }
    void cancel_request(const Failure& failure) override;
    // 0 completed, 1 cancelled.
    int exit_status() const { return status_; }

private:
    std::vector<ExtensionItem> items_;
    int status_ = 1;
};

// The session bus through GDBus, the registry through GDesktopAppInfo.
class GioWorkspace final : public Workspace {
public:
    OpenOutcome open_in_running(std::span<const std::string> uris) override;
    std::filesystem::path own_folder() override;
    bool is_executable_file(const std::filesystem::path& path) override;
    std::optional<AppDesktopEntry> registered_application() override;
    bool start(const AppLocation& app, std::span<const std::string> uris) override;
};

// The body of both tools.
int run_handoff(int argc, char** argv);

}  // namespace dovar::handoff
