/*
 * Builds AppError values and turns them into text. A code indexes a static table for its text, and
 * that text forms the key under which the message is looked up. System errors, errno and IoKind
 * values are first reduced to a short English kind text, which then travels as the detail of
 * E_APP_02. The code stays a view into the table, while the message is an owned string fixed when
 * the error is made, so a later change of language doesn't alter it.
 */
#include "dovar/common/error.hpp"

#include <array>
#include <cerrno>

#include "dovar/common/json_writer.hpp"
#include "dovar/common/texts.hpp"

namespace dovar {
namespace {

// Filled from the same .def file as the ErrorCode enum, so an enumerator's value is the index of
// its text. Adding an entry there means raising kErrorCodeCount too, as surplus initialisers don't
// compile.
constexpr std::array<std::string_view, kErrorCodeCount> kCodeTexts = {
#define X(id, text) std::string_view(text),
#include "dovar/common/error_codes.def"
#undef X
};

std::string native_error_key(std::string_view code) {
    std::string key = "native.errors.";
    key += code;
    return key;
}

}  // namespace

// There is no range check: the code must be a real enumerator, not a number cast from outside.
std::string_view error_code_text(ErrorCode code) noexcept {
    return kCodeTexts[static_cast<std::size_t>(code)];
}

std::span<const std::string_view> all_error_code_texts() noexcept { return kCodeTexts; }

AppError app_error(ErrorCode code) {
    const std::string_view text = error_code_text(code);
    return AppError{text, tr(native_error_key(text))};
}

// Tries a message written for this code and detail first, then falls back to the general message
// of the code with the detail passed in as a parameter.
AppError app_error_with_detail(ErrorCode code, std::string_view detail) {
    const std::string_view text = error_code_text(code);
    // A detail word that says what is meant (a locked folder, not the locked
    // app) may have a text of its own.
    if (!detail.empty() && detail.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string_view::npos) {
        std::string key = "linux.error_detail.";
        key += text;
        key += '_';
        key += detail;
        const std::string language = current_ui_language();
        std::optional<std::string> own = lookup_native_message(language, key);
        // English is the second choice, and isn't asked again when it is already the interface
        // language.
        if (!own && language != "en") own = lookup_native_message("en", key);
        if (own) return AppError{text, std::move(*own)};
    }
    return AppError{text, tr(native_error_key(text), {{"detail", detail}})};
}

std::string_view io_kind_text(IoKind kind) noexcept {
    switch (kind) {
        case IoKind::UnexpectedEof: return "unexpected end of file";
        case IoKind::InvalidData: return "invalid data";
        case IoKind::WriteZero: return "write zero";
        case IoKind::Other: break;
    }
    return "other error";
}

// The values are compared with errno constants, which mean something just in the system and
// generic categories; the same number from another category would name an unrelated failure.
std::string_view io_kind_text(const std::error_code& error) noexcept {
    if (error.category() != std::system_category() && error.category() != std::generic_category()) {
        return "other error";
    }
    switch (error.value()) {
        case ENOENT: return "entity not found";
        case EPERM:
        case EACCES: return "permission denied";
        case EEXIST: return "entity already exists";
        case ENOSPC: return "no storage space";
        case EDQUOT: return "quota exceeded";
        case EROFS: return "read-only filesystem or storage medium";
        case ENOTDIR: return "not a directory";
        case EISDIR: return "is a directory";
        case ENOTEMPTY: return "directory not empty";
        case ENAMETOOLONG: return "invalid filename";
        case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
        case EXDEV: return "cross-device link or rename";
        case EMLINK: return "too many links";
        case EFBIG: return "file too large";
        case ENFILE:
        case EMFILE: return "too many open files";
        case EBUSY: return "resource busy";
        case ETXTBSY: return "executable file busy";
        case ESTALE: return "stale network file handle";
        case EIO: return "input/output error";
        case EINTR: return "operation interrupted";
        // On Linux the two names share one value, so a second label would be a duplicate case and
        // not compile. The same goes for ENOTSUP below.
        case EAGAIN: return "operation would block";  // also EWOULDBLOCK
        case EINPROGRESS: return "in progress";
        case ETIMEDOUT: return "timed out";
        case ENOMEM: return "out of memory";
        case EDEADLK: return "deadlock";
        case EINVAL: return "invalid input parameter";
        case E2BIG: return "argument list too long";
        case ESPIPE: return "seek on unseekable file";
        case EPIPE: return "broken pipe";
        case ENOTSUP:  // also EOPNOTSUPP
        case ENOSYS: return "unsupported";
        case ECONNREFUSED: return "connection refused";
        case ECONNRESET: return "connection reset";
        case ECONNABORTED: return "connection aborted";
        case ENOTCONN: return "not connected";
        case EHOSTUNREACH: return "host unreachable";
        case ENETUNREACH: return "network unreachable";
        case ENETDOWN: return "network down";
        case EADDRINUSE: return "address in use";
        case EADDRNOTAVAIL: return "address not available";
        default: return "uncategorized error";
    }
}

AppError app_error_from_io(const std::error_code& error) {
    return app_error_with_detail(ErrorCode::E_APP_02, io_kind_text(error));
}

AppError app_error_from_io(IoKind kind) { return app_error_with_detail(ErrorCode::E_APP_02, io_kind_text(kind)); }

// Call it straight after the failed call, since anything run in between may overwrite errno. The
// value is captured here before any message lookup starts.
AppError app_error_from_errno() { return app_error_from_io(std::error_code(errno, std::system_category())); }

namespace {

void append_debug_quoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters; as unsigned they reach the last branch, and UTF-8 text passes through
        // unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 0x10) out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                    out += '}';
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

}  // namespace

std::string debug_string(const AppError& error) {
    std::string out = "AppError { code: ";
    append_debug_quoted(out, error.code);
    out += ", message: ";
    append_debug_quoted(out, error.message);
    out += " }";
    return out;
}

std::string app_error_to_json(const AppError& error) {
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    writer.key("code");
    writer.string(error.code);
    writer.key("message");
    writer.string(error.message);
    writer.end_object();
    return out;
}

}  // namespace dovar
