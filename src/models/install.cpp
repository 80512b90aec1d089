/*
 * Fetches catalog models into their folders, or imports them from files on disk. A start claims
 * the id in the registry, then the task downloads, checks and unpacks or renames the files and
 * writes the marker last. Its progress passes through the registry to the webviews and the tray
 * text. Imports claim ids in the same registry but only emit their progress, without an entry
 * there. The registry, cancel set, tray slot and hooks are process-wide, each with its own
 * non-recursive mutex, so code holding one must not call a function that locks it again.
 */
#include "dovar/models/install.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "dovar/common/fd_io.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/models/activation.hpp"
#include "dovar/models/archive.hpp"
#include "dovar/models/install_testing.hpp"
#include "dovar/models/overview.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/net/guard.hpp"
#include "dovar/net/http_client.hpp"
#include "dovar/net/url.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/durable.hpp"

namespace dovar::models {

namespace {

using Clock = std::chrono::steady_clock;
// Least time between two "download" reports of one transfer; chunks can arrive far more often than
// a display needs.
constexpr std::chrono::milliseconds kProgressInterval{150};
// 1 MiB, the read size for hashing and for import copies, so a large model is never held in memory
// whole.
constexpr std::size_t kHashBlock = 1 << 20;
// Installs and imports use this same name inside the model's folder. Two writers in one folder
// would mix their bytes, which is why both claim the id in `writing` first.
constexpr std::string_view kDownloadPart = "download.part";

// The registry and the ids whose folders a task writes (installs and
// imports), under one mutex so that the running check and the first entry
// are one step.
struct Registry {
    std::mutex mutex;
    // What list_downloads and the tray show. Being a map, it yields the ids in ascending order.
    std::map<std::string, ModelProgress, std::less<>> entries;
    // The claim on a folder. It outlives the entry: "done" removes the entry, while the id stays
    // here until end_writing, so no second task can slip in between.
    std::set<std::string, std::less<>> writing;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Ids whose transfer shall stop. A cancel is a mark left here and picked up by the transfer
// itself; whoever acts on it removes it, so that it does not stop a later attempt too.
struct CancelSet {
    std::mutex mutex;
    std::set<std::string, std::less<>> ids;
};

CancelSet& cancel_set() {
    static CancelSet c;
    return c;
}

struct TraySlot {
    std::mutex mutex;
    // The last text computed, kept even without a sink so that refresh_tray_text can tell a change
    // from a repeat.
    std::optional<std::string> text;
    TrayTextSink sink;
};

TraySlot& tray_slot() {
    static TraySlot t;
    return t;
}

struct Hooks {
    std::mutex mutex;
    InstallRunner runner;
    std::function<void(net::HttpClientConfig&)> client_setup;
};

Hooks& hooks() {
    static Hooks h;
    return h;
}

// Looks without removing, because the HTTP client may ask repeatedly during one request. The mark
// goes in transfer_failure once the request has ended as cancelled.
bool cancel_requested(std::string_view id) {
    std::lock_guard lock(cancel_set().mutex);
    return cancel_set().ids.contains(id);
}

// Find and erase happen under one lock, so of two callers only one gets true for the same mark.
bool consume_cancel(std::string_view id) {
    std::lock_guard lock(cancel_set().mutex);
    const auto it = cancel_set().ids.find(id);
    if (it == cancel_set().ids.end()) return false;
    cancel_set().ids.erase(it);
    return true;
}

void refresh_tray_text() {
    // Computed before the slot's mutex is taken: list_downloads locks the registry, and the two
    // locks are not held together.
    const std::optional<std::string> text = download_tray_text(list_downloads());
    std::lock_guard lock(tray_slot().mutex);
    if (tray_slot().text == text) return;
    tray_slot().text = text;
    // Called under the slot's mutex so that changes reach the tray in order.
    if (tray_slot().sink) tray_slot().sink(text);
}

// Sends the one event that tells the front-end how a task ended. On success "code" and "message"
// are null; on failure they come from the error.
void emit_installed(std::string_view id, const Status& outcome) {
    std::string payload;
    json::Writer w(payload);
    w.begin_object();
    w.key("id");
    w.string(id);
    w.key("ok");
    w.boolean(outcome.has_value());
    w.key("code");
    if (outcome) w.null();
    else w.string(outcome.error().code);
    w.key("message");
    if (outcome) w.null();
    else w.string(outcome.error().message);
    w.end_object();
    platform::emit_to_all_webviews("model-installed", payload);
}

// Takes the errno value as an argument because a later call such as close may overwrite errno.
// Callers pass it at once or save it first.
Status io_failure(int error) {
    return std::unexpected(app_error_from_io(std::error_code(error, std::generic_category())));
}

// Incremental SHA-256 over OpenSSL: any number of update calls, then hex once. Finalising ends the
// context, so no update may follow hex.
struct Sha256 {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
    void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx.get(), data, size); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(ctx.get(), digest, &size);
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < size; ++i) {
            // High four bits first, so the byte 0xAF becomes "af".
            out.push_back(kHex[digest[i] >> 4]);
            out.push_back(kHex[digest[i] & 15]);
        }
        return out;
    }
};

