#pragma once
// A command call as the shell delivers it from a web view: the name, the
// calling window's label, the arguments and the one-shot answer channel.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dovar/common/secure.hpp"

namespace dovar::platform {

struct CommandAnswer {
    enum class Kind : std::uint8_t {
        Json,      // resolves with the JSON text in `json`
        Bytes,     // resolves with the raw bytes in `bytes`
        Rejected,  // rejects with the JSON value in `json`
    };
    Kind kind = Kind::Json;
    std::string json;
    std::vector<std::uint8_t> bytes;

    bool operator==(const CommandAnswer&) const = default;
};

// Answers one call exactly once, from any thread; later answers are dropped.
// Not thread-safe against itself: the call's one owner answers it.
class CommandResolver {
public:
    using Sink = std::move_only_function<void(CommandAnswer)>;

    CommandResolver() = default;
    explicit CommandResolver(Sink sink) : sink_(std::move(sink)) {}
    CommandResolver(CommandResolver&& other) noexcept : sink_(std::move(other.sink_)) { other.sink_ = nullptr; }
    CommandResolver& operator=(CommandResolver&& other) noexcept {
        if (this != &other) {
            sink_ = std::move(other.sink_);
            other.sink_ = nullptr;
        }
        return *this;
    }
    CommandResolver(const CommandResolver&) = delete;
    CommandResolver& operator=(const CommandResolver&) = delete;

    void resolve(std::string json) { answer({CommandAnswer::Kind::Json, std::move(json), {}}); }
    void resolve_bytes(std::vector<std::uint8_t> bytes) {
        answer({CommandAnswer::Kind::Bytes, {}, std::move(bytes)});
    }
    void reject(std::string json) { answer({CommandAnswer::Kind::Rejected, std::move(json), {}}); }

    // True once answered (or for a resolver that never had a channel).
    bool answered() const noexcept { return !sink_; }

private:
    void answer(CommandAnswer a) {
        if (!sink_) return;
        Sink sink = std::move(sink_);
        sink_ = nullptr;
        sink(std::move(a));
    }

    Sink sink_;
};

struct CommandCall {
    std::string name;          // as invoked: matched exactly
    std::string window_label;  // set by the shell, never by the page
    // The page's argument object: it may hold passwords and recovery words,
    // so it lives in a buffer that is zeroed when released.
    SecureString args_json{std::string_view("{}")};
    // A raw byte payload in place of the argument object.
    std::optional<std::vector<std::uint8_t>> raw_args;
    CommandResolver resolver;
};

// Called once per call on the thread that delivers it. True: the handler took
// the call (answered, or a task will answer); false: the call was not taken
// and the shell answers it as an unknown command.
using CommandHandler = std::function<bool(CommandCall&)>;

}  // namespace dovar::platform
