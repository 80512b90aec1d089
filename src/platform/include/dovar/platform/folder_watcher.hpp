#pragma once
// A recursive watcher of one folder tree on inotify: one instance and one
// event thread "dovar-watch" per watcher. Every non-hidden folder below the
// root is watched, symbolic links are never entered, and folders created or
// moved in are watched at once. A lost event queue or a watch that cannot be
// added is reported as a change of the root itself.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "dovar/common/error.hpp"

namespace dovar::platform {

struct FolderEvent {
    std::filesystem::path path;  // the file or folder concerned; the root for an overflow
    bool is_directory = false;
    bool overflow = false;  // events were lost: anything below the root may have changed
};

class RecursiveFolderWatcher {
public:
    using Handler = std::function<void(const FolderEvent&)>;

    // Starts watching; the handler runs on the watcher's own thread.
    // "E-APP-02" when the instance or the thread cannot be made.
    static Result<std::unique_ptr<RecursiveFolderWatcher>> start(const std::filesystem::path& root, Handler handler);

    // Closes the instance and joins the thread; no handler runs afterwards.
    ~RecursiveFolderWatcher();

    RecursiveFolderWatcher(const RecursiveFolderWatcher&) = delete;
    RecursiveFolderWatcher& operator=(const RecursiveFolderWatcher&) = delete;

    struct Impl;

private:
    explicit RecursiveFolderWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace dovar::platform
