#pragma once
// Durable whole-file replacement: temporary file, fsync, rename, fsync of the folder.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dovar/common/error.hpp"

namespace dovar::storage {

// Writes `bytes` to `temp`, flushes it, renames it over `target` and flushes the folder.
// Errors are E-APP-02 with the I/O kind as detail; on failure `target` is untouched
// and `temp` removed (unless `temp` could not be created, e.g. a folder is in its place).
// Once the rename is done the write counts as done: a folder that cannot be
// flushed afterwards is not reported. `mode` is the new file's permission
// bits before the umask; a file only its owner may read passes 0600.
Status write_file_durably(const std::filesystem::path& target, const std::filesystem::path& temp,
                          std::span<const std::byte> bytes, unsigned mode = 0666);

// The sibling a batch writes a file's next content into: "a.bin" → "a.spare".
std::filesystem::path batch_spare_path(const std::filesystem::path& target);

// Many files of one folder replaced at once, each as a whole. Each new
// content goes into the file's spare sibling, overwritten in place when an
// earlier batch left one; the file system is flushed once; then each spare
// changes place with its file (a plain rename for a file that is new) and
// the folder is flushed once. The old content stays behind in the spare
// (sealed as it was) for the next batch to write into, so files that keep
// their size are rewritten without disk blocks being freed or allocated,
// and a reader that opened a file just before it changed place still reads
// it whole. A stop at any point leaves each file old or new, never torn; a
// spare is never read.
class DurableBatch {
public:
    // `folder` must exist. `mode` is the permission of spares made new.
    explicit DurableBatch(std::filesystem::path folder, unsigned mode = 0666);
    ~DurableBatch();
    DurableBatch(const DurableBatch&) = delete;
    DurableBatch& operator=(const DurableBatch&) = delete;

    // Writes `bytes` as the next content of `name`, a plain file name in the
    // folder (not itself a spare's); a name staged again gets the later
    // content. E-DATA-01 for another name; E-APP-02
    // with the I/O kind when the spare cannot be written (the file is
    // untouched and the files staged before stay staged).
    Status stage(std::string_view name, std::span<const std::byte> bytes);

    std::size_t staged() const noexcept { return files_.size(); }

    // Takes `name` out of the batch and removes its spare: the file stays as
    // it is. A name not staged is left alone.
    void unstage(std::string_view name);

    // Puts the new contents staged so far on the disk, so that a commit
    // later has only the files staged after it to flush. E-APP-02 when the
    // flush fails (they count as not flushed).
    Status flush();

    // Puts every staged file in place; afterwards nothing is staged. E-APP-02
    // when the flush fails (no file changed) or a file cannot change place
    // (the files staged before it did, the others did not). As with a single
    // file, a folder flush that fails once every file is in place is not
    // reported.
    Status commit();

private:
    struct Staged {
        std::string name;
        std::string spare;
        bool flushed = false;
    };
    std::filesystem::path folder_;
    unsigned mode_;
    int dir_ = -1;  // the folder, opened with the first file
    std::vector<Staged> files_;
    std::unordered_set<std::string> names_;
};

}  // namespace dovar::storage
