/*
 * Keeps the index of knowledge documents and gives access to their texts. The index is one sealed
 * file mirrored by an immutable list in memory; readers share that list, while an update changes a
 * copy, saves it and then swaps it in. The writer lock is taken before the cache lock, and journal
 * entries are made after the writer lock is released. Imported texts live in sealed files of their
 * own, whereas linked documents are read from their folder by a walk that follows no links below
 * the root. Markdown read from outside the store is limited in size and must be valid UTF-8.
 */
#include "dovar/knowledge/documents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "dovar/common/json_writer.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "store/frame.h"
#include "store_labels.h"

namespace dovar::knowledge {
namespace {

using detail::FileStamp;

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) { return detail::file_stamp(path); }

// The three pointers and stamps describe one and the same list and change together under the
// mutex. The list is const and shared, so a reader that has taken the pointer keeps a valid
// snapshot after the cache moves on.
struct DocumentsCache {
    std::mutex mutex;
    std::shared_ptr<const std::vector<DocumentMeta>> list;
    // The plaintext this process last saved of exactly `list`, so that saving
    // the list unchanged again needs no second serialisation.
    std::shared_ptr<const SecureBytes> saved;
    // The index file as it was when it was read or saved as exactly `list`:
    // while the file still has this stamp it holds the list already, and an
    // unchanged save has nothing to write.
    std::optional<FileStamp> stamp;
};

DocumentsCache& documents_cache() {
    static DocumentsCache c;
    return c;
}

// Held across every read-change-save of the index.
std::mutex& documents_writer() {
    // The cache mutex is not enough for this, since it is released between loading the list and
    // replacing it; two updates could then start from the same list and one would lose its change.
    static std::mutex m;
    return m;
}

// Plain counters that order no other data, which is why relaxed increments are enough; the testing
// functions at the end read them.
std::atomic<std::uint64_t> g_index_reads{0};
std::atomic<std::uint64_t> g_markdown_opens{0};

// Sole owner of a descriptor. The move operations suppress copying and leave -1 behind, so a
// descriptor is closed exactly once.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        // Without this test a self-move would close the descriptor and keep -1.
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

AppError io_error(int err) { return app_error_from_io(std::error_code(err, std::generic_category())); }

// Reads an open Markdown file: its size again on the descriptor, then at most
// one byte past the cap, so that a file growing since the first look cannot
// get through.
Result<std::string> read_open_markdown(const Fd& fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno));
    // Opening a folder read-only succeeds, so the type has to be checked on the descriptor; a
    // folder gets its own error code.
    if (!S_ISREG(st.st_mode)) return std::unexpected(io_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxDocumentBytes) return fail(ErrorCode::E_BRAIN_01);
    std::string text;
    // The extra byte lets an unchanged file finish without growing the buffer: for 100 bytes the
    // buffer has 101, the first read can fill 100 and the next returns 0.
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == text.size()) {
            // A full buffer larger than the cap already proves the file too long. Otherwise it
            // grows, for instance from 101 to 4298 bytes, but never beyond the cap plus one.
            if (text.size() > kMaxDocumentBytes) break;
            text.resize(std::min<std::size_t>(kMaxDocumentBytes + 1, text.size() * 2 + 4096));
        }
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0) {
            // A read interrupted by a signal has transferred nothing and is simply repeated.
            if (errno == EINTR) continue;
            return std::unexpected(io_error(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Leaving the loop with a full buffer means one byte too many was read, so the text is refused
    // rather than cut short.
    if (got > kMaxDocumentBytes) return fail(ErrorCode::E_BRAIN_01);
    text.resize(got);
    if (!utf8_valid(text)) return fail(ErrorCode::E_BRAIN_02);
    return text;
}

// A link where a folder or file was expected (ELOOP, or ENOTDIR for
// O_DIRECTORY) is refused like a path outside the root.
AppError open_error(int err) {
    return err == ELOOP || err == ENOTDIR ? app_error(ErrorCode::E_DATA_01) : io_error(err);
}

// The components of `path` below `root` (whole components, none ".", ".."
// or empty), or none when it does not lie below it.
std::optional<std::vector<std::string>> components_below(std::string_view root, std::string_view path) {
    while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
    if (root.empty() || root.front() != '/') return std::nullopt;
    std::string_view rest;
    if (root == "/") {
        if (!path.starts_with('/')) return std::nullopt;
        rest = path.substr(1);
    } else {
        // The separator test stops a root "/notes" from matching "/notes-old/a.md". The root
        // itself is refused too, as nothing lies below it.
        if (!path.starts_with(root) || path.size() <= root.size() || path[root.size()] != '/') return std::nullopt;
        rest = path.substr(root.size() + 1);
    }
    std::vector<std::string> parts;
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        // Doubled and trailing slashes produce an empty part and are refused. With root "/docs",
        // the path "/docs/x/a.md" yields "x" and "a.md".
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return parts;
}

// Opens the file component by component from the root without following any
// link, so that a link or a renamed folder can never lead outside the root.
Result<std::string> read_linked_markdown(std::string_view root, std::string_view path) {
    const auto parts = components_below(root, path);
    if (!parts) return fail(ErrorCode::E_DATA_01);
    if (!is_markdown_path(std::filesystem::path(std::string(path)))) return fail(ErrorCode::E_BRAIN_03);
    // O_NOFOLLOW applies only to the last component of a path, which is why the folders below the
    // root are opened one at a time instead of in a single call.
    Fd dir(::open(std::string(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dir) return std::unexpected(open_error(errno));
    // Stops before the last part, which is the file: for "x" and "a.md" only "x" is opened here.
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        Fd next(::openat(dir.get(), (*parts)[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!next) return std::unexpected(open_error(errno));
        // The assignment closes the parent folder, so the walk does not pile up descriptors on a
        // deep path.
        dir = std::move(next);
    }
    struct stat st {};
    // Looks at the entry without opening it, so links, pipes, devices and oversized files are
    // turned away before an open is counted.
    if (::fstatat(dir.get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(io_error(errno));
    }
    if (!S_ISREG(st.st_mode)) return fail(ErrorCode::E_DATA_01);
    if (static_cast<std::uint64_t>(st.st_size) > kMaxDocumentBytes) return fail(ErrorCode::E_BRAIN_01);
    g_markdown_opens.fetch_add(1, std::memory_order_relaxed);
    // The entry may have been exchanged since the look above: O_NOFOLLOW refuses a link, and
    // O_NONBLOCK keeps the open from waiting for a pipe's writer.
    Fd file(::openat(dir.get(), parts->back().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!file) return std::unexpected(open_error(errno));
    struct stat opened {};
    // The descriptor is checked again because the name may by now refer to something else; from
    // here on only the descriptor matters.
    if (::fstat(file.get(), &opened) != 0) return std::unexpected(io_error(errno));
    if (!S_ISREG(opened.st_mode)) return fail(ErrorCode::E_DATA_01);
    return read_open_markdown(file);
}

// Builds the list before taking the lock, then sets all three fields under it, so that no reader
// sees a text or stamp belonging to another list.
void replace_cache(std::vector<DocumentMeta> entries, std::shared_ptr<const SecureBytes> saved,
                   std::optional<FileStamp> stamp) {
    auto list = std::make_shared<const std::vector<DocumentMeta>>(std::move(entries));
    auto& c = documents_cache();
    std::lock_guard lock(c.mutex);
    c.list = std::move(list);
    c.saved = std::move(saved);
    c.stamp = stamp;
}

Result<SecureBytes> documents_text(std::span<const DocumentMeta> entries) {
    SecureBytes text;
    // Only an estimate to avoid repeated growth: ten entries reserve 3904 bytes, and a longer text
    // still fits by growing.
    text.reserve(64 + entries.size() * 384);
    try {
        json::Writer<SecureBytes> w(text);
        w.begin_array();
        for (const DocumentMeta& e : entries) json::Codec<DocumentMeta>::write(w, e);
        w.end_array();
    } catch (...) {
        // Exceptions from serialising, such as a failed allocation, become an error value here,
        // because the callers handle failures through Result.
        return fail(ErrorCode::E_APP_03);
    }
    return text;
}

// The journal entry goes after the writer lock: the journal must not run under a store lock.
void journal_documents(DocumentsJournal journal) {
    if (journal == DocumentsJournal::Record) storage::record_sync_change(storage::ObjectKind::Document);
}

}  // namespace

std::filesystem::path documents_folder() { return knowledge_folder() / "dokumente"; }

std::filesystem::path build_documents_index_path() { return documents_folder() / "index.bin"; }

Result<std::filesystem::path> build_document_path(std::string_view id) {
    // The id becomes part of a file name, so anything that does not parse as a UUID, such as
    // "../x", is refused before a path is built.
    if (!parse_uuid(id, UuidForms::all())) return fail(ErrorCode::E_DATA_01);
    return documents_folder() / (std::string(id) + ".bin");
}

Result<std::shared_ptr<const std::vector<DocumentMeta>>> share_knowledge_documents() {
    auto& c = documents_cache();
    // The lock stays held during the disk read, so callers arriving together cause one read. A
    // failed read caches nothing, and the next call tries again.
    std::lock_guard lock(c.mutex);
    if (!c.list) {
        g_index_reads.fetch_add(1, std::memory_order_relaxed);
        const auto path = build_documents_index_path();
        const auto before = stamp_of(path);
        auto read = detail::read_store_file<std::vector<DocumentMeta>>(path, storage::labels::kKnowledgeDocuments);
        if (!read) return std::unexpected(std::move(read.error()));
        c.list = std::make_shared<const std::vector<DocumentMeta>>(std::move(*read));
        // This text belongs to a list saved by this process; one that has just been read from disk
        // has none yet.
        c.saved.reset();
        // Only a file that stayed the same while it was read is known to hold the list.
        c.stamp.reset();
        if (before && stamp_of(path) == before) c.stamp = before;
    }
    return c.list;
}

// Returns a copy the caller may change freely; share_knowledge_documents avoids that copy for
// callers that only read.
Result<std::vector<DocumentMeta>> load_knowledge_documents() {
    auto shared = share_knowledge_documents();
    if (!shared) return std::unexpected(std::move(shared.error()));
    return **shared;
}

// Writes the entries to the path it is given and touches neither the cache nor the writer lock.
Status save_knowledge_documents(const std::filesystem::path& path, std::span<const DocumentMeta> entries) {
    if (auto made = detail::make_store_folder(path); !made) return made;
    auto text = documents_text(entries);
    if (!text) return std::unexpected(std::move(text.error()));
    return storage::write_sealed_file(path, *text, storage::labels::kKnowledgeDocuments);
}

Result<bool> update_knowledge_documents(const DocumentsChange& change, DocumentsJournal journal) {
    {
        std::lock_guard writer(documents_writer());
        auto entries = load_knowledge_documents();
        if (!entries) return std::unexpected(std::move(entries.error()));
        auto wanted = change(*entries);
        // The callback worked on a private copy, so after an error or a false result its changes
        // are dropped and the cached list stays as it was. Neither case reaches the journal.
        if (!wanted) return std::unexpected(std::move(wanted.error()));
        if (!*wanted) return false;
        const auto path = build_documents_index_path();
        if (auto made = detail::make_store_folder(path); !made) return std::unexpected(std::move(made.error()));
        auto text = documents_text(*entries);
        if (!text) return std::unexpected(std::move(text.error()));
        if (auto saved = storage::write_sealed_file(path, *text, storage::labels::kKnowledgeDocuments); !saved) {
            return std::unexpected(std::move(saved.error()));
        }
        // The cache follows only after the write has succeeded, so a failed save leaves readers
        // with the previous list. The stamp is taken while other updates are still shut out.
        replace_cache(std::move(*entries), std::make_shared<const SecureBytes>(std::move(*text)), stamp_of(path));
    }
    journal_documents(journal);
    return true;
}

namespace {

// The cached list saved as it stands, under the writer lock.
Status save_cached_documents() {
    std::lock_guard writer(documents_writer());
    auto entries = share_knowledge_documents();
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::shared_ptr<const SecureBytes> text;
    std::optional<FileStamp> stamp;
    {
        auto& c = documents_cache();
        std::lock_guard lock(c.mutex);
        // Only the text and the file of this very list: a newer list has neither yet.
        if (c.list == *entries) {
            text = c.saved;
            stamp = c.stamp;
        }
    }
    const auto path = build_documents_index_path();
    // The file still holds this list: writing it again would store the same entries.
    if (stamp && stamp_of(path) == stamp) return {};
    if (auto made = detail::make_store_folder(path); !made) return made;
    // No text is kept after the list came from disk, so it is serialised once here and stored
    // below for the next unchanged save.
    if (!text) {
        auto fresh = documents_text(**entries);
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        text = std::make_shared<const SecureBytes>(std::move(*fresh));
    }
    if (auto saved = storage::write_sealed_file(path, *text, storage::labels::kKnowledgeDocuments); !saved) {
        return saved;
    }
    const auto written = stamp_of(path);
    auto& c = documents_cache();
    std::lock_guard lock(c.mutex);
    // Dropping the cache takes only the cache mutex and can happen during the write. Comparing the
    // pointers makes sure the text and stamp are attached to the very list that was written.
    if (c.list == *entries) {
        c.saved = std::move(text);
        c.stamp = written;
    }
    return {};
}

}  // namespace

Status save_knowledge_documents_unchanged(DocumentsJournal journal) {
    if (auto saved = save_cached_documents(); !saved) return saved;
    // The change is recorded even when the file already held the list and nothing was written.
    journal_documents(journal);
    return {};
}

Result<DocumentMeta> find_knowledge_document(std::string_view id) {
    auto entries = share_knowledge_documents();
    if (!entries) return std::unexpected(std::move(entries.error()));
    const auto& list = **entries;
    // A deleted entry stays in the list but counts as not found, with the same error as an unknown
    // id.
    const auto it = std::ranges::find_if(list, [&](const DocumentMeta& e) { return !e.deleted && e.id == id; });
    if (it == list.end()) return fail(ErrorCode::E_DATA_01);
    return *it;
}

Result<std::string> read_knowledge_document(const DocumentMeta& entry, std::span<const std::string> linked_roots) {
    if (!entry.linkedRoot) {
        auto path = build_document_path(entry.id);
        if (!path) return std::unexpected(std::move(path.error()));
        auto plain = storage::read_sealed_file(*path, storage::labels::kKnowledgeDocumentFile);
        if (!plain) return std::unexpected(std::move(plain.error()));
        // Only a view into plain, so the text has to be copied out before plain goes out of scope.
        const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
        if (!utf8_valid(text)) return fail(ErrorCode::E_BRAIN_02);
        return std::string(text);
    }
    if (!entry.path) return fail(ErrorCode::E_DATA_01);
    // The entry's root must equal one of the given roots exactly. Once a folder is no longer among
    // them, its documents cannot be read even though their entries remain.
    const bool linked = std::ranges::find(linked_roots, *entry.linkedRoot) != linked_roots.end();
    if (!linked) return fail(ErrorCode::E_DATA_01);
    return read_linked_markdown(*entry.linkedRoot, *entry.path);
}

Result<std::string> read_knowledge_document(const DocumentMeta& entry) {
    std::vector<std::string> roots;
    // Imported documents need no roots and skip the state lock. For linked ones the paths are
    // copied, and the lock ends with this block, before the file is read.
    if (entry.linkedRoot) {
        auto state = lock_knowledge_state();
        if (!state) return std::unexpected(std::move(state.error()));
        for (const LinkedFolder& f : (*state)->linkedFolders) roots.push_back(f.path);
    }
    return read_knowledge_document(entry, roots);
}

// Stores the text only; the index entry is the caller's task, as in import_knowledge_file.
Status write_document_file(std::string_view id, std::string_view text) {
    auto path = build_document_path(id);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto made = detail::make_store_folder(*path); !made) return made;
    return storage::write_sealed_file(*path, as_bytes(text), storage::labels::kKnowledgeDocumentFile);
}

Result<std::string> load_document_source_text(const std::filesystem::path& path) {
    if (!is_markdown_path(path)) return fail(ErrorCode::E_BRAIN_03);
    struct stat st {};
    // Unlike the walk for linked documents, this follows links, so a link to a Markdown file can
    // be imported. The file type is checked later, on the open descriptor.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_error(errno));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxDocumentBytes) return fail(ErrorCode::E_BRAIN_01);
    g_markdown_opens.fetch_add(1, std::memory_order_relaxed);
    // Non-blocking, so that a named pipe called "x.md" cannot stall the reader.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::unexpected(io_error(errno));
    return read_open_markdown(fd);
}

bool is_markdown_name(std::string_view name) noexcept {
    if (name.empty() || name == "." || name == "..") return false;
    const std::size_t dot = name.rfind('.');
    // A leading dot alone makes no extension, so ".md" is refused while "Notes.MD" passes;
    // "a.md.txt" is judged by its last part, "txt".
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = name.substr(dot + 1);
    // The four extensions are ASCII, so anything longer or not ASCII fails.
    if (ext.size() < 2 || ext.size() > 8) return false;
    // Eight characters hold "markdown", the longest extension accepted; the length test above
    // keeps the loop inside the buffer.
    char lower[8];
    for (std::size_t i = 0; i < ext.size(); ++i) {
        const char c = ext[i];
        // Lowers ASCII letters by hand, so the result does not depend on the locale.
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view l(lower, ext.size());
    return l == "md" || l == "mkd" || l == "mdown" || l == "markdown";
}

bool is_markdown_path(const std::filesystem::path& path) {
    const std::string& native = path.native();
    // A trailing slash names a folder, whatever the part before it looks like.
    if (native.empty() || native.back() == '/') return false;
    const std::size_t slash = native.rfind('/');
    return is_markdown_name(std::string_view(native).substr(slash == std::string::npos ? 0 : slash + 1));
}

// Clears the text and the stamp along with the list, so the next access reads the file again.
// Readers still holding the old list keep it.
void drop_knowledge_documents_cache() {
    auto& c = documents_cache();
    std::lock_guard lock(c.mutex);
    c.list.reset();
    c.saved.reset();
    c.stamp.reset();
}

namespace testing {
std::uint64_t documents_index_disk_reads() noexcept { return g_index_reads.load(); }
std::uint64_t markdown_file_opens() noexcept { return g_markdown_opens.load(); }
}  // namespace testing

}  // namespace dovar::knowledge