// Compares hex digests without regard to case: hex() writes lower case, while usable_digest also
// lets upper-case catalog digests through.
bool same_digest(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

Result<std::string> file_sha256(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(app_error_from_errno());
    Sha256 hash;
    std::vector<std::uint8_t> buffer(kHashBlock);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before any data came; the file position has not moved,
            // so the read is simply repeated.
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return std::unexpected(io_failure(error).error());
        }
        if (n == 0) break;
        hash.update(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return hash.hex();
}

// A SHA-256 is 32 bytes, hence exactly 64 hex digits.
bool usable_digest(std::string_view digest) noexcept {
    if (digest.size() != 64) return false;
    return std::all_of(digest.begin(), digest.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool usable_address(std::string_view url) {
    const auto parsed = net::parse_url(url);
    return parsed && parsed->scheme == "https" && parsed->host && !parsed->host->empty();
}

// One file to fetch. `expected` is the size of this file alone, while `offset` counts the model's
// bytes that precede it, so that progress can be given for the model as a whole.
struct DownloadSpec {
    std::string url;
    std::string sha256;
    std::uint64_t expected = 0;
    std::uint64_t offset = 0;
    std::filesystem::path destination;
};

// Zero stands for a missing file as well as an empty one; either way there is nothing to resume.
std::uint64_t existing_size(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

Status cancelled() { return fail(ErrorCode::E_MODEL_03, "cancelled"); }
Status network_failure() { return fail(ErrorCode::E_MODEL_03, "network"); }

Status transfer_failure(const net::HttpError& error, std::string_view id) {
    if (error.kind == net::HttpErrorKind::Cancelled) {
        // The mark has done its work. Left in place, it would also stop the next transfer of this
        // id.
        consume_cancel(id);
        return cancelled();
    }
    return network_failure();
}

// Transfers the body into the destination (resuming with a range when part
// of it is there); the verification follows in `download_file`.
Status transfer(const CatalogModel& model, const DownloadSpec& spec, std::uint64_t existing) {
    // The guard is asked before a client is built, so a refused address causes no connection, and
    // its own error is passed on unchanged.
    if (auto allowed = net::check_net_allowed(spec.url, net::NetPurpose::ModelDownload); !allowed) return allowed;
    net::HttpClientConfig config = net::build_http_client(net::NetPurpose::ModelDownload);
    {
        std::lock_guard lock(hooks().mutex);
        // The setup runs under the hooks' mutex and must not call the functions that set hooks.
        if (hooks().client_setup) hooks().client_setup(config);
    }
    auto client = config.build();
    if (!client) return network_failure();

    const auto started = Clock::now();
    net::HttpRequest request = net::request_for_url(*client, "GET", spec.url);
    // With 300 of 1000 bytes on disk this asks for "bytes=300-". A file longer than expected gets
    // no range and is fetched anew from the start.
    if (existing > 0 && existing < spec.expected) request.header("Range", "bytes=" + std::to_string(existing) + "-");
    // Also read while nothing arrives, so a stalled server cannot hold a cancel off.
    request.cancel_check([id = model.id] { return cancel_requested(id); });
    auto response = client->send(std::move(request));
    if (!response) return transfer_failure(response.error(), model.id);
    // Time until the response head arrived, not the length of the whole transfer. The event is
    // logged before the status is judged, so refused requests appear in it too.
    const auto head_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    const int status = response->status();
    (void)storage::log_diagnostic_event(storage::NetworkEvent{"model_download", "model_download",
                                                              static_cast<std::uint16_t>(status),
                                                              static_cast<std::uint64_t>(head_ms)});
    if (status < 200 || status > 299) return fail(ErrorCode::E_MODEL_03, std::to_string(status));

    // The server decides whether the transfer resumes. On 206 the bytes are appended and counting
    // goes on from `existing`; on any other success status the body is the full file, so the old
    // part is truncated and counting starts at 0. Appending a full body to an old part would spoil
    // the file.
    const bool append = status == 206;
    // O_NOFOLLOW makes the open fail when the part's name is a symbolic link, so the bytes cannot
    // land in a file elsewhere.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open(spec.destination.c_str(), flags, 0666);
    if (fd < 0) return io_failure(errno);
    std::uint64_t count = append ? existing : 0;
    auto last_report = Clock::now();
    Status outcome;
    for (;;) {
        auto chunk = response->next_chunk();
        if (!chunk) {
            // The part file stays after a network failure or a cancel; its size is what the next
            // attempt resumes from.
            outcome = transfer_failure(chunk.error(), model.id);
            break;
        }
        // A chunk without a value is the end of the body. A body that ended short is not noticed
        // here; its digest fails in download_file.
        if (!*chunk) break;
        if (consume_cancel(model.id)) {
            outcome = cancelled();
            break;
        }
        const ByteSpan bytes = **chunk;
        // Bytes past the expected size can never match the digest.
        if (bytes.size() > spec.expected - std::min(count, spec.expected)) {
            ::close(fd);
            ::unlink(spec.destination.c_str());
            return fail(ErrorCode::E_MODEL_02, display_model_name(model));
        }
        if (!write_all_to_fd(fd, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) {
            outcome = io_failure(errno);
            break;
        }
        count += bytes.size();
        const auto now = Clock::now();
        // The final bytes get no "download" report, because the "verify" report that follows
        // carries the same count.
        if (now - last_report > kProgressInterval && count < spec.expected) {
            report_model_progress({model.id, "download", spec.offset + count, model.sizeBytes});
            last_report = now;
        }
    }
    // Some file systems report a failed write only on close. An earlier failure keeps precedence,
    // as it is the cause.
    if (::close(fd) != 0 && outcome) outcome = io_failure(errno);
    return outcome;
}

// Brings one file to the point where its content is proven. Every success passes through the hash,
// whether the bytes were just fetched, resumed or already there.
Status download_file(const CatalogModel& model, const DownloadSpec& spec) {
    const std::uint64_t existing = existing_size(spec.destination);
    // A part of exactly the expected size needs no request, for example when an earlier task
    // stopped during verification.
    if (existing != spec.expected) {
        if (auto moved = transfer(model, spec, existing); !moved) return moved;
    }
    report_model_progress({model.id, "verify", spec.offset + spec.expected, model.sizeBytes});
    auto digest = file_sha256(spec.destination);
    if (!digest) return std::unexpected(std::move(digest.error()));
    // On a mismatch the part has to go: its size may equal `expected`, and then each later attempt
    // would skip the transfer and fail here again.
    if (!same_digest(*digest, spec.sha256)) {
        ::unlink(spec.destination.c_str());
        return fail(ErrorCode::E_MODEL_02, display_model_name(model));
    }
    return {};
}

// Both names lie in the model's folder, so the rename is atomic: the final name shows either the
// complete file or what was there before.
Status rename_into(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return io_failure(errno);
    return {};
}

Status create_model_folder(const std::filesystem::path& folder) {
    // An existing folder is no error, which lets an attempt continue where an earlier one left its
    // part.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    return {};
}

// Unpacks download.part, deletes it, then checks every keep name.
Status unpack_archive(const CatalogModel& model, const std::filesystem::path& folder) {
    const Archive& archive = *model.archive;
    const auto part = folder / kDownloadPart;
    UnpackRequest request;
    request.archive = part;
    request.folder = folder;
    request.strip_prefix = archive.stripPrefix;
    request.keep = archive.keep;
    request.entry_limit = archive_entry_limit(model.sizeBytes);
    // When unpacking fails, download.part is left in the folder, and a later install can check it
    // again without a transfer.
    if (auto unpacked = unpack_model_archive(request); !unpacked) return unpacked;
    if (::unlink(part.c_str()) != 0) return io_failure(errno);
    for (const std::string& name : archive.keep) {
        std::error_code ec;
        // A name that is no plain file name was never written.
        if (!is_plain_model_id(name) || !std::filesystem::is_regular_file(folder / name, ec)) {
            return fail(ErrorCode::E_MODEL_02, display_model_name(model));
        }
    }
    return {};
}

// Called once all files have their final names. Every failure returns before this point, so an
// aborted task writes no marker.
Status write_marker(const CatalogModel& model, const std::filesystem::path& folder) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which would become a huge number as
    // unsigned; it is raised to 0.
    const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    std::string text;
    json::Writer w(text, json::Layout::Pretty);
    w.begin_object();
    w.key("id");
    w.string(model.id);
    w.key("installedMs");
    w.u64(static_cast<std::uint64_t>(ms));
    w.key("version");
    w.string(model.version);
    w.end_object();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return storage::write_file_durably(folder / kInstalledMarker, folder / "installed.json.tmp",
                                       std::as_bytes(std::span(text.data(), text.size())));
}

// Steps 7 to 13 of a task: the files, the marker.
Status install_files(const CatalogModel& model) {
    // The archive wins when an entry has both an archive and a file. An entry with neither cannot
    // be installed.
    const bool has_archive = model.archive.has_value();
    if (!has_archive && !model.file) return fail(ErrorCode::E_MODEL_01, display_model_name(model));
    const std::string& url = has_archive ? model.archive->url : model.file->url;
    const std::string& sha = has_archive ? model.archive->sha256 : model.file->sha256;
    // An entry without an https address or a full digest counts as absent.
    bool usable = usable_address(url) && usable_digest(sha);
    // Extra files are checked up front too, so an unusable one is found before a folder is made or
    // a byte fetched. Their names become path pieces and must therefore be plain.
    for (const SingleFile& extra : model.extraFiles) {
        usable = usable && usable_address(extra.url) && usable_digest(extra.sha256) && is_plain_model_id(extra.name);
    }
    if (!has_archive) usable = usable && is_plain_model_id(model.file->name);
    // The id names the folder, so it has to pass the same test as the file names.
    if (!usable || !is_plain_model_id(model.id)) return fail(ErrorCode::E_MODEL_01, display_model_name(model));

    const auto folder = model_folder(model.id);
    if (auto made = create_model_folder(folder); !made) return made;
    std::uint64_t extras = 0;
    for (const SingleFile& extra : model.extraFiles) extras += extra.sizeBytes;
    // sizeBytes covers the whole model. With 1000 in total and extras of 100 and 50, the main file
    // has 850 bytes. The comparison keeps the subtraction from wrapping when the extras add up to
    // more.
    const std::uint64_t main_size = model.sizeBytes > extras ? model.sizeBytes - extras : 0;

    if (auto got = download_file(model, {url, sha, main_size, 0, folder / kDownloadPart}); !got) return got;
    if (has_archive) {
        // The extra files' bytes are still to come: progress stays where the archive ended.
        report_model_progress({model.id, "extract", main_size, model.sizeBytes});
        if (auto unpacked = unpack_archive(model, folder); !unpacked) return unpacked;
    } else if (auto moved = rename_into(folder / kDownloadPart, folder / model.file->name); !moved) {
        return moved;
    }
    std::uint64_t offset = main_size;
    for (const SingleFile& extra : model.extraFiles) {
        const auto target = folder / extra.name;
        std::error_code ec;
        // This loop gives an extra its final name only after its digest matched, so one left by an
        // earlier attempt is not fetched again.
        if (!std::filesystem::is_regular_file(target, ec)) {
            const auto part = folder / (extra.name + ".part");
            if (auto got = download_file(model, {extra.url, extra.sha256, extra.sizeBytes, offset, part}); !got) {
                return got;
            }
            if (auto moved = rename_into(part, target); !moved) return moved;
        }
        // Advances for skipped extras as well, or progress would fall behind. With a main file of
        // 850 and extras of 100 and 50, the offsets are 850 and 950.
        offset += extra.sizeBytes;
    }
    return write_marker(model, folder);
}

// Drops entry and claim under one lock. After a success "done" has already removed the entry;
// after a failure it is still listed and goes here. Ids that are absent are ignored.
void end_writing(std::string_view id) {
    std::lock_guard lock(registry().mutex);
    if (auto it = registry().entries.find(id); it != registry().entries.end()) registry().entries.erase(it);
    if (auto it = registry().writing.find(id); it != registry().writing.end()) registry().writing.erase(it);
}

// The task; `registered` when start_model_install already made its entry.
void run_install(const std::string& id, bool registered) {
    // Looked up again because the task carries just the id. An unknown or pending model goes
    // straight to the failure event without touching the registry.
    const auto model = find_catalog_model(id);
    Status outcome;
    if (!model) {
        outcome = fail(ErrorCode::E_MODEL_01, id);
    } else if (model->runtimePending) {
        outcome = fail(ErrorCode::E_MODEL_04, display_model_name(*model));
    } else {
        bool busy = false;
        {
            std::lock_guard lock(registry().mutex);
            if (!registered) {
                // Direct calls make their claim here, with the check and the insert under one
                // lock. For a model already installed, nothing is fetched and the outcome stays a
                // success, so the event says ok.
                busy = is_model_installed(id) || registry().writing.contains(id);
                if (!busy) {
                    registry().writing.insert(id);
                    registry().entries.insert_or_assign(id, ModelProgress{id, "download", 0, model->sizeBytes});
                }
            }
        }
        if (!busy) {
            // Drops a cancel left from earlier. For a registered task start_model_install has done
            // so, and doing it again would lose a cancel sent while the task was waiting to run.
            if (!registered) consume_cancel(id);
            report_model_progress({id, "download", 0, model->sizeBytes});
            storage::DiagStepTimer step = storage::start_diag_step(new_uuid_v4_text(), "model_install", "download");
            outcome = install_files(*model);
            if (outcome) report_model_progress({id, "done", model->sizeBytes, model->sizeBytes});
            // The claim is released on success and failure alike, and before "model-installed"
            // goes out, so a listener that starts the model again at once is not turned away by
            // this task.
            end_writing(id);
            step.add_metric("bytes", static_cast<double>(model->sizeBytes));
            storage::finish_diag_step(std::move(step), outcome);
            if (outcome) {
                (void)storage::log_diagnostic_event(
                    storage::ModelChangedEvent{std::string(canonical_model_task(model->task)), id, "install"});
            }
        }
    }
    // After a failure no further progress report follows, so this call is what takes the download
    // out of the tray text.
    refresh_tray_text();
    emit_installed(id, outcome);
}

void run_task(std::function<void()> task) {
    InstallRunner runner;
    {
        std::lock_guard lock(hooks().mutex);
        // Copied so that the call happens without the lock. A runner may execute the task right
        // here, and the transfer locks the same mutex for the client setup.
        runner = hooks().runner;
    }
    if (runner) return runner(std::move(task));
    std::thread(std::move(task)).detach();
}

}  // namespace

void set_install_runner(InstallRunner runner) {
    std::lock_guard lock(hooks().mutex);
    hooks().runner = std::move(runner);
}

// A new sink is not handed the current text; it hears from the next change on.
void set_tray_download_sink(TrayTextSink sink) {
    std::lock_guard lock(tray_slot().mutex);
    tray_slot().sink = std::move(sink);
}

std::optional<std::string> tray_download_text() {
    std::lock_guard lock(tray_slot().mutex);
    return tray_slot().text;
}

// Adds up bytes before dividing, so large downloads weigh more: 900 of 1000 and 100 of 3000 give
// 1000 of 4000, "25 %", not the mean of the two shares.
std::optional<std::string> download_tray_text(const std::vector<ModelProgress>& downloads) {
    double received = 0;
    double total = 0;
    for (const ModelProgress& p : downloads) {
        received += static_cast<double>(p.received);
        total += static_cast<double>(p.total);
    }
    if (!(total > 0)) return std::nullopt;
    // A model being verified or unpacked already counts all its bytes yet is not finished; the cap
    // keeps 100 from showing.
    const double percent = std::min(99.0, std::floor(100.0 * received / total));
    return "\xE2\x86\x93 " + std::to_string(static_cast<int>(percent)) + " %";
}

// Returns without waiting when the runner or thread works elsewhere. Results, including that of an
// unknown id, arrive as events.
void start_model_install(std::string_view id) {
    const auto model = find_catalog_model(id);
    const std::string key(id);
    bool registered = false;
    // An unknown or pending model is not registered but still goes to run_install, which reports
    // the error through the usual event.
    if (model && !model->runtimePending) {
        std::lock_guard lock(registry().mutex);
        if (is_model_installed(id) || registry().writing.contains(id)) return;
        // Claimed here rather than in the task, so a second call made before the task gets to run
        // already finds the id taken.
        registry().writing.insert(key);
        registry().entries.insert_or_assign(key, ModelProgress{key, "download", 0, model->sizeBytes});
        registered = true;
    }
    // From here the download is listed as running, so a cancel the user
    // sends before the task gets going must reach it: older ones go now.
    if (registered) consume_cancel(id); else if (is_model_installed(id) || is_download_running(id)) {
        return;
    }
    // The lambda holds its own string, since the caller's string_view may no longer be valid when
    // the task runs.
    run_task([key, registered] { run_install(key, registered); });
}

// Works on the calling thread and returns when the install has ended; the claim is made inside
// run_install.
void install_model(std::string_view id) { run_install(std::string(id), false); }

// Returns at once, without knowing whether a transfer runs. Hashing and unpacking do not look at
// the mark; it takes effect at the next transfer of the task, such as that of an extra file.
// Imports do not read it.
void cancel_model_download(std::string_view id) {
    std::lock_guard lock(cancel_set().mutex);
    cancel_set().ids.emplace(id);
}

// Tells of listed downloads, not of claimed folders: a model being imported answers false.
bool is_download_running(std::string_view id) {
    std::lock_guard lock(registry().mutex);
    return registry().entries.contains(id);
}

std::vector<ModelProgress> list_downloads() {
    std::lock_guard lock(registry().mutex);
    std::vector<ModelProgress> out;
    out.reserve(registry().entries.size());
    for (const auto& [id, progress] : registry().entries) out.push_back(progress);
    return out;
}

// Any phase but "done" creates the entry if it is missing. The registry's lock ends before the two
// calls below, because refresh_tray_text reads the registry again.
void report_model_progress(const ModelProgress& progress) {
    {
        std::lock_guard lock(registry().mutex);
        if (progress.phase == "done") {
            if (auto it = registry().entries.find(progress.id); it != registry().entries.end()) {
                registry().entries.erase(it);
            }
        } else {
            registry().entries.insert_or_assign(progress.id, progress);
        }
    }
    emit_model_progress(progress);
    refresh_tray_text();
}

void emit_model_progress(const ModelProgress& progress) {
    platform::emit_to_all_webviews("model-progress", write_model_progress_json(progress));
}

void install_model_download_views() {
    set_download_views({[](std::string_view id) { return is_download_running(id); }, [] { return list_downloads(); }});
}

std::vector<std::string> install_recommended_models() {
    std::vector<std::string> ids = list_missing_recommended_models(machine_hardware());
    // A model whose task already runs is left alone by the start, yet its id is still part of the
    // returned list.
    for (const std::string& id : ids) start_model_install(id);
    return ids;
}

// Takes in models with pending runtime support as well, and does not remove duplicates.
std::vector<std::string> catalog_download_urls() {
    std::vector<std::string> urls;
    const auto catalog = model_catalog();
    for (const CatalogModel& m : *catalog) {
        if (m.file) urls.push_back(m.file->url);
        if (m.archive) urls.push_back(m.archive->url);
        for (const SingleFile& extra : m.extraFiles) urls.push_back(extra.url);
    }
    return urls;
}

namespace {

// Copies the file into download.part while hashing it, so what is installed
// is exactly what was checked. True when the digest matched.
Result<bool> copy_checked(const std::filesystem::path& source, const std::filesystem::path& part,
                          std::string_view expected) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(app_error_from_errno());
    // Truncates, unlike a resumed download: the copy begins at the first byte, and anything left
    // from before must not remain behind it.
    const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return std::unexpected(io_failure(error).error());
    }
    Sha256 hash;
    std::vector<std::uint8_t> buffer(kHashBlock);
    Status copied;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            copied = io_failure(errno);
            break;
        }
        if (n == 0) break;
        hash.update(buffer.data(), static_cast<std::size_t>(n));
        if (!write_all_to_fd(out, buffer.data(), static_cast<std::size_t>(n))) {
            copied = io_failure(errno);
            break;
        }
    }
    ::close(in);
    // As with a download, a write error may surface only on close, so success is not settled until
    // then.
    if (::close(out) != 0 && copied) copied = io_failure(errno);
    if (!copied) {
        ::unlink(part.c_str());
        return std::unexpected(std::move(copied.error()));
    }
    // A mismatch is an answer, not an error: false lets the import go on with the next file, while
    // an I/O failure comes back as an error.
    if (!same_digest(hash.hex(), expected)) {
        ::unlink(part.c_str());
        return false;
    }
    return true;
}

