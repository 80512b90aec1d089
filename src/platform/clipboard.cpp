/*
 * Sends text copies, and the saving and restoring of what was copied before, through one
 * process-wide clipboard object. The free functions come in pairs: one works on a board the caller
 * passes, the other fetches the shared board and calls the first. A caller that borrows the
 * clipboard saves with read_pasteboard_text, writes its own text, then hands the saved value to
 * restore_pasteboard. MemoryClipboard implements the same interface on a list in memory, with its
 * own mutex, a write counter and a switch that makes writes fail.
 */
#include "dovar/platform/clipboard.hpp"

#include <algorithm>
#include <array>

namespace dovar::platform {

namespace {

// Stands in until start-up installs the desktop's clipboard.
class MissingClipboard final : public Clipboard {
public:
    Status write_text(std::string_view, bool) override { return std::unexpected(app_error(ErrorCode::E_INSERT_02)); }
    Status write_text_html(std::string_view, std::string_view) override {
        return std::unexpected(app_error(ErrorCode::E_INSERT_02));
    }
    // The empty snapshot gives a save without text or items, so a later restore of it writes
    // nothing.
    ClipboardSnapshot snapshot(std::size_t) override { return {}; }
    Status offer(std::vector<ClipboardItem>) override { return std::unexpected(app_error(ErrorCode::E_INSERT_02)); }
};

// Guards the pointer alone. Calls on the board run after the lock is released, so a slow board
// does not hold up install_clipboard.
std::mutex g_board_mutex;
std::shared_ptr<Clipboard> g_board;

// Listed in order of preference; text_of returns the first of these that is on offer.
constexpr std::array<std::string_view, 6> kTextTargets{"UTF8_STRING", "text/plain;charset=utf-8", "text/plain",
                                                       "STRING", "TEXT", "COMPOUND_TEXT"};

std::optional<std::string> text_of(const std::vector<ClipboardItem>& items) {
    // Targets form the outer loop so that preference beats item order: with STRING listed before
    // UTF8_STRING, the UTF8_STRING data is returned.
    for (std::string_view target : kTextTargets) {
        for (const ClipboardItem& item : items) {
            if (item.target == target) return std::string(item.data.begin(), item.data.end());
        }
    }
    // No text target at all; an item that is present with zero bytes gives an empty string
    // instead.
    return std::nullopt;
}

// The first two markers count by their presence and carry no data; the hint also carries a value.
std::vector<ClipboardItem> marker_items() {
    return {text_item(kConcealedType, ""), text_item(kTransientType, ""),
            text_item(kPasswordManagerHint, kPasswordManagerHintValue)};
}

}  // namespace

ClipboardItem text_item(std::string_view target, std::string_view text) {
    ClipboardItem item;
    item.target = std::string(target);
    item.data.assign(text.begin(), text.end());
    return item;
}

std::shared_ptr<Clipboard> clipboard() {
    std::lock_guard lock(g_board_mutex);
    // Also applies after a null board was installed, so the result is never null.
    if (!g_board) g_board = std::make_shared<MissingClipboard>();
    return g_board;
}

void install_clipboard(std::shared_ptr<Clipboard> board) {
    std::lock_guard lock(g_board_mutex);
    g_board = std::move(board);
}

bool targets_concealed(const std::vector<std::string>& offered) noexcept {
    // The transient marker alone does not make an offer concealed.
    return std::any_of(offered.begin(), offered.end(),
                       [](const std::string& t) { return t == kConcealedType || t == kPasswordManagerHint; });
}

Status write_clipboard_text(Clipboard& board, std::string_view text, bool markers) {
    return board.write_text(text, markers);
}
Status write_clipboard_text(std::string_view text, bool markers) {
    // The temporary shared_ptr lives until the call returns, so the board survives even if another
    // one is installed meanwhile.
    return write_clipboard_text(*clipboard(), text, markers);
}

Status write_clipboard_text_html(Clipboard& board, std::string_view text, std::string_view html) {
    return board.write_text_html(text, html);
}
Status write_clipboard_text_html(std::string_view text, std::string_view html) {
    return write_clipboard_text_html(*clipboard(), text, html);
}

SavedPasteboard read_pasteboard_text(Clipboard& board) {
    ClipboardSnapshot snapshot = board.snapshot(kClipboardSaveLimit);
    SavedPasteboard saved;
    saved.text = std::move(snapshot.text);
    // Taken from the offered names, not from the items, since a snapshot may leave the items out
    // for their size.
    saved.concealed = targets_concealed(snapshot.offered);
    saved.items = std::move(snapshot.items);
    return saved;
}
SavedPasteboard read_pasteboard_text() { return read_pasteboard_text(*clipboard()); }

void restore_pasteboard(Clipboard& board, const SavedPasteboard& saved) {
    // The full items come first because they bring back each format, markers included. The text
    // alone is the fallback, with the markers rebuilt from the concealed flag. A failed restore is
    // ignored.
    if (!saved.items.empty()) {
        (void)board.offer(saved.items);
    } else if (saved.text) {
        (void)board.write_text(*saved.text, saved.concealed);
    }
}
void restore_pasteboard(const SavedPasteboard& saved) { restore_pasteboard(*clipboard(), saved); }

// ---- Fake ----

Status MemoryClipboard::write_text(std::string_view text, bool markers) {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so refused writes show up in writes() too.
    ++writes_;
    if (fail_writes_) return std::unexpected(app_error(ErrorCode::E_INSERT_02));
    // Replaces the whole list: formats from an earlier write do not linger beside the new text.
    items_ = {text_item("text/plain;charset=utf-8", text)};
    if (markers) std::ranges::move(marker_items(), std::back_inserter(items_));
    return {};
}

Status MemoryClipboard::write_text_html(std::string_view text, std::string_view html) {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (fail_writes_) return std::unexpected(app_error(ErrorCode::E_INSERT_02));
    items_ = {text_item("text/plain;charset=utf-8", text), text_item("text/html", html)};
    // Unlike write_text, the HTML form has no choice about the markers and adds them each time.
    std::ranges::move(marker_items(), std::back_inserter(items_));
    return {};
}

ClipboardSnapshot MemoryClipboard::snapshot(std::size_t byte_limit) {
    std::lock_guard lock(mutex_);
    ClipboardSnapshot snapshot;
    std::size_t total = 0;
    for (const ClipboardItem& item : items_) {
        snapshot.offered.push_back(item.target);
        total += item.data.size();
    }
    snapshot.text = text_of(items_);
    // All or nothing: with items of 10 and 20 bytes and a limit of 25, items stays empty, while
    // offered still names both and text is still filled in.
    if (total <= byte_limit) snapshot.items = items_;
    return snapshot;
}

Status MemoryClipboard::offer(std::vector<ClipboardItem> items) {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (fail_writes_) return std::unexpected(app_error(ErrorCode::E_INSERT_02));
    items_ = std::move(items);
    return {};
}

// Sets the content directly: it is not counted as a write and ignores fail_writes_.
void MemoryClipboard::set_items(std::vector<ClipboardItem> items) {
    std::lock_guard lock(mutex_);
    items_ = std::move(items);
}

std::vector<ClipboardItem> MemoryClipboard::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

std::optional<std::string> MemoryClipboard::text() const {
    std::lock_guard lock(mutex_);
    return text_of(items_);
}

bool MemoryClipboard::has_target(std::string_view target) const {
    std::lock_guard lock(mutex_);
    return std::any_of(items_.begin(), items_.end(), [&](const ClipboardItem& i) { return i.target == target; });
}

void MemoryClipboard::fail_writes(bool fail) {
    std::lock_guard lock(mutex_);
    fail_writes_ = fail;
}

int MemoryClipboard::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

}  // namespace dovar::platform
