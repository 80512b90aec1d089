#pragma once
// The fixed table of every front-end command name with its kind, and the
// exact, allocation-free lookup of a name in it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace dovar::commands {

enum class CommandKind : std::uint8_t {
    Sync,    // runs on the thread that delivers the call
    Async,   // runs as a task on the async runtime
    Inline,  // part of the dispatcher; behaves as Sync
};

struct CommandInfo {
    std::string_view name;
    CommandKind kind;
};

inline constexpr std::size_t kCommandCount = 226;
inline constexpr std::size_t kShortestCommandName = 6;
inline constexpr std::size_t kLongestCommandName = 27;

// Sorted by length, then by bytes.
std::span<const CommandInfo, kCommandCount> command_table() noexcept;

// The index of the name in command_table(): exact and case-sensitive, no
// allocation, no hashing.
std::optional<std::size_t> find_command(std::string_view name) noexcept;

std::string_view command_kind_text(CommandKind kind) noexcept;

}  // namespace dovar::commands
