/*
 * Cleans, merges, stores and loads the user profile in a sealed file, and turns it into JSON
 * together with the avatar image. The saving functions take ProfileLock, read the stored profile
 * first so that an unreadable file refuses the change, and finish in save_profile_unchecked, which
 * cleans the data and writes it. A successful write only sets a thread-local flag; the outermost
 * ProfileLock turns that flag into one sync journal entry after it has released the mutex.
 * Cleaning keeps the learned terms a subset of the terms, which the merge relies on to drop terms
 * the sender has removed.
 */
#include "dovar/text/profile.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "dovar/common/base64.hpp"
#include "dovar/common/bytes.hpp"
#include "dovar/common/json_reader.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/text/unicode.hpp"
#include "dovar/text/user_text.hpp"
#include "store_labels.h"

namespace dovar::text {
namespace fs = std::filesystem;

namespace {

// Re-entrant so that a caller holding the lock can still call save_profile;
// the journal entry waits until the outermost holder lets go.
std::recursive_mutex& profile_mutex() {
    static std::recursive_mutex m;
    return m;
}
// Number of ProfileLock objects alive on this thread. Being thread-local, it needs no protection
// of its own.
thread_local int t_lock_depth = 0;
// Several saves under one outer lock share this flag and so lead to a single journal entry.
thread_local bool t_journal_pending = false;

// The status is taken without following links, so a symbolic link gives false, as does a missing
// path.
bool is_regular_file_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec)) && !ec;
}

// Lower-cased texts of what has been kept so far, for the case-blind checks.
struct FoldedSet {
    // Position matters: clean_terms adds entry i together with kept term i, and clean_learned uses
    // the index to find the term's spelling.
    std::vector<std::string> folded;

    bool contains(std::string_view lower) const { return std::find(folded.begin(), folded.end(), lower) != folded.end(); }
    // Returns the size of the set when nothing is found.
    std::size_t index_of(std::string_view lower) const {
        return static_cast<std::size_t>(std::find(folded.begin(), folded.end(), lower) - folded.begin());
    }
};

// Splits each entry at commas, semicolons and line feeds and keeps the first spelling of each
// term. For example, "Fjord,fjord;Moor" gives "Fjord" and "Moor". The caller's set is filled in
// step with the result, so it must start out empty.
std::vector<std::string> clean_terms(const std::vector<std::string>& terms, FoldedSet& folded) {
    std::vector<std::string> kept;
    for (const std::string& entry : terms) {
        std::size_t begin = 0;
        // With "a," the second round starts at 2, equal to the size, and sees an empty piece;
        // begin then becomes 3 and the loop ends.
        while (begin <= entry.size()) {
            std::size_t end = entry.find_first_of(",;\n", begin);
            if (end == std::string::npos) end = entry.size();
            // Empty pieces and duplicates take no place, because only kept terms count towards the
            // limit.
            if (kept.size() >= kProfileMaxTerms) return kept;
            std::string piece =
                sanitize_single_line_text(std::string_view(entry).substr(begin, end - begin), kProfileTermMaxChars);
            if (!piece.empty()) {
                std::string lower = to_lowercase(piece);
                if (!folded.contains(lower)) {
                    folded.folded.push_back(std::move(lower));
                    kept.push_back(std::move(piece));
                }
            }
            begin = end + 1;
        }
    }
    return kept;
}

// Keeps only learned entries that are also terms, without duplicates, in learned order but in the
// spelling of the term. With the term "Fjord", learned entries "FJORD" and "Moor" become just
// "Fjord".
std::vector<std::string> clean_learned(const std::vector<std::string>& learned, const std::vector<std::string>& terms,
                                       const FoldedSet& folded_terms) {
    std::vector<std::string> kept;
    FoldedSet seen;
    for (const std::string& entry : learned) {
        std::string lower = to_lowercase(sanitize_single_line_text(entry, kProfileTermMaxChars));
        const std::size_t at = folded_terms.index_of(lower);
        // An index equal to terms.size() means not found, which holds only while the folded set
        // and the terms have the same length.
        if (at == terms.size() || seen.contains(lower)) continue;
        seen.folded.push_back(std::move(lower));
        kept.push_back(terms[at]);
    }
    return kept;
}

