#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "VeltoBase/Error.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Files/FileErrorMessage.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/Library/Session/LibrarySessionError.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"

namespace velto::core {
namespace {

const std::string kBoundary = "操作会越过库边界或破坏目录结构";
const std::string kCancelled = "操作已取消";
const std::string kNoPermission = "没有权限修改，请检查文件夹权限";
const std::string kNotFound = "找不到文件，可能已被移走";
const std::string kOutOfSpace = "磁盘空间不足，请腾出空间后重试";
const std::string kGeneral = "无法读写文件，请检查文件夹权限和磁盘空间后重试";

TEST(FileErrorMessage, ReasonHidesPaths) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"名称不能为空", "名称不能为空"},
        {"名称无效：含有非法字符", "名称无效：含有非法字符"},
        {"", ""},
        {"目标已存在：/Users/a/库/报告.md", "目标已存在"},
        {"目标已存在：file:///tmp/x", "目标已存在"},
        {"目标已存在：/a：/b", "目标已存在"},
        {"无法移动 a/b：目标已存在", kBoundary},
        {"无法打开 file:x：原因", kBoundary},
        {"无法移动 /a/b", kBoundary},
        {"file:", kBoundary},
        {"：/only/path", ""},
        // Only the full-width colon separates a reason from its path.
        {"目标已存在: /a/b", kBoundary},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileErrorMessage::reason(c.text), c.expected) << c.text;
    }
}

class EditorLikeError : public FileErrorMessage::SelfDescribingError {
public:
    EditorLikeError() : SelfDescribingError("editor failure") {}
    std::string userMessage() const override { return "名称已被占用"; }
};

// A Velto error outside the three self-describing families, with a text of its own.
class WordyError : public base::Error {
public:
    WordyError() : Error("wordy failure") {}
    std::string userMessage() const override { return "无法读取 /Users/a/库/报告.md：原因"; }
};

TEST(FileErrorMessage, DescribeByErrorTypeAndCode) {
    using base::FileError;
    using base::FileErrorCode;
    using base::FileOperation;
    const auto code = [](int value) {
        return FileError(static_cast<FileErrorCode>(value), EIO, "/x");
    };
    struct Case {
        const char* label;
        std::exception_ptr error;
        std::string expected;
    };
    const Case cases[] = {
        {"cancelled", std::make_exception_ptr(base::CancellationError()), kCancelled},
        {"code 4", std::make_exception_ptr(code(4)), kNotFound},
        {"code 260", std::make_exception_ptr(code(260)), kNotFound},
        {"code 257", std::make_exception_ptr(code(257)), kNoPermission},
        {"code 513", std::make_exception_ptr(code(513)), kNoPermission},
        {"code 640", std::make_exception_ptr(code(640)), kOutOfSpace},
        {"code 512", std::make_exception_ptr(code(512)), kGeneral},
        {"code 256", std::make_exception_ptr(code(256)), kGeneral},
        {"code 642", std::make_exception_ptr(code(642)), kGeneral},
        {"code 3072", std::make_exception_ptr(code(3072)), kGeneral},
        {"ENOENT reading",
         std::make_exception_ptr(FileError::fromErrno(ENOENT, FileOperation::read, "/x")),
         kNotFound},
        {"ENOENT writing",
         std::make_exception_ptr(FileError::fromErrno(ENOENT, FileOperation::write, "/x")),
         kNotFound},
        {"EACCES reading",
         std::make_exception_ptr(FileError::fromErrno(EACCES, FileOperation::read, "/x")),
         kNoPermission},
        {"EPERM writing",
         std::make_exception_ptr(FileError::fromErrno(EPERM, FileOperation::write, "/x")),
         kNoPermission},
        {"ENOSPC writing",
         std::make_exception_ptr(FileError::fromErrno(ENOSPC, FileOperation::write, "/x")),
         kOutOfSpace},
        {"EDQUOT writing",
         std::make_exception_ptr(FileError::fromErrno(EDQUOT, FileOperation::write, "/x")),
         kOutOfSpace},
        {"raw errno",
         std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "open")),
         kGeneral},
        {"runtime error", std::make_exception_ptr(std::runtime_error("boom")), kGeneral},
        {"plain Velto error", std::make_exception_ptr(base::Error("storage io")), kGeneral},
        {"own user text", std::make_exception_ptr(EditorLikeError()), "名称已被占用"},
        {"another error's own text", std::make_exception_ptr(WordyError()), kGeneral},
        {"not a std::exception", std::make_exception_ptr(42), kGeneral},
        {"no error", std::exception_ptr(), kGeneral},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileErrorMessage::describe(c.error), c.expected) << c.label;
    }
}