// Matches by size first, which costs no reading; the digest decides later. The first model in
// catalog order with that size is taken. Models with extra files are passed over, because one file
// cannot supply them all.
const CatalogModel* import_candidate(const Catalog& catalog, std::uint64_t size) {
    for (const CatalogModel& m : catalog) {
        if (m.sizeBytes == size && m.extraFiles.empty() && !m.runtimePending) return &m;
    }
    return nullptr;
}

std::string_view last_path_piece(std::string_view url) {
    // The query is cut before the last slash is sought, as it may contain slashes itself:
    // "a/b/model.gguf?x=1/2" gives "model.gguf".
    if (const auto query = url.find_first_of("?#"); query != std::string_view::npos) url = url.substr(0, query);
    const auto slash = url.rfind('/');
    return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

// The importable model whose download carries this file name: the last piece
// of its URL. Not the name a single file is installed under: many models
// share one ("model.gguf"), so it names none of them.
const CatalogModel* import_named(const Catalog& catalog, std::string_view name) {
    for (const CatalogModel& m : catalog) {
        if (!m.extraFiles.empty() || m.runtimePending) continue;
        if (m.archive && last_path_piece(m.archive->url) == name) return &m;
        if (m.file && last_path_piece(m.file->url) == name) return &m;
    }
    return nullptr;
}

// One matched file: checked copy, then as an install from step 11 on.
Result<bool> import_one(const CatalogModel& model, const std::filesystem::path& source, std::uint64_t size) {
    // The caller guarantees an archive or a file; with neither, the access on the right would be
    // invalid.
    const std::string& sha = model.archive ? model.archive->sha256 : model.file->sha256;
    if (!usable_digest(sha) || !is_plain_model_id(model.id) || (!model.archive && !is_plain_model_id(model.file->name))) {
        return false;
    }
    // Emitted without a registry entry, so an import shows in the front-end but not in the tray or
    // in list_downloads.
    emit_model_progress({model.id, "verify", 0, size});
    const auto folder = model_folder(model.id);
    std::error_code ec;
    // Remembered before the folder is made, so that a failed copy removes only a folder this
    // import created. rmdir also refuses one that is not empty.
    const bool folder_existed = std::filesystem::exists(folder, ec);
    if (auto made = create_model_folder(folder); !made) return std::unexpected(made.error());
    auto matched = copy_checked(source, folder / kDownloadPart, sha);
    if (!matched || !*matched) {
        // A mismatch leaves nothing behind.
        if (!folder_existed) ::rmdir(folder.c_str());
        return matched;
    }
    if (model.archive) {
        emit_model_progress({model.id, "extract", model.sizeBytes, model.sizeBytes});
        if (auto unpacked = unpack_archive(model, folder); !unpacked) return std::unexpected(unpacked.error());
    } else if (auto moved = rename_into(folder / kDownloadPart, folder / model.file->name); !moved) {
        return std::unexpected(moved.error());
    }
    if (auto marked = write_marker(model, folder); !marked) return std::unexpected(marked.error());
    return true;
}

}  // namespace