// Reduces the list to one replacement per heard text, compared without case. Entries with an empty
// side, or whose sides differ only in case, are dropped. If "Fjort" at time 10 is followed by
// "fjort" at time 20, the second takes over the first one's slot; its count is its own, not the
// sum.
std::vector<Replacement> clean_replacements(const std::vector<Replacement>& replacements) {
    std::vector<Replacement> kept;
    std::vector<std::string> kept_heard;  // lower-cased, beside `kept`
    for (const Replacement& r : replacements) {
        Replacement c;
        c.heard = sanitize_single_line_text(r.heard, kProfileTermMaxChars);
        c.corrected = sanitize_single_line_text(r.corrected, kProfileTermMaxChars);
        c.count = std::max<std::uint32_t>(r.count, 1);
        c.lastMs = r.lastMs;
        if (c.heard.empty() || c.corrected.empty()) continue;
        std::string heard_lower = to_lowercase(c.heard);
        if (heard_lower == to_lowercase(c.corrected)) continue;
        auto it = std::find(kept_heard.begin(), kept_heard.end(), heard_lower);
        if (it == kept_heard.end()) {
            kept_heard.push_back(std::move(heard_lower));
            kept.push_back(std::move(c));
            continue;
        }
        // The key in kept_heard needs no update when the entry is exchanged, since both have the
        // same lower-cased heard text.
        Replacement& old = kept[static_cast<std::size_t>(it - kept_heard.begin())];
        // The later entry wins a tie.
        if (c.lastMs >= old.lastMs) old = std::move(c);
    }
    return kept;
}

// Terms come first because the learned list is checked against them. Pruning comes last, so that
// duplicates and invalid replacements do not push out valid ones.
Profile clean_profile(const Profile& in) {
    Profile out;
    FoldedSet folded_terms;
    out.terms = clean_terms(in.terms, folded_terms);
    out.learned = clean_learned(in.learned, out.terms, folded_terms);
    out.firstName = sanitize_single_line_text(in.firstName, kProfileNameMaxChars);
    out.lastName = sanitize_single_line_text(in.lastName, kProfileNameMaxChars);
    out.jobTitle = sanitize_single_line_text(in.jobTitle, kProfileJobMaxChars);
    out.company = sanitize_single_line_text(in.company, kProfileJobMaxChars);
    out.replacements = clean_replacements(in.replacements);
    prune_learned_replacements(out.replacements);
    return out;
}

// Shared by the sealed file and the JSON for callers, so a key changed here changes both. The
// caller opens and closes the object, which lets write_profile_json add the avatar.
template <class W>
void write_profile_members(W& w, const Profile& p) {
    using json::Codec;
    w.key("firstName");
    w.string(p.firstName);
    w.key("lastName");
    w.string(p.lastName);
    w.key("jobTitle");
    w.string(p.jobTitle);
    w.key("company");
    w.string(p.company);
    w.key("terms");
    Codec<std::vector<std::string>>::write(w, p.terms);
    w.key("learned");
    Codec<std::vector<std::string>>::write(w, p.learned);
    w.key("replacements");
    Codec<std::vector<Replacement>>::write(w, p.replacements);
}

}  // namespace

fs::path profile_path() { return data_path("profil/profil.bin"); }
fs::path avatar_path() { return data_path("profil/bild.bin"); }

ProfileLock::ProfileLock() {
    profile_mutex().lock();
    ++t_lock_depth;
}

// In update_profile the save takes a second lock: going from depth 2 to 1 leaves the flag alone,
// going from 1 to 0 consumes it.
ProfileLock::~ProfileLock() {
    if (--t_lock_depth > 0) {
        profile_mutex().unlock();
        return;
    }
    const bool journal = std::exchange(t_journal_pending, false);
    profile_mutex().unlock();
    // Runs after the unlock, so that the sync hook is not called with the profile mutex held.
    if (journal) storage::record_sync_change(storage::ObjectKind::Profile);
}

