#include "dovar/knowledge/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "dovar/common/blake3.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/knowledge/markdown_note.hpp"

namespace dovar::knowledge {
namespace {

enum class EntryType : std::uint8_t { File, Folder, Other };

// A listed name in the folder's name arena, with its first eight bytes as a
// big-endian key: comparing keys first orders most names without touching
// their bytes (a shorter name pads with zero bytes, which no name holds).
struct Entry {
    std::uint64_t key;
    std::uint32_t offset;  // into the arena; the name is NUL-terminated there
    std::uint32_t size;
    EntryType type;
};

std::uint64_t name_key(std::string_view name) noexcept {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        key = (key << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0U);
    }
    return key;
}

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// The folder's path joined with a name, as the path operator would join them.
std::string joined(const std::string& base, std::string_view name) {
    std::string out;
    out.reserve(base.size() + 1 + name.size());
    out = base;
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(name);
    return out;
}

// Walks the folder open at `fd` (taken over); `base` is its path as listed.
// Entries that can never be listed are dropped while reading, so that only
// Markdown files and folders are sorted; their relative order is the same.
std::optional<FileMetadata> metadata_of(const struct stat& st) {
    return FileMetadata{static_cast<std::uint64_t>(st.st_size), FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
}

void walk_fd(int fd, const std::string& base, std::uint32_t depth, std::vector<std::string>& out,
             std::vector<std::optional<FileMetadata>>* metadata) {
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return;
    }
    const int dfd = ::dirfd(dir.get());
    std::vector<Entry> entries;
    std::string arena;
    entries.reserve(64);
    arena.reserve(1024);
    while (const dirent* e = ::readdir(dir.get())) {
        // Hidden names (and "." and ".."): the lossy text form keeps a leading "." as it is.
        if (e->d_name[0] == '.') continue;
        EntryType type = e->d_type == DT_REG   ? EntryType::File
                         : e->d_type == DT_DIR ? EntryType::Folder
                                               : EntryType::Other;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISREG(st.st_mode) ? EntryType::File : S_ISDIR(st.st_mode) ? EntryType::Folder : EntryType::Other;
        }
        if (type == EntryType::Other) continue;
        const std::string_view name(e->d_name);
        if (type == EntryType::File && !is_markdown_name(name)) continue;
        if (type == EntryType::Folder && depth + 1 > kWalkMaxDepth) continue;
        entries.push_back({name_key(name), static_cast<std::uint32_t>(arena.size()),
                           static_cast<std::uint32_t>(name.size()), type});
        arena.append(name);
        arena.push_back('\0');
    }
    const auto name_of = [&](const Entry& e) { return std::string_view(arena.data() + e.offset, e.size); };
    std::ranges::sort(entries, [&](const Entry& a, const Entry& b) {
        if (a.key != b.key) return a.key < b.key;
        return name_of(a) < name_of(b);
    });
    for (const Entry& e : entries) {
        if (out.size() >= kWalkMaxFiles) return;
        if (e.type == EntryType::File) {
            out.emplace_back(joined(base, name_of(e)));
            if (metadata != nullptr) {
                // Relative to the open folder: the path is not looked up again.
                struct stat st {};
                metadata->push_back(::fstatat(dfd, arena.data() + e.offset, &st, 0) == 0 ? metadata_of(st)
                                                                                         : std::nullopt);
            }
            continue;
        }
        const int sub = ::openat(dfd, arena.data() + e.offset, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (sub < 0) continue;
        walk_fd(sub, joined(base, name_of(e)), depth + 1, out, metadata);
    }
}

// The last component up to its last "."; a name whose only "." leads is whole.
std::string file_stem_text(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return utf8_lossy(name);
    return utf8_lossy(std::string_view(name).substr(0, dot));
}

}  // namespace

void walk_linked_folder(const std::filesystem::path& folder, std::uint32_t depth, std::vector<std::string>& out) {
    if (depth > kWalkMaxDepth || out.size() >= kWalkMaxFiles) return;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    walk_fd(fd, folder.native(), depth, out, nullptr);
}

void walk_linked_folder(const std::filesystem::path& folder, std::uint32_t depth, std::vector<std::string>& out,
                        std::vector<std::optional<FileMetadata>>& metadata) {
    metadata.resize(out.size());
    metadata.reserve(4096);
    if (depth > kWalkMaxDepth || out.size() >= kWalkMaxFiles) return;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    walk_fd(fd, folder.native(), depth, out, &metadata);
}

std::uint64_t file_time_ms(std::optional<FileTime> time) noexcept {
    if (!time || time->seconds < 0) return 0;
    return static_cast<std::uint64_t>(time->seconds) * 1000 + static_cast<std::uint64_t>(time->nanoseconds) / 1'000'000;
}

std::optional<FileMetadata> read_file_metadata(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return metadata_of(st);
}

DocumentMeta collect_folder_document(const std::filesystem::path& path, std::string_view text,
                                     const FileMetadata& metadata, std::optional<std::string> linked_root,
                                     const Clock& clock) {
    const NoteTerms terms = extract_markdown_note_terms(text, file_stem_text(path));
    const std::uint64_t now = clock.now_ms();
    const std::uint64_t modified = file_time_ms(metadata.modified);
    DocumentMeta m;
    m.id = new_uuid_v7_text();
    m.title = terms.title;
    m.path = utf8_lossy(path.native());
    m.linkedRoot = std::move(linked_root);
    m.sizeBytes = metadata.size;
    m.modifiedMs = modified;
    m.createdMs = now;
    m.updatedMs = now;
    m.recordedMs = terms.date ? *terms.date : modified != 0 ? modified : now;
    m.contentHash = blake3_hex(text);
    return m;
}

}  // namespace dovar::knowledge
