#pragma once
// The user's profile ("profil/profil.bin") and avatar ("profil/bild.bin"):
// names, the terms the models must spell exactly, the terms learned from
// edits and the learned vocabulary replacements.
//
// Every reader loads and unseals the file; nothing is cached. Every
// read-change-write holds the one profile lock from load to save, through
// `ProfileLock` or `update_profile`, so that learning, the profile commands
// and sync write-back never lose each other's changes. `load_profile` alone
// takes no lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_value.hpp"

namespace dovar::text {

inline constexpr std::size_t kProfileNameMaxChars = 60;     // firstName, lastName
inline constexpr std::size_t kProfileJobMaxChars = 80;      // jobTitle, company
inline constexpr std::size_t kProfileTermMaxChars = 40;     // terms, learned, heard, corrected
inline constexpr std::size_t kProfileMaxTerms = 150;
inline constexpr std::size_t kProfileMaxReplacements = 300;

struct Replacement {
    std::string heard;
    std::string corrected;
    std::uint32_t count = 0;
    std::uint64_t lastMs = 0;

    bool operator==(const Replacement&) const = default;
};

// Members in stored key order.
struct Profile {
    std::string firstName;
    std::string lastName;
    std::string jobTitle;
    std::string company;
    std::vector<std::string> terms;
    std::vector<std::string> learned;  // oldest first; a subset of terms after every save
    std::vector<Replacement> replacements;

    bool operator==(const Profile&) const = default;
};

// What the front-end receives: the profile and the avatar as a data URL.
struct ProfileView {
    Profile profile;
    std::optional<std::string> avatar;  // "data:image/webp;base64,…"; none when absent or unreadable

    bool operator==(const ProfileView&) const = default;
};

// Every key optional (absent: empty); objects or positional arrays; a key
// given twice is an error.
constexpr auto json_record(std::type_identity<Replacement>) {
    using namespace json;
    using R = Replacement;
    return record("Replacement", field("heard", &R::heard, defaulted), field("corrected", &R::corrected, defaulted),
                  field("count", &R::count, defaulted), field("lastMs", &R::lastMs, defaulted));
}

constexpr auto json_record(std::type_identity<Profile>) {
    using namespace json;
    using P = Profile;
    return record("Profile", field("firstName", &P::firstName, defaulted), field("lastName", &P::lastName, defaulted),
                  field("jobTitle", &P::jobTitle, defaulted), field("company", &P::company, defaulted),
                  field("terms", &P::terms, defaulted), field("learned", &P::learned, defaulted),
                  field("replacements", &P::replacements, defaulted));
}

std::filesystem::path profile_path();  // data folder, "profil/profil.bin"
std::filesystem::path avatar_path();   // data folder, "profil/bild.bin"

// The stored profile; the empty profile when the file is absent, unreadable,
// sealed under another key or not a profile. Takes no lock.
Profile load_profile();
// The same, except that a file that cannot be read for a reason that may pass
// (the keyring locked, an I/O error) answers the reader's error: for a reader
// that must not take that for an empty profile. Takes the lock only to keep
// a damaged file aside.
Result<Profile> load_profile_checked();

// Cleans and limits the profile, seals and writes it, and returns what was
// written. Takes the profile lock for the write; when the calling thread
// already holds a `ProfileLock`, the change is journaled as "profile" once the
// outermost lock is released, otherwise right after the write.
// E-APP-03 when the JSON cannot be written; write errors unchanged.
Result<Profile> save_profile(const Profile& profile);

// The one profile lock. Hold it from `load_profile` to `save_profile` for a
// read-change-write; re-entrant on one thread. Never hold it while calling
// into another area, sending events or waiting on a model.
class ProfileLock {
public:
    ProfileLock();
    ~ProfileLock();
    ProfileLock(const ProfileLock&) = delete;
    ProfileLock& operator=(const ProfileLock&) = delete;
};

// Returns whether the profile should be saved; an error leaves the file as it was.
using ProfileChange = std::function<Result<bool>(Profile& profile)>;

// Load, change and save under the profile lock; the change is journaled after
// the lock is released. The profile as saved (or as loaded when the change
// asks for no save), or the change's or the save's error.
Result<Profile> update_profile(const ProfileChange& change);

// While more than 300 remain, removes the entry with the smallest lastMs (the
// first of equal ones); the others keep their order.
void prune_learned_replacements(std::vector<Replacement>& replacements);

// Both texts equal after full Unicode lower-casing.
bool eq_after_lowercase(std::string_view a, std::string_view b);

// Copies of the entries of `a` that equal ignoring case no entry of `b`, in `a`'s order.
std::vector<std::string> next_new_term(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The profile with the avatar file, when it exists and opens, as a data URL.
ProfileView load_profile_with_avatar();

// {firstName, …, replacements, avatar}, keys in that order.
std::string write_profile_json(const ProfileView& view);

// A profile sent by the front-end, in either JSON form, or the reader's error
// (the command layer turns it into its argument error).
std::expected<Profile, json::ReadError> profile_from_value(json::Value value);
// The "replacements" of such a value: an array of objects or positional arrays.
std::expected<std::vector<Replacement>, json::ReadError> parse_profile_input(json::Value value);

// The body of the command `profile_save` from loading to saving: the stored
// learned list and replacements are the base, learned terms no longer among
// the sent terms go together with their replacements, and the sent names and
// terms are taken. The profile as saved, or the save's error. Holds the
// profile lock throughout.
Result<Profile> merge_and_save_profile(const Profile& sent);

// Deletes "bild.bin" when it is a regular file; E-APP-02 when that fails.
Status profile_avatar_remove();

}  // namespace dovar::text
