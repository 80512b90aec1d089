#pragma once
// The one error value of the program: a fixed code and the message looked up
// for it in the interface language at the moment the error is made.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace dovar {

enum class ErrorCode : std::uint8_t {
#define X(id, text) E_##id,
#include "dovar/common/error_codes.def"
#undef X
};

inline constexpr std::size_t kErrorCodeCount = 66;

// The static code text ("E-APP-02") of a code.
std::string_view error_code_text(ErrorCode code) noexcept;
// Every code text, in table order.
std::span<const std::string_view> all_error_code_texts() noexcept;

struct AppError {
    std::string_view code;  // always a view into the static code table
    std::string message;

    bool operator==(const AppError&) const = default;
};

template <class T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

AppError app_error(ErrorCode code);
AppError app_error_with_detail(ErrorCode code, std::string_view detail);

// Kinds of I/O failure that carry no system error number.
enum class IoKind : std::uint8_t { UnexpectedEof, InvalidData, WriteZero, Other };

AppError app_error_from_io(const std::error_code& error);
AppError app_error_from_io(IoKind kind);
// E-APP-02 from the current errno.
AppError app_error_from_errno();

// The English kind text used as the detail of E-APP-02.
std::string_view io_kind_text(const std::error_code& error) noexcept;
std::string_view io_kind_text(IoKind kind) noexcept;

// `AppError { code: "…", message: "…" }`
std::string debug_string(const AppError& error);
// The form the front-end receives: {"code":"…","message":"…"}.
std::string app_error_to_json(const AppError& error);

inline std::unexpected<AppError> fail(ErrorCode code) { return std::unexpected(app_error(code)); }
inline std::unexpected<AppError> fail(ErrorCode code, std::string_view detail) {
    return std::unexpected(app_error_with_detail(code, detail));
}

}  // namespace dovar
