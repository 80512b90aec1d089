/*
 * Fetches the signed-in user and brings the local account state, profile name and avatar up to
 * date with it. The user record is saved first, and then empty local values are filled in; a name
 * or avatar that already exists is left alone. A remote avatar is downloaded just from the
 * configured cloud bases, decoded, cropped to a square and stored. The webviews hear about it when
 * the name or picture really changed.
 */
#include <filesystem>
#include <system_error>
#include <utility>

#include "dovar/account/account_api.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/text/profile.hpp"
#include "dovar/text/user_text.hpp"

namespace dovar::account {

namespace {

constexpr std::size_t kAccountNameChars = 120;

struct MeAnswer {
    Me me;
};

constexpr auto json_record(std::type_identity<MeAnswer>) {
    using namespace json;
    // Reads the user from under the "me" key, which must match the field in the query.
    return record("Answer", field("me", &MeAnswer::me));
}

CloudUser cloud_user_of(const Me& me) {
    CloudUser user;
    user.id = me.id;
    user.email = me.email;
    user.name = me.name;
    user.hasCustomAvatar = me.hasCustomAvatar;
    user.locale = me.locale;
    user.twoFactorEnabled = me.twoFactorEnabled;
    return user;
}

// A plain prefix test would be too wide. With base "a/b", the addresses "a/b" and "a/b/c" pass and
// "a/bc" doesn't, because the base must be followed by a slash or the end. An empty base is
// refused, since every address starts with it.
bool under_base(std::string_view address, std::string_view base) {
    if (base.empty() || !address.starts_with(base)) return false;
    return address.size() == base.size() || address[base.size()] == '/';
}

std::string trim_spaces(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    // Text of nothing but spaces ends here, so the search for the last character below always
    // finds one.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return std::string(text.substr(first, last - first + 1));
}

// The body of a plain GET under the size limit; none on any failure.
std::optional<std::string> download_avatar(const std::string& address) {
    const MonotonicTime started = account_clock().monotonic();
    auto client = account_http_client(address);
    if (!client) return std::nullopt;
    auto response = client->send(net::HttpRequest("GET", address));
    if (!response) return std::nullopt;
    log_cloud_network_event("files.get", response->status(), started);
    if (response->status() < 200 || response->status() > 299) return std::nullopt;
    auto body = response->read_all(kAvatarDownloadLimit);
    if (!body) return std::nullopt;
    return std::move(*body);
}

// Fills an empty profile name from the account's; whether it was saved.
// A save that fails ends the refresh without further changes.
std::optional<bool> fill_profile_name(std::string_view account_name) {
    const std::string clean = text::sanitize_single_line_text(account_name, kAccountNameChars);
    bool changed = false;
    auto saved = text::update_profile([&](text::Profile& profile) -> Result<bool> {
        // Either name part being set counts as the user's own choice and blocks the fill.
        // Returning false reports that the profile wasn't changed.
        if (!profile.firstName.empty() || !profile.lastName.empty() || clean.empty()) return false;
        const auto space = clean.find(' ');
        if (space == std::string::npos) {
            profile.firstName = clean;
        } else {
            // Splits at the first space: "One Two Three" gives first name "One" and last name "Two
            // Three".
            profile.firstName = trim_spaces(std::string_view(clean).substr(0, space));
            profile.lastName = trim_spaces(std::string_view(clean).substr(space + 1));
        }
        changed = true;
        return true;
    });
    if (!saved) return std::nullopt;
    return changed;
}

bool store_downloaded_avatar(const std::string& bytes) {
    // Looked at again although the caller checked before the download, because a picture may have
    // been set in the meantime and must not be replaced.
    if (avatar_file_exists()) return false;
    auto decoded = decode_image(as_bytes(bytes));
    if (!decoded) return false;
    return store_avatar_image(centre_square(*decoded)).has_value();
}

}  // namespace

// The error-code overload doesn't throw for file system errors; a path that can't be examined
// counts as no avatar.
bool avatar_file_exists() {
    std::error_code ec;
    return std::filesystem::is_regular_file(text::avatar_path(), ec);
}

bool is_cloud_address(std::string_view address, const CloudBase& base) {
    return under_base(address, base.api) || under_base(address, base.webApp);
}

// Expects tightly packed rows of width * 4 bytes. A 6x3 picture gives side 3, left 1 and top 0:
// one column is dropped on the left and two on the right. Row 0 is then copied from byte 4 and row
// 1 from byte (6 + 1) * 4 = 28.
RgbaImage centre_square(const RgbaImage& image) {
    const std::uint32_t side = std::min(image.width, image.height);
    const std::uint32_t left = (image.width - side) / 2;
    const std::uint32_t top = (image.height - side) / 2;
    RgbaImage out;
    out.width = side;
    out.height = side;
    out.pixels.resize(static_cast<std::size_t>(side) * side * 4);
    for (std::uint32_t y = 0; y < side; ++y) {
        const std::size_t from = (static_cast<std::size_t>(top + y) * image.width + left) * 4;
        std::copy_n(image.pixels.begin() + static_cast<std::ptrdiff_t>(from), static_cast<std::size_t>(side) * 4,
                    out.pixels.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * side * 4));
    }
    return out;
}

asio::awaitable<Result<Me>> refresh_profile() {
    auto query = account_graphql(std::string(kMeQuery));
    auto data = co_await std::move(query);
    if (!data) co_return std::unexpected(std::move(data.error()));
    auto answer = json::from_value<MeAnswer>(std::move(*data));
    if (!answer) co_return fail(ErrorCode::E_ACCOUNT_01);
    Me me = std::move(answer->me);

    // The lambda holds its own copy of me, since the original is returned after the work is done.
    auto work = run_blocking([me]() -> Status {
        // Saved before the steps that can fail later, so the user record is current even if the
        // base, the download or the name fill fails.
        if (auto saved = modify_account_state([&](AccountState& s) { s.user = cloud_user_of(me); }); !saved) {
            return saved;
        }
        auto base = resolve_cloud_base();
        if (!base) return std::unexpected(std::move(base.error()));

        std::optional<std::string> avatar;
        if (me.avatarUrl && me.hasCustomAvatar && !avatar_file_exists() && is_cloud_address(*me.avatarUrl, *base)) {
            // A failed download leaves avatar empty and doesn't stop the name from being filled.
            avatar = download_avatar(*me.avatarUrl);
        }
        const std::optional<bool> named = fill_profile_name(me.name);
        // The profile couldn't be saved, so the downloaded avatar is dropped too. The refresh
        // still counts as a success, because the user record was stored.
        if (!named) return {};
        bool changed = *named;
        if (avatar && store_downloaded_avatar(*avatar)) changed = true;
        if (changed && platform::app_handle()) platform::emit_to_all_webviews("profile-changed", "null");
        return {};
    });
    auto done = co_await std::move(work);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return me;
}

}  // namespace dovar::account
