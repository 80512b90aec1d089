/*
 * Checks how a low-level failure becomes the error a user sees. A system error number is reduced
 * to a short English kind text, that text fills the detail place of a translated message, and the
 * resulting pair of code and message is written as a diagnostic string or as JSON. The messages
 * depend on a UI language that is shared by the whole process, so tests that compare messages set
 * it first and the fixture puts it back. The code table is checked apart from the messages, for
 * unique entries and a uniform shape.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <set>
#include <system_error>

#include "dovar/common/error.hpp"
#include "dovar/common/texts.hpp"

namespace dovar {
namespace {

// The chosen language outlives a test, so a German test would change the messages of the next one
// if nothing reset it.
class ErrorTest : public ::testing::Test {
protected:
    // GoogleTest runs this after a failed ASSERT too, so a test that stops early still leaves
    // English behind.
    void TearDown() override { set_ui_language("en"); }
};

TEST_F(ErrorTest, IoKindTextsFollowTheErrorNumber) {
    // A list of pairs accepts repeated numbers, which matters because EAGAIN and EWOULDBLOCK, or
    // ENOTSUP and EOPNOTSUPP, are one value on some platforms. ENXIO and EDOM stand for numbers
    // that have no kind of their own.
    const std::pair<int, std::string_view> cases[] = {
        {ENOENT, "entity not found"},
        {EPERM, "permission denied"},
        {EACCES, "permission denied"},
        {EEXIST, "entity already exists"},
        {ENOSPC, "no storage space"},
        {EDQUOT, "quota exceeded"},
        {EROFS, "read-only filesystem or storage medium"},
        {ENOTDIR, "not a directory"},
        {EISDIR, "is a directory"},
        {ENOTEMPTY, "directory not empty"},
        {ENAMETOOLONG, "invalid filename"},
        {ELOOP, "filesystem loop or indirection limit (e.g. symlink loop)"},
        {EXDEV, "cross-device link or rename"},
        {EMLINK, "too many links"},
        {EFBIG, "file too large"},
        {ENFILE, "too many open files"},
        {EMFILE, "too many open files"},
        {EBUSY, "resource busy"},
        {ETXTBSY, "executable file busy"},
        {ESTALE, "stale network file handle"},
        {EIO, "input/output error"},
        {EINTR, "operation interrupted"},
        {EAGAIN, "operation would block"},
        {EWOULDBLOCK, "operation would block"},
        {EINPROGRESS, "in progress"},
        {ETIMEDOUT, "timed out"},
        {ENOMEM, "out of memory"},
        {EDEADLK, "deadlock"},
        {EINVAL, "invalid input parameter"},
        {E2BIG, "argument list too long"},
        {ESPIPE, "seek on unseekable file"},
        {EPIPE, "broken pipe"},
        {ENOTSUP, "unsupported"},
        {EOPNOTSUPP, "unsupported"},
        {ENOSYS, "unsupported"},
        {ECONNREFUSED, "connection refused"},
        {ECONNRESET, "connection reset"},
        {ECONNABORTED, "connection aborted"},
        {ENOTCONN, "not connected"},
        {EHOSTUNREACH, "host unreachable"},
        {ENETUNREACH, "network unreachable"},
        {ENETDOWN, "network down"},
        {EADDRINUSE, "address in use"},
        {EADDRNOTAVAIL, "address not available"},
        {ENXIO, "uncategorized error"},
        {EDOM, "uncategorized error"},
    };
    for (const auto& [number, text] : cases) {
        // The same number must give the same text in both categories, since library calls may
        // report either one. The number is printed on failure because several rows share a text.
        EXPECT_EQ(io_kind_text(std::error_code(number, std::system_category())), text) << number;
        EXPECT_EQ(io_kind_text(std::error_code(number, std::generic_category())), text) << number;
    }
    // A code from a foreign category is not an errno, so its value must not be looked up as one.
    // It gives "other error", not the "uncategorized error" of an unknown system number.
    EXPECT_EQ(io_kind_text(std::make_error_code(std::future_errc::broken_promise)), "other error");
    EXPECT_EQ(io_kind_text(IoKind::UnexpectedEof), "unexpected end of file");
    EXPECT_EQ(io_kind_text(IoKind::InvalidData), "invalid data");
    EXPECT_EQ(io_kind_text(IoKind::WriteZero), "write zero");
    EXPECT_EQ(io_kind_text(IoKind::Other), "other error");
}

TEST_F(ErrorTest, MissingFileInGermanKeepsTheEnglishDetail) {
    set_ui_language("de");
    // ENOENT becomes "entity not found", which replaces {detail} in the German text of E-APP-02.
    // Only the sentence around it is translated.
    const AppError e = app_error_from_io(std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(e.code, "E-APP-02");
    EXPECT_EQ(e.message, "Eine Datei konnte nicht gelesen oder geschrieben werden (entity not found).");
}

TEST_F(ErrorTest, MessagesWithoutPlaceholderDropTheDetail) {
    set_ui_language("en");
    EXPECT_EQ(app_error(ErrorCode::E_APP_01).message, "Something went wrong inside the app.");
    // "chunk 7" has no place in this text and vanishes without an error, while "whisper" below
    // lands in one.
    EXPECT_EQ(app_error_with_detail(ErrorCode::E_APP_03, "chunk 7").message, "Stored data could not be read.");
    EXPECT_EQ(app_error_with_detail(ErrorCode::E_MODEL_01, "whisper").message, "A model is missing: whisper.");
}

TEST_F(ErrorTest, DetailWithBracesIsInsertedUnchanged) {
    set_ui_language("en");
    // The inserted detail is not scanned again. A second pass over the result would find the
    // {detail} that came in with the value and replace it once more.
    EXPECT_EQ(app_error_with_detail(ErrorCode::E_SYNC_08, "{detail} {x}").message,
              "Sync refused: {detail} {x}");
}

// The texts of these two codes live in feature bundles, not in the native group, yet the caller
// passes just the code.
TEST_F(ErrorTest, FeatureBundlePlacesUseTheSameKeyForm) {
    set_ui_language("en");
    EXPECT_EQ(app_error(ErrorCode::E_FILE_01).message,
              "This file type is not supported. Supported: MP3, WAV, M4A, AAC, FLAC, OGG, Opus, DS2, DSS and MP4.");
    EXPECT_EQ(app_error(ErrorCode::E_LOCK_01).message,
              "Dovar Ziror is locked. Unlock the app with your login password.");
}

TEST_F(ErrorTest, CodeTableHasEveryCodeOnceInTheCodeScheme) {
    const auto codes = all_error_code_texts();
    ASSERT_EQ(codes.size(), kErrorCodeCount);
    std::set<std::string_view> seen;
    for (const auto code : codes) {
        // insert() reports false in its second member when the code was already there.
        EXPECT_TRUE(seen.insert(code).second) << code;
        // Stops the test before the substring checks run on a code too short for them.
        ASSERT_GE(code.size(), 7u);
        EXPECT_EQ(code.substr(0, 2), "E-");
        const auto dash = code.rfind('-');
        // The last dash must be followed by exactly two characters: in "E-DEDIV-02" it is at index
        // 7 of 10, and 10 - 7 = 3 counts the dash and both digits.
        EXPECT_EQ(code.size() - dash, 3u) << code;
    }
    // Uniqueness alone would not notice two enumerators with swapped texts, so two are checked by
    // name.
    EXPECT_EQ(error_code_text(ErrorCode::E_DEDIV_02), "E-DEDIV-02");
    EXPECT_EQ(error_code_text(ErrorCode::E_SYNC_10), "E-SYNC-10");
}

TEST_F(ErrorTest, DiagnosticFormQuotesAndEscapes) {
    const AppError e{"E-APP-02", "say \"hi\"\n\\"};
    // In the raw string \n is a backslash and a letter, so the line feed of the message must come
    // out as those two characters.
    EXPECT_EQ(debug_string(e), R"(AppError { code: "E-APP-02", message: "say \"hi\"\n\\" })");
}

TEST_F(ErrorTest, FrontEndFormHasExactlyCodeAndMessage) {
    set_ui_language("en");
    // Comparing the whole string fixes the field order, the absence of spaces and the absence of
    // further fields.
    EXPECT_EQ(app_error_to_json(app_error(ErrorCode::E_DATA_01)), R"({"code":"E-DATA-01","message":"Not found."})");
    EXPECT_EQ(app_error_to_json(AppError{"E-APP-02", "a \"b\"\n"}), R"({"code":"E-APP-02","message":"a \"b\"\n"})");
}

}  // namespace
}  // namespace dovar