Result<ImportReport> import_models_from_folder(const std::filesystem::path& folder) {
    // All names are collected before the first import, so the listing is not affected by files
    // written meanwhile.
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(app_error_from_io(ec));
        std::error_code type_ec;
        if (std::filesystem::is_regular_file(it->path(), type_ec)) files.push_back(it->path());
    }
    const auto catalog = model_catalog();
    ImportReport report;
    for (const auto& file : files) {
        std::error_code size_ec;
        const std::uint64_t read_size = std::filesystem::file_size(file, size_ec);
        // On an error file_size returns the largest possible value, which would mislead in the
        // report, so 0 is used.
        const std::uint64_t size = size_ec ? 0 : read_size;
        ImportSkip skip{file.filename().string(), "unknown", "", size, 0};
        const CatalogModel* model = import_candidate(*catalog, size);
        // A candidate without archive and file has nothing to compare with and is treated like no
        // match; import_one relies on this.
        if (model == nullptr || (!model->archive && !model->file)) {
            // No size matched. A known file name turns the reason into "size" and adds what was
            // expected, which points to an incomplete or different download.
            if (const CatalogModel* named = import_named(*catalog, skip.file)) {
                skip.reason = "size";
                skip.model = named->id;
                skip.expected = named->sizeBytes;
            }
            report.skipped.push_back(std::move(skip));
            continue;
        }
        skip.model = model->id;
        {
            // A model whose folder a task writes is left to that task.
            std::lock_guard lock(registry().mutex);
            // Checked and claimed under one lock, as for an install, so an import and a download
            // cannot both take the folder.
            const bool installed = is_model_installed(model->id);
            if (installed || registry().writing.contains(model->id)) {
                skip.reason = installed ? "installed" : "busy";
                report.skipped.push_back(std::move(skip));
                continue;
            }
            registry().writing.insert(model->id);
        }
        auto done = import_one(*model, file, size);
        {
            std::lock_guard lock(registry().mutex);
            // Released before the result is looked at, so the error return below leaves no claim
            // that would block later installs.
            registry().writing.erase(model->id);
        }
        // An I/O failure ends the whole import. Models taken before it stay installed, but the
        // caller gets the error in place of the report.
        if (!done) return std::unexpected(std::move(done.error()));
        if (!*done) {
            skip.reason = "digest";
            report.skipped.push_back(std::move(skip));
            continue;
        }
        emit_model_progress({model->id, "done", model->sizeBytes, model->sizeBytes});
        (void)storage::log_diagnostic_event(
            storage::ModelChangedEvent{std::string(canonical_model_task(model->task)), model->id, "import"});
        report.imported.push_back(model->id);
    }
    return report;
}

