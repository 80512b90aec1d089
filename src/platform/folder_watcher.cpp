#include "dovar/platform/folder_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

namespace dovar::platform {

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

// Deep enough for any tree the walk reads, and a bound on recursion.
constexpr int kMaxDepth = 64;

}  // namespace

struct RecursiveFolderWatcher::Impl {
    std::filesystem::path root;
    Handler handler;
    int inotify_fd = -1;
    int stop_fd = -1;
    std::unordered_map<int, std::filesystem::path> folders;  // watch descriptor → folder
    std::thread thread;
    bool incomplete = false;  // some folder could not be watched at the start

    ~Impl() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (stop_fd >= 0) ::close(stop_fd);
    }

    // Watches `folder` and every non-hidden folder below it. False when a
    // watch could not be added (the tree is then only partly watched).
    bool add_tree(const std::filesystem::path& folder, int depth) {
        if (depth > kMaxDepth) return true;
        const int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), kWatchMask | IN_ONLYDIR);
        if (wd < 0) return errno != ENOSPC && errno != ENOMEM;
        folders[wd] = folder;
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) return true;
        bool complete = true;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;  // ".", ".." and hidden names
            bool is_dir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st {};
                is_dir = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            if (is_dir && !add_tree(folder / entry->d_name, depth + 1)) complete = false;
        }
        ::closedir(dir);
        return complete;
    }

    void report_root_change() { handler(FolderEvent{root, true, true}); }

    void run() {
        // Changes in folders that could not be watched are caught by one rescan.
        if (incomplete) report_root_change();
        alignas(inotify_event) std::array<char, 16 * 1024> buffer{};
        std::array<pollfd, 2> fds{pollfd{inotify_fd, POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            const ssize_t n = ::read(inotify_fd, buffer.data(), buffer.size());
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                return;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                handle(*ev);
            }
        }
    }

    void handle(const inotify_event& ev) {
        if ((ev.mask & IN_Q_OVERFLOW) != 0) {
            report_root_change();
            return;
        }
        const auto it = folders.find(ev.wd);
        if ((ev.mask & IN_IGNORED) != 0) {
            if (it != folders.end()) folders.erase(it);
            return;
        }
        if (it == folders.end()) return;
        const bool is_dir = (ev.mask & IN_ISDIR) != 0;
        std::filesystem::path path = it->second;
        if (ev.len > 0 && ev.name[0] != '\0') path /= ev.name;
        const bool self = (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
        if (is_dir && (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && ev.name[0] != '.') {
            if (!add_tree(path, 1)) {
                report_root_change();
                return;
            }
        }
        handler(FolderEvent{path, is_dir || self, false});
    }
};

RecursiveFolderWatcher::RecursiveFolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RecursiveFolderWatcher::~RecursiveFolderWatcher() {
    if (!impl_) return;
    const std::uint64_t one = 1;
    (void)!::write(impl_->stop_fd, &one, sizeof one);
    if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<RecursiveFolderWatcher>> RecursiveFolderWatcher::start(const std::filesystem::path& root,
                                                                             Handler handler) {
    auto impl = std::make_unique<Impl>();
    impl->root = root;
    impl->handler = std::move(handler);
    impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotify_fd < 0) return std::unexpected(app_error_from_errno());
    impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
    if (impl->stop_fd < 0) return std::unexpected(app_error_from_errno());
    impl->incomplete = !impl->add_tree(root, 0);
    try {
        impl->thread = std::thread([raw = impl.get()] {
            ::pthread_setname_np(::pthread_self(), "dovar-watch");
            raw->run();
        });
    } catch (const std::system_error&) {
        return std::unexpected(app_error(ErrorCode::E_APP_02));
    }
    return std::unique_ptr<RecursiveFolderWatcher>(new RecursiveFolderWatcher(std::move(impl)));
}

}  // namespace dovar::platform
