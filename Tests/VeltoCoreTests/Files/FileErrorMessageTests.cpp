#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "VeltoBase/Error.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoCore/Files/FileErrorMessage.hpp"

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

class EditorLikeError : public base::Error {
public:
    EditorLikeError() : Error("editor failure") {}
    std::string userMessage() const override { return "名称已被占用"; }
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
        {"not a std::exception", std::make_exception_ptr(42), kGeneral},
        {"no error", std::exception_ptr(), kGeneral},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileErrorMessage::describe(c.error), c.expected) << c.label;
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