namespace {

// The stored profile; the empty one when there is no file, "E-APP-03" for a
// file that does not open or parse, the reader's error otherwise.
Result<Profile> read_profile_file() {
    const fs::path path = profile_path();
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // Tested before ec, because a missing file may also set ec; in the other order a profile that
    // was never saved would be an error.
    if (status.type() == fs::file_type::not_found) return Profile{};
    if (ec) return std::unexpected(app_error_from_io(ec));
    if (!fs::is_regular_file(status)) return Profile{};
    auto plain = storage::read_sealed_file(path, storage::labels::kProfile);
    if (!plain) return std::unexpected(std::move(plain.error()));
    auto profile = json::from_text<Profile>(as_text(*plain));
    if (!profile) return fail(ErrorCode::E_APP_03);
    return std::move(*profile);
}

// With the profile lock held: the profile a change starts from. A damaged
// file is kept aside first and the change starts from the empty profile; a
// file that could not be read for another reason refuses the change.
Result<Profile> load_profile_for_change() {
    return storage::recover_damaged(read_profile_file(), profile_path(), "profile");
}

// Does not look at the stored file, so callers first run load_profile_for_change under their own
// lock. Returns the cleaned profile, which may differ from the one passed in.
Result<Profile> save_profile_unchecked(const Profile& profile) {
    Profile cleaned = clean_profile(profile);
    SecureBytes plain;
    json::Writer<SecureBytes> w(plain);
    w.begin_object();
    write_profile_members(w, cleaned);
    w.end_object();
    ProfileLock lock;
    if (auto written = storage::write_sealed_file(profile_path(), plain, storage::labels::kProfile); !written) {
        return std::unexpected(std::move(written.error()));
    }
    // Reached only after a successful write, so a failed one requests no journal entry.
    t_journal_pending = true;
    return cleaned;
}

}  // namespace

// The first read takes no lock. Only damage leads to the lock and a second read, since another
// thread may have replaced the file in the meantime.
Result<Profile> load_profile_checked() {
    auto read = read_profile_file();
    if (read || !storage::is_damage_error(read.error())) return read;
    ProfileLock lock;
    return load_profile_for_change();
}

// An error looks like an empty profile here; load_profile_checked tells the two apart.
Profile load_profile() { return load_profile_checked().value_or(Profile{}); }

Result<Profile> save_profile(const Profile& profile) {
    ProfileLock lock;
    // The loaded content is not used. The read is a gate that keeps a file which could not be read
    // from being overwritten.
    if (auto base = load_profile_for_change(); !base) return std::unexpected(std::move(base.error()));
    return save_profile_unchecked(profile);
}

// Holds the lock from reading to writing, so changes by other threads that take it cannot fall in
// between. The callback edits the profile and answers true to save or false to leave the file as
// it is; its error is passed on.
Result<Profile> update_profile(const ProfileChange& change) {
    ProfileLock lock;
    auto base = load_profile_for_change();
    if (!base) return std::unexpected(std::move(base.error()));
    Profile loaded = std::move(*base);
    // Edited as a copy, so that edits followed by false do not show up in the returned profile.
    Profile changed = loaded;
    auto save = change(changed);
    if (!save) return std::unexpected(std::move(save.error()));
    if (!*save) return loaded;
    return save_profile_unchecked(changed);
}

void prune_learned_replacements(std::vector<Replacement>& replacements) {
    if (replacements.size() <= kProfileMaxReplacements) return;
    // Removing the oldest one at a time is the same as keeping the newest 300,
    // where of equal times the later entries stay.
    std::vector<std::size_t> order(replacements.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return replacements[a].lastMs < replacements[b].lastMs; });
    // With 302 entries and a limit of 300, the first two indexes in time order are marked. The
    // marks let the remaining entries keep their list order.
    std::vector<bool> drop(replacements.size(), false);
    for (std::size_t i = 0; i < replacements.size() - kProfileMaxReplacements; ++i) drop[order[i]] = true;
    std::size_t out = 0;
    for (std::size_t i = 0; i < replacements.size(); ++i) {
        if (drop[i]) continue;
        // The check avoids moving an element onto itself before the first gap.
        if (out != i) replacements[out] = std::move(replacements[i]);
        ++out;
    }
    replacements.resize(out);
}

