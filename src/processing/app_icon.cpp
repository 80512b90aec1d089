/*
 * Turns an application id into a PNG data URL, from a disk cache when possible. load_app_icon
 * checks the id, looks for a cached file, and otherwise finds the desktop entry, renders its icon
 * and writes the cache file. An empty result stands for failure at whichever step it happened.
 */
#include "dovar/processing/app_icon.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "dovar/common/base64.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/desktop_entry.hpp"
#include "dovar/platform/focused_app.hpp"
#include "dovar/storage/durable.hpp"

namespace dovar::processing {
namespace {

namespace fs = std::filesystem;

bool id_char(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

std::string data_url(std::span<const std::uint8_t> png) {
    return "data:image/png;base64," + base64_encode(Base64::Standard, png);
}

// None when the file cannot be read whole.
std::optional<std::vector<std::uint8_t>> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::optional<platform::DesktopEntry> entry_for(std::string_view id) {
    const auto locator = platform::desktop_entry_locator();
    if (!locator) return std::nullopt;
    // A remembered path decides the result: by_id runs only when nothing is remembered for this
    // id, and its find is then remembered.
    if (auto file = platform::remembered_app_path(id)) return locator->from_file(*file);
    auto entry = locator->by_id(id);
    if (entry) platform::remember_app_path(id, entry->file);
    return entry;
}

}  // namespace

bool valid_app_icon_id(std::string_view id) noexcept {
    // The id becomes part of a file name. With no slash allowed it stays inside the cache folder:
    // ".." gives "...png", an ordinary name.
    if (id.empty()) return false;
    for (char c : id)
        if (!id_char(c)) return false;
    return true;
}

std::optional<std::string> load_app_icon(std::string_view id) {
    if (!valid_app_icon_id(id)) return std::nullopt;
    const fs::path folder = data_path("cache/icons");
    const fs::path cached = folder / (std::string(id) + ".png");

    struct stat st{};
    if (::stat(cached.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        auto bytes = read_file(cached);
        // An unreadable cached file ends the call; the icon is not rendered again.
        if (!bytes) return std::nullopt;
        return data_url(*bytes);
    }

    const auto entry = entry_for(id);
    if (!entry || !entry->icon) return std::nullopt;
    const auto renderer = platform::app_icon_renderer();
    if (!renderer) return std::nullopt;

    std::error_code ec;
    fs::create_directories(folder, ec);  // 0777 before the umask
    if (ec) return std::nullopt;
    const auto png = renderer->render_png(*entry->icon, kAppIconSize);
    // Nothing is cached for a failed or empty render, so the next call tries again.
    if (!png || png->empty()) return std::nullopt;
    // Through a temporary name: a cut-off write never becomes the icon for
    // good. Two calls for the same id each use their own; the later rename wins.
    const fs::path temp = folder / ("." + std::string(id) + "." + new_uuid_v4_text() + ".tmp");
    // A failed write fails the call too, although the rendered bytes are at hand.
    if (!storage::write_file_durably(cached, temp, std::as_bytes(std::span(*png)))) return std::nullopt;
    return data_url(*png);
}

}  // namespace dovar::processing