TEST(FileErrorMessage, OnlyTheEditorAndTheBubbleStoreSpeakForThemselves) {
    const std::string path = "/Users/a/库/报告";
    const auto posix = [](int error) {
        return std::make_exception_ptr(std::system_error(error, std::generic_category()));
    };
    struct Case {
        const char* label;
        std::exception_ptr error;
        std::string expected;
    };
    const Case cases[] = {
        // Texts that name full paths never reach the user through describe.
        {"library error", std::make_exception_ptr(LibraryError::rootNotFound(path)), kGeneral},
        {"library error with a file error",
         std::make_exception_ptr(
             LibraryError::unwritable(path, std::make_exception_ptr(base::FileError::fromErrno(
                                                EACCES, base::FileOperation::write, path)))),
         kGeneral},
        {"journal conflict", std::make_exception_ptr(JournalError::conflict(path)), kGeneral},
        {"journal I/O", std::make_exception_ptr(JournalError::io(path, ENOSPC)), kGeneral},
        // The editor's own texts, which never name a path.
        {"editor name conflict", std::make_exception_ptr(EditorError::nameConflict(path + "/")),
         "那里已有同名的「报告」"},
        {"editor cross format",
         std::make_exception_ptr(EditorError::crossFormat("路径包含符号链接：" + path)),
         "路径包含符号链接"},
        {"editor I/O over a journal error",
         std::make_exception_ptr(
             EditorError::io(path, std::make_exception_ptr(JournalError::busy()))),
         "另一个 Velto 正在整理这个库"},
        {"editor I/O over a changed library",
         std::make_exception_ptr(
             EditorError::io(path, std::make_exception_ptr(LibrarySessionError::libraryChanged()))),
         "库刚变过，请重试"},
        {"editor I/O over a library error",
         std::make_exception_ptr(
             EditorError::io(path, std::make_exception_ptr(LibraryError::rootNotFound(path)))),
         kGeneral},
        {"editor I/O over a file error",
         std::make_exception_ptr(
             EditorError::io(path, std::make_exception_ptr(base::FileError::fromErrno(
                                       ENOENT, base::FileOperation::read, path)))),
         kNotFound},
        // The Bubble store's.
        {"damaged marker", std::make_exception_ptr(BubbleStoreError::invalidMarker(path)),
         "这个 Bubble 的身份标记已损坏，请重新扫描"},
        {"store I/O over a POSIX error",
         std::make_exception_ptr(BubbleStoreError::io(path, posix(EACCES))), kGeneral},
        {"store I/O over a file error",
         std::make_exception_ptr(
             BubbleStoreError::io(path, std::make_exception_ptr(base::FileError::fromErrno(
                                            ENOSPC, base::FileOperation::write, path)))),
         kOutOfSpace},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileErrorMessage::describe(c.error), c.expected) << c.label;
    }
}

TEST(EditorError, EveryCaseHasItsText) {
    const std::exception_ptr none;
    struct Case {
        EditorError error;
        std::string expected;
    };
    const Case cases[] = {
        {EditorError::notFound(BubbleID("A/b")), "找不到这个 Bubble，可能已被移走"},
        {EditorError::nameConflict("/lib/Notes/"), "那里已有同名的「Notes」"},
        {EditorError::nameConflict("/lib/Notes"), "那里已有同名的「Notes」"},
        {EditorError::invalidName(".x"), "名称不能为空，也不能以点开头或包含路径分隔符"},
        {EditorError::crossFormat("名称无效"), "名称无效"},
        {EditorError::io("/lib/a", none), kGeneral},
        {EditorError::rollback(), "操作失败，部分内容未能恢复，请检查两侧目录和废纸篓"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.userMessage(), c.expected) << c.error.what();
    }
}

TEST(FileErrorMessage, DescribeTakesTheDynamicTypeOfAReference) {
    const base::FileError error(base::FileErrorCode::writeOutOfSpace, ENOSPC, "/x");
    const std::exception& asStd = error;
    EXPECT_EQ(FileErrorMessage::describe(asStd), kOutOfSpace);
    const base::CancellationError cancelled;
    const base::Error& asBase = cancelled;
    EXPECT_EQ(FileErrorMessage::describe(asBase), kCancelled);
}

}  // namespace
}  // namespace velto::core