bool eq_after_lowercase(std::string_view a, std::string_view b) {
    if (a == b) return true;
    return to_lowercase(a) == to_lowercase(b);
}

// Returns the entries of a that b lacks when case is ignored, in their own spelling and order. For
// a with "Fjord" and "Moor" and b with "moor", the result is "Fjord".
std::vector<std::string> next_new_term(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    FoldedSet folded_b;
    for (const std::string& e : b) folded_b.folded.push_back(to_lowercase(e));
    std::vector<std::string> out;
    for (const std::string& e : a) {
        if (!folded_b.contains(to_lowercase(e))) out.push_back(e);
    }
    return out;
}

// A missing or unreadable avatar leaves the field unset and does not hold back the profile.
ProfileView load_profile_with_avatar() {
    ProfileView view;
    view.profile = load_profile();
    const fs::path path = avatar_path();
    if (!is_regular_file_no_follow(path)) return view;
    auto plain = storage::read_sealed_file(path, storage::labels::kAvatar);
    if (!plain) return view;
    view.avatar = "data:image/webp;base64," + base64_encode(Base64::Standard, *plain);
    return view;
}

std::string write_profile_json(const ProfileView& view) {
    std::string out;
    json::Writer<std::string> w(out);
    w.begin_object();
    write_profile_members(w, view.profile);
    w.key("avatar");
    if (view.avatar) {
        w.string(*view.avatar);
    } else {
        w.null();
    }
    w.end_object();
    return out;
}

std::expected<Profile, json::ReadError> profile_from_value(json::Value value) {
    return json::from_value<Profile>(std::move(value));
}

std::expected<std::vector<Replacement>, json::ReadError> parse_profile_input(json::Value value) {
    return json::from_value<std::vector<Replacement>>(std::move(value));
}

// Combines a profile sent by a caller with the stored one. Names, job and terms come from the
// sender, learned terms from both sides, and replacements from the stored profile only;
// sent.replacements is not used.
Result<Profile> merge_and_save_profile(const Profile& sent) {
    ProfileLock lock;
    auto base = load_profile_for_change();
    if (!base) return std::unexpected(std::move(base.error()));
    const Profile stored = std::move(*base);
    // A stored learned term that the sent terms no longer contain counts as deleted. If "Fjord" is
    // learned but not sent, a stored replacement of "Fjort" by "Fjord" goes as well.
    const std::vector<std::string> removed = next_new_term(stored.learned, sent.terms);

    Profile merged;
    merged.firstName = sent.firstName;
    merged.lastName = sent.lastName;
    merged.jobTitle = sent.jobTitle;
    merged.company = sent.company;
    merged.terms = sent.terms;

    // Deleted terms are still in this list; clean_learned takes them out during the save, because
    // they are not among merged.terms.
    merged.learned = stored.learned;
    FoldedSet collected;
    for (const std::string& e : merged.learned) collected.folded.push_back(to_lowercase(e));
    for (const std::string& e : sent.learned) {
        std::string lower = to_lowercase(e);
        if (collected.contains(lower)) continue;
        collected.folded.push_back(std::move(lower));
        merged.learned.push_back(e);
    }

    FoldedSet removed_folded;
    for (const std::string& e : removed) removed_folded.folded.push_back(to_lowercase(e));
    for (const Replacement& r : stored.replacements) {
        if (!removed_folded.contains(to_lowercase(r.corrected))) merged.replacements.push_back(r);
    }
    return save_profile_unchecked(merged);
}

Status profile_avatar_remove() {
    const fs::path path = avatar_path();
    if (!is_regular_file_no_follow(path)) return {};
    std::error_code ec;
    // A file that vanished since the check is no error for remove, so the result is still success.
    fs::remove(path, ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    return {};
}

}  // namespace dovar::text