std::string import_report_json(const ImportReport& report) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("imported");
    w.begin_array();
    for (const auto& id : report.imported) w.string(id);
    w.end_array();
    w.key("skipped");
    w.begin_array();
    for (const auto& skip : report.skipped) {
        w.begin_object();
        w.key("file");
        w.string(skip.file);
        w.key("reason");
        w.string(skip.reason);
        w.key("model");
        // An empty id stands for "unknown" and is written as null, so readers need not treat an
        // empty string specially.
        if (skip.model.empty()) w.null();
        else w.string(skip.model);
        w.key("size");
        w.u64(skip.size);
        w.key("expected");
        // Written for every skip; it is 0 unless the reason is "size".
        w.u64(skip.expected);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

namespace testing {

void set_download_client_setup(std::function<void(net::HttpClientConfig&)> setup) {
    std::lock_guard lock(hooks().mutex);
    hooks().client_setup = std::move(setup);
}

// Takes the locks one after another. The tray text is cleared without calling the sink, and the
// hooks and the sink stay installed.
void reset_install_state() {
    {
        std::lock_guard lock(registry().mutex);
        registry().entries.clear();
        registry().writing.clear();
    }
    {
        std::lock_guard lock(cancel_set().mutex);
        cancel_set().ids.clear();
    }
    std::lock_guard lock(tray_slot().mutex);
    tray_slot().text.reset();
}

bool cancel_pending(std::string_view id) { return cancel_requested(id); }

}  // namespace testing

}  // namespace dovar::models
